// The whole program on an X server of the test's own with two monitors of different scale (a 1× one and a
// 2× one beside it) and a window manager: a window moved from one to the other keeps its size in points,
// as it does where the platform itself keeps it, and one dropped across the line between them settles.

#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"
#include "test_support.h"
#include "thread_sanitizer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <optional>

#include <unistd.h>

namespace {

const QString app = QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin";

QString appLog() {
    return QString::fromUtf8(FileRead::whole(Paths::stateHome() + "/Orvalin.log").value_or(QByteArray()));
}

// A process that is ended with the test.
class Owned {
public:
    ~Owned() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished();
        }
    }
    QProcess process;
};

// What a program prints on the test's display, once it has ended; none when it failed.
std::optional<QString> outputOn(const QString& display, const QString& program,
                                const QStringList& arguments) {
    QProcess run;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    run.setProcessEnvironment(environment);
    run.start(program, arguments);
    if (!run.waitForFinished(20000) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(run.readAllStandardOutput());
}

// Where a window stands on screen in pixels, without the window manager's frame, as the X server has it.
QRect placeOf(const QString& display, const QString& window) {
    const QString info = outputOn(display, "xwininfo", {"-id", window}).value_or(QString());
    const auto field = [&](const char* name) -> std::optional<int> {
        const auto match = QRegularExpression(QStringLiteral("^\\s*%1:\\s*(-?\\d+)$").arg(name),
                                              QRegularExpression::MultilineOption)
                               .match(info);
        return match.hasMatch() ? std::optional(match.captured(1).toInt()) : std::nullopt;
    };
    const auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
    const auto width = field("Width"), height = field("Height");
    if (!x || !y || !width || !height)
        return {};
    return {*x, *y, *width, *height};
}

// A window's size on screen in pixels.
QSize pixelsOf(const QString& display, const QString& window) {
    return placeOf(display, window).size();
}

// The first program these tests need that is not installed, if any.
QString missingTool() {
    for (const char* tool : {"Xvfb", "xrandr", "openbox", "xdotool", "xprop", "xwininfo"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return QString::fromLatin1(tool);
    return {};
}

// The processor time a process has used so far, in clock ticks (user and system).
qint64 cpuTicks(qint64 pid) {
    const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    // The fields after the name, which stands in parentheses and may hold spaces: utime and stime.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

QString text(QSize size) {
    return QStringLiteral("%1 × %2").arg(size.width()).arg(size.height());
}

QString text(const QRect& place) {
    return QStringLiteral("%1 at %2, %3").arg(text(place.size())).arg(place.x()).arg(place.y());
}

// One X screen shown as monitors (xrandr's "name width/mm x height/mm + x + y", a starred name the primary
// one), openbox, and the program on them with the memo list shown. After start(), the caller checks
// QTest::currentTestFailed().
class Desk {
public:
    void start(const QString& size, const QList<QStringList>& monitors, const QString& scales) {
        // The server keeps the monitors while no client is connected (-noreset).
        server.process.start("Xvfb", {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "+xinerama",
                                      "-screen", "0", size + "x24"});
        QVERIFY(server.process.waitForStarted(5000));
        QByteArray number;
        QVERIFY(Dispatch::runLoopUntil(
            [&] {
                number += server.process.readAllStandardOutput();
                return number.contains('\n');
            },
            20));
        display = ":" + QString::fromLatin1(number.trimmed());
        QString output = "screen";
        for (const QStringList& monitor : monitors) {
            QVERIFY(outputOn(display, "xrandr", {"--setmonitor", monitor[0], monitor[1], output}));
            output = "none";
        }
        const QString listed = outputOn(display, "xrandr", {"--listmonitors"}).value_or(QString());
        for (const QStringList& monitor : monitors)
            QVERIFY2(listed.contains(QString(monitor[0]).remove('*')), qPrintable(listed));

        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", display);
        manager.process.setProcessEnvironment(environment);
        manager.process.start("openbox", {});
        QVERIFY(manager.process.waitForStarted(5000));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return outputOn(display, "xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"})
                    .value_or(QString())
                    .contains("window id");
            },
            20000));

        // The location was chosen before: no first-run window comes in between.
        const QString data = Paths::dataHome() + "/Orvalin";
        const QString previous = dataDir();
        setDataDir(data);
        Store::updateState([](Store::State& state) { state.screenshotLocationChosen = true; });
        setDataDir(previous);
        environment.insert("QT_SCREEN_SCALE_FACTORS", scales);
        environment.insert("ORVALIN_UPDATE_URL", "http://127.0.0.1:9/version.json");
        environment.remove("QT_QPA_PLATFORM");
        orvalin.process.setProcessEnvironment(environment);
        orvalin.process.setProcessChannelMode(QProcess::ForwardedChannels);
        // The log goes on from an earlier start's.
        const qsizetype logged = appLog().size();
        orvalin.process.start(app, {});
        QVERIFY(orvalin.process.waitForStarted(10000));
        QVERIFY2(QTest::qWaitFor([&] { return appLog().mid(logged).contains("hotkeys: open="); }, 20000),
                 qPrintable(appLog()));
        // Started again, it shows the memo list.
        QProcess again;
        again.setProcessEnvironment(environment);
        again.start(app, {});
        QVERIFY(again.waitForFinished(20000));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         list =
                             outputOn(display, "xdotool",
                                      {"search", "--onlyvisible", "--pid",
                                       QString::number(orvalin.process.processId()), "--name", "Memo List"})
                                 .value_or(QString())
                                 .trimmed();
                         return !list.isEmpty() && !list.contains('\n');
                     },
                     20000),
                 qPrintable(appLog()));
    }

    bool move(const QString& window, QPoint to) const {
        return outputOn(display, "xdotool",
                        {"windowmove", window, QString::number(to.x()), QString::number(to.y())})
            .has_value();
    }

    // Moves the window itself, without its frame, to a place. The window manager puts there what the
    // window's gravity names: the window (static), else its frame.
    bool moveWindowTo(const QString& window, QPoint to) const {
        const QString hints =
            outputOn(display, "xprop", {"-id", window, "WM_NORMAL_HINTS", "_NET_FRAME_EXTENTS"})
                .value_or(QString());
        if (hints.contains("window gravity: Static"))
            return move(window, to);
        const auto extents =
            QRegularExpression("_NET_FRAME_EXTENTS\\(CARDINAL\\) = (\\d+), \\d+, (\\d+), \\d+").match(hints);
        return extents.hasMatch() &&
               move(window, to - QPoint(extents.captured(1).toInt(), extents.captured(2).toInt()));
    }

    // The window's place once it has settled: the same for a while (two seconds unless told) while the
    // program uses under a fifth of a core. When it does not settle in time: an invalid place, and what was
    // seen in `why`.
    QRect settled(const QString& window, QString* why, int quietMs = 2000) const {
        const long ticksPerSecond = sysconf(_SC_CLK_TCK);
        const qint64 pid = orvalin.process.processId();
        QStringList seen;
        QElapsedTimer overall;
        overall.start();
        while (overall.elapsed() < 30000) {
            const QRect first = placeOf(display, window);
            const qint64 ticks = cpuTicks(pid);
            QElapsedTimer span;
            span.start();
            QRect now = first;
            while (now == first && span.elapsed() < quietMs) {
                QTest::qWait(100);
                now = placeOf(display, window);
            }
            const double cores = double(cpuTicks(pid) - ticks) / ticksPerSecond / (span.elapsed() / 1000.0);
            if (now == first && first.isValid() && cores < 0.2)
                return first;
            seen << QStringLiteral("%1 then %2 at %3 % of a core")
                        .arg(text(first), text(now))
                        .arg(qRound(cores * 100));
        }
        *why = "never settled: " + seen.mid(std::max<qsizetype>(0, seen.size() - 4)).join("; ");
        return {};
    }

    QString display;
    QProcessEnvironment environment;
    QString list;
    Owned server;
    Owned manager;
    Owned orvalin;
};

} // namespace

class TestX11Screens : public QObject {
    Q_OBJECT

private slots:
    void aWindowMovedToAScreenOfAnotherScaleKeepsItsSizeInPoints() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        if (const QString tool = missingTool(); !tool.isEmpty())
            QSKIP(qPrintable("no " + tool));
        // One screen shown as two monitors: 1280 × 1000 pixels at 1×, and 2560 × 1600 pixels (1280 × 800
        // points) at 2× on its right. The memo list opens on the 1× one, where the pointer is.
        Desk desk;
        desk.start("3840x1600", {{"*LEFT", "1280/338x1000/265+0+0"}, {"RIGHT", "2560/338x1600/212+1280+0"}},
                   "LEFT=1;RIGHT=2");
        if (QTest::currentTestFailed())
            return;
        const QString display = desk.display;
        const QString window = desk.list;
        // Its size on the 1× monitor, in pixels as in points, once it is drawn there.
        QSize points;
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QSize now = pixelsOf(display, window);
                const bool same = now.isValid() && now == points;
                points = now;
                return same;
            },
            10000));

        qInfo("%d × %d pixels on the 1× monitor", points.width(), points.height());
        // Onto the 2× monitor: twice the pixels; and back: its first size again.
        QVERIFY(outputOn(display, "xdotool", {"windowmove", window, "1400", "100"}));
        QVERIFY2(QTest::qWaitFor([&] { return pixelsOf(display, window) == points * 2; }, 10000),
                 qPrintable(QStringLiteral("%1 × %2 pixels on the 2× monitor, from %3 × %4 on the 1× one")
                                .arg(pixelsOf(display, window).width())
                                .arg(pixelsOf(display, window).height())
                                .arg(points.width())
                                .arg(points.height())));
        QVERIFY(outputOn(display, "xdotool", {"windowmove", window, "100", "100"}));
        QVERIFY2(QTest::qWaitFor([&] { return pixelsOf(display, window) == points; }, 10000),
                 qPrintable(QStringLiteral("%1 × %2 pixels back on the 1× monitor, from %3 × %4")
                                .arg(pixelsOf(display, window).width())
                                .arg(pixelsOf(display, window).height())
                                .arg(points.width())
                                .arg(points.height())));
    }

    // The platform puts a window on the monitor that holds its centre. Dropped across the line between the
    // monitors, it takes its size in points there, never larger than that monitor, without being resized
    // back and forth; then it goes where it is moved, at that size.
    void aWindowDroppedAcrossTheLineBetweenScreensSettles_data() {
        // The 2× monitor (3200 × 2000 pixels, 1600 × 1000 points) and the 1× one (1600 × 1000), in pixels.
        QTest::addColumn<QString>("size");
        QTest::addColumn<QRect>("high");
        QTest::addColumn<QRect>("low");
        QTest::newRow("2× left of 1×")
            << "4800x2000" << QRect(0, 0, 3200, 2000) << QRect(3200, 0, 1600, 1000);
        QTest::newRow("2× right of 1×")
            << "4800x2000" << QRect(1600, 0, 3200, 2000) << QRect(0, 0, 1600, 1000);
        QTest::newRow("2× above 1×") << "3200x3000" << QRect(0, 0, 3200, 2000) << QRect(0, 2000, 1600, 1000);
        QTest::newRow("2× below 1×") << "3200x3000" << QRect(0, 1000, 3200, 2000) << QRect(0, 0, 1600, 1000);
    }
    void aWindowDroppedAcrossTheLineBetweenScreensSettles() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        if (const QString tool = missingTool(); !tool.isEmpty())
            QSKIP(qPrintable("no " + tool));
        QFETCH(QString, size);
        QFETCH(QRect, high);
        QFETCH(QRect, low);
        // A memo of today, for a detail window.
        const QString previous = dataDir();
        setDataDir(Paths::dataHome() + "/Orvalin");
        Item memo = Store::newItem(ItemKind::text, {}, LinkStrength::none);
        memo.text = QStringLiteral("Across two screens");
        QVERIFY(Store::appendLine(Store::writeMeta(memo).item));
        setDataDir(previous);
        const auto monitor = [](const QString& name, QRect pixels, int dotsPerInch) {
            return QStringList{name, QStringLiteral("%1/%2x%3/%4+%5+%6")
                                         .arg(pixels.width())
                                         .arg(qRound(pixels.width() * 25.4 / dotsPerInch))
                                         .arg(pixels.height())
                                         .arg(qRound(pixels.height() * 25.4 / dotsPerInch))
                                         .arg(pixels.x())
                                         .arg(pixels.y())};
        };
        Desk desk;
        desk.start(size, {monitor("*LOW", low, 96), monitor("HIGH", high, 192)}, "LOW=1;HIGH=2");
        if (QTest::currentTestFailed())
            return;
        // On the 1× monitor, its memo opens in a detail window.
        QString why;
        QVERIFY(desk.move(desk.list, low.topLeft() + QPoint(50, 50)));
        QVERIFY2(desk.settled(desk.list, &why).isValid(), qPrintable(why));
        // A click on its row, below the search field, right of the sidebar.
        QVERIFY(outputOn(desk.display, "xdotool",
                         {"mousemove", "--window", desk.list, "400", "110", "click", "1"}));
        QString detail;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QStringList shown =
                             outputOn(desk.display, "xdotool",
                                      {"search", "--onlyvisible", "--pid",
                                       QString::number(desk.orvalin.process.processId()), "--name", "."})
                                 .value_or(QString())
                                 .split('\n', Qt::SkipEmptyParts)
                                 .filter(QRegularExpression("^(?!" + desk.list + "$)"));
                         detail = shown.size() == 1 ? shown[0] : QString();
                         return !detail.isEmpty();
                     },
                     20000),
                 qPrintable(appLog()));
        const bool sideBySide = high.y() == low.y();
        // The line between the monitors, and the places across it for a window's edge, in parts of its size
        // in points: from a quarter, mostly beyond the line, to more than all of it before the line.
        const int line = sideBySide ? std::max(high.x(), low.x()) : std::max(high.y(), low.y());
        const QList<double> places{0.25, 0.6, 0.9, 1.2};
        for (const auto& [name, window] :
             {std::pair{"memo list", desk.list}, std::pair{"detail window", detail}}) {
            QVERIFY(desk.move(window, low.topLeft() + QPoint(100, 100)));
            const QSize points = desk.settled(window, &why).size();
            QVERIFY2(points.isValid(), qPrintable(QStringLiteral("%1 on the 1× monitor: %2").arg(name, why)));
            for (qsizetype i = 0; i < places.size(); ++i) {
                // From the 1× monitor, then from the 2× one, in turn; moved there, it has its size in points
                // again, also after a drop that left it with the size of the other monitor.
                const bool fromLow = i % 2 == 0;
                const QSize home = fromLow ? points : points * 2;
                QVERIFY(desk.move(window, (fromLow ? low : high).topLeft() + QPoint(100, 100)));
                QVERIFY2(QTest::qWaitFor([&] { return pixelsOf(desk.display, window) == home; }, 10000),
                         qPrintable(QStringLiteral("%1 on the %2 monitor: %3, not %4")
                                        .arg(name, fromLow ? "1×" : "2×",
                                             text(pixelsOf(desk.display, window)), text(home))));

                const int edge = line - qRound(places[i] * (sideBySide ? points.width() : points.height()));
                const QPoint to = sideBySide ? QPoint(edge, 100) : QPoint(100, edge);
                QVERIFY(desk.move(window, to));
                const QRect place = desk.settled(window, &why);
                const QString where = QStringLiteral("%1 dropped at %2, %3 from the %4 monitor")
                                          .arg(name)
                                          .arg(to.x())
                                          .arg(to.y())
                                          .arg(fromLow ? "1×" : "2×");
                QVERIFY2(place.isValid(), qPrintable(where + ": " + why));
                // It has its size in points for the monitor that holds its centre, no larger than that
                // monitor.
                const bool onHigh = high.contains(place.center());
                const QRect holder = onHigh ? high : low;
                const QString found = text(place) + ", its size in points " + text(points);
                QVERIFY2(holder.contains(place.center()),
                         qPrintable(where + ": its centre on neither, " + found));
                QVERIFY2(
                    place.size() == (onHigh ? points * 2 : points),
                    qPrintable(where + ": " + found + ", on the " + (onHigh ? "2×" : "1×") + " monitor"));
                QVERIFY2(place.width() <= holder.width() && place.height() <= holder.height(),
                         qPrintable(where + ": larger than its monitor, " + found));

                // Moved 40 pixels further onto that monitor, it is there at the same size, and stays there.
                const QPoint step = sideBySide ? QPoint(holder.x() == line ? 40 : -40, 0)
                                               : QPoint(0, holder.y() == line ? 40 : -40);
                const QRect moved = place.translated(step);
                const QString movedWhere = where + ", then moved from " + text(place) + " to " + text(moved);
                QVERIFY(desk.moveWindowTo(window, moved.topLeft()));
                QVERIFY2(QTest::qWaitFor([&] { return placeOf(desk.display, window) == moved; }, 10000),
                         qPrintable(movedWhere + ": " + text(placeOf(desk.display, window))));
                const QRect stays = desk.settled(window, &why, 1000);
                QVERIFY2(stays == moved,
                         qPrintable(movedWhere + ": " + (stays.isValid() ? text(stays) : why)));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestX11Screens)
#include "tst_x11_screens.moc"
