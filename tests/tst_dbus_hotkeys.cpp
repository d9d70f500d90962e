// Global hot keys in a Wayland session, on a private session bus: through a stand-in for the desktop's
// shortcut portal, and, with no portal, through GNOME's custom shortcuts kept in a key-file settings backend,
// whose presses come back through `Orvalin --hot-key`.

#include "shell_fixture.h"

#include "fake_portal.h"

#include "capture/Card.h"
#include "capture/HotKeys.h"
#include "platform/DesktopSession.h"
#include "platform/GlobalShortcutsPortal.h"
#include "platform/GnomeShortcuts.h"
#include "platform/Paths.h"
#include "test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstdio>

namespace {

const QString app = QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin";
const QString folder = GnomeShortcuts::entryFolder;

// gsettings against the key-file backend of this test: the real one, wherever PATH points the program.
QString gsettingsProgram;
QString gsettings(const QStringList& args) {
    QProcess child;
    child.start(gsettingsProgram, args);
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

// The processes this one started that are still running (the program runs inside it).
QStringList childProcesses() {
    QStringList found;
    const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // pid (name) state ppid ...; the name may hold spaces and parentheses.
        const QByteArray stat = readAll("/proc/" + pid + "/stat");
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1] == self)
            found << QString::fromUtf8(readAll("/proc/" + pid + "/cmdline")).replace(QChar(0), u' ');
    }
    return found;
}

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
    QTemporaryDir portals;
    FakePortal portal;

    void launch(ShellApp& shell, DesktopKind desktop) { launchInWayland(shell, desktop, app); }

    // Empties the settings store, and waits until this process's own copy of it (the program reads the
    // settings inside the process) has taken that in: the store keeps what it had when its file is deleted.
    void emptySettingsStore() {
        int changes = 0;
        GnomeShortcuts::Monitor watch({}, [&changes] { ++changes; });
        // A list that differs from whatever the store held, then none at all.
        gsettings(
            {"set", GnomeShortcuts::listSchema, GnomeShortcuts::listKey, listOf({"orvalin-test-mark"})});
        QVERIFY(QTest::qWaitFor([&] { return changes > 0; }, 10000));
        changes = 0;
        QVERIFY(writeBytes(Paths::configHome() + "/glib-2.0/settings/keyfile", ""));
        QVERIFY(QTest::qWaitFor([&] { return changes > 0; }, 10000));
        QCOMPARE(list(), listOf({}));
    }

private slots:
    void initTestCase() {
        SKIP_UNDER_THREAD_SANITIZER("every case needs GNOME's settings schemas, compiled by a program it "
                                    "starts, and runs the program");
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no private session bus");
        QVERIFY(useKeyfileGnomeShortcuts(schemas.path()));
        gsettingsProgram = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
        QVERIFY2(!gsettingsProgram.isEmpty(), "gsettings is missing: scripts/deps installs it");
        // The portal files the frontend would read: the test's backend serves the global shortcuts.
        QVERIFY(writeBytes(portals.path() + "/test.portal",
                           "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.test\n"
                           "Interfaces=org.freedesktop.impl.portal.FileChooser;"
                           "org.freedesktop.impl.portal.GlobalShortcuts\n"));
        QVERIFY(writeBytes(portals.path() + "/gtk.portal",
                           "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.gtk\n"
                           "Interfaces=org.freedesktop.impl.portal.FileChooser\n"));
        qputenv("XDG_DESKTOP_PORTAL_DIR", portals.path().toUtf8());
    }
    void cleanup() {
        if (QTest::currentTestFailed())
            fputs(qPrintable(logText().right(3000)), stderr);
        portal.reset();
        // The apps of a test end without quitting: nothing of theirs may follow the next test's settings.
        stopFollowingDesktopShortcuts();
        QVERIFY(Dispatch::waitForBackground(60));
        GlobalShortcutsPortal::answerSeconds = 30;
        QFile::remove(Paths::configHome() + "/Orvalin/" + bundleID() + ".json");
        emptySettingsStore();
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

    // Another client on the bus can guess the paths of the program's portal requests and session. What it
    // sends there, one signal of each kind, changes nothing; the portal's own still work. A refusal it sends
    // comes before the portal's answer, whether the portal replies to the call before its Response or after.
    void portalSignalsFromAnotherConnectionChangeNothing_data() {
        QTest::addColumn<QString>("forged");
        QTest::addColumn<bool>("answerFirst");
        QTest::newRow("Response, the portal's after its reply") << "Response" << false;
        QTest::newRow("Response, the portal's before its reply") << "Response" << true;
        QTest::newRow("Activated") << "Activated" << false;
        QTest::newRow("ShortcutsChanged") << "ShortcutsChanged" << false;
    }
    void portalSignalsFromAnotherConnectionChangeNothing() {
        QFETCH(QString, forged);
        QFETCH(bool, answerFirst);
        QVERIFY(portal.start());
        portal.keys = {{"open", "Ctrl+Alt+H"}, {"text", "Ctrl+Alt+1"}, {"voice", "Ctrl+Alt+2"}};
        portal.holding = forged == "Response";
        portal.answerFirst = answerFirst;
        QDBusConnection forger =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("forger"));
        const auto leave = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("forger")); });
        QVERIFY(forger.isConnected());
        // What the forger sent has reached the program once a call it sends after it is answered there, and
        // is taken in with the events posted until then.
        const auto forge = [&](const QDBusMessage& signal) {
            QVERIFY(forger.send(signal));
            const QDBusMessage pong = forger.call(
                QDBusMessage::createMethodCall(portal.caller, "/", "org.freedesktop.DBus.Peer", "Ping"),
                QDBus::Block, 10000);
            QCOMPARE(pong.type(), QDBusMessage::ReplyMessage);
            QCoreApplication::sendPostedEvents();
        };
        ShellApp shell(++number);
        DesktopSession::waylandOverride = true;
        DesktopSession::desktopOverride = DesktopKind::kde;
        shell->loginExecutable = [] { return app; };
        shell.launch();
        if (forged == "Response") {
            QVERIFY(QTest::qWaitFor([&] { return !portal.held.isEmpty(); }, 20000));
            QDBusMessage refusal = QDBusMessage::createSignal(portal.held.constFirst().response.path(),
                                                              "org.freedesktop.portal.Request", "Response");
            refusal << uint(2) << QVariantMap();
            forge(refusal);
            portal.answerHeld();
        }
        QVERIFY2(logShows("hotkeys: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok", 20000),
                 qPrintable(logText().right(1000)));
        QVERIFY(!logText().contains("CreateSession"));

        if (forged == "Activated") {
            QDBusMessage press = QDBusMessage::createSignal(GlobalShortcutsPortal::objectPath,
                                                            GlobalShortcutsPortal::interface, "Activated");
            press << QVariant::fromValue(QDBusObjectPath(portal.session)) << QStringLiteral("open")
                  << qulonglong(1) << QVariantMap();
            forge(press);
            QVERIFY(!shell->card->isVisible());
        }
        portal.press("open");
        QVERIFY(QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000));
        const QStringList opened = logText().split(u'\n').filter("hotkey open: ");
        QVERIFY2(opened.size() == 1 && opened[0].contains("new item without photo"),
                 qPrintable(opened.join('\n')));

        if (forged == "ShortcutsChanged") {
            QDBusMessage changed = QDBusMessage::createSignal(
                GlobalShortcutsPortal::objectPath, GlobalShortcutsPortal::interface, "ShortcutsChanged");
            changed << QVariant::fromValue(QDBusObjectPath(portal.session))
                    << QVariant::fromValue(
                           PortalShortcutList{{"open", {{"trigger_description", "Ctrl+Alt+Q"}}}});
            forge(changed);
        }
        portal.change({{"open", "Ctrl+Alt+H"}, {"text", "Ctrl+Alt+J"}, {"voice", "Ctrl+Alt+3"}});
        QVERIFY2(logShows("hotkeys changed: open=⌃⌥H ok text=⌃⌥J ok voice=⌃⌥3 ok", 5000),
                 qPrintable(logText().right(1000)));
        QVERIFY2(!logText().contains("⌃⌥Q"), qPrintable(logText().right(1000)));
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
        QVERIFY2(logShows("hotkeys changed: open=⌃⌥H ok text=⌃⌥J ok voice=⌃⌥3 ok", 5000),
                 qPrintable(logText().right(400)));
        QCOMPARE(shell->hotKeyRowTitles()[2], "말  ⌃⌥3");

        // The user clears the key again: it is off, not taken by another app.
        portal.change({{"open", "Ctrl+Alt+H"}, {"text", "Ctrl+Alt+J"}});
        QVERIFY2(logShows("hotkeys changed: open=⌃⌥H ok text=⌃⌥J ok voice=⌃⌥2 OFF", 5000),
                 qPrintable(logText().right(400)));
        QVERIFY(logText().contains("hotkey: portal voice has no key (cleared in the desktop's settings)"));
        QCOMPARE(shell->hotKeyRowTitles()[2],
                 "말  ⌃⌥2  " + T(TODO_COPY("(꺼져 있어요)"), TODO_COPY("(off)")));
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

        // One command takes ours off the list and leaves the user's own. The running copy sees them go and
        // does not add them back, though the command also forgot which it had added.
        const qsizetype added = logText().count(QStringLiteral(" added"));
        QCOMPARE(runOrvalin({"--hot-key", "remove"}), 0);
        QCOMPARE(list(), "['" + folder + "custom0/']");
        QCOMPARE(entryKey("orvalin-open", "command"), "''");
        QVERIFY2(logShows("hotkeys changed: open=⌃⌥H OFF text=⌃⌥1 OFF voice=⌃⌥2 OFF", 5000),
                 qPrintable(logText().right(600)));
        QCOMPARE(list(), "['" + folder + "custom0/']");
        QCOMPARE(logText().count(QStringLiteral(" added")), added);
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
        // One line for the path taken, none for the portal that failed.
        QCOMPARE(logText().count("hotkey path: "), 1);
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
        QVERIFY(logShows("hotkeys changed: open=⌃⌥H UNAVAILABLE", 5000));
        QVERIFY(
            shell->hotKeyRowTitles()[0].endsWith(T(TODO_COPY("(잠시 안 돼요)"), TODO_COPY("(unavailable)"))));
        QVERIFY(portal.start());
        QVERIFY(QTest::qWaitFor([] { return logText().count("hotkeys changed: open=⌃⌥H ok") == 1; }, 5000));
        portal.press("open");
        QVERIFY(QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000));

        portal.stop();
        portal.answer = 2;
        QVERIFY(portal.start());
        QVERIFY2(logShows("hotkey path: desktop shortcuts (Wayland session, GNOME; the shortcut portal "
                          "failed: CreateSession: the desktop refused)"),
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
                             "글  ⌃⌥1  " + T(TODO_COPY("(꺼져 있어요)"), TODO_COPY("(off)")), "말  ⌃⌥2"}));
            QVERIFY(logText().contains("hotkeys: open=⌃⌥H ok text=⌃⌥1 OFF voice=⌃⌥2 ok"));

            // The demo edition adds no entries and so removes none, whatever the full edition added.
            QProcess demo;
            demo.start(QStringLiteral(ORVALIN_DEMO_APP_DIR) + "/Contents/MacOS/Orvalin",
                       {"--hot-key", "remove"});
            QVERIFY(demo.waitForFinished(30000));
            QCOMPARE(demo.exitCode(), 0);
            QVERIFY2(demo.readAllStandardOutput().contains(
                         "hotkey: the demo edition adds no desktop shortcuts; nothing removed"),
                     qPrintable(demo.readAllStandardError()));
            QCOMPARE(list(), listOf({"orvalin-open", "orvalin-voice"}));

            // Removed while this copy runs: it adds none back, not even the one the user had taken off.
            QCOMPARE(runOrvalin({"--hot-key", "remove"}), 0);
            QVERIFY2(logShows("hotkeys changed: open=⌃⌥H OFF text=⌃⌥1 OFF voice=⌃⌥2 OFF", 5000),
                     qPrintable(logText().right(600)));
            QCOMPARE(list(), listOf({}));
        }
        // The next start adds all three again.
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

    // A portal that comes after the start takes the keys over. A backend of the portal that goes leaves the
    // keys unavailable, shown as the user has them; once it is back a new session binds them again.
    void latePortalAndBackendRestart() {
        portal.keys = {{"open", "Ctrl+Alt+H"}, {"text", "Ctrl+Alt+J"}, {"voice", "Ctrl+Alt+2"}};
        const QString backendName = GlobalShortcutsPortal::backendNamespace + "test";
        QDBusConnection backend = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-backend");
        const auto leave = qScopeGuard([] { QDBusConnection::disconnectFromBus("fake-backend"); });
        QVERIFY(backend.registerService(backendName));
        ShellApp shell(++number);
        launch(shell, DesktopKind::kde);
        QVERIFY(logText().contains("hotkey path: none (Wayland session on kde, no shortcut portal"));

        QVERIFY2(latePortalTookOver(portal, "open=⌃⌥H ok text=⌃⌥J ok voice=⌃⌥2 ok"), qPrintable(logText()));
        portal.press("open");
        QVERIFY(QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000));
        shell->card->escape();
        QVERIFY(QTest::qWaitFor([&] { return !shell->card->isVisible(); }, 5000));

        // Another backend (a file chooser's, started on demand) coming and going touches no key.
        const QString otherName = GlobalShortcutsPortal::backendNamespace + "gtk";
        const qsizetype unavailable = logText().count("UNAVAILABLE");
        QVERIFY(backend.registerService(otherName));
        QVERIFY(backend.unregisterService(otherName));
        // Answered after the bus's word of the name going, which so reaches the program before the press.
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(otherName).value());
        portal.press("open");
        QVERIFY(QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000));
        shell->card->escape();
        QVERIFY(QTest::qWaitFor([&] { return !shell->card->isVisible(); }, 5000));
        QVERIFY2(logText().count("UNAVAILABLE") == unavailable && !logText().contains(otherName),
                 qPrintable(logText().right(900)));

        const QString before = portal.session;
        QVERIFY(backend.unregisterService(backendName));
        QVERIFY2(logShows("hotkeys changed: open=⌃⌥H UNAVAILABLE text=⌃⌥J UNAVAILABLE voice=⌃⌥2 UNAVAILABLE",
                          5000),
                 qPrintable(logText().right(900)));
        QVERIFY(logText().contains("hotkey: shortcut portal backend " + backendName +
                                   " gone; keys not held until it is back"));
        QCOMPARE(shell->hotKeyRowTitles()[1],
                 "글  ⌃⌥J  " + T(TODO_COPY("(잠시 안 돼요)"), TODO_COPY("(unavailable)")));
        portal.press("open"); // the old session is dead
        QVERIFY(backend.registerService(backendName));
        QVERIFY2(
            QTest::qWaitFor(
                [] { return logText().count("hotkeys changed: open=⌃⌥H ok text=⌃⌥J ok voice=⌃⌥2 ok") == 2; },
                5000),
            qPrintable(logText()));
        QVERIFY(!shell->card->isVisible());
        QVERIFY(portal.session != before);
        portal.press("open");
        QVERIFY(QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000));
        QVERIFY(!logText().contains("another app holds it"));
        shell->card->escape();
        QVERIFY(QTest::qWaitFor([&] { return !shell->card->isVisible(); }, 5000));

        // KDE's shortcut daemon goes: the keys are unavailable until it is back, when the session the backend
        // kept (and gives the daemon its keys again) is only read again.
        QVERIFY(backend.registerService(GlobalShortcutsPortal::kdeDaemon));
        const QString kept = portal.session;
        QVERIFY(backend.unregisterService(GlobalShortcutsPortal::kdeDaemon));
        QVERIFY2(logShows("hotkey: shortcut daemon " + GlobalShortcutsPortal::kdeDaemon +
                              " gone; keys not held until it is back",
                          5000),
                 qPrintable(logText().right(900)));
        const QString away = "  " + T(TODO_COPY("(잠시 안 돼요)"), TODO_COPY("(unavailable)"));
        QCOMPARE(shell->hotKeyRowTitles().mid(0, 3),
                 (QStringList{"오발린 남기기  ⌃⌥H" + away, "글  ⌃⌥J" + away, "말  ⌃⌥2" + away}));
        QVERIFY(backend.registerService(GlobalShortcutsPortal::kdeDaemon));
        QVERIFY2(
            QTest::qWaitFor(
                [] { return logText().count("hotkeys changed: open=⌃⌥H ok text=⌃⌥J ok voice=⌃⌥2 ok") == 3; },
                5000),
            qPrintable(logText().right(900)));
        QCOMPARE(shell->hotKeyRowTitles().mid(0, 3),
                 (QStringList{"오발린 남기기  ⌃⌥H", "글  ⌃⌥J", "말  ⌃⌥2"}));
        QCOMPARE(portal.session, kept);
        portal.press("open");
        QVERIFY(QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000));
    }

    // Keys changed in GNOME's settings while the program runs show at once in the rows and on the card; an
    // emptied and a deleted entry are off, not held by another app.
    void gnomeChangesAreFollowed() {
        ShellApp shell(++number);
        launch(shell, DesktopKind::gnome);
        QCOMPARE(list(), listOf(ours));
        gsettings({"set", GnomeShortcuts::entrySchema + ":" + folder + "orvalin-text/", "binding",
                   "'<Control><Alt>3'"});
        QVERIFY2(logShows("hotkeys changed: open=⌃⌥H ok text=⌃⌥3 ok voice=⌃⌥2 ok"), qPrintable(logText()));
        QCOMPARE(shell->hotKeyRowTitles()[1], "글  ⌃⌥3");
        hotKeyPressed(QStringLiteral("open"));
        QVERIFY(QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000));
        QCOMPARE(shell->card->probeView()->textButton->hotkey, "⌃⌥3");
        QCOMPARE(shell->card->probeView()->voiceButton->hotkey, "⌃⌥2");

        // Emptied while the card shows: the card stops naming it.
        gsettings({"set", GnomeShortcuts::entrySchema + ":" + folder + "orvalin-voice/", "binding", "''"});
        QVERIFY2(logShows("hotkeys changed: open=⌃⌥H ok text=⌃⌥3 ok voice=⌃⌥2 OFF"), qPrintable(logText()));
        QCOMPARE(shell->card->probeView()->voiceButton->hotkey, QString());
        QCOMPARE(shell->card->probeView()->textButton->hotkey, "⌃⌥3");

        // Deleted, as GNOME's settings do it.
        gsettings({"set", GnomeShortcuts::listSchema, GnomeShortcuts::listKey,
                   listOf({"orvalin-text", "orvalin-voice"})});
        gsettings({"reset-recursively", GnomeShortcuts::entrySchema + ":" + folder + "orvalin-open/"});
        QVERIFY2(logShows("hotkeys changed: open=⌃⌥H OFF text=⌃⌥3 ok voice=⌃⌥2 OFF"), qPrintable(logText()));
        const QString off = "  " + T(TODO_COPY("(꺼져 있어요)"), TODO_COPY("(off)"));
        QCOMPARE(shell->hotKeyRowTitles().mid(0, 3),
                 (QStringList{"오발린 남기기  ⌃⌥H" + off, "글  ⌃⌥3", "말  ⌃⌥2" + off}));
        QVERIFY(!logText().contains("another app holds it"));

        // A text the desktop cannot read as a key grabs nothing: off, as an emptied key.
        gsettings(
            {"set", GnomeShortcuts::entrySchema + ":" + folder + "orvalin-text/", "binding", "'garbage<<'"});
        QVERIFY2(logShows("hotkeys changed: open=⌃⌥H OFF text=⌃⌥1 OFF voice=⌃⌥2 OFF"), qPrintable(logText()));
        QCOMPARE(shell->hotKeyRowTitles()[1], "글  ⌃⌥1" + off);
        QCOMPARE(shell->card->probeView()->textButton->hotkey, QString());
    }

    // A portal frozen at the start: until it answers, no key is shown as working. Frozen past the first wait,
    // the keys go to the next path; its answer, when it comes at last, is taken up as a late portal's.
    void frozenPortalIsTakenUpWhenItAnswers() {
        GlobalShortcutsPortal::answerSeconds = 1;
        QThread thread;
        thread.start();
        auto* frozen = new FakePortal(QStringLiteral("frozen-portal"));
        frozen->keys = {{"open", "Ctrl+Alt+H"}, {"text", "Ctrl+Alt+1"}, {"voice", "Ctrl+Alt+2"}};
        frozen->moveToThread(&thread);
        QSemaphore thaw;
        const auto end = qScopeGuard([&] {
            thaw.release();
            QMetaObject::invokeMethod(
                frozen,
                [frozen] {
                    frozen->stop();
                    delete frozen;
                },
                Qt::BlockingQueuedConnection);
            thread.quit();
            thread.wait();
        });
        bool started = false;
        QMetaObject::invokeMethod(
            frozen, [&] { started = frozen->start(); }, Qt::BlockingQueuedConnection);
        QVERIFY(started);
        // Every call to the portal waits behind this until it thaws.
        QMetaObject::invokeMethod(frozen, [&] { thaw.acquire(); });

        DesktopSession::waylandOverride = true;
        DesktopSession::desktopOverride = DesktopKind::kde;
        ShellApp shell(++number);
        shell->loginExecutable = [] { return app; };
        shell.launch();
        const QString notYet = "  " + T(TODO_COPY("(잠시 안 돼요)"), TODO_COPY("(unavailable)"));
        QCOMPARE(shell->hotKeyRowTitles().mid(0, 3),
                 (QStringList{"오발린 남기기  ⌃⌥H" + notYet, "글  ⌃⌥1" + notYet, "말  ⌃⌥2" + notYet}));
        QVERIFY2(logShows("hotkey path: none (Wayland session on kde, no shortcut portal "
                          "(org.freedesktop.DBus.Error.NoReply"),
                 qPrintable(logText()));

        thaw.release();
        QVERIFY2(logShows("hotkeys changed: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok"), qPrintable(logText()));
        QVERIFY(
            logText().contains("hotkey path: portal (Wayland session, org.freedesktop.portal.GlobalShortcuts "
                               "version 1; it came after the start)"));
        QCOMPARE(shell->hotKeyRowTitles()[0], "오발린 남기기  ⌃⌥H");
        QMetaObject::invokeMethod(frozen, [frozen] { frozen->press("open"); });
        QVERIFY(QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000));
    }

    // The user's own GNOME entry holds a key at the start; once it lets go of the key (moved to another key,
    // or deleted) while the program runs, the key is taken up at once and works.
    void gnomeKeyFreedByTheUsersEntryIsTakenUp_data() {
        QTest::addColumn<bool>("deleted");
        QTest::newRow("moved to another key") << false;
        QTest::newRow("deleted") << true;
    }
    void gnomeKeyFreedByTheUsersEntryIsTakenUp() {
        QFETCH(bool, deleted);
        addEntry("custom1", "Notes", "<Primary><Alt>h");
        gsettings({"set", GnomeShortcuts::listSchema, GnomeShortcuts::listKey, "['" + folder + "custom1/']"});
        ShellApp shell(++number);
        launch(shell, DesktopKind::gnome);
        QVERIFY2(logText().contains("hotkeys: open=⌃⌥H CONFLICT text=⌃⌥1 ok voice=⌃⌥2 ok"),
                 qPrintable(logText()));
        const QString taken = "hotkeys changed: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok";
        if (deleted) {
            gsettings({"set", GnomeShortcuts::listSchema, GnomeShortcuts::listKey,
                       listOf({"orvalin-text", "orvalin-voice"})});
            gsettings({"reset-recursively", GnomeShortcuts::entrySchema + ":" + folder + "custom1/"});
            QVERIFY2(logShows(taken), qPrintable(logText()));
        } else {
            // A watcher just started sees only changes made once it has read the settings: the entry moves
            // between two other keys until the move is seen.
            QElapsedTimer sinceMove;
            int moves = 0;
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             if (logText().contains(taken))
                                 return true;
                             if (moves == 0 || sinceMove.elapsed() > 500) {
                                 gsettings({"set", GnomeShortcuts::entrySchema + ":" + folder + "custom1/",
                                            "binding",
                                            moves++ % 2 ? "'<Primary><Alt>m'" : "'<Primary><Alt>n'"});
                                 sinceMove.start();
                             }
                             return false;
                         },
                         10000),
                     qPrintable(logText()));
        }
        QVERIFY(logText().contains("hotkey: desktop shortcut 'Orvalin: open' <Control><Alt>h added"));
        QCOMPARE(shell->hotKeyRowTitles()[0], "오발린 남기기  ⌃⌥H");
        QVERIFY2(list().contains(folder + "orvalin-open/"), qPrintable(list()));
        QCOMPARE(entryKey("orvalin-open", "binding"), "'<Control><Alt>h'");
        QCOMPARE(runOrvalin({"--hot-key", "open"}), 0);
        QVERIFY(QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000));
    }

    // Twenty entries of the user's are followed without a helper process, and so is what is left of the list
    // once most of them are removed: a key an entry held is taken up when the entry goes, another when a
    // remaining entry moves to another key. Reading, comparing and adding our own entries all run inside the
    // program: no gsettings runs at the start or for any change (a counting gsettings stands first on PATH).
    void gnomeManyEntriesFollowedWithoutHelpers() {
        QTemporaryDir wrappers;
        const QString runs = wrappers.filePath("runs");
        const QString script =
            "#!/bin/sh\necho \"$*\" >> '" + runs + "'\nexec '" + gsettingsProgram + "' \"$@\"\n";
        QVERIFY(writeBytes(wrappers.filePath("gsettings"), script.toUtf8()));
        QVERIFY(QFile::setPermissions(wrappers.filePath("gsettings"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(wrappers.path()) + ":" + path);
        const auto restore = qScopeGuard([path] { qputenv("PATH", path); });
        const auto helpersRun = [&runs] { return QString::fromUtf8(readAll(runs)); };

        QStringList users;
        for (int i = 0; i < 20; ++i) {
            const QString slug = "custom" + QString::number(i);
            // Two of them hold the open and text keys.
            addEntry(slug, "Entry " + QString::number(i),
                     i == 7   ? "<Control><Alt>h"
                     : i == 3 ? "<Control><Alt>1"
                              : "<Super>F" + QString::number(i + 1));
            users << slug;
        }
        gsettings({"set", GnomeShortcuts::listSchema, GnomeShortcuts::listKey, listOf(users)});
        ShellApp shell(++number);
        launch(shell, DesktopKind::gnome);
        QVERIFY2(logText().contains("hotkeys: open=⌃⌥H CONFLICT text=⌃⌥1 CONFLICT voice=⌃⌥2 ok"),
                 qPrintable(logText()));
        QCOMPARE(helpersRun(), QString());
        // Whatever reading the settings started has ended by now; what still runs follows them.
        QVERIFY(Dispatch::waitForBackground(60));
        QVERIFY2(childProcesses().size() <= 2, qPrintable(childProcesses().join('\n')));

        const QStringList left = users.mid(0, 5) + QStringList{"orvalin-voice"};
        gsettings({"set", GnomeShortcuts::listSchema, GnomeShortcuts::listKey, listOf(left)});
        for (const QString& slug : users.mid(5))
            gsettings({"reset-recursively", GnomeShortcuts::entrySchema + ":" + folder + slug + "/"});
        QVERIFY2(logShows("hotkeys changed: open=⌃⌥H ok text=⌃⌥1 CONFLICT voice=⌃⌥2 ok"),
                 qPrintable(logText()));
        QVERIFY(Dispatch::waitForBackground(60));
        QVERIFY2(childProcesses().size() <= 2, qPrintable(childProcesses().join('\n')));
        QCOMPARE(list(), listOf(users.mid(0, 5) + QStringList{"orvalin-voice", "orvalin-open"}));

        // One change to an entry of the user's: the row follows it as soon as the settings report it.
        QElapsedTimer sinceChange;
        sinceChange.start();
        gsettings({"set", GnomeShortcuts::entrySchema + ":" + folder + "custom3/", "binding", "'<Super>m'"});
        QVERIFY2(QTest::qWaitFor([&] { return shell->hotKeyRowTitles()[1] == "글  ⌃⌥1"; }, 30000),
                 qPrintable(logText()));
        std::printf("label followed the change after %lld ms\n",
                    static_cast<long long>(sinceChange.elapsed()));
        QVERIFY2(logShows("hotkeys changed: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok"), qPrintable(logText()));
        QVERIFY(Dispatch::waitForBackground(60));
        QVERIFY2(childProcesses().size() <= 2, qPrintable(childProcesses().join('\n')));
        QCOMPARE(list(),
                 listOf(users.mid(0, 5) + QStringList{"orvalin-voice", "orvalin-open", "orvalin-text"}));
        QCOMPARE(helpersRun(), QString());
    }

    // A settings store that hangs (here its file turned into a pipe nobody writes, which the store reads on
    // its thread once the file changes) does not hold up the quit.
    void gnomeQuitDoesNotWaitOnAHangingStore() {
        // A store of its own, so that this process's store never reads the pipe; a runtime folder of its own,
        // where it is the only running copy; a log of its own.
        QTemporaryDir config, runtime, state;
        QVERIFY(
            QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CONFIG_HOME", config.path());
        environment.insert("XDG_RUNTIME_DIR", runtime.path());
        environment.insert("XDG_STATE_HOME", state.path());
        environment.insert("XDG_SESSION_TYPE", "wayland");
        environment.insert("XDG_CURRENT_DESKTOP", "GNOME");
        const auto itsLog = [&state] { return QString::fromUtf8(readAll(state.filePath("Orvalin.log"))); };
        QProcess orvalin;
        orvalin.setProcessEnvironment(environment);
        orvalin.setProcessChannelMode(QProcess::ForwardedChannels);
        const auto end = qScopeGuard([&orvalin] {
            if (orvalin.state() != QProcess::NotRunning) {
                orvalin.kill();
                orvalin.waitForFinished(10000);
            }
        });
        orvalin.start(app, {"--no-update"});
        QVERIFY(orvalin.waitForStarted(10000));
        QVERIFY2(
            QTest::qWaitFor(
                [&] { return itsLog().contains("hotkeys: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok"); }, 30000),
            qPrintable(itsLog()));

        const QString store = config.filePath("glib-2.0/settings/keyfile");
        QVERIFY(QFileInfo(store).isFile());
        QVERIFY(plantNonFile(config.filePath("pipe"), "fifo"));
        QVERIFY(::rename(QFile::encodeName(config.filePath("pipe")).constData(),
                         QFile::encodeName(store).constData()) == 0);
        // The program's settings thread waits in the pipe's opening.
        const QString tasks = "/proc/" + QString::number(orvalin.processId()) + "/task";
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                             if (readAll(tasks + "/" + task + "/wchan") == "wait_for_partner")
                                 return true;
                         return false;
                     },
                     20000),
                 "the store never read the pipe");

        orvalin.terminate();
        QVERIFY2(QTest::qWaitFor([&] { return orvalin.state() == QProcess::NotRunning; }, 30000),
                 qPrintable(itsLog().right(1500)));
        QCOMPARE(orvalin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(orvalin.exitCode(), 0);
    }

    void handOverWithoutARunningCopy() {
        // Nothing listens in an empty runtime folder.
        QTemporaryDir runtime;
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", runtime.path());
        QCOMPARE(runOrvalin({"--hot-key", "open"}, environment), 1);
        const QString childLog = QString::fromUtf8(readAll(Paths::stateHome() + "/Orvalin.log"));
        QVERIFY2(childLog.contains("hotkey: --hot-key open not handed over: no running copy\n"),
                 qPrintable(childLog));
        QVERIFY(!childLog.contains("QLocalSocket"));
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
#include "moc_fake_portal.cpp"
#include "tst_dbus_hotkeys.moc"
