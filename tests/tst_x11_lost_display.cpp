// An X server that goes away under a running process: the hot-key listener stops watching the dead
// connection instead of waking the GUI thread without end; and the whole program, on a server of its own
// that is then ended (as the display server ends first at a logout), keeps what a quit keeps before it ends:
// the words typed on a card, and a recording under way (from a silent microphone on a sound server of its
// own). A display that cannot be opened at the start, or whose server goes as Qt connects, ends the program
// with one line.

#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"
#include "platform/X11Display.h"
#include "platform/X11HotKeys.h"
#include "test_support.h"
#include "thread_sanitizer.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

const QString app = QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin";

QString appLog() {
    return QString::fromUtf8(FileRead::whole(Paths::stateHome() + "/Orvalin.log").value_or(QByteArray()));
}

QString data() {
    return Paths::dataHome() + "/Orvalin";
}

// An X server of the test's own, so that it can be ended; its display is chosen by the server.
class OwnServer {
public:
    ~OwnServer() { end(); }
    bool start() {
        process.start(QStringLiteral("Xvfb"),
                      {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1440x900x24"});
        if (!process.waitForStarted(5000))
            return false;
        QByteArray number;
        const bool told = Dispatch::runLoopUntil(
            [&] {
                number += process.readAllStandardOutput();
                return number.contains('\n');
            },
            20);
        display = ":" + QString::fromLatin1(number.trimmed());
        return told;
    }
    void end() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished();
        }
    }
    QProcess process;
    QString display;
};

// A sound server of the test's own whose one input is a silent microphone (a null source).
class OwnSoundServer {
public:
    ~OwnSoundServer() {
        process.kill();
        process.waitForFinished();
    }
    bool start() {
        socket = Paths::runtimeDir() + "/pulse-test.sock";
        process.start(QStringLiteral("pulseaudio"),
                      {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                       "--disable-shm=yes", "-L",
                       "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
                       "module-null-source source_name=silence"});
        if (!process.waitForStarted(5000))
            return false;
        return QTest::qWaitFor([this] { return QFileInfo::exists(socket); }, 20000);
    }
    QProcess process;
    QString socket;
};

bool xdotool(const QString& display, const QStringList& arguments) {
    QProcess run;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    run.setProcessEnvironment(environment);
    run.start(QStringLiteral("xdotool"), arguments);
    return run.waitForFinished(20000) && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
}

QString xdotoolOutput(const QString& display, const QStringList& arguments) {
    QProcess run;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    run.setProcessEnvironment(environment);
    run.start(QStringLiteral("xdotool"), arguments);
    run.waitForFinished(20000);
    return QString::fromUtf8(run.readAllStandardOutput());
}

// Stands on a TCP port as an X server would: the first connection is passed on to a real server, every later
// one is closed at once, as by a server that went in the moment after the first.
class OneConnectionProxy {
public:
    ~OneConnectionProxy() {
        if (listener >= 0)
            ::shutdown(listener, SHUT_RDWR);
        if (serving.joinable())
            serving.join();
        if (listener >= 0)
            ::close(listener);
    }
    // The display it stands for ("127.0.0.1:N"), passing the first connection to the server of that local
    // display; empty when no port was free.
    QString start(const QString& serverDisplay) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int number = 100;
        for (; number < 200; ++number) {
            address.sin_port = htons(uint16_t(6000 + number));
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                break;
        }
        if (number == 200 || ::listen(listener, 8) != 0)
            return {};
        const QByteArray server = "/tmp/.X11-unix/X" + serverDisplay.mid(1).toLatin1();
        serving = std::thread([this, server] { serve(server); });
        return QStringLiteral("127.0.0.1:%1").arg(number);
    }

private:
    void serve(const QByteArray& server) {
        for (bool first = true;; first = false) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0)
                return;
            ++connections;
            if (first)
                pass(client, server);
            ::close(client);
        }
    }
    // Both ways until either side closes.
    static void pass(int client, const QByteArray& server) {
        const int to = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, server.constData(), size_t(server.size()));
        if (::connect(to, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {to, POLLIN, 0}};
            char buffer[65536];
            for (bool open = true; open && ::poll(fds, 2, 20000) > 0;)
                for (int i = 0; i < 2 && open; ++i)
                    if (fds[i].revents) {
                        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                        open = got > 0 && ::write(fds[1 - i].fd, buffer, size_t(got)) == got;
                    }
        }
        ::close(to);
    }
    int listener = -1;
    std::thread serving;

public:
    std::atomic<int> connections{0};
};

} // namespace

class TestX11LostDisplay : public QObject {
    Q_OBJECT
    QProcess orvalin;

private slots:
    void cleanup() {
        if (orvalin.state() != QProcess::NotRunning) {
            orvalin.kill();
            orvalin.waitForFinished();
        }
        QDir(data()).removeRecursively();
        QFile::remove(Paths::stateHome() + "/Orvalin.log");
        QDir(Paths::home() + "/Desktop").removeRecursively();
        QDir(Paths::home() + "/Pictures").removeRecursively();
    }

    void hotKeysStopListeningWhenTheServerGoes() {
        SKIP_UNDER_THREAD_SANITIZER("starts an X server of its own");
        // A server of our own, so it can be ended; it is chosen before the first connection is made.
        OwnServer server;
        if (!server.start())
            QSKIP("no Xvfb");
        qputenv("DISPLAY", server.display.toLocal8Bit());
        QVERIFY2(X11Display::connection(), qPrintable(X11Display::unavailableReason()));

        X11HotKeyGrabber& grabber = X11HotKeyGrabber::shared();
        QVERIFY(grabber.available());
        auto* notifier = grabber.findChild<QSocketNotifier*>();
        QVERIFY(notifier);
        QVERIFY(notifier->isEnabled());

        server.end();
        QVERIFY(Dispatch::runLoopUntil([&] { return !notifier->isEnabled(); }, 5));
    }

    // On X11 the program needs its display: one that cannot be opened ends it with one line and status 1
    // before Qt's X11 plugin would abort, for the normal start as for a command that draws; so too when the
    // server goes in the moment after that check, as Qt makes its own connection.
    void aDisplayThatCannotBeOpenedEndsWithOneLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("goneAfterTheCheck");
        QTest::newRow("no server there") << QStringList() << QString() << false;
        QTest::newRow("no server there, X11 named") << QStringList() << QStringLiteral("xcb") << false;
        QTest::newRow("no server there, a command")
            << QStringList{"--render-icon", Paths::home() + "/icon.png"} << QString() << false;
        QTest::newRow("the server gone after the check") << QStringList() << QString() << true;
    }
    void aDisplayThatCannotBeOpenedEndsWithOneLine() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(QStringList, arguments);
        QFETCH(QString, platform);
        QFETCH(bool, goneAfterTheCheck);
        OwnServer server;
        OneConnectionProxy proxy;
        QString display;
        if (goneAfterTheCheck) {
            if (!server.start())
                QSKIP("no Xvfb");
            display = proxy.start(server.display);
            QVERIFY2(!display.isEmpty(), "no free port");
        } else {
            // A display no server serves.
            for (int number = 150; number < 250 && display.isEmpty(); ++number)
                if (X11Display::whyNotOpened(":" + QByteArray::number(number)))
                    display = ":" + QString::number(number);
        }
        const Run run = runOrvalin(QStringLiteral(ORVALIN_APP_DIR), arguments,
                                   {{"DISPLAY", display}, {"QT_QPA_PLATFORM", platform}},
                                   {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"});
        QCOMPARE(run.status, 1);
        QCOMPARE(run.out, "Orvalin cannot open the display " + display +
                              ": the X server cannot be reached, or refused the connection\n");
        // The check's connection was served; Qt's own, the next, was not.
        if (goneAfterTheCheck)
            QVERIFY(proxy.connections >= 2);
    }

    // A Wayland display that cannot be opened ends the program with one line and status 1 too, and so does
    // a display Qt would fall back to: the platform Qt chooses is the one checked, and Qt's fallback is left
    // to it where that one opens. The display's name in the line is short and on one line.
    void theDisplayQtWouldOpenIsCheckedAndNamedOnOneLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");
        const QString noCompositor = QStringLiteral(": no Wayland compositor can be reached there\n");
        const QString notADisplay = QStringLiteral(": not the name of a display\n");
        QTest::newRow("WAYLAND_DISPLAY naming no compositor")
            << QStringList() << QStringList{"WAYLAND_DISPLAY=wayland-none"} << 1
            << "Orvalin cannot open the display wayland-none" + noCompositor;
        const QString path = Paths::runtimeDir() + "/no-compositor";
        QTest::newRow("WAYLAND_DISPLAY a path to nothing")
            << QStringList() << QStringList{"WAYLAND_DISPLAY=" + path, "XDG_SESSION_TYPE=wayland"} << 1
            << "Orvalin cannot open the display " + path + noCompositor;
        QTest::newRow("WAYLAND_DISPLAY naming no compositor, a command")
            << QStringList{"--render-icon", Paths::home() + "/icon.png"}
            << QStringList{"WAYLAND_DISPLAY=wayland-none"} << 1
            << "Orvalin cannot open the display wayland-none" + noCompositor;
        QTest::newRow("neither display opens: X11's is tried first")
            << QStringList() << QStringList{"WAYLAND_DISPLAY=wayland-none", "DISPLAY=:249"} << 1
            << QStringLiteral(
                   "Orvalin cannot open the display :249: the X server cannot be reached, or refused the "
                   "connection\n");
        QTest::newRow("no compositor, X11 opens: Qt falls back to it")
            << QStringList{"--render-icon", Paths::home() + "/icon.png"}
            << QStringList{"WAYLAND_DISPLAY=wayland-none", "DISPLAY=own"} << 0
            << "wrote " + Paths::home() + "/icon.png\n";
        QTest::newRow("a DISPLAY of 10,000 bytes")
            << QStringList() << QStringList{"DISPLAY=:" + QString(9999, 'x')} << 1
            << "Orvalin cannot open the display :" + QString(63, 'x') + QChar(0x2026) + notADisplay;
        QTest::newRow("a DISPLAY with a line break")
            << QStringList() << QStringList{"DISPLAY=:0\nforged line"} << 1
            << "Orvalin cannot open the display :0\\nforged line" + notADisplay;
    }
    void theDisplayQtWouldOpenIsCheckedAndNamedOnOneLine() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(int, status);
        QFETCH(QString, out);
        // "own": a server of the test's own, one that opens.
        OwnServer server;
        QMap<QString, QString> set;
        for (const QString& entry : environment)
            set.insert(entry.section('=', 0, 0), entry.section('=', 1));
        if (set.value("DISPLAY") == "own") {
            if (!server.start())
                QSKIP("no Xvfb");
            set.insert("DISPLAY", server.display);
        }
        QStringList removed{"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM",
                            "WAYLAND_SOCKET"};
        for (const QString& name : set.keys())
            removed.removeAll(name);
        const Run run = runOrvalin(QStringLiteral(ORVALIN_APP_DIR), arguments, set, removed);
        QCOMPARE(run.out, out);
        QCOMPARE(run.status, status);
    }

    // Qt's two messages as it ends the process for a broken connection are known, and no other.
    void theMessagesOfALostConnectionAreKnown() {
        QVERIFY(X11Display::isLossMessage("The X11 connection broke (error 1). Did the X11 server die?"));
        QVERIFY(X11Display::isLossMessage("The X11 connection broke: I/O error (code 1)"));
        QVERIFY(!X11Display::isLossMessage("QXcbConnection: XCB error: 3 (BadWindow)"));
    }

    // A second thread that meets the broken connection while the GUI thread keeps what it holds waits for
    // that to end, instead of going on into the process's end under it.
    void aSecondReportWaitsForTheSaveInProgress() {
        std::atomic<bool> secondReturned{false};
        bool returnedDuringSave = true;
        bool saved = false;
        std::thread second;
        X11Display::whenLost([&] {
            second = std::thread([&] {
                qWarning("The X11 connection broke: I/O error (code 1)");
                secondReturned = true;
            });
            // Long enough for the second report to have come back, had it not waited.
            returnedDuringSave = Dispatch::runLoopUntil([&] { return secondReturned.load(); }, 1);
            saved = true;
        });
        qWarning("The X11 connection broke (error 1). Did the X11 server die?");
        second.join();
        QVERIFY(saved);
        QVERIFY(secondReturned);
        QVERIFY(!returnedDuringSave);
    }

    // A screenshot arrives, its card opens; words are typed into it, or a recording runs; then the X server
    // ends. The program saves them into the memo, as a quit does, and ends: also where logging rules silence
    // Qt's warnings, its word of the broken connection among them.
    void theCardsWordsAndRecordingAreKeptWhenTheServerGoes_data() {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<QString>("loggingRules");
        QTest::newRow("words typed on the card") << false << QString();
        QTest::newRow("a recording under way") << true << QString();
        QTest::newRow("words typed, Qt's warnings silenced") << false << QStringLiteral("*.warning=false");
    }
    void theCardsWordsAndRecordingAreKeptWhenTheServerGoes() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(bool, recording);
        QFETCH(QString, loggingRules);
        OwnServer server;
        if (!server.start())
            QSKIP("no Xvfb");
        OwnSoundServer sound;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", server.display);
        // The automatic update check must not leave the machine.
        environment.insert("ORVALIN_UPDATE_URL", "http://127.0.0.1:9/version.json");
        if (!loggingRules.isEmpty())
            environment.insert("QT_LOGGING_RULES", loggingRules);
        if (recording) {
            QVERIFY2(sound.start(), "no sound server");
            environment.insert("PULSE_SERVER", "unix:" + sound.socket);
        } else {
            environment.insert("PULSE_SERVER", "unix:" + Paths::runtimeDir() + "/no-sound-server");
        }
        for (const char* folder : {"/Desktop", "/Pictures/Screenshots"})
            QVERIFY(QDir().mkpath(Paths::home() + folder));
        // The location was chosen before: no first-run window takes the keyboard from the editor.
        const QString previous = dataDir();
        setDataDir(data());
        Store::updateState([](Store::State& state) { state.screenshotLocationChosen = true; });
        setDataDir(previous);

        orvalin.setProcessChannelMode(QProcess::ForwardedChannels);
        orvalin.setProcessEnvironment(environment);
        orvalin.start(app, {});
        QVERIFY(orvalin.waitForStarted(10000));
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("hotkeys: open="); }, 20000),
                 qPrintable(appLog()));
        const QString watched = watchedFolderIn(appLog());
        QVERIFY2(QFileInfo(watched).isDir(), qPrintable(appLog()));
        QVERIFY(dropScreenshot(watched, "Screenshot 2026-12-15 at 13.00.00.png"));
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("card: shown"); }, 10000),
                 qPrintable(appLog().right(2000)));
        QVERIFY(xdotool(server.display, {"mousemove", "0", "0"}));
        if (recording) {
            QVERIFY2(!appLog().contains("card: no audio input"), qPrintable(appLog().right(2000)));
            QVERIFY(xdotool(server.display, {"key", "ctrl+alt+2"}));
            QVERIFY2(QTest::qWaitFor([] { return appLog().contains("card: recording"); }, 20000),
                     qPrintable(appLog().right(2000)));
            // Long enough to be kept (a recording under 0.3 seconds is not).
            QElapsedTimer length;
            length.start();
            QVERIFY(QTest::qWaitFor([&] { return length.elapsed() > 800; }, 5000));
        } else {
            QVERIFY(xdotool(server.display, {"key", "ctrl+alt+1"}));
            QVERIFY2(QTest::qWaitFor([] { return appLog().contains("editor: appActive="); }, 10000),
                     qPrintable(appLog().right(2000)));
            // The editor grows by a line once the last of the keys typed has reached it (the heights of the
            // program's windows on screen, together).
            const qint64 pid = orvalin.processId();
            const auto height = [&] {
                int sum = 0;
                auto heights = QRegularExpression(QStringLiteral("HEIGHT=(\\d+)"))
                                   .globalMatch(xdotoolOutput(server.display,
                                                              {"search", "--all", "--onlyvisible", "--pid",
                                                               QString::number(pid), "--name", "",
                                                               "getwindowgeometry", "--shell", "%@"}));
                while (heights.hasNext())
                    sum += heights.next().captured(1).toInt();
                return sum;
            };
            const int before = height();
            QVERIFY(before > 0);
            QVERIFY(xdotool(server.display, {"type", "--delay", "20", "typed before the end"}));
            QVERIFY(xdotool(server.display, {"key", "Return", "Return", "Return", "Return"}));
            QVERIFY2(QTest::qWaitFor([&] { return height() > before; }, 20000),
                     qPrintable(appLog().right(2000)));
        }

        server.end();
        QVERIFY2(orvalin.waitForFinished(30000), qPrintable(appLog().right(2000)));
        // Ended as Qt ends it for a broken connection, after the save.
        QCOMPARE(orvalin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(orvalin.exitCode(), 1);
        QVERIFY2(appLog().contains("display: the X server went away; saving what a quit saves"),
                 qPrintable(appLog().right(2000)));
        QVERIFY2(appLog().contains("card: handed over as the display went away"),
                 qPrintable(appLog().right(900)));

        setDataDir(data());
        Store::index().invalidate();
        const QList<Item> memos = Store::loadAll(true, true);
        setDataDir(previous);
        QCOMPARE(memos.size(), 1);
        QVERIFY(memos[0].hasPhoto());
        if (recording) {
            QCOMPARE(toString(memos[0].kind), toString(ItemKind::voice));
            QVERIFY(memos[0].voiceURL());
            QVERIFY(QFileInfo(*memos[0].voiceURL()).size() > 0);
        } else {
            QCOMPARE(toString(memos[0].kind), toString(ItemKind::text));
            QCOMPARE(memos[0].text.value_or(QString()), QStringLiteral("typed before the end"));
        }
    }
};

QTEST_GUILESS_MAIN(TestX11LostDisplay)
#include "tst_x11_lost_display.moc"
