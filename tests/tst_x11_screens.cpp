// The whole program on an X server of the test's own with two monitors of different scale (a 1× one and a
// 2× one beside it) and a window manager: a window moved from one to the other keeps its size in points,
// as it does where the platform itself keeps it.

#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"
#include "test_support.h"
#include "thread_sanitizer.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <optional>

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

// A window's size on screen in pixels, as the X server has it.
QSize pixelsOf(const QString& display, const QString& window) {
    const QString shell =
        outputOn(display, "xdotool", {"getwindowgeometry", "--shell", window}).value_or(QString());
    const auto width = QRegularExpression("WIDTH=(\\d+)").match(shell);
    const auto height = QRegularExpression("HEIGHT=(\\d+)").match(shell);
    if (!width.hasMatch() || !height.hasMatch())
        return {};
    return {width.captured(1).toInt(), height.captured(1).toInt()};
}

} // namespace

class TestX11Screens : public QObject {
    Q_OBJECT

private slots:
    void aWindowMovedToAScreenOfAnotherScaleKeepsItsSizeInPoints() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        for (const char* tool : {"Xvfb", "xrandr", "openbox", "xdotool"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QStringLiteral("no %1").arg(tool)));
        // One screen shown as two monitors: 1280 × 1000 pixels at 1×, and 2560 × 1600 pixels (1280 × 800
        // points) at 2× on its right. The server keeps them while no client is connected (-noreset).
        Owned server;
        server.process.start("Xvfb", {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "+xinerama",
                                      "-screen", "0", "3840x1600x24"});
        QVERIFY(server.process.waitForStarted(5000));
        QByteArray number;
        QVERIFY(Dispatch::runLoopUntil(
            [&] {
                number += server.process.readAllStandardOutput();
                return number.contains('\n');
            },
            20));
        const QString display = ":" + QString::fromLatin1(number.trimmed());
        QVERIFY(outputOn(display, "xrandr", {"--setmonitor", "*LEFT", "1280/338x1000/265+0+0", "screen"}));
        QVERIFY(outputOn(display, "xrandr", {"--setmonitor", "RIGHT", "2560/338x1600/212+1280+0", "none"}));
        const QString monitors = outputOn(display, "xrandr", {"--listmonitors"}).value_or(QString());
        QVERIFY2(monitors.contains("LEFT") && monitors.contains("RIGHT"), qPrintable(monitors));

        Owned manager;
        auto environment = QProcessEnvironment::systemEnvironment();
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
        Owned orvalin;
        environment.insert("QT_SCREEN_SCALE_FACTORS", "LEFT=1;RIGHT=2");
        environment.insert("ORVALIN_UPDATE_URL", "http://127.0.0.1:9/version.json");
        environment.remove("QT_QPA_PLATFORM");
        orvalin.process.setProcessEnvironment(environment);
        orvalin.process.setProcessChannelMode(QProcess::ForwardedChannels);
        orvalin.process.start(app, {});
        QVERIFY(orvalin.process.waitForStarted(10000));
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("hotkeys: open="); }, 20000),
                 qPrintable(appLog()));
        // Started again, it shows the memo list, on the 1× monitor where the pointer is.
        QProcess again;
        again.setProcessEnvironment(environment);
        again.start(app, {});
        QVERIFY(again.waitForFinished(20000));
        QString window;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         window =
                             outputOn(display, "xdotool",
                                      {"search", "--onlyvisible", "--pid",
                                       QString::number(orvalin.process.processId()), "--name", "Memo List"})
                                 .value_or(QString())
                                 .trimmed();
                         return !window.isEmpty() && !window.contains('\n');
                     },
                     20000),
                 qPrintable(appLog()));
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
};

QTEST_GUILESS_MAIN(TestX11Screens)
#include "tst_x11_screens.moc"
