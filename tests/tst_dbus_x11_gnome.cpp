// The whole program as a new user meets it on a desktop that shows no tray (GNOME as Debian installs it): in
// a Wayland session (a headless Weston) that also runs an X server it runs on X11, though Qt's Wayland plugin
// is installed; it puts its launcher into the application list; it says once, through the desktop's
// notification service (a stand-in on a private bus), how to reach it, and a click on that notice opens the
// memo list; a second launch opens the memo list of the running copy; started from the launcher it shows the
// list, started from the autostart entry it stays quiet. The list is asked forward with a real time. The
// notice names the program as the application list does for the session's language, and is taken back when
// the program ends. The desktop's own Quit (GNOME's top bar asks through the "quit" action our windows name)
// quits as the status menu's does: the words on a card reach their memo. Filed under the launcher GNOME has
// not read yet, the notice waits for GNOME; a flood of the desktop's requests leaves the program answering.

#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"
#include "platform/PrefsStore.h"
#include "shell/LoginItem.h"
#include "test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <sys/prctl.h>

namespace {

const QString app = QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin";
const QString notificationsName = QStringLiteral("org.freedesktop.Notifications");

QString orvalinLog() {
    return QString::fromUtf8(readAll(Paths::stateHome() + "/Orvalin.log"));
}

// The log's last lines, for a failure's message.
QByteArray logTail() {
    return orvalinLog().right(3000).toUtf8();
}

bool waitForLog(const QString& line, int times = 1, int timeoutMs = 30000) {
    return QTest::qWaitFor([&] { return orvalinLog().count(line) >= times; }, timeoutMs);
}

// A window of the program's with that title is mapped on the X server.
bool windowShown(const QString& titles) {
    return QProcess::execute(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", titles}) == 0;
}

// A property of text of an X window; empty when it has none.
QByteArray windowText(xcb_connection_t* connection, xcb_window_t window, const QByteArray& name) {
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.constData()), nullptr);
    if (!atom)
        return {};
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
        nullptr);
    std::free(atom);
    QByteArray value;
    if (reply && reply->format == 8)
        value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                           xcb_get_property_value_length(reply));
    std::free(reply);
    return value;
}

// The bus name and object path the program's mapped windows name for its application actions, as GNOME
// Shell reads them: the first window of the process that names them.
std::pair<QString, QString> namedActions(qint64 pid) {
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {"search", "--onlyvisible", "--pid", QString::number(pid), "--name", ""});
    search.waitForFinished(10000);
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    std::pair<QString, QString> found;
    for (const QByteArray& line : search.readAllStandardOutput().split('\n')) {
        const xcb_window_t window = line.trimmed().toUInt();
        const QByteArray name = windowText(connection, window, "_GTK_UNIQUE_BUS_NAME");
        const QByteArray path = windowText(connection, window, "_GTK_APPLICATION_OBJECT_PATH");
        if (window && !name.isEmpty() && !path.isEmpty()) {
            found = {QString::fromUtf8(name), QString::fromUtf8(path)};
            break;
        }
    }
    xcb_disconnect(connection);
    return found;
}

// What GLib reads from a call (GNOME Shell reads the actions through GLib), as gdbus prints it; empty when
// the call failed.
QString gdbusCall(const QStringList& arguments) {
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"), QStringList{"call", "--session"} + arguments);
    if (!gdbus.waitForFinished(10000) || gdbus.exitCode() != 0)
        return {};
    return QString::fromUtf8(gdbus.readAllStandardOutput()).trimmed();
}

// The times of the requests to bring a window forward (_NET_ACTIVE_WINDOW) sent to the root window, as a
// window manager gets them.
class ActivationRequests {
public:
    ActivationRequests() : connection(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(connection))
            return;
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
        const QByteArray name("_NET_ACTIVE_WINDOW");
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.constData()), nullptr);
        activeWindow = reply ? reply->atom : 0;
        std::free(reply);
    }
    ~ActivationRequests() { xcb_disconnect(connection); }
    QList<uint32_t> times() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE && message->type == activeWindow)
                seen.append(message->data.data32[1]);
            std::free(event);
        }
        return seen;
    }

private:
    xcb_connection_t* connection;
    xcb_window_t root = 0;
    xcb_atom_t activeWindow = 0;
    QList<uint32_t> seen;
};

// A process of the desktop's shell on this session bus that speaks Korean: the application list shows the
// launcher's Name[ko].
struct KoreanShell {
    QTemporaryDir dir;
    QProcess process;
    bool start() {
        if (!QFile::copy(QStringLiteral("/bin/sleep"), dir.filePath("gnome-shell")))
            return false;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* key : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
            environment.remove(key);
        environment.insert("LANG", "ko_KR.UTF-8");
        process.setProcessEnvironment(environment);
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process.start(dir.filePath("gnome-shell"), {"600"});
        return process.waitForStarted(10000);
    }
    ~KoreanShell() {
        process.kill();
        process.waitForFinished();
    }
};

} // namespace

// The desktop's notification service, as far as the program uses it.
class StandInNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList apps;
    QStringList titles;
    QStringList bodies;
    QStringList icons;
    QList<QStringList> actions;
    QList<QVariantMap> hints;
    QList<uint> closed;

    // The user clicks the notification of that id; a service of the newer kind first sends the activation
    // token it made for the click.
    void click(uint id, const QString& token = {}) {
        if (!token.isEmpty())
            QDBusConnection::sessionBus().send(QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                                          "org.freedesktop.Notifications",
                                                                          "ActivationToken")
                                               << id << token);
        QDBusConnection::sessionBus().send(QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                                      "org.freedesktop.Notifications",
                                                                      "ActionInvoked")
                                           << id << QStringLiteral("default"));
    }

public slots:
    uint Notify(const QString& appName, uint, const QString& icon, const QString& title, const QString& body,
                const QStringList& actionList, const QVariantMap& hintMap, int) {
        apps.append(appName);
        titles.append(title);
        bodies.append(body);
        icons.append(icon);
        actions.append(actionList);
        hints.append(hintMap);
        return uint(apps.size());
    }
    void CloseNotification(uint id) { closed.append(id); }
};

// GNOME's own notifications, filed under an application's launcher. As GNOME Shell does until it has read a
// launcher just written, it refuses the first `refusals` notices (all of them when negative) as of an unknown
// application.
class StandInGtkNotifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gtk.Notifications")
public:
    QList<std::pair<QString, QVariantMap>> added;
    QStringList ids;
    QList<QStringList> removed;
    int refusals = 0;
    int attempts = 0;

public slots:
    void AddNotification(const QString& app, const QString& id, const QVariantMap& notification) {
        if (++attempts <= refusals || refusals < 0)
            return sendErrorReply(QStringLiteral("org.gtk.Notifications.InvalidApp"),
                                  QStringLiteral("The app by ID \"%1\" could not be found").arg(app));
        added.append({app, notification});
        ids.append(id);
    }
    void RemoveNotification(const QString& app, const QString& id) { removed.append({app, id}); }
};

class TestGnomeWithoutTray : public QObject {
    Q_OBJECT
    StandInNotifications notifications;
    ActivationRequests activations;
    QProcess compositor;
    std::unique_ptr<QProcess> orvalin;

    // A Wayland session beside the test's X server, no platform chosen by the user, no tray.
    static QProcessEnvironment session() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_QPA_PLATFORM");
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("WAYLAND_DISPLAY", "wayland-orvalin-test");
        // The automatic update check must not leave the machine.
        env.insert("ORVALIN_UPDATE_URL", "http://127.0.0.1:9/version.json");
        return env;
    }
    // x11: an X11 session, whose hot keys and card keys are the X server's.
    void start(bool x11 = false) {
        orvalin = std::make_unique<QProcess>();
        QProcessEnvironment env = session();
        if (x11) {
            env.remove("WAYLAND_DISPLAY");
            env.insert("XDG_SESSION_TYPE", "x11");
        }
        orvalin->setProcessEnvironment(env);
        orvalin->setProcessChannelMode(QProcess::ForwardedChannels);
        orvalin->start(app, {});
        QVERIFY(orvalin->waitForStarted(10000));
    }
    void stop() {
        if (!orvalin || orvalin->state() == QProcess::NotRunning)
            return;
        orvalin->terminate();
        // Serving the bus meanwhile: the program's last calls (taking its notice back) are answered.
        QVERIFY(QTest::qWaitFor([this] { return orvalin->state() == QProcess::NotRunning; }, 10000));
        QCOMPARE(orvalin->exitCode(), 0);
    }

private slots:
    void initTestCase() {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no private session bus");
        QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "no X server");
        QVERIFY(QDBusConnection::sessionBus().registerObject("/org/freedesktop/Notifications", &notifications,
                                                             QDBusConnection::ExportAllSlots));
        QVERIFY(QDBusConnection::sessionBus().registerService(notificationsName));
        compositor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Ends with this program however it ends: a compositor left behind keeps the test's output open.
        compositor.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        compositor.start(QStringLiteral("weston"),
                         {"--backend=headless-backend.so", "--socket=wayland-orvalin-test", "--idle-time=0"});
        QVERIFY2(compositor.waitForStarted(10000), "weston is missing: scripts/deps installs it");
        QVERIFY(QTest::qWaitFor(
            [] { return QFileInfo::exists(Paths::runtimeDir() + "/wayland-orvalin-test"); }, 10000));
    }
    void cleanupTestCase() {
        if (orvalin && orvalin->state() != QProcess::NotRunning) {
            orvalin->kill();
            orvalin->waitForFinished();
        }
        compositor.terminate();
        compositor.waitForFinished(10000);
    }

    void foundOpenedAndToldOnce() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program twice over");
        // The desktop's shell on this session bus speaks Korean (the list shows the launcher's Name[ko]);
        // the program itself runs in the test's C locale.
        KoreanShell shell;
        QVERIFY(shell.start());
        start();
        // On X11, not as a client of the compositor: its first-run window is a window of the X server.
        QVERIFY2(
            QTest::qWaitFor([] { return windowShown("^(Screenshot Location|스크린샷 저장 위치)$"); }, 15000),
            qPrintable(orvalinLog()));
        QVERIFY2(waitForLog("status item: no tray; told how to reach Orvalin"), qPrintable(orvalinLog()));
        const QString log = orvalinLog();
        QVERIFY2(log.contains("display: xcb (the session runs Wayland and X11;"), qPrintable(log));
        QVERIFY(log.contains("status item: no system tray yet"));
        QCOMPARE(notifications.apps, QStringList{"Orvalin"});
        QVERIFY2(notifications.bodies.value(0).contains("AppIndicator"),
                 qPrintable(notifications.bodies.value(0)));
        QVERIFY2(notifications.bodies.value(0).contains(
                     QRegularExpression("목록에서 오발린을 다시 열면|open 오발린 again")),
                 qPrintable(notifications.bodies.value(0)));
        // Its title names the program as its body does.
        QVERIFY2(notifications.titles.value(0).contains(
                     QRegularExpression("^(오발린이 실행 중이에요|오발린 is running)$")),
                 qPrintable(notifications.titles.value(0)));

        // The application list holds a launcher that starts this program, with its icon.
        const QByteArray launcher = readAll(LoginItem::launcherPath(bundleID()));
        const auto program = LoginItem::execProgram(launcher);
        QVERIFY2(program && QFileInfo(*program).canonicalFilePath() == QFileInfo(app).canonicalFilePath(),
                 launcher.constData());
        QVERIFY(QFileInfo(LoginItem::launcherIconPath(bundleID())).isFile());

        // Launched again (from the launcher or a terminal): the second copy ends, the first shows its list.
        QVERIFY(!windowShown("^(Memo List|메모 목록)$"));
        QProcess second;
        second.setProcessEnvironment(session());
        second.start(app, {});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(waitForLog("launched again: memo list shown"), qPrintable(orvalinLog()));
        QVERIFY(orvalinLog().contains("already running, quitting this copy"));
        QVERIFY(QTest::qWaitFor([] { return windowShown("^(Memo List|메모 목록)$"); }, 10000));
        QCOMPARE(orvalin->state(), QProcess::Running);
        // Asked forward with a time of the X server's, not the 0 the window manager takes for a buggy client.
        QVERIFY(QTest::qWaitFor([&] { return !activations.times().isEmpty(); }, 10000));
        QVERIFY(activations.times().last() != 0);

        // The notice is filed under the launcher, with its icon, and a click on it opens the memo list.
        QCOMPARE(notifications.hints.value(0).value("desktop-entry").toString(), bundleID());
        QCOMPARE(notifications.icons.value(0), LoginItem::launcherIconPath(bundleID()));
        QVERIFY2(notifications.actions.value(0).contains("default"),
                 qPrintable(notifications.actions.value(0).join(',')));
        const qsizetype asked = activations.times().size();
        // The token is an X11 startup id: the memo list is handed it, which the window manager weighs the
        // request by.
        const QString token = QStringLiteral("orvalin-test-%1_TIME0").arg(QCoreApplication::applicationPid());
        // A click another connection sends for the same id is not the service's: it opens nothing. It reaches
        // the program before the service's own (the bus has answered a call sent after it).
        QDBusConnection forger = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "forger");
        QVERIFY(forger.send(QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "ActionInvoked")
                            << uint(1) << QStringLiteral("default")));
        QCOMPARE(forger
                     .call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus.Peer", "Ping"))
                     .type(),
                 QDBusMessage::ReplyMessage);
        notifications.click(1, token);
        QVERIFY2(waitForLog("notice clicked: memo list shown (with the desktop's activation token)"),
                 qPrintable(orvalinLog()));
        QCOMPARE(orvalinLog().count("notice clicked: memo list shown"), 1);
        QDBusConnection::disconnectFromBus("forger");
        QVERIFY(QTest::qWaitFor([&] { return activations.times().size() > asked; }, 10000));
        QVERIFY(activations.times().last() != 0);
        QProcess list;
        list.start(QStringLiteral("xdotool"),
                   {"search", "--onlyvisible", "--name", "^(Memo List|메모 목록)$"});
        QVERIFY(list.waitForFinished(10000));
        xcb_connection_t* x = xcb_connect(nullptr, nullptr);
        const QByteArray startupId =
            windowText(x, xcb_window_t(list.readAllStandardOutput().split('\n').value(0).trimmed().toUInt()),
                       "_NET_STARTUP_ID");
        xcb_disconnect(x);
        QCOMPARE(QString::fromUtf8(startupId), token);
        // Ended (here by SIGTERM), it takes the notice back: a click on it would open nothing.
        QVERIFY(notifications.closed.isEmpty());
        stop();
        QCOMPARE(notifications.closed, QList<uint>{1});

        // A later start says nothing more.
        start();
        QVERIFY2(waitForLog("status item: no tray; the user was told before how to reach Orvalin"),
                 qPrintable(orvalinLog()));
        QCOMPARE(notifications.apps.size(), 1);
        stop();
    }

    // Opened from the application list while not running, the program shows its memo list; started at login
    // from its autostart entry, it stays quiet. Each started as GNOME starts an entry: GLib names the entry
    // and the process it started (`gio launch` names only the process).
    void launcherShowsTheListAutostartStaysQuiet() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program twice over");
        const QString launcher = LoginItem::launcherPath(bundleID());
        const auto program = LoginItem::execProgram(readAll(launcher));
        QVERIFY2(program, "written by the first start");
        const auto startFrom = [this, &program](const QString& entry) {
            orvalin = std::make_unique<QProcess>();
            QProcessEnvironment env = session();
            env.insert("GIO_LAUNCHED_DESKTOP_FILE", entry);
            orvalin->setProcessEnvironment(env);
            orvalin->setProcessChannelMode(QProcess::ForwardedChannels);
            orvalin->start("sh", {"-c",
                                  "GIO_LAUNCHED_DESKTOP_FILE_PID=$$; export GIO_LAUNCHED_DESKTOP_FILE_PID; "
                                  "exec \"$0\"",
                                  *program});
            QVERIFY(orvalin->waitForStarted(10000));
        };
        const qsizetype asked = activations.times().size();
        startFrom(launcher);
        QVERIFY2(waitForLog("launched from the application list without a tray: memo list shown"),
                 logTail().constData());
        QVERIFY(QTest::qWaitFor([] { return windowShown("^(Memo List|메모 목록)$"); }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return activations.times().size() > asked; }, 10000));
        QVERIFY(activations.times().last() != 0);
        stop();

        QVERIFY(!LoginItem::registerApp(bundleID(), *program));
        const QString told =
            QStringLiteral("status item: no tray; the user was told before how to reach Orvalin");
        const qsizetype toldBefore = orvalinLog().count(told);
        const qsizetype launches = orvalinLog().count("launch Orvalin ");
        startFrom(LoginItem::entryPath(bundleID()));
        // Quiet until the moment it looks for a tray a last time, and after.
        QVERIFY2(waitForLog(told, int(toldBefore) + 1), logTail().constData());
        QCOMPARE(orvalinLog().count("launch Orvalin "), launches + 1);
        QCOMPARE(orvalinLog().count("launched from the application list"), 1);
        QVERIFY(!windowShown("^(Memo List|메모 목록)$"));
        stop();
    }

    // GNOME's top bar quits an application through the "quit" action its windows name (otherwise it only
    // closes its windows, and Orvalin went on unseen): described as GLib reads it, activated, the program
    // quits as its own Quit does, the words typed on a card reaching their memo, and the notice taken back.
    void quitAskedByTheDesktop() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        // Told afresh, so that there is a notice to take back; the location was chosen before, so that no
        // first-run window takes the keyboard from the card's editor.
        userDefaults().removeObject(QStringLiteral("OrvalinNoTrayNoticeShown"));
        const QString data = Paths::dataHome() + "/Orvalin";
        const QString previous = dataDir();
        setDataDir(data);
        Store::updateState([](Store::State& state) { state.screenshotLocationChosen = true; });
        setDataDir(previous);
        for (const char* folder : {"/Desktop", "/Pictures/Screenshots"})
            QVERIFY(QDir().mkpath(Paths::home() + folder));
        const qsizetype noticesBefore = notifications.apps.size();
        const qsizetype logBefore = orvalinLog().size();
        const auto logSince = [logBefore] { return orvalinLog().mid(logBefore); };
        start(true);
        QVERIFY2(QTest::qWaitFor([&] { return logSince().contains("hotkeys: open="); }, 20000),
                 qPrintable(logSince()));
        QVERIFY2(QTest::qWaitFor([&] { return notifications.apps.size() > noticesBefore; }, 20000),
                 qPrintable(logSince()));
        const uint notice = uint(notifications.apps.size());
        const QString watched = watchedFolderIn(logSince());
        QVERIFY2(QFileInfo(watched).isDir(), qPrintable(logSince()));
        QVERIFY(dropScreenshot(watched, "Screenshot 2026-12-16 at 09.00.00.png"));
        QVERIFY2(QTest::qWaitFor([&] { return logSince().contains("card: shown"); }, 10000),
                 qPrintable(logSince().right(2000)));
        const auto xdotool = [](const QStringList& arguments) {
            return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
        };
        QVERIFY(xdotool({"mousemove", "0", "0"}));
        QVERIFY(xdotool({"key", "ctrl+alt+1"}));
        QVERIFY2(QTest::qWaitFor([&] { return logSince().contains("editor: appActive="); }, 10000),
                 qPrintable(logSince().right(2000)));
        // The editor grows by a line once the last key typed has reached it (the heights of the program's
        // windows on screen, together).
        const qint64 pid = orvalin->processId();
        const auto heights = [pid] {
            QProcess geometry;
            geometry.start(QStringLiteral("xdotool"),
                           {"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", "",
                            "getwindowgeometry", "--shell", "%@"});
            geometry.waitForFinished();
            int sum = 0;
            auto found = QRegularExpression(QStringLiteral("HEIGHT=(\\d+)")).globalMatch(geometry.readAll());
            while (found.hasNext())
                sum += found.next().captured(1).toInt();
            return sum;
        };
        const int before = heights();
        QVERIFY(before > 0);
        QVERIFY(xdotool({"type", "--delay", "20", "typed before the desktop quit"}));
        QVERIFY(xdotool({"key", "Return", "Return", "Return", "Return"}));
        QVERIFY2(QTest::qWaitFor([&] { return heights() > before; }, 20000),
                 qPrintable(logSince().right(2000)));

        // As GNOME Shell does: the bus name and path from the program's window, the actions read through
        // GLib (a "quit" without a parameter is what the top bar's Quit asks for), then Activate.
        const auto [busName, path] = namedActions(pid);
        QVERIFY2(!busName.isEmpty(), "no window names its application actions");
        QCOMPARE(path, "/" + QString(bundleID()).replace('.', '/'));
        QCOMPARE(gdbusCall({"-d", busName, "-o", path, "-m", "org.gtk.Actions.Describe", "quit"}),
                 QStringLiteral("((true, signature '', @av []),)"));
        // The bus name the launcher's identifier gives reaches the same actions.
        QVERIFY(gdbusCall({"-d", bundleID(), "-o", path, "-m", "org.gtk.Actions.List"}).contains("'quit'"));
        QVERIFY(gdbusCall({"-d", busName, "-o", path, "-m", "org.gtk.Actions.Activate", "nope", "[]", "{}"})
                    .isEmpty());
        QVERIFY(orvalin->state() == QProcess::Running);
        QCOMPARE(gdbusCall({"-d", busName, "-o", path, "-m", "org.gtk.Actions.Activate", "quit", "[]", "{}"}),
                 QStringLiteral("()"));
        QVERIFY2(QTest::qWaitFor([this] { return orvalin->state() == QProcess::NotRunning; }, 15000),
                 qPrintable(logSince().right(2000)));
        QCOMPARE(orvalin->exitStatus(), QProcess::NormalExit);
        QCOMPARE(orvalin->exitCode(), 0);
        QVERIFY2(logSince().contains("quit: asked by the desktop"), qPrintable(logSince().right(2000)));
        QVERIFY2(logSince().contains("card: handed over at quit"), qPrintable(logSince().right(2000)));
        QVERIFY(notifications.closed.contains(notice));

        setDataDir(data);
        Store::index().invalidate();
        const QList<Item> memos = Store::loadAll(true, true);
        setDataDir(previous);
        QCOMPARE(memos.size(), 1);
        QCOMPARE(memos[0].text.value_or(QString()), QStringLiteral("typed before the desktop quit"));
    }

    // Where GNOME files applications' own notifications under their launchers (org.gtk.Notifications), the
    // notice goes there: a click in GNOME's message list then closes the list and calls the program's
    // action with the time of the click, and the memo list comes forward. At a first start GNOME refuses the
    // launcher the program has just written until it has read it: the notice is filed again until GNOME
    // takes it. It is taken back at the end, and a notice a run left behind (GNOME keeps them on disk, even
    // across its own restarts) at the next start.
    void noticeFiledUnderTheLauncher() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        StandInGtkNotifications filed;
        filed.refusals = 2;
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.registerObject("/org/gtk/Notifications", &filed, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.gtk.Notifications"));
        const auto unregister = qScopeGuard([&bus] {
            bus.unregisterService("org.gtk.Notifications");
            bus.unregisterObject("/org/gtk/Notifications");
        });
        KoreanShell shell;
        QVERIFY(shell.start());
        userDefaults().removeObject(QStringLiteral("OrvalinNoTrayNoticeShown"));
        QVERIFY(QFile::remove(LoginItem::launcherPath(bundleID()))); // as at the first start
        const qsizetype fdoNotices = notifications.apps.size();
        start();
        QVERIFY2(QTest::qWaitFor([&] { return !filed.added.isEmpty(); }, 30000), logTail().constData());
        QCOMPARE(filed.attempts, 3);
        QVERIFY(waitForLog("status item: no tray; told how to reach Orvalin"));
        QCOMPARE(notifications.apps.size(), fdoNotices);
        QCOMPARE(filed.added[0].first, bundleID());
        const QVariantMap fields = filed.added[0].second;
        QCOMPARE(fields.value("default-action").toString(), QStringLiteral("app.show-memo-list"));
        QVERIFY2(fields.value("body").toString().contains("AppIndicator"),
                 qPrintable(fields.value("body").toString()));
        QVERIFY2(fields.value("title").toString().startsWith("오발린") &&
                     fields.value("body").toString().contains("오발린"),
                 qPrintable(fields.value("title").toString()));

        // As GNOME Shell calls it for a click, with the time of the click.
        QVERIFY(!windowShown("^(Memo List|메모 목록)$"));
        const qsizetype asked = activations.times().size();
        const QString path = "/" + QString(bundleID()).replace('.', '/');
        QCOMPARE(gdbusCall({"-d", bundleID(), "-o", path, "-m", "org.freedesktop.Application.ActivateAction",
                            "show-memo-list", "[]", "{'desktop-startup-id': <'_TIME1234'>}"}),
                 QStringLiteral("()"));
        QVERIFY2(waitForLog("notice clicked: memo list shown (through the desktop)"), logTail().constData());
        QVERIFY(QTest::qWaitFor([] { return windowShown("^(Memo List|메모 목록)$"); }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return activations.times().size() > asked; }, 10000));
        QVERIFY(activations.times().last() != 0);
        // Another action, or one with a parameter, is refused.
        QVERIFY(gdbusCall({"-d", bundleID(), "-o", path, "-m", "org.freedesktop.Application.ActivateAction",
                           "show-memo-list", "[<1>]", "{}"})
                    .isEmpty());

        // Each start takes back first what a run that could not (a lost display, a kill) left behind: the
        // notice has the same id at every run.
        const QStringList notice{bundleID(), filed.ids.value(0)};
        QCOMPARE(filed.removed, QList<QStringList>{notice});
        stop();
        QCOMPARE(filed.removed, QList<QStringList>({notice, notice}));
        start();
        QVERIFY2(QTest::qWaitFor([&] { return filed.removed.size() == 3; }, 20000), logTail().constData());
        QCOMPARE(filed.removed.last(), notice);
        QVERIFY(waitForLog("status item: no tray; the user was told before how to reach Orvalin"));
        QCOMPARE(filed.added.size(), 1);
        stop();
    }

    // The notice goes to the notification service when GNOME never learns the launcher: at once for a
    // launcher that was there before this start (GNOME would know it by now), else after GNOME has refused
    // it for a while.
    void noticeWhereGnomeNeverKnowsTheLauncher_data() {
        QTest::addColumn<bool>("justWritten");
        QTest::newRow("a launcher written at this start") << true;
        QTest::newRow("a launcher of an earlier start") << false;
    }
    void noticeWhereGnomeNeverKnowsTheLauncher() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(bool, justWritten);
        StandInGtkNotifications filed;
        filed.refusals = -1;
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.registerObject("/org/gtk/Notifications", &filed, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.gtk.Notifications"));
        const auto unregister = qScopeGuard([&bus] {
            bus.unregisterService("org.gtk.Notifications");
            bus.unregisterObject("/org/gtk/Notifications");
        });
        userDefaults().removeObject(QStringLiteral("OrvalinNoTrayNoticeShown"));
        if (justWritten)
            QVERIFY(QFile::remove(LoginItem::launcherPath(bundleID())));
        else
            QVERIFY(QFileInfo::exists(LoginItem::launcherPath(bundleID())));
        const qsizetype fdoNotices = notifications.apps.size();
        const QString told = QStringLiteral("status item: no tray; told how to reach Orvalin");
        const qsizetype toldBefore = orvalinLog().count(told);
        start();
        QVERIFY2(QTest::qWaitFor([&] { return notifications.apps.size() > fdoNotices; }, 60000),
                 logTail().constData());
        if (justWritten)
            QVERIFY2(filed.attempts > 5, qPrintable(QString::number(filed.attempts)));
        else
            QCOMPARE(filed.attempts, 1);
        QCOMPARE(notifications.hints.last().value("desktop-entry").toString(), bundleID());
        QVERIFY(waitForLog(told, int(toldBefore) + 1));
        stop();
    }

    // Activations that arrive by the thousand (a hostile program on the session bus) are folded into one:
    // the program stays up and answers a second launch. A startup id beyond what any desktop sends is
    // ignored with one log line, and the hot keys' connection to the X server stays whole.
    void floodOfActivations() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        const qsizetype logBefore = orvalinLog().size();
        const auto logSince = [logBefore] { return orvalinLog().mid(logBefore); };
        start(true);
        QVERIFY2(QTest::qWaitFor([&] { return logSince().contains("hotkeys: open="); }, 20000),
                 qPrintable(logSince()));
        const QString path = "/" + QString(bundleID()).replace('.', '/');
        QDBusConnection bus = QDBusConnection::sessionBus();

        QDBusMessage huge =
            QDBusMessage::createMethodCall(bundleID(), path, "org.freedesktop.Application", "ActivateAction");
        huge << QStringLiteral("activate") << QVariantList()
             << QVariantMap{{"desktop-startup-id", QString(20 << 20, QChar('x'))}};
        QCOMPARE(bus.call(huge, QDBus::Block, 30000).type(), QDBusMessage::ReplyMessage);
        QVERIFY2(QTest::qWaitFor(
                     [&] { return logSince().contains("activated by the desktop: memo list shown"); }, 20000),
                 qPrintable(logSince().right(2000)));
        QCOMPARE(logSince().count("activation token ignored"), 1);
        QVERIFY(QTest::qWaitFor([] { return windowShown("^(Memo List|메모 목록)$"); }, 10000));
        // ⌃⌥H still answers.
        QVERIFY(QProcess::execute(QStringLiteral("xdotool"), {"key", "ctrl+alt+h"}) == 0);
        QVERIFY2(QTest::qWaitFor([&] { return logSince().contains("hotkey open: "); }, 10000),
                 qPrintable(logSince().right(2000)));

        // 20,000 at once, both ways the desktop asks.
        const QDBusMessage action =
            QDBusMessage::createMethodCall(bundleID(), path, "org.gtk.Actions", "Activate")
            << QStringLiteral("show-memo-list") << QVariantList() << QVariantMap();
        const QDBusMessage activate =
            QDBusMessage::createMethodCall(bundleID(), path, "org.freedesktop.Application", "ActivateAction")
            << QStringLiteral("activate") << QVariantList() << QVariantMap();
        for (int i = 0; i < 10000; ++i) {
            QVERIFY(bus.send(action));
            QVERIFY(bus.send(activate));
        }
        // Answered once all are served (calls on one connection are served in order).
        QDBusMessage last = activate;
        QCOMPARE(bus.call(last, QDBus::Block, 120000).type(), QDBusMessage::ReplyMessage);
        QVERIFY2(orvalin->state() == QProcess::Running, qPrintable(logSince().right(2000)));
        const qsizetype launchedAgain = logSince().count("launched again: memo list shown");
        QProcess second;
        second.setProcessEnvironment(orvalin->processEnvironment());
        second.start(app, {});
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(
            QTest::qWaitFor(
                [&] { return logSince().count("launched again: memo list shown") > launchedAgain; }, 10000),
            qPrintable(logSince().right(2000)));
        QCOMPARE(orvalin->state(), QProcess::Running);
        stop();
    }
};

QTEST_GUILESS_MAIN(TestGnomeWithoutTray)
#include "tst_dbus_x11_gnome.moc"
