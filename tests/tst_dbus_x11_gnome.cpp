// The whole program as a new user meets it on a desktop that shows no tray (GNOME as Debian installs it): in
// a Wayland session (a headless Weston) that also runs an X server it runs on X11, though Qt's Wayland plugin
// is installed; it puts its launcher into the application list; it says once, through the desktop's
// notification service (a stand-in on a private bus), how to reach it; and a second launch opens the memo
// list of the running copy.

#include "foundation/Settings.h"
#include "platform/Paths.h"
#include "shell/LoginItem.h"
#include "test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTest>
#include <QVariantMap>

#include <memory>

namespace {

const QString app = QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin";
const QString notificationsName = QStringLiteral("org.freedesktop.Notifications");

QString orvalinLog() {
    return QString::fromUtf8(readAll(Paths::stateHome() + "/Orvalin.log"));
}

bool waitForLog(const QString& line, int times = 1, int timeoutMs = 30000) {
    return QTest::qWaitFor([&] { return orvalinLog().count(line) >= times; }, timeoutMs);
}

// A window of the program's with that title is mapped on the X server.
bool windowShown(const QString& titles) {
    return QProcess::execute(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", titles}) == 0;
}

} // namespace

// The desktop's notification service, as far as the program uses it.
class StandInNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList apps;
    QStringList bodies;

public slots:
    uint Notify(const QString& appName, uint, const QString&, const QString&, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        apps.append(appName);
        bodies.append(body);
        return uint(apps.size());
    }
};

class TestGnomeWithoutTray : public QObject {
    Q_OBJECT
    StandInNotifications notifications;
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
    void start() {
        orvalin = std::make_unique<QProcess>();
        orvalin->setProcessEnvironment(session());
        orvalin->setProcessChannelMode(QProcess::ForwardedChannels);
        orvalin->start(app, {});
        QVERIFY(orvalin->waitForStarted(10000));
    }
    void stop() {
        if (!orvalin || orvalin->state() == QProcess::NotRunning)
            return;
        orvalin->terminate();
        QVERIFY(orvalin->waitForFinished(10000));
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
        stop();

        // A later start says nothing more.
        start();
        QVERIFY2(waitForLog("status item: no tray; the user was told before how to reach Orvalin"),
                 qPrintable(orvalinLog()));
        QCOMPARE(notifications.apps.size(), 1);
        stop();
    }
};

QTEST_GUILESS_MAIN(TestGnomeWithoutTray)
#include "tst_dbus_x11_gnome.moc"
