// Global hot keys in a Wayland session, on a private session bus: through a stand-in for the desktop's
// shortcut portal, and, with no portal, through GNOME's custom shortcuts kept in a key-file settings backend,
// whose presses come back through `Orvalin --hot-key`.

#include "shell_fixture.h"

#include "capture/Card.h"
#include "capture/HotKeys.h"
#include "platform/DesktopSession.h"
#include "platform/GlobalShortcutsPortal.h"
#include "platform/GnomeShortcuts.h"
#include "platform/Paths.h"
#include "test_support.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString app = QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin";
const QString folder = GnomeShortcuts::entryFolder;

// The desktop side of the shortcut portal: answers each request with a Response on the request object the
// caller named, keeps what was asked, and gives each shortcut the key listed in `keys` (none when missing).
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.GlobalShortcuts")
    Q_PROPERTY(uint version READ version)
public:
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-portal"));
    PortalShortcutList asked;
    QMap<QString, QString> keys;
    QString session;
    uint answer = 0;     // the Response code: 2 is a refusal
    bool silent = false; // never answers

    uint version() const { return 1; }

    bool start() {
        GlobalShortcutsPortal::registerTypes();
        return bus.registerObject(GlobalShortcutsPortal::objectPath, this,
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
               bus.registerService(GlobalShortcutsPortal::service);
    }
    void stop() {
        bus.unregisterService(GlobalShortcutsPortal::service);
        bus.unregisterObject(GlobalShortcutsPortal::objectPath);
    }
    void press(const QString& id) {
        QDBusMessage signal = QDBusMessage::createSignal(GlobalShortcutsPortal::objectPath,
                                                         GlobalShortcutsPortal::interface, "Activated");
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(1) << QVariantMap();
        bus.send(signal);
    }

    // The user changed keys in the desktop's settings.
    void change(const QMap<QString, QString>& now) {
        keys = now;
        PortalShortcutList shortcuts;
        for (auto it = keys.begin(); it != keys.end(); ++it)
            shortcuts.append({it.key(), {{"trigger_description", it.value()}}});
        QDBusMessage signal = QDBusMessage::createSignal(
            GlobalShortcutsPortal::objectPath, GlobalShortcutsPortal::interface, "ShortcutsChanged");
        signal << QVariant::fromValue(QDBusObjectPath(session)) << QVariant::fromValue(shortcuts);
        bus.send(signal);
    }

public slots:
    QDBusObjectPath CreateSession(const QVariantMap& options, const QDBusMessage& message) {
        session = "/org/freedesktop/portal/desktop/session/" + sender(message) + "/" +
                  options.value("session_handle_token").toString();
        return respond(message, options, {{"session_handle", session}});
    }
    QDBusObjectPath BindShortcuts(const QDBusObjectPath&, const PortalShortcutList& shortcuts, const QString&,
                                  const QVariantMap& options, const QDBusMessage& message) {
        asked = shortcuts;
        PortalShortcutList bound;
        for (const PortalShortcut& one : shortcuts)
            if (keys.contains(one.id))
                bound.append({one.id,
                              {{"description", one.properties.value("description")},
                               {"trigger_description", keys.value(one.id)}}});
        return respond(message, options, {{"shortcuts", QVariant::fromValue(bound)}});
    }

private:
    static QString sender(const QDBusMessage& message) { return message.service().mid(1).replace('.', '_'); }
    QDBusObjectPath respond(const QDBusMessage& message, const QVariantMap& options,
                            const QVariantMap& results) {
        const QString path = "/org/freedesktop/portal/desktop/request/" + sender(message) + "/" +
                             options.value("handle_token").toString();
        if (silent)
            return QDBusObjectPath(path);
        // After the method's own reply, as a portal does once the user has answered.
        QTimer::singleShot(10, this, [this, path, results] {
            QDBusMessage signal =
                QDBusMessage::createSignal(path, "org.freedesktop.portal.Request", "Response");
            signal << answer << (answer == 0 ? results : QVariantMap());
            bus.send(signal);
        });
        return QDBusObjectPath(path);
    }
};

// gsettings against the key-file backend of this test.
QString gsettings(const QStringList& args) {
    QProcess child;
    child.start("gsettings", args);
    child.waitForFinished(10000);
    return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
}
QString entryKey(const QString& slug, const QString& key) {
    return gsettings({"get", GnomeShortcuts::entrySchema + ":" + folder + slug + "/", key});
}
void addEntry(const QString& slug, const QString& name, const QString& binding) {
    const QString at = GnomeShortcuts::entrySchema + ":" + folder + slug + "/";
    gsettings({"set", at, "name", GnomeShortcuts::stringText(name)});
    gsettings({"set", at, "command", GnomeShortcuts::stringText(name.toLower())});
    gsettings({"set", at, "binding", GnomeShortcuts::stringText(binding)});
}
QString list() {
    return gsettings({"get", GnomeShortcuts::listSchema, GnomeShortcuts::listKey});
}
QString listOf(const QStringList& slugs) {
    QStringList paths;
    for (const QString& slug : slugs)
        paths << "'" + folder + slug + "/'";
    return slugs.isEmpty() ? QStringLiteral("@as []") : "[" + paths.join(", ") + "]";
}
const QStringList ours{"orvalin-open", "orvalin-text", "orvalin-voice"};

// Runs the program to its end while this process keeps answering (it may be the running copy it calls).
int runOrvalin(const QStringList& args,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(app, args);
    if (!QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, 30000))
        return -1;
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

} // namespace

class TestDBusHotKeys : public QObject {
    Q_OBJECT
    int number = 0;
    QTemporaryDir schemas;
    FakePortal portal;

    // A full-edition launch in a Wayland session on the given desktop, up to the hot-key log line.
    void launch(ShellApp& shell, DesktopKind desktop) {
        DesktopSession::waylandOverride = true;
        DesktopSession::desktopOverride = desktop;
        shell->firstRunLocationDelay = 3600;
        shell->screenshotWatch->resolve = [&shell] { return shell.store.path("watched"); };
        shell->loginExecutable = [] { return app; };
        shell->applicationDidFinishLaunching();
        QVERIFY2(QTest::qWaitFor([] { return logText().contains("hotkeys: open="); }, 20000),
                 qPrintable(logText()));
    }

private slots:
    void initTestCase() {
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no private session bus");
        QVERIFY(useKeyfileGnomeShortcuts(schemas.path()));
    }
    void cleanup() {
        portal.stop();
        portal.answer = 0;
        portal.silent = false;
        GlobalShortcutsPortal::answerSeconds = 30;
        QFile::remove(Paths::configHome() + "/Orvalin/" + bundleID() + ".json");
        QFile::remove(Paths::configHome() + "/glib-2.0/settings/keyfile");
        DesktopSession::waylandOverride.reset();
        DesktopSession::desktopOverride.reset();
    }

    void portalPressOpensTheCard() {
        QVERIFY(portal.start());
        portal.keys = {{"open", "Ctrl+Alt+H"}, {"text", "Ctrl+Alt+1"}, {"voice", "Ctrl+Alt+2"}};
        ShellApp shell(++number);
        launch(shell, DesktopKind::kde);
        QVERIFY(
            logText().contains("hotkey path: portal (Wayland session, org.freedesktop.portal.GlobalShortcuts "
                               "version 1)"));
        QVERIFY(logText().contains("hotkeys: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok"));
        QStringList asked;
        for (const PortalShortcut& one : portal.asked)
            asked << one.id + " " + one.properties.value("preferred_trigger").toString();
        QCOMPARE(asked, (QStringList{"open CTRL+ALT+h", "text CTRL+ALT+1", "voice CTRL+ALT+2"}));

        // The portal's press runs what the grabbed key runs: the card opens, and its own keys work on it.
        // Signals arrive in order: a "text" press before any card leaves the card that "open" brings in its
        // first state.
        portal.press("text");
        portal.press("open");
        if (!QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000))
            fputs(qPrintable(logText()), stderr);
        QVERIFY(shell->card->isVisible());
        QVERIFY(shell->card->state() == CardState::buttons);
        portal.press("text");
        QVERIFY(QTest::qWaitFor([&] { return shell->card->state() == CardState::text; }, 5000));
    }

    void portalRefusalShowsHeld() {
        QVERIFY(portal.start());
        // The user gave "text" another key and left "voice" without one.
        portal.keys = {{"open", "Ctrl+Alt+H"}, {"text", "Ctrl+Alt+J"}};
        ShellApp shell(++number);
        launch(shell, DesktopKind::kde);
        QVERIFY(logText().contains("hotkey: portal voice has no key (refused)"));
        QVERIFY(logText().contains("hotkey register failed id=3 ⌃⌥2 err=10 (another app holds it)"));
        const QStringList rows = shell->hotKeyRowTitles();
        QCOMPARE(rows.mid(1, 2),
                 (QStringList{"글  ⌃⌥J", "말  ⌃⌥2  " + TODO_COPY(QStringLiteral("(다른 앱이 쓰는 중)"))}));
        QVERIFY(!rows[0].contains("(다른"));

        // Later the user gives "voice" a key in the desktop's settings: the rows follow.
        portal.change({{"open", "Ctrl+Alt+H"}, {"text", "Ctrl+Alt+J"}, {"voice", "Ctrl+Alt+3"}});
        QVERIFY2(QTest::qWaitFor(
                     [] {
                         return logText().contains("hotkeys changed: open=⌃⌥H ok text=⌃⌥J ok "
                                                   "voice=⌃⌥3 ok");
                     },
                     5000),
                 qPrintable(logText().right(400)));
        QCOMPARE(shell->hotKeyRowTitles()[2], "말  ⌃⌥3");
    }

    void gnomeShortcutsAppendedAndHandedOver() {
        addEntry("custom0", "Terminal", "<Super>t");
        gsettings({"set", GnomeShortcuts::listSchema, GnomeShortcuts::listKey, "['" + folder + "custom0/']"});
        const QString expected = "['" + folder + "custom0/', '" + folder + "orvalin-open/', '" + folder +
                                 "orvalin-text/', '" + folder + "orvalin-voice/']";
        {
            ShellApp shell(++number);
            launch(shell, DesktopKind::gnome);
            QVERIFY2(logText().contains("hotkey path: desktop shortcuts (Wayland session, GNOME without the "
                                        "shortcut portal: org.freedesktop.DBus.Error.ServiceUnknown"),
                     qPrintable(logText()));
            QCOMPARE(list(), expected);
            QCOMPARE(entryKey("orvalin-text", "name"), "'Orvalin: text'");
            QCOMPARE(entryKey("orvalin-text", "binding"), "'<Control><Alt>1'");
            QCOMPARE(entryKey("orvalin-open", "command"), "\"'" + app + "' --hot-key open\"");
            QCOMPARE(entryKey("custom0", "binding"), "'<Super>t'");
            QCOMPARE(entryKey("custom0", "name"), "'Terminal'");
        }
        // A later run finds its entries and adds nothing; the desktop's press reaches the running copy.
        ShellApp shell(++number);
        launch(shell, DesktopKind::gnome);
        QCOMPARE(list(), expected);
        QVERIFY(logText().contains("hotkey: desktop shortcut 'Orvalin: voice' <Control><Alt>2 kept"));
        QCOMPARE(runOrvalin({"--hot-key", "open"}), 0);
        QVERIFY(QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000));
        QCOMPARE(runOrvalin({"--hot-key", "text"}), 0);
        QVERIFY(QTest::qWaitFor([&] { return shell->card->state() == CardState::text; }, 5000));
        QVERIFY(logText().contains("hotkey: press handed over: text"));

        // One command takes ours off the list and leaves the user's own.
        QCOMPARE(runOrvalin({"--hot-key", "remove"}), 0);
        QCOMPARE(list(), "['" + folder + "custom0/']");
        QCOMPARE(entryKey("orvalin-open", "command"), "''");
    }

    void gnomeKeysTakenAreHeld() {
        addEntry("custom1", "Notes", "<Primary><Alt>2");
        gsettings({"set", GnomeShortcuts::listSchema, GnomeShortcuts::listKey, "['" + folder + "custom1/']"});
        gsettings({"set", GnomeShortcuts::listSchema, "screensaver", "['<Control><Alt>h']"});
        ShellApp shell(++number);
        launch(shell, DesktopKind::gnome);
        // Only the free key is added.
        QCOMPARE(list(), "['" + folder + "custom1/', '" + folder + "orvalin-text/']");
        QVERIFY(logText().contains("hotkey: desktop shortcut 'Orvalin: voice' <Control><Alt>2 held by custom "
                                   "shortcut 'Notes'"));
        QVERIFY(logText().contains("hotkey: desktop shortcut 'Orvalin: open' <Control><Alt>h held by "
                                   "org.gnome.settings-daemon.plugins.media-keys screensaver"));
        const QString held = "  " + TODO_COPY(QStringLiteral("(다른 앱이 쓰는 중)"));
        const QStringList rows = shell->hotKeyRowTitles();
        QVERIFY2(rows[0].endsWith("⌃⌥H" + held) && rows[1] == "글  ⌃⌥1" && rows[2] == "말  ⌃⌥2" + held,
                 qPrintable(rows.join(" | ")));
    }

    // A portal that refuses or never answers hands the keys to the next path the session offers.
    void portalFailureTakesTheNextPath_data() {
        QTest::addColumn<int>("desktop");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("path");
        QTest::newRow("GNOME, refused")
            << int(DesktopKind::gnome) << false
            << "hotkey path: desktop shortcuts (Wayland session, GNOME; the shortcut "
               "portal failed: CreateSession: the desktop refused)";
        QTest::newRow("GNOME, no answer")
            << int(DesktopKind::gnome) << true
            << "hotkey path: desktop shortcuts (Wayland session, GNOME; the shortcut "
               "portal failed: CreateSession: no answer within 1 s)";
        QTest::newRow("KDE, refused")
            << int(DesktopKind::kde) << false
            << "hotkey path: none (Wayland session on kde, the shortcut portal failed "
               "(CreateSession: the desktop refused); keys reach us only while an X11 "
               "window is in front; no X display";
    }
    void portalFailureTakesTheNextPath() {
        QFETCH(int, desktop);
        QFETCH(bool, silent);
        QFETCH(QString, path);
        QVERIFY(portal.start());
        portal.answer = 2;
        portal.silent = silent;
        GlobalShortcutsPortal::answerSeconds = 1;
        ShellApp shell(++number);
        launch(shell, DesktopKind(desktop));
        QVERIFY2(logText().contains(path), qPrintable(logText()));
        if (DesktopKind(desktop) == DesktopKind::gnome) {
            QCOMPARE(list(), listOf(ours));
            QVERIFY(logText().contains("hotkeys: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok"));
            QCOMPARE(runOrvalin({"--hot-key", "open"}), 0);
            QVERIFY(QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000));
        }
    }

    // A portal that comes back after a restart binds again; one that then refuses hands over, as at launch.
    void portalRestartBindsAgainOrHandsOver() {
        QVERIFY(portal.start());
        portal.keys = {{"open", "Ctrl+Alt+H"}, {"text", "Ctrl+Alt+1"}, {"voice", "Ctrl+Alt+2"}};
        ShellApp shell(++number);
        launch(shell, DesktopKind::gnome);
        portal.stop();
        QVERIFY(
            QTest::qWaitFor([] { return logText().contains("hotkeys changed: open=⌃⌥H CONFLICT"); }, 5000));
        QVERIFY(shell->hotKeyRowTitles()[0].endsWith(TODO_COPY(QStringLiteral("(다른 앱이 쓰는 중)"))));
        QVERIFY(portal.start());
        QVERIFY(QTest::qWaitFor([] { return logText().count("hotkeys changed: open=⌃⌥H ok") == 1; }, 5000));
        portal.press("open");
        QVERIFY(QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000));

        portal.stop();
        portal.answer = 2;
        QVERIFY(portal.start());
        QVERIFY2(QTest::qWaitFor(
                     [] {
                         return logText().contains(
                             "hotkey path: desktop shortcuts (Wayland session, GNOME; the "
                             "shortcut portal failed: CreateSession: the desktop refused)");
                     },
                     10000),
                 qPrintable(logText()));
        QVERIFY(QTest::qWaitFor([] { return logText().count("hotkeys changed: open=⌃⌥H ok") == 2; }, 5000));
        QCOMPARE(list(), listOf(ours));
    }

    // An entry the user took off in the desktop's settings stays away until `--hot-key remove` forgets what
    // was added.
    void entryTheUserRemovedStaysAway() {
        {
            ShellApp shell(++number);
            launch(shell, DesktopKind::gnome);
            QCOMPARE(list(), listOf(ours));
        }
        // What GNOME's settings do when the user deletes an entry.
        gsettings({"set", GnomeShortcuts::listSchema, GnomeShortcuts::listKey,
                   listOf({"orvalin-open", "orvalin-voice"})});
        gsettings({"reset-recursively", GnomeShortcuts::entrySchema + ":" + folder + "orvalin-text/"});
        {
            ShellApp shell(++number);
            launch(shell, DesktopKind::gnome);
            QCOMPARE(list(), listOf({"orvalin-open", "orvalin-voice"}));
            QVERIFY(
                logText().contains("hotkey: desktop shortcut 'Orvalin: text' <Control><Alt>1 removed in the "
                                   "desktop's settings; not added again"));
            QCOMPARE(
                shell->hotKeyRowTitles().mid(0, 3),
                (QStringList{"오발린 남기기  ⌃⌥H",
                             "글  ⌃⌥1  " + TODO_COPY(QStringLiteral("(다른 앱이 쓰는 중)")), "말  ⌃⌥2"}));
        }
        // The demo edition adds no entries and so removes none, whatever the full edition added.
        QProcess demo;
        demo.start(QStringLiteral(ORVALIN_DEMO_APP_DIR) + "/Contents/MacOS/Orvalin", {"--hot-key", "remove"});
        QVERIFY(demo.waitForFinished(30000));
        QCOMPARE(demo.exitCode(), 0);
        QVERIFY2(demo.readAllStandardOutput().contains(
                     "hotkey: the demo edition adds no desktop shortcuts; nothing removed"),
                 qPrintable(demo.readAllStandardError()));
        QCOMPARE(list(), listOf({"orvalin-open", "orvalin-voice"}));

        QCOMPARE(runOrvalin({"--hot-key", "remove"}), 0);
        QCOMPARE(list(), listOf({}));
        ShellApp shell(++number);
        launch(shell, DesktopKind::gnome);
        QCOMPARE(list(), listOf(ours));
    }

    // The card and the menu show the key the desktop reports, once the user changed it there.
    void cardShowsTheDesktopsKey_data() {
        QTest::addColumn<bool>("viaPortal");
        QTest::newRow("GNOME custom shortcut") << false;
        QTest::newRow("portal") << true;
    }
    void cardShowsTheDesktopsKey() {
        QFETCH(bool, viaPortal);
        if (viaPortal) {
            QVERIFY(portal.start());
            portal.keys = {{"open", "Ctrl+Alt+H"}, {"text", "Ctrl+Alt+T"}, {"voice", "Ctrl+Alt+2"}};
        } else {
            addEntry("orvalin-text", "Orvalin: text", "<Control><Alt>t");
            gsettings({"set", GnomeShortcuts::listSchema, GnomeShortcuts::listKey, listOf({"orvalin-text"})});
        }
        ShellApp shell(++number);
        launch(shell, viaPortal ? DesktopKind::kde : DesktopKind::gnome);
        QCOMPARE(shell->hotKeyRowTitles()[1], "글  ⌃⌥T");
        hotKeyPressed(QStringLiteral("open"));
        QVERIFY(QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000));
        QVERIFY(shell->card->probeView());
        QCOMPARE(shell->card->probeView()->textButton->hotkey, "⌃⌥T");
        QCOMPARE(shell->card->probeView()->voiceButton->hotkey, "⌃⌥2");
    }

    void handOverWithoutARunningCopy() {
        // Nothing listens in an empty runtime folder.
        QTemporaryDir runtime;
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", runtime.path());
        QCOMPARE(runOrvalin({"--hot-key", "open"}, environment), 1);
        const QString childLog = QString::fromUtf8(readAll(Paths::stateHome() + "/Orvalin.log"));
        QVERIFY2(childLog.contains("hotkey: --hot-key open not handed over: no running copy"),
                 qPrintable(childLog));
        QCOMPARE(runOrvalin({"--hot-key", "escape"}, environment), 2);
    }

    void noPortalElsewhereFallsBack() {
        ShellApp shell(++number);
        launch(shell, DesktopKind::other);
        QVERIFY2(logText().contains("hotkey path: none (Wayland session on other, no shortcut portal "
                                    "(org.freedesktop.DBus.Error.ServiceUnknown"),
                 qPrintable(logText()));
    }
};

QTEST_MAIN(TestDBusHotKeys)
#include "tst_dbus_hotkeys.moc"
