// The whole application, quitting: whatever stands where its own files belong (a FIFO, a link to
// /dev/zero), the launch completes and SIGTERM ends it within seconds; so also with odd things in the places
// of the other files it opens (the log, the desktop's folder settings, the lock, new files in the watched
// folder); and SIGTERM in the middle of a launch sync that renames many sticky folders, or of the storage
// migration at launch, ends it within seconds too, the next launch finishing what was left. Words typed into
// the card and not yet saved reach its memo at the signal, and when the desktop's session manager (Debian's
// own gnome-session) ends the session. A first-run move of the Desktop's screenshots with one still being
// written holds neither the window nor the end.

#include "foundation/Dates.h"
#include "foundation/ItemNames.h"
#include "foundation/Recovery.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "imports/StickiesImporter.h"
#include "imports/StickiesParse.h"
#include "legacy_store.h"
#include "platform/AudioFile.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"
#include "platform/SessionBus.h"
#include "stickies_fixture.h"
#include "test_support.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace {

const QString app = QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin";

// A process that is gone, or left only as a zombie for its new parent to reap.
bool processGone(qint64 pid) {
    if (::kill(pid_t(pid), 0) != 0)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.open(QIODevice::ReadOnly) && stat.readAll().split(' ').value(2) == "Z";
}

QString logPath() {
    return Paths::stateHome() + "/Orvalin.log";
}

// Read without blocking: some rows put a FIFO where the log belongs.
QString appLog() {
    return QString::fromUtf8(FileRead::whole(logPath()).value_or(QByteArray()));
}

QString data() {
    return Paths::dataHome() + "/Orvalin";
}

// Where the thing under test stands, by the row's name.
QString place(const QString& name) {
    if (name == "log")
        return logPath();
    if (name == "user-dirs.dirs")
        return Paths::configHome() + "/user-dirs.dirs";
    if (name == "lock")
        return Paths::runtimeDir() + "/app.orvalin.Orvalin.lock";
    if (name == "hotkey")
        return Paths::runtimeDir() + "/app.orvalin.Orvalin.hotkey";
    return Paths::home() + "/Desktop/" + name;
}

// Puts the kind of thing asked for at path.
bool plant(const QString& path, const QString& kind) {
    const QByteArray file = QFile::encodeName(path);
    if (kind == "fifo" || kind == "zero" || kind == "folder")
        return plantNonFile(path, kind);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (kind == "empty")
        return writeBytes(path, {});
    if (kind == "garbled")
        return writeBytes(path, QByteArray("\x89\xff\xfe not a pid \n\n-1\n") + QByteArray(4096, '\0'));
    if (kind == "mode 000")
        return writeBytes(path, "12345\n") && ::chmod(file.constData(), 0) == 0;
    if (kind == "sparse") {
        QFile sparse(path);
        return sparse.open(QIODevice::WriteOnly) && sparse.resize(2LL * 1024 * 1024 * 1024);
    }
    if (kind == "another user's")
        return writeBytes(path, "1\n") && ::chown(file.constData(), 65534, 65534) == 0;
    if (kind == "link to a text file")
        return writeBytes(Paths::home() + "/secret.txt", "not a picture") &&
               plantNonFile(path, "link", Paths::home() + "/secret.txt");
    return false;
}

// A bus of the test's own that activates nothing; its address once it listens.
class OwnBus {
public:
    ~OwnBus() {
        process.kill();
        process.waitForFinished();
    }
    QString start() {
        process.start(QStringLiteral("dbus-daemon"),
                      {"--config-file=" + QStringLiteral(ORVALIN_TEST_DATA) + "/../dbus/session.conf",
                       "--nofork", "--print-address=1"});
        QByteArray address;
        QTest::qWaitFor(
            [&] {
                address += process.readAllStandardOutput();
                return address.contains('\n');
            },
            10000);
        return QString::fromUtf8(address.trimmed());
    }
    QProcess process;
};

// Types words into the card of a screenshot that arrives now, and waits until the last key has reached its
// editor (the program's windows grow by a line).
void typeOnANewCard(qint64 pid, const QString& appLog_(), const QString& words) = delete;

} // namespace

class TestX11Quit : public QObject {
    Q_OBJECT
    QProcess orvalin;

    void launch(const QMap<QString, QString>& extraEnv = {}) {
        orvalin.setProcessChannelMode(QProcess::ForwardedChannels);
        // The automatic update check must not leave the machine.
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVALIN_UPDATE_URL", "http://127.0.0.1:9/version.json");
        for (auto it = extraEnv.begin(); it != extraEnv.end(); ++it)
            environment.insert(it.key(), it.value());
        orvalin.setProcessEnvironment(environment);
        orvalin.start(app, {});
        QVERIFY(orvalin.waitForStarted(10000));
    }

    // SIGTERM (or another ending signal) ends it as a clean exit, its quit within the bound, five seconds
    // unless said. The quit is timed by the program itself, from the signal to its last step (its log line);
    // the process's own ending after it, in an instrumented build the sanitizer's checks at exit, leaves
    // room. Where the log cannot be read back (an odd thing stands in its place), the whole end is timed with
    // that room.
    void terminateWithinSeconds(int bound = 5000, int signal = SIGTERM) {
#ifdef ORVALIN_SANITIZED
        constexpr int room = 15000;
#else
        constexpr int room = 3000;
#endif
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(orvalin.processId()), signal);
        QVERIFY2(orvalin.waitForFinished(bound + room + 60000), qPrintable(appLog().right(2000)));
        const qint64 ended = clock.elapsed();
        QCOMPARE(orvalin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(orvalin.exitCode(), 0);
        // The last quit in the log is this one (a test may launch and end it twice).
        QRegularExpressionMatch quit;
        auto quits =
            QRegularExpression(QStringLiteral("quit: (\\d+) ms after the signal")).globalMatch(appLog());
        while (quits.hasNext())
            quit = quits.next();
        qInfo("quit in %s ms, ended %lld ms after the signal",
              quit.hasMatch() ? qPrintable(quit.captured(1)) : "(no log)", ended);
        if (quit.hasMatch())
            QVERIFY2(quit.captured(1).toLongLong() < bound, qPrintable(appLog().right(2000)));
        QVERIFY2(ended < bound + room, qPrintable(QString::number(ended)));
    }

    // Launches the program, brings it a screenshot and types words into its card's editor, waiting until the
    // last key has reached it. Where a new user's screenshots go: the folder the log names is one of these.
    // The location was chosen before, so that no first-run window takes the keyboard from the editor.
    void launchAndTypeOnACard(const QMap<QString, QString>& extraEnv = {}) {
        for (const char* folder : {"/Desktop", "/Pictures/Screenshots"})
            QVERIFY(QDir().mkpath(Paths::home() + folder));
        const QString previous = dataDir();
        setDataDir(data());
        Store::updateState([](Store::State& state) { state.screenshotLocationChosen = true; });
        setDataDir(previous);
        launch(extraEnv);
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("hotkeys: open="); }, 20000),
                 qPrintable(appLog()));
        const QString watched = watchedFolderIn(appLog());
        QVERIFY2(QFileInfo(watched).isDir(), qPrintable(appLog()));
        QVERIFY(dropScreenshot(watched, "Screenshot 2026-12-15 at 13.00.00.png"));
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("card: shown"); }, 10000),
                 qPrintable(appLog().right(2000)));
        QVERIFY(xdotool({"mousemove", "0", "0"}));
        QVERIFY(xdotool({"key", "ctrl+alt+1"}));
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("editor: appActive="); }, 10000),
                 qPrintable(appLog().right(2000)));
        // The editor has the keyboard; it grows by a line once the last of the keys typed has reached it
        // (the heights of the program's windows on screen, together).
        const qint64 pid = orvalin.processId();
        const auto editorHeight = [pid] {
            QProcess geometry;
            geometry.start(QStringLiteral("xdotool"),
                           {"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", "",
                            "getwindowgeometry", "--shell", "%@"});
            geometry.waitForFinished();
            int sum = 0;
            auto heights =
                QRegularExpression(QStringLiteral("HEIGHT=(\\d+)")).globalMatch(geometry.readAll());
            while (heights.hasNext())
                sum += heights.next().captured(1).toInt();
            return sum;
        };
        const int before = editorHeight();
        QVERIFY(before > 0);
        QVERIFY(xdotool({"type", "--delay", "20", "typed before the end"}));
        QVERIFY(xdotool({"key", "Return", "Return", "Return", "Return"}));
        QVERIFY2(QTest::qWaitFor([&] { return editorHeight() > before; }, 20000),
                 qPrintable(appLog().right(2000)));
    }

    static bool xdotool(const QStringList& arguments) {
        return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
    }

    // The running copy answers a hand-over, which its GUI thread serves ("text" does nothing without a card).
    static bool answers() {
        return runOrvalin(QStringLiteral(ORVALIN_APP_DIR), {"--hot-key", "text"}).status == 0;
    }

private slots:
    void cleanup() {
        if (orvalin.state() != QProcess::NotRunning) {
            orvalin.kill();
            orvalin.waitForFinished();
        }
        QDir(data()).removeRecursively();
        for (const QString& name :
             {QStringLiteral("log"), QStringLiteral("user-dirs.dirs"), QStringLiteral("lock")})
            if (QFileInfo(place(name)).isDir() && !QFileInfo(place(name)).isSymLink())
                QDir(place(name)).removeRecursively();
            else
                QFile::remove(place(name));
        for (int n = 1; n < 8; ++n)
            QFile::remove(place("lock") + "." + QString::number(n));
        QDir(Paths::home() + "/Desktop").removeRecursively();
        QFile::remove(Paths::home() + "/secret.txt");
        QDir(StickiesConfig::realFolder()).removeRecursively();
    }

    // Odd things where the program opens a file besides its own records: it starts within seconds, serves
    // its windows' thread, takes in no screenshot that is not a file, and ends within two seconds. The lock's
    // content never matters: a second copy beside the first is still refused.
    void startsAndQuitsWhateverStandsInItsPlaces_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("told");
        const QString shot = QStringLiteral("Screenshot from 2026-12-15 13-00-00.png");
        QTest::newRow("log a FIFO") << "log"
                                    << "fifo"
                                    << "";
        QTest::newRow("log a link to /dev/zero") << "log"
                                                 << "zero"
                                                 << "";
        QTest::newRow("log a folder") << "log"
                                      << "folder"
                                      << "";
        QTest::newRow("user-dirs.dirs a FIFO") << "user-dirs.dirs"
                                               << "fifo"
                                               << "user-dirs.dirs not used: ";
        QTest::newRow("user-dirs.dirs a link to /dev/zero") << "user-dirs.dirs"
                                                            << "zero"
                                                            << "user-dirs.dirs not used: ";
        QTest::newRow("user-dirs.dirs a folder") << "user-dirs.dirs"
                                                 << "folder"
                                                 << "user-dirs.dirs not used: ";
        QTest::newRow("screenshot a FIFO") << shot << "fifo"
                                           << "watcher: skip " + shot + ": not a regular file";
        QTest::newRow("screenshot a link") << shot << "link to a text file"
                                           << "watcher: skip " + shot + ": a link";
        for (const QString kind :
             {"empty", "garbled", "mode 000", "folder", "fifo", "zero", "sparse", "another user's"})
            QTest::addRow("lock %s", qPrintable(kind)) << "lock" << kind << "";
    }
    void startsAndQuitsWhateverStandsInItsPlaces() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, told);
        if (kind == "another user's" && ::geteuid() != 0)
            QSKIP("only root can give a file to another user");
        const bool watched = name.startsWith("Screenshot");
        if (!watched)
            QVERIFY(plant(place(name), kind));
        else
            QVERIFY(QDir().mkpath(Paths::home() + "/Desktop"));
        QElapsedTimer started;
        started.start();
        launch();
        QVERIFY2(QTest::qWaitFor([] { return answers(); }, 20000), qPrintable(appLog().right(2000)));
        qInfo("answering %lld ms after the start", started.elapsed());
        if (watched) {
            QVERIFY(QTest::qWaitFor(
                [] { return appLog().contains("watcher: watching " + Paths::home() + "/Desktop"); }, 10000));
            QVERIFY(plant(place(name), kind));
            QVERIFY2(QTest::qWaitFor([&] { return appLog().contains(told); }, 10000), qPrintable(appLog()));
            QVERIFY(answers());
            QVERIFY(!appLog().contains("watcher: new file"));
        } else if (!told.isEmpty()) {
            QVERIFY2(appLog().contains(told), qPrintable(appLog()));
        }
        if (name == "lock") {
            // The first holds the lock wherever it found a place for it; a second copy meets it there.
            const Run second = runOrvalin(QStringLiteral(ORVALIN_APP_DIR), {},
                                          {{"ORVALIN_UPDATE_URL", "http://127.0.0.1:9/version.json"}});
            QCOMPARE(second.status, 0);
            QVERIFY2(appLog().contains("already running, quitting this copy"),
                     qPrintable(appLog().right(2000)));
            QCOMPARE(orvalin.state(), QProcess::Running);
        }
        terminateWithinSeconds(2000);
    }

    // Where no tray shows the status item, the memo list's "Orvalin 메뉴" opens the status menu, which shows
    // Ctrl+Q beside Quit: pressed while that menu is up, the key quits, as choosing Quit does.
    void quitKeyWhileTheStatusMenuIsUp() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        const QString previous = dataDir();
        setDataDir(data());
        Store::updateState([](Store::State& state) { state.screenshotLocationChosen = true; });
        setDataDir(previous);
        launch();
        QVERIFY2(QTest::qWaitFor([] { return answers(); }, 20000), qPrintable(appLog().right(2000)));
        QVERIFY2(appLog().contains("status item: no system tray yet"), qPrintable(appLog().right(2000)));
        // Started again: the running copy shows its memo list.
        QCOMPARE(
            runOrvalin(QStringLiteral(ORVALIN_APP_DIR), {}, {{"ORVALIN_UPDATE_URL", "http://127.0.0.1:9/"}})
                .status,
            0);
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("launched again: memo list shown"); }, 10000),
                 qPrintable(appLog().right(2000)));
        // The program's windows on screen, as xdotool sees them: the memo list is the largest.
        const qint64 pid = orvalin.processId();
        const auto windows = [pid] {
            QProcess search;
            search.start(QStringLiteral("xdotool"),
                         {"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", "",
                          "getwindowgeometry", "--shell", "%@"});
            search.waitForFinished();
            QList<QRect> frames;
            auto found =
                QRegularExpression(QStringLiteral("X=(-?\\d+)\nY=(-?\\d+)\nWIDTH=(\\d+)\nHEIGHT=(\\d+)"))
                    .globalMatch(QString::fromUtf8(search.readAll()));
            while (found.hasNext()) {
                const auto m = found.next();
                frames.append(QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                                    m.captured(4).toInt()));
            }
            return frames;
        };
        QRect list;
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (const QRect& frame : windows())
                    if (frame.width() * frame.height() > list.width() * list.height())
                        list = frame;
                return list.width() >= 600;
            },
            10000));
        const int shown = int(windows().size());
        const auto xdotool = [](const QStringList& arguments) {
            return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
        };
        // The button at the foot of the sidebar.
        QVERIFY(xdotool({"mousemove", QString::number(list.x() + 60), QString::number(list.bottom() - 17),
                         "click", "1"}));
        QVERIFY2(QTest::qWaitFor([&] { return windows().size() > shown; }, 10000), "the menu did not open");
        QVERIFY(xdotool({"key", "ctrl+q"}));
        QVERIFY2(orvalin.waitForFinished(10000), qPrintable(appLog().right(2000)));
        QCOMPARE(orvalin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(orvalin.exitCode(), 0);
    }

    // A hang-up (a closed terminal, an ended session) quits like SIGTERM, through the same steps.
    void hangUpQuitsLikeTerminate() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        launch();
        QVERIFY2(QTest::qWaitFor([] { return answers(); }, 20000), qPrintable(appLog().right(2000)));
        terminateWithinSeconds(2000, SIGHUP);
        QVERIFY2(appLog().contains(QStringLiteral("signal %1: quitting").arg(SIGHUP)),
                 qPrintable(appLog().right(2000)));
    }

    // The session bus stops answering (its daemon stopped) just after the launch, before the program tells
    // a desktop without a tray how to reach it: its windows' thread keeps answering while that notice waits
    // for the bus and until it has given up, a screenshot still gets its card, and SIGTERM ends it within
    // the bound.
    void aStoppedSessionBusHoldsNeitherTheWindowNorTheEnd() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        OwnBus bus;
        const QString address = bus.start();
        QVERIFY(!address.isEmpty());
        const auto daemon = pid_t(bus.process.processId());
        // A stopped daemon is let go on every way out, or it holds the test's end.
        const auto resume = qScopeGuard([daemon] { ::kill(daemon, SIGCONT); });
        for (const char* folder : {"/Desktop", "/Pictures/Screenshots"})
            QVERIFY(QDir().mkpath(Paths::home() + folder));
        const QString previous = dataDir();
        setDataDir(data());
        Store::updateState([](Store::State& state) { state.screenshotLocationChosen = true; });
        setDataDir(previous);
        launch({{"DBUS_SESSION_BUS_ADDRESS", address}});
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("hotkeys: open="); }, 20000),
                 qPrintable(appLog()));
        QCOMPARE(::kill(daemon, SIGSTOP), 0);
        int unanswered = 0;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         if (!answers())
                             ++unanswered;
                         // Given up for want of an answer: asked while the bus was stopped.
                         return appLog().contains("notification not shown: Did not receive a reply");
                     },
                     90000),
                 qPrintable(appLog().right(2000)));
        QVERIFY2(unanswered == 0, qPrintable(QStringLiteral("%1 hand-overs not answered\n").arg(unanswered) +
                                             appLog().right(3000)));
        const QString watched = watchedFolderIn(appLog());
        QVERIFY2(QFileInfo(watched).isDir(), qPrintable(appLog()));
        QElapsedTimer dropped;
        dropped.start();
        QVERIFY(dropScreenshot(watched, "Screenshot 2026-12-15 at 13.00.00.png"));
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("card: shown"); }, 10000),
                 qPrintable(appLog().right(2000)));
        qInfo("card shown %lld ms after the screenshot", dropped.elapsed());
        terminateWithinSeconds(2000);
    }

    // A session bus stopped before the start (its daemon takes connections and never answers) holds neither
    // the start nor the end: the program goes on without it, saying so, and SIGTERM ends it as usual, both
    // once it runs and while its start still waits on the bus.
    void aSessionBusStoppedBeforeTheStartHoldsNeitherTheStartNorTheEnd_data() {
        QTest::addColumn<bool>("whileTheStartWaits");
        QTest::newRow("SIGTERM once it runs") << false;
        QTest::newRow("SIGTERM while the start waits on the bus") << true;
    }
    void aSessionBusStoppedBeforeTheStartHoldsNeitherTheStartNorTheEnd() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(bool, whileTheStartWaits);
        OwnBus bus;
        const QString address = bus.start();
        QVERIFY(!address.isEmpty());
        const auto daemon = pid_t(bus.process.processId());
        const auto resume = qScopeGuard([daemon] { ::kill(daemon, SIGCONT); });
        QCOMPARE(::kill(daemon, SIGSTOP), 0);
        launch({{"DBUS_SESSION_BUS_ADDRESS", address}});
        if (whileTheStartWaits) {
            // As soon as it catches SIGTERM: the start has only begun.
            const qint64 pid = orvalin.processId();
            QVERIFY(QTest::qWaitFor(
                [pid] {
                    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
                    if (!status.open(QIODevice::ReadOnly))
                        return false;
                    for (const QByteArray& line : status.readAll().split('\n'))
                        if (line.startsWith("SigCgt:"))
                            return ((line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1) !=
                                   0;
                    return false;
                },
                20000));
            terminateWithinSeconds(3000);
            QVERIFY2(appLog().contains("signal 15: quitting"), qPrintable(appLog().right(2000)));
            return;
        }
        // The start waits out the bus's time first (longer in a sanitizer's build).
        const int limit = int(SessionBus::startLimit.count());
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("hotkeys: open="); }, 20000 + 1000 * limit),
                 qPrintable(appLog()));
        QVERIFY2(
            appLog().contains(
                QStringLiteral("session bus: no answer within %1 s; this run goes on without it").arg(limit)),
            qPrintable(appLog()));
        terminateWithinSeconds(3000);
        QVERIFY2(appLog().contains("signal 15: quitting"), qPrintable(appLog().right(2000)));
    }

    // The session bus going away (its daemon ends, as at the end of a session) is told as such, not as a
    // signal nobody sent, and the program quits as usual. A bus that answers at the start is used.
    void aSessionBusThatGoesAwayIsToldAsSuch() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        OwnBus bus;
        const QString address = bus.start();
        QVERIFY(!address.isEmpty());
        launch({{"DBUS_SESSION_BUS_ADDRESS", address}});
        QVERIFY2(QTest::qWaitFor([] { return answers(); }, 20000), qPrintable(appLog().right(2000)));
        QVERIFY2(!appLog().contains("session bus: no answer"), qPrintable(appLog()));
        QVERIFY2(!appLog().contains("desktop: no quit action"), qPrintable(appLog()));
        bus.process.kill();
        QVERIFY2(orvalin.waitForFinished(20000), qPrintable(appLog().right(2000)));
        QCOMPARE(orvalin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(orvalin.exitCode(), 0);
        QVERIFY2(appLog().contains("session bus: the bus went away; quitting"),
                 qPrintable(appLog().right(2000)));
        QVERIFY2(!appLog().contains("signal 15"), qPrintable(appLog().right(2000)));
    }

    void launchesAndQuitsWhateverStandsForItsFiles_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("told");
        QTest::newRow("state.json a FIFO") << "state.json"
                                           << "fifo"
                                           << "storage: state.json cannot be read (";
        QTest::newRow("config.json a FIFO") << "config.json"
                                            << "fifo"
                                            << "config.json not used: ";
        QTest::newRow("state.json a link to /dev/zero") << "state.json"
                                                        << "zero"
                                                        << "storage: state.json cannot be read (";
    }
    void launchesAndQuitsWhateverStandsForItsFiles() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, told);
        QVERIFY(QDir().mkpath(data()));
        QVERIFY(plantNonFile(data() + "/" + name, kind));
        launch();
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("hotkeys: open="); }, 20000),
                 qPrintable(appLog()));
        QVERIFY2(appLog().contains(told), qPrintable(appLog()));
        terminateWithinSeconds();
    }

    // What the last run kept stays what it claims, whoever wrote it: a waiting voice whose recording is a
    // FIFO, or whose memo folder is the journal's, a watch record naming 75,000 folders, a recovery file of
    // 100,003 entries that name gone files. The start reaches its hot keys within seconds, tells each once,
    // writes nothing where it does not belong, keeps the voices, and SIGTERM ends it.
    void keptRecordsStayWhatTheyClaim_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("told");
        QTest::newRow("a waiting voice whose recording is a FIFO")
            << "fifo"
            << " is not a regular file in its memo's folder";
        QTest::newRow("a waiting voice whose memo folder is the journal's")
            << "journal"
            << " is not a memo folder of the store";
        QTest::newRow("a watch record of 75,000 folders") << "folders"
                                                          << " folders more than 64; those are not looked in";
        QTest::newRow("100,003 waiting entries that name gone files") << "gone"
                                                                      << "(the first of 100000)";
    }
    void keptRecordsStayWhatTheyClaim() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(QString, kind);
        QFETCH(QString, told);
        const QString previous = dataDir();
        setDataDir(data());
        const auto restore = qScopeGuard([&] {
            setDataDir(previous);
            Recovery::placesOverride.reset();
        });
        Recovery::placesOverride = QStringList{Paths::stateHome() + "/Orvalin.recovery.json"};
        const QString record = Paths::stateHome() + "/Orvalin.watch.json";
        const auto cleanUp = qScopeGuard([&] {
            QFile::remove(Recovery::placesOverride->first());
            QFile::remove(record);
        });
        QVERIFY(QDir().mkpath(Paths::stateHome()));
        Recovery::Contents kept;
        Item memo;
        memo.id = QStringLiteral("090000-abcdef");
        memo.createdAt = isoString(QDateTime::currentDateTimeUtc().addSecs(-600));
        memo.kind = ItemKind::photoOnly;
        QString recording;
        if (kind == "fifo" || kind == "journal") {
            memo.dir = kind == "fifo"
                           ? Store::orvalinRoot() + QStringLiteral("/2026-12-15/09.00 사진만 (abcdef)")
                           : Store::itemsRoot();
            QVERIFY(QDir().mkpath(memo.dir));
            recording = memo.dir + "/" + ItemFile::voice;
            if (kind == "fifo")
                QCOMPARE(::mkfifo(QFile::encodeName(recording).constData(), 0600), 0);
            else
                QVERIFY(writeBytes(recording, "the recording"));
            kept.texts.append({memo, QStringLiteral("voice"), recording, false});
        } else if (kind == "gone") {
            const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-30);
            for (int i = 0; i < 100000; ++i)
                kept.screenshots.append(
                    {Paths::home() + QStringLiteral("/Desktop/Screenshot %1.png").arg(i), at, at, {}});
            for (int i = 0; i < 3; ++i) {
                Item gone = memo;
                gone.id = QStringLiteral("090000-gone%1").arg(i);
                gone.dir = data() + "/" + gone.id;
                kept.texts.append({gone, QStringLiteral("voice"), gone.dir + "/" + ItemFile::voice, false});
            }
        } else if (kind == "folders") {
            QJsonArray folders;
            // Short names: the record stays under its bound of 1 MB (825 kB).
            for (int i = 0; i < 75000; ++i)
                folders.append(QStringLiteral("/g/%1").arg(i));
            QVERIFY(writeBytes(
                record, QJsonDocument(QJsonObject{{"folders", folders}}).toJson(QJsonDocument::Compact)));
        }
        if (!kept.isEmpty())
            QCOMPARE(Recovery::save(kept), QString());
        launch();
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("hotkeys: open="); }, 10000),
                 qPrintable(appLog().right(2000)));
        QVERIFY2(QTest::qWaitFor([&] { return appLog().contains(told); }, 20000),
                 qPrintable(appLog().right(2000)));
        QVERIFY(answers());
        terminateWithinSeconds();
        QCOMPARE(appLog().count(told), 1);
        if (!recording.isEmpty()) {
            // The voice is kept for a later start; nothing was written beside it.
            QCOMPARE(Recovery::load().texts, kept.texts);
            QVERIFY(!QFileInfo::exists(memo.dir + "/" + ItemFile::meta));
        }
        if (kind == "folders")
            QVERIFY(!QFileInfo::exists(QStringLiteral("/g")));
    }

    // Words typed into the card and not yet saved reach its memo when an ending signal quits (as at logout):
    // a screenshot arrives, the text key opens the editor, words are typed, and the signal comes.
    // Words saved with ⌃↩ are on disk while the card says so (the saved state lasts while the pointer rests
    // on the card): a kill then loses nothing.
    void wordsOnTheCardReachTheirMemoAtASignal_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("saved");
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        QTest::newRow("SIGKILL while the card says saved") << int(SIGKILL) << true;
    }
    void wordsOnTheCardReachTheirMemoAtASignal() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(int, signal);
        QFETCH(bool, saved);
        launchAndTypeOnACard();
        if (QTest::currentTestFailed())
            return;
        const QString previous = dataDir();
        const qint64 pid = orvalin.processId();
        if (saved) {
            // The pointer on the card's place (12 points from the lower right corner): the card that comes
            // back saying "saved" stays so.
            QProcess screen;
            screen.start(QStringLiteral("xdotool"), {"getdisplaygeometry"});
            QVERIFY(screen.waitForFinished(10000));
            const QStringList size = QString::fromUtf8(screen.readAll()).split(' ');
            QCOMPARE(size.size(), 2);
            QVERIFY(xdotool({"mousemove", QString::number(size[0].toInt() - 12 - 160),
                             QString::number(size[1].trimmed().toInt() - 12 - 70)}));
            QVERIFY(xdotool({"key", "ctrl+Return"}));
            QVERIFY2(QTest::qWaitFor([] { return appLog().contains("card: text saved ("); }, 10000),
                     qPrintable(appLog().right(2000)));
            const auto onDisk = [] {
                QDirIterator records(data(), {"meta.json"}, QDir::Files, QDirIterator::Subdirectories);
                while (records.hasNext())
                    if (FileRead::whole(records.next())
                            .value_or(QByteArray())
                            .contains("typed before the end"))
                        return true;
                return false;
            };
            QVERIFY2(QTest::qWaitFor(onDisk, 10000), qPrintable(appLog().right(2000)));
            ::kill(pid_t(pid), SIGKILL);
            QVERIFY(orvalin.waitForFinished(10000));
            QVERIFY(!appLog().contains("card: saved card clicked"));
        } else {
            terminateWithinSeconds(5000, signal);
            QVERIFY2(appLog().contains("card: handed over at quit"), qPrintable(appLog().right(2000)));
        }

        setDataDir(data());
        Store::index().invalidate();
        const QList<Item> memos = Store::loadAll(true, true);
        setDataDir(previous);
        QCOMPARE(memos.size(), 1);
        QCOMPARE(memos[0].text.value_or(QString()), QStringLiteral("typed before the end"));
        QCOMPARE(toString(memos[0].kind), toString(ItemKind::text));
        QVERIFY(memos[0].hasPhoto());
    }

    // A quit (SIGTERM: the menu's Quit takes the same steps) or a kill during a long transcription: no tool
    // is left running, the memo stays pending, and after the next start's pass nothing of the transcription
    // is left beside its recording, whether that start transcribes it or finds no tool.
    void aTranscriptionEndsWithTheProgram_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("toolNextTime");
        QTest::newRow("SIGTERM, transcribed at the next start") << int(SIGTERM) << true;
        QTest::newRow("kill -9, transcribed at the next start") << int(SIGKILL) << true;
        QTest::newRow("kill -9, no tool at the next start") << int(SIGKILL) << false;
    }
    void aTranscriptionEndsWithTheProgram() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(int, signal);
        QFETCH(bool, toolNextTime);
        // A stand-in whisper.cpp on the program's PATH: 25 seconds the first time, quick the next.
        const QString bin = Paths::home() + "/standin";
        const QString pidFile = Paths::home() + "/standin.pid";
        const QString model = Paths::home() + "/ggml-standin.bin";
        QFile::remove(pidFile);
        QVERIFY(writeBytes(model, "model"));
        const QByteArray recordPid = "echo $$ > '" + pidFile.toUtf8() + "'\n";
        QVERIFY(writeBytes(
            bin + "/whisper-cli",
            "#!/bin/sh\n"
            "if [ -n \"$STANDIN_QUICK\" ]; then echo '다음에 받아쓴 글' > \"${11}.txt\"; exit 0; fi\n" +
                recordPid + "printf '반쯤' > \"${11}.txt\"\nexec sleep 25\n"));
        QVERIFY(QFile(bin + "/whisper-cli")
                    .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // A voice memo an earlier run left pending.
        const QString previous = dataDir();
        setDataDir(data());
        Item memo = Store::newItem(QDateTime::currentDateTimeUtc().addSecs(-600), ItemKind::voice, {},
                                   LinkStrength::none);
        const QString folder = memo.dirURL();
        QVERIFY(AudioFile::writeSilentM4a(folder + "/" + ItemFile::voice, 1.0).ok);
        memo.voiceFile = ItemFile::voice;
        memo.transcriptStatus = QStringLiteral("pending");
        QVERIFY(Store::writeMeta(memo).ok());
        setDataDir(previous);
        const auto status = [&] {
            const QByteArray meta = FileRead::whole(folder + "/" + ItemFile::meta).value_or(QByteArray());
            const auto found = QRegularExpression("\"transcriptStatus\" : \"(\\w+)\"").match(meta);
            return found.captured(1);
        };
        const auto entries = [&] {
            return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        };
        const QStringList memoOnly{ItemFile::meta, ItemFile::voice};
        const QMap<QString, QString> withTool{{"PATH", bin + ":" + qEnvironmentVariable("PATH")},
                                              {"ORVALIN_WHISPER_MODEL", model}};

        launch(withTool);
        QVERIFY2(QTest::qWaitFor([&] { return FileRead::whole(pidFile).value_or("").trimmed().size() > 0; },
                                 30000),
                 qPrintable(appLog().right(2000)));
        const qint64 tool = FileRead::whole(pidFile).value_or("").trimmed().toLongLong();
        QVERIFY(QTest::qWaitFor([&] { return entries().contains("transcript-wcpp.txt"); }, 10000));
        QVERIFY(entries().contains(QStringLiteral("음성.wav")));
        if (signal == SIGKILL) {
            orvalin.kill();
            QVERIFY(orvalin.waitForFinished(10000));
        } else {
            terminateWithinSeconds(2000, signal);
            QCOMPARE(entries(), memoOnly);
        }
        QVERIFY2(QTest::qWaitFor([&] { return processGone(tool); }, 2000), "the tool outlived the program");
        QCOMPARE(status(), QStringLiteral("pending"));

        // The next start: what a killed run's tool left goes, and the memo gets its transcript.
        QMap<QString, QString> next;
        if (toolNextTime)
            (next = withTool).insert("STANDIN_QUICK", "1");
        launch(next);
        const QString told =
            "item " + memo.id + ": transcript " + (toolNextTime ? "done via whisper.cpp" : "failed via none");
        QVERIFY2(QTest::qWaitFor([&] { return appLog().contains(told); }, 30000),
                 qPrintable(appLog().right(2000)));
        const QStringList finished =
            toolNextTime ? QStringList{ItemFile::meta, ItemFile::transcript, ItemFile::voice} : memoOnly;
        QVERIFY2(QTest::qWaitFor([&] { return entries() == finished; }, 10000),
                 qPrintable(entries().join(", ")));
        QCOMPARE(status(), toolNextTime ? QStringLiteral("done") : QStringLiteral("failed"));
        terminateWithinSeconds(2000);
        QDir(bin).removeRecursively();
    }

    // Debian's own session manager, gnome-session, on buses of the test's own and a session that starts
    // nothing else, ends the session (a logout without asking): it asks the program to save first, and the
    // words typed on the card reach their memo then; told to end, the program ends as Quit ends it.
    void theSessionManagerEndingTheSessionKeepsTheCardsWords() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        OwnBus sessionBus;
        OwnBus systemBus;
        const QString sessionAddress = sessionBus.start();
        const QString systemAddress = systemBus.start();
        QVERIFY(!sessionAddress.isEmpty() && !systemAddress.isEmpty());
        const QString places = Paths::home() + "/gnome-session";
        QVERIFY(writeBytes(places + "/data/gnome-session/sessions/bare.session",
                           "[GNOME Session]\nName=Bare\nRequiredComponents=\n"));
        QVERIFY(QDir().mkpath(places + "/config-dirs"));
        QProcess manager;
        manager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", sessionAddress);
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", systemAddress);
        environment.insert("XDG_DATA_DIRS", places + "/data:/usr/share");
        // Nothing installed on the machine starts with it.
        environment.insert("XDG_CONFIG_DIRS", places + "/config-dirs");
        environment.insert("XDG_CONFIG_HOME", places + "/config");
        environment.insert("GSETTINGS_BACKEND", "memory");
        manager.setProcessEnvironment(environment);
        manager.start(QStringLiteral("gnome-session"), {"--builtin", "--session=bare"});
        QVERIFY2(manager.waitForStarted(10000), "no gnome-session");
        const auto endManager = qScopeGuard([&manager] {
            manager.kill();
            manager.waitForFinished();
        });
        const QString socket = "/tmp/.ICE-unix/" + QString::number(manager.processId());
        QVERIFY2(QTest::qWaitFor([&] { return QFileInfo::exists(socket); }, 30000),
                 "no session manager socket");
        const QString host = QSysInfo::machineHostName();
        launchAndTypeOnACard(
            {{"SESSION_MANAGER", "local/" + host + ":@" + socket + ",unix/" + host + ":" + socket},
             {"DBUS_SESSION_BUS_ADDRESS", sessionAddress}});
        if (QTest::currentTestFailed())
            return;
        const QString previous = dataDir();
        // The program is among the session's clients.
        QDBusConnection bus = QDBusConnection::connectToBus(sessionAddress, QStringLiteral("gnome-session"));
        const auto call = [&bus](const QString& method, const QVariantList& arguments = {}) {
            QDBusMessage message = QDBusMessage::createMethodCall(
                "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager", method);
            message.setArguments(arguments);
            return bus.call(message, QDBus::Block, 20000);
        };
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QDBusReply<QList<QDBusObjectPath>> clients = call("GetClients");
                         return clients.isValid() && !clients.value().isEmpty();
                     },
                     20000),
                 "the program is not a client of the session manager");
        const QDBusMessage logout = call("Logout", {QVariant::fromValue(uint(1))});
        QVERIFY2(logout.type() == QDBusMessage::ReplyMessage, qPrintable(logout.errorMessage()));
        QVERIFY2(orvalin.waitForFinished(30000), qPrintable(appLog().right(2000)));
        QCOMPARE(orvalin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(orvalin.exitCode(), 0);
        const QString log = appLog();
        QVERIFY2(log.contains("session: the session manager asks to save before the session ends"),
                 qPrintable(log.right(2000)));
        QVERIFY2(log.indexOf("card: handed over at quit") >
                     log.indexOf("session: the session manager asks to save before the session ends"),
                 qPrintable(log.right(2000)));
        QVERIFY2(log.contains("session: asked to end; quitting"), qPrintable(log.right(2000)));
        QVERIFY(manager.waitForFinished(30000));

        setDataDir(data());
        Store::index().invalidate();
        const QList<Item> memos = Store::loadAll(true, true);
        setDataDir(previous);
        QCOMPARE(memos.size(), 1);
        QCOMPARE(memos[0].text.value_or(QString()), QStringLiteral("typed before the end"));
        QCOMPARE(toString(memos[0].kind), toString(ItemKind::text));
    }

    // A start while the last copy is ending (its quit takes a moment): the new copy waits for it to end,
    // then runs. The ending copy is a real one quit by SIGTERM just before, or one that holds the lock and
    // answers nothing for a second.
    void aStartWhileTheLastCopyIsEndingRuns_data() {
        QTest::addColumn<bool>("real");
        QTest::newRow("a copy quit just before") << true;
        QTest::newRow("a copy that ends a second later") << false;
    }
    void aStartWhileTheLastCopyIsEndingRuns() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(bool, real);
        QProcess ending;
        int held = -1;
        const auto release = qScopeGuard([&] {
            if (held >= 0)
                ::close(held);
            if (ending.state() != QProcess::NotRunning) {
                ending.kill();
                ending.waitForFinished();
            }
        });
        if (real) {
            ending.setProcessChannelMode(QProcess::ForwardedChannels);
            auto environment = QProcessEnvironment::systemEnvironment();
            environment.insert("ORVALIN_UPDATE_URL", "http://127.0.0.1:9/version.json");
            ending.setProcessEnvironment(environment);
            ending.start(app, {});
            QVERIFY(ending.waitForStarted(10000));
            QVERIFY2(QTest::qWaitFor([] { return answers(); }, 20000), qPrintable(appLog().right(2000)));
            ::kill(pid_t(ending.processId()), SIGTERM);
        } else {
            QVERIFY(QDir().mkpath(Paths::runtimeDir()));
            held = ::open(QFile::encodeName(place("lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            QVERIFY(held >= 0);
            QCOMPARE(::flock(held, LOCK_EX), 0);
        }
        launch();
        if (!real) {
            QVERIFY2(QTest::qWaitFor(
                         [] { return appLog().contains("; waiting for the running copy to end"); }, 20000),
                     qPrintable(appLog().right(2000)));
            ::close(std::exchange(held, -1));
        } else {
            QVERIFY(ending.waitForFinished(20000));
        }
        QVERIFY2(QTest::qWaitFor([this] { return answers() || orvalin.state() != QProcess::Running; }, 20000),
                 qPrintable(appLog().right(2000)));
        QCOMPARE(orvalin.state(), QProcess::Running);
        QCOMPARE(appLog().count("launch Orvalin "), real ? 2 : 1);
        terminateWithinSeconds();
    }

    // Callers that connect to the hand-over socket and never speak, more than the open files a desktop
    // allows a program (1024): the socket stays and answers, and the program runs on.
    void idleCallersLeaveTheHandOverSocketInPlace() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        orvalin.setChildProcessModifier([] {
            const rlimit files{1024, 1024};
            ::setrlimit(RLIMIT_NOFILE, &files);
        });
        launch();
        orvalin.setChildProcessModifier({});
        QVERIFY2(QTest::qWaitFor([] { return answers(); }, 20000), qPrintable(appLog().right(2000)));
        const QByteArray path = QFile::encodeName(place("hotkey"));
        std::vector<int> idle;
        const auto closeAll = qScopeGuard([&idle] {
            for (int fd : idle)
                ::close(fd);
        });
        for (int i = 0; i < 1100; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            QVERIFY(fd >= 0);
            idle.push_back(fd);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
            QVERIFY2(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
                     qPrintable(QStringLiteral("caller %1: %2").arg(i).arg(std::strerror(errno))));
        }
        QVERIFY2(answers(), qPrintable(appLog().right(2000)));
        QVERIFY(QFileInfo::exists(place("hotkey")));
        QCOMPARE(orvalin.state(), QProcess::Running);
        terminateWithinSeconds();
    }

    // The whole program, its summary mail out to the service over HTTPS (a stand-in made the service's
    // address in a network namespace of its own) when SIGTERM comes: the quit waits for the answer that comes
    // after the signal, every memo is marked, and the next start's summary has nothing to send. By hand,
    // tests/testenv.sh --x11 tests/mail_service_namespace.sh build/tests/bench_digest_app mailquit 650 3
    // measures the full-size case.
    void aSummaryMailOutIsRecordedThroughASignal() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        if (QProcess::execute(QStringLiteral("unshare"), {"--mount", "--net", "true"}) != 0)
            QSKIP("this system gives no network namespace of its own");
        QProcess bench;
        bench.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        bench.start(QStringLiteral(ORVALIN_TEST_DATA "/../mail_service_namespace.sh"),
                    {QCoreApplication::applicationDirPath() + "/bench_digest_app", "mailquit", "40", "0.5"});
        QVERIFY(bench.waitForFinished(240000));
        const QString out = QString::fromUtf8(bench.readAllStandardOutput());
        QCOMPARE(bench.exitCode(), 0);
        QVERIFY2(out.contains("it logged that it waits\n"), qPrintable(out));
        QVERIFY2(out.contains("after the quit: 40 memos marked, the summary's time moved, no pending record"),
                 qPrintable(out));
        QVERIFY2(out.contains("the next start (its summary had nothing to send): 0 mails sent"),
                 qPrintable(out));
    }

    // By hand, ORVALIN_TEST_STICKIES=2000 ORVALIN_TEST_TERM_AFTER_MS=3000 measure the full-size case.
    void quitInTheMiddleOfASyncThenTheNextLaunchFinishesIt() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        const int count = qEnvironmentVariableIntValue("ORVALIN_TEST_STICKIES") > 0
                              ? qEnvironmentVariableIntValue("ORVALIN_TEST_STICKIES")
                              : 600;
        const int termAfter = qEnvironmentVariableIntValue("ORVALIN_TEST_TERM_AFTER_MS");
        const QString folder = StickiesConfig::realFolder();
        const QDateTime t0 = QDateTime::currentDateTimeUtc().addSecs(-7200);
        const auto package = [&](int i) { return folder + QString("/%1.rtfd").arg(i, 4, 10, QChar('0')); };
        for (int i = 0; i < count; ++i)
            writeSticky(package(i), QString("스티커 %1\n둘째 줄").arg(i), t0);
        // Imported once, as the import window does; then every sticky gets a new first line.
        const QString previous = dataDir();
        setDataDir(data());
        QCOMPARE(StickiesImporter::run(folder, true, t0).value->new_, count);
        Store::updateState([&](Store::State& s) { s.stickiesLastSync = isoString(t0); });
        setDataDir(previous);
        for (int i = 0; i < count; ++i)
            writeSticky(package(i), QString("새 제목 %1\n둘째 줄").arg(i), t0.addSecs(60));

        launch();
        QVERIFY2(QTest::qWaitFor([] { return appLog().count("storage: renamed") >= 20; }, 30000),
                 qPrintable(appLog().right(2000)));
        if (termAfter > 0)
            QTest::qWait(termAfter);
        QElapsedTimer ended;
        ended.start();
        terminateWithinSeconds();
        qInfo("%d stickies: ended %lld ms after SIGTERM, %lld folders renamed by then", count,
              ended.elapsed(), qint64(appLog().count("storage: renamed")));
        QVERIFY(!appLog().contains("stickies sync (launch): +"));

        // A clean launch finishes the sync.
        QElapsedTimer clean;
        clean.start();
        launch();
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("stickies sync (launch): +"); }, 120000),
                 qPrintable(appLog().right(2000)));
        qInfo("clean launch finished the sync in %lld ms", clean.elapsed());
        terminateWithinSeconds();
        setDataDir(data());
        Store::index().invalidate();
        const QMap<QString, Item> memos = StickiesImporter::index();
        setDataDir(previous);
        QCOMPARE(memos.size(), count);
        for (const Item& memo : memos)
            QVERIFY2(memo.text->startsWith("새 제목"), qPrintable(*memo.text));
    }

    // KDE, with Spectacle saving onto the Desktop on the disk and the pictures folder on another file system:
    // Start in the first-run window with its move box ticked, while another program holds one of the three
    // Desktop screenshots open for writing. The window keeps answering, the held file is not moved (it stays
    // whole on the Desktop, told as still being written), the other two are, and SIGTERM ends the program
    // within a second. Without a writer all three move.
    void theFirstRunMoveHoldsNeitherTheWindowNorTheQuit_data() {
        QTest::addColumn<bool>("held");
        QTest::newRow("one held open for writing") << true;
        QTest::newRow("no writer") << false;
    }
    void theFirstRunMoveHoldsNeitherTheWindowNorTheQuit() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(bool, held);
        QTemporaryDir shm(QStringLiteral("/dev/shm/orvalin-pictures-XXXXXX"));
        QVERIFY(shm.isValid());
        const QString desktop = Paths::home() + "/Desktop", pictures = shm.path() + "/Pictures";
        const QString spectaclerc = Paths::configHome() + "/spectaclerc";
        const auto forget = qScopeGuard([&] { QFile::remove(spectaclerc); });
        QVERIFY(QDir().mkpath(pictures));
        QVERIFY(writeBytes(Paths::configHome() + "/user-dirs.dirs",
                           "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"" + pictures.toUtf8() +
                               "\"\n"));
        QVERIFY(
            writeBytes(spectaclerc, "[General]\nautoSaveImage=true\n\n[Save]\ndefaultSaveLocation=file://" +
                                        desktop.toUtf8() + "/\n"));
        // Taken an hour ago: none is new to the watch.
        QMap<QString, QByteArray> shots;
        for (int n = 1; n <= 3; ++n) {
            const QString name = QStringLiteral("Screenshot_2026121%1_100000.png").arg(n);
            shots.insert(name, QByteArray(256 * 1024, char('a' + n)) + name.toUtf8());
            QVERIFY(writeBytes(desktop + "/" + name, shots[name]));
            QFile file(desktop + "/" + name);
            QVERIFY(file.open(QIODevice::ReadWrite) &&
                    file.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                                     QFileDevice::FileModificationTime));
        }
        const QString heldName = shots.firstKey();
        QProcess writer;
        const auto letGo = qScopeGuard([&] {
            writer.closeWriteChannel();
            writer.waitForFinished();
        });
        if (held) {
            writer.start(QStringLiteral("sh"),
                         {"-c", "exec 3>>\"$0\" && echo held && read line", desktop + "/" + heldName});
            QVERIFY(writer.waitForStarted(10000));
            QVERIFY(
                QTest::qWaitFor([&] { return writer.canReadLine() || writer.waitForReadyRead(100); }, 10000));
        }

        launch({{"XDG_CURRENT_DESKTOP", "KDE"}});
        const QString title = QStringLiteral("^(Screenshot Location|스크린샷 저장 위치)$");
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return xdotool({"search", "--onlyvisible", "--name", title});
                     },
                     20000),
                 qPrintable(appLog().right(2000)));
        QVERIFY2(appLog().contains("desktopScreenshots=3"), qPrintable(appLog().right(2000)));
        // The move box is the fourth control the keyboard reaches; Return presses Start.
        QVERIFY(xdotool({"search", "--onlyvisible", "--name", title, "windowfocus", "--sync"}));
        QVERIFY(xdotool({"key", "--delay", "50", "Tab", "Tab", "Tab", "space", "Return"}));
        const QRegularExpression summary(QStringLiteral("screenshot move: (\\d+) moved, (\\d+) failed, "
                                                        "\\d+ memos updated → (.*)\n"));
        QVERIFY2(QTest::qWaitFor([&] { return summary.match(appLog()).hasMatch(); }, 20000),
                 qPrintable(appLog().right(800)));
        const auto told = summary.match(appLog());
        QCOMPARE(told.captured(1).toInt(), held ? 2 : 3);
        QCOMPARE(told.captured(2).toInt(), held ? 1 : 0);
        const QString chosen = told.captured(3);
        QVERIFY2(chosen.startsWith(pictures), qPrintable(chosen));
        if (held)
            QVERIFY2(appLog().contains("screenshot move: failed " + heldName + ": still being written\n"),
                     qPrintable(appLog().right(2000)));
        // The window's thread serves a hand-over.
        QProcess handOver;
        handOver.start(app, {"--hot-key", "text"});
        QVERIFY2(handOver.waitForFinished(20000), qPrintable(appLog().right(2000)));
        QCOMPARE(handOver.exitCode(), 0);
        terminateWithinSeconds(1000);

        // Every screenshot whole, exactly once: the held one on the Desktop, the others in the chosen folder.
        const QStringList left = QDir(desktop).entryList(QDir::Files | QDir::Hidden);
        const QStringList arrived = QDir(chosen).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(left, held ? QStringList{heldName} : QStringList{});
        QCOMPARE(arrived.size() + left.size(), 3);
        for (const QString& name : left)
            QVERIFY(readAll(desktop + "/" + name) == shots[name]);
        for (const QString& name : arrived)
            QVERIFY2(readAll(chosen + "/" + name) == shots.value(name), qPrintable(name));
    }

    // By hand, ORVALIN_TEST_LEGACY=20000 measures the full-size case.
    void quitInTheMiddleOfTheMigrationThenTheNextLaunchFinishesIt() {
        const int count = qEnvironmentVariableIntValue("ORVALIN_TEST_LEGACY") > 0
                              ? qEnvironmentVariableIntValue("ORVALIN_TEST_LEGACY")
                              : 5000;
        LegacyStore::build(data(), count);
        launch();
        const QString readable = data() + "/오발린 메모";
        QVERIFY2(QTest::qWaitFor([&] { return QDir(readable).exists(); }, 60000),
                 qPrintable(appLog().right(2000)));
        QElapsedTimer ended;
        ended.start();
        terminateWithinSeconds();
        qInfo("%d memos: ended %lld ms after SIGTERM, %d moved by then", count, ended.elapsed(),
              LegacyStore::metaCount(readable));
        QVERIFY2(appLog().contains("storage migration: stopped after "), qPrintable(appLog().right(2000)));
        // The launch went no further than the migration.
        QVERIFY(!appLog().contains("digest: first run"));

        launch();
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains(QString("planned, resumed) in ")); }, 120000),
                 qPrintable(appLog().right(2000)));
        terminateWithinSeconds();
        QCOMPARE(LegacyStore::metaCount(readable), count);
        QCOMPARE(QDir(data() + "/items").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestX11Quit)
#include "tst_x11_quit.moc"
