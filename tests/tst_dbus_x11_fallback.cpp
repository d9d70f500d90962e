// Global hot keys moving between a stand-in shortcut portal and our own X11 grabs while the program runs,
// in a Wayland session with XWayland (here an X server): every key is checked on the path it lands on, and
// the grabs are let go when the portal takes the keys.

#include "shell_fixture.h"

#include "fake_portal.h"
#include "other_x_client.h"

#include "capture/HotKeys.h"
#include "platform/DesktopSession.h"
#include "platform/GlobalShortcutsPortal.h"
#include "test_support.h"

#include <QTest>

#include <X11/keysym.h>

namespace {

const QString app = QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin";

} // namespace

class TestFallback : public QObject {
    Q_OBJECT
    int number = 0;
    FakePortal portal;

    void launch(ShellApp& shell) { launchInWayland(shell, DesktopKind::kde, app); }

private slots:
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "no X server");
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no private session bus");
    }
    void cleanup() {
        portal.reset();
        unregisterAllHotKeys();
        DesktopSession::waylandOverride.reset();
        DesktopSession::desktopOverride.reset();
    }

    // A portal that comes back refusing hands the keys to our grabs, which find Ctrl+Alt+2 held meanwhile.
    void midRunFallbackChecksEveryKey() {
        QVERIFY(portal.start());
        portal.keys = {{"open", "Ctrl+Alt+H"}, {"text", "Ctrl+Alt+1"}, {"voice", "Ctrl+Alt+2"}};
        ShellApp shell(++number);
        launch(shell);
        QVERIFY(logText().contains("hotkeys: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok"));
        OtherClient other;
        QVERIFY(other.ok());
        QVERIFY(other.grab(XK_2));

        portal.stop();
        portal.answer = 2;
        QVERIFY(portal.start());
        QVERIFY2(logShows("hotkeys changed: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 CONFLICT"),
                 qPrintable(logText()));
        QVERIFY(logText().contains("hotkey path: x11 (Wayland session on kde, the shortcut portal failed "
                                   "(CreateSession: the desktop refused)"));
        QCOMPARE(shell->hotKeyRowTitles()[2], "말  ⌃⌥2  " + TODO_COPY(QStringLiteral("(다른 앱이 쓰는 중)")));
        // The grab of the open key is ours now.
        QVERIFY(!OtherClient().grab(XK_h));
    }

    // A portal that appears later takes the keys, and our grabs let them go for it.
    void latePortalReleasesTheGrabs() {
        portal.keys = {{"open", "Ctrl+Alt+H"}, {"text", "Ctrl+Alt+1"}, {"voice", "Ctrl+Alt+2"}};
        ShellApp shell(++number);
        launch(shell);
        QVERIFY(logText().contains("hotkey path: x11 (Wayland session on kde, no shortcut portal"));
        QVERIFY(logText().contains("hotkeys: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok"));
        QVERIFY(!OtherClient().grab(XK_h));

        QVERIFY2(latePortalTookOver(portal, "open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok"), qPrintable(logText()));
        QVERIFY(OtherClient().grab(XK_h));
        portal.press("open");
        QVERIFY(QTest::qWaitFor([&] { return shell->card->isVisible(); }, 5000));
    }
};

QTEST_MAIN(TestFallback)
#include "moc_fake_portal.cpp"
#include "tst_dbus_x11_fallback.moc"
