// Global hot keys on a real X server: a grab, key presses from xdotool that run the action (also with
// Caps Lock and Num Lock on), replacement and release, and a combination another client already holds.

#include "capture/HotKeys.h"
#include "foundation/Log.h"
#include "other_x_client.h"
#include "platform/Dispatch.h"
#include "platform/X11Display.h"
#include "test_support.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <X11/keysym.h>

namespace {

bool press(const QString& keys) {
    return QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), keys}) == 0;
}

constexpr uint32_t sentinelId = 99;

} // namespace

class TestX11HotKeys : public QObject {
    Q_OBJECT
private slots:
    // Every queued log line reaches its file before the temporary folder is removed.
    void cleanupTestCase() { drainLog(); }

    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server");
        setLogURL(dir.filePath(QStringLiteral("test.log")));
        installHotKeyHandler();
        // Ctrl+Alt+9 counts presses; pressing it after a key under test proves that key's event was handled.
        QVERIFY(registerHotKey(HotKeySpec{25, HotKeySpec::ctrlOpt, "9"}, sentinelId, [this] { ++sentinel; }));
    }

    void cleanup() {
        for (uint32_t id : {1u, 2u, 3u, 4u})
            unregisterHotKey(id);
    }

    void aPressRunsTheAction() {
        SKIP_UNDER_THREAD_SANITIZER("presses keys through xdotool, a program it starts");
        int opened = 0;
        QVERIFY(registerHotKey(HotKeySpec::defaultOpen, HotKeyID::open, [&] { ++opened; }));
        QVERIFY(hotKeyRefs.count(1));
        QVERIFY(press("ctrl+alt+h"));
        QVERIFY(Dispatch::runLoopUntil([&] { return opened == 1; }, 10));
        // Other modifiers, or none, are not the hot key.
        QVERIFY(press("ctrl+h"));
        QVERIFY(press("ctrl+alt+shift+h"));
        settle();
        QCOMPARE(opened, 1);
        // Caps Lock and Num Lock do not get in the way.
        QVERIFY(press("Caps_Lock"));
        QVERIFY(press("ctrl+alt+h"));
        QVERIFY(press("Caps_Lock"));
        QVERIFY(press("Num_Lock"));
        QVERIFY(press("ctrl+alt+h"));
        QVERIFY(press("Num_Lock"));
        QVERIFY(Dispatch::runLoopUntil([&] { return opened == 3; }, 10));
    }

    void aHeldKeyRunsOnce() {
        SKIP_UNDER_THREAD_SANITIZER("presses keys through xdotool, a program it starts");
        int opened = 0;
        QVERIFY(registerHotKey(HotKeySpec::defaultOpen, HotKeyID::open, [&] { ++opened; }));
        // Held for a while, the server repeats the key; the action runs for the first press only.
        QVERIFY(QProcess::execute("xdotool",
                                  {"keydown", "ctrl+alt+h", "sleep", "1.2", "keyup", "ctrl+alt+h"}) == 0);
        settle();
        QCOMPARE(opened, 1);
    }

    void replaceAndRelease() {
        SKIP_UNDER_THREAD_SANITIZER("presses keys through xdotool, a program it starts");
        int first = 0, second = 0, escapes = 0;
        QVERIFY(registerHotKey(HotKeySpec::defaultOpen, HotKeyID::open, [&] { ++first; }));
        QVERIFY(registerHotKey(HotKeySpec::defaultText, HotKeyID::open, [&] { ++second; }));
        QVERIFY(press("ctrl+alt+h"));
        QVERIFY(press("ctrl+alt+1"));
        QVERIFY(Dispatch::runLoopUntil([&] { return second == 1; }, 10));
        settle();
        QCOMPARE(first, 0); // the old key no longer runs anything

        QVERIFY(registerHotKey(HotKeySpec::escape, HotKeyID::escape, [&] { ++escapes; }));
        QVERIFY(press("Escape"));
        QVERIFY(Dispatch::runLoopUntil([&] { return escapes == 1; }, 10));
        unregisterHotKey(HotKeyID::escape);
        unregisterHotKey(42); // never registered: nothing happens
        QVERIFY(press("Escape"));
        settle();
        QCOMPARE(escapes, 1);
        QVERIFY(hotKeyActions.count(4)); // the action outlives its registration

        unregisterAllHotKeys();
        QVERIFY(hotKeyRefs.empty());
        QVERIFY(press("ctrl+alt+1"));
        QVERIFY(registerHotKey(HotKeySpec{25, HotKeySpec::ctrlOpt, "9"}, sentinelId, [this] { ++sentinel; }));
        settle();
        QCOMPARE(second, 1);
    }

    void oneCombinationHasOneHolder() {
        SKIP_UNDER_THREAD_SANITIZER("presses keys through xdotool, a program it starts");
        int opened = 0, text = 0;
        QVERIFY(registerHotKey(HotKeySpec::defaultOpen, HotKeyID::open, [&] { ++opened; }));
        // A stored "text" key equal to the "open" key is refused like any key held elsewhere...
        QVERIFY(!registerHotKey(HotKeySpec{4, HotKeySpec::ctrlOpt, "H"}, HotKeyID::text, [&] { ++text; }));
        QVERIFY(logText().contains("hotkey register failed id=2 ⌃⌥H err=10 (another app holds it)\n"));
        // ...and letting it go leaves the "open" key working.
        unregisterHotKey(HotKeyID::text);
        QVERIFY(press("ctrl+alt+h"));
        QVERIFY(Dispatch::runLoopUntil([&] { return opened == 1; }, 10));
        QCOMPARE(text, 0);
    }

    void anotherClientHoldsTheKey() {
        SKIP_UNDER_THREAD_SANITIZER("presses keys through xdotool, a program it starts");
        // A second client grabs Ctrl+Alt+2 first.
        OtherClient other;
        QVERIFY(other.ok());
        QVERIFY(other.grab(XK_2));

        int voice = 0;
        QVERIFY(!registerHotKey(HotKeySpec::defaultVoice, HotKeyID::voice, [&] { ++voice; }));
        QVERIFY(!hotKeyRefs.count(3));
        QVERIFY2(logText().contains("hotkey register failed id=3 ⌃⌥2 err=10 (another app holds it)\n"),
                 qPrintable(logText()));

        // Once the other client lets go, the key can be had, and nothing was left half-grabbed before.
        other.ungrab(XK_2);
        QVERIFY(registerHotKey(HotKeySpec::defaultVoice, HotKeyID::voice, [&] { ++voice; }));
        QVERIFY(press("ctrl+alt+2"));
        QVERIFY(Dispatch::runLoopUntil([&] { return voice == 1; }, 10));
    }

private:
    // Presses the sentinel and waits for it: every key pressed before has been handled by then.
    void settle() {
        SKIP_UNDER_THREAD_SANITIZER("presses keys through xdotool, a program it starts");
        const int before = sentinel;
        QVERIFY(press("ctrl+alt+9"));
        QVERIFY(Dispatch::runLoopUntil([&] { return sentinel > before; }, 10));
    }

    QTemporaryDir dir;
    int sentinel = 0;
};

QTEST_GUILESS_MAIN(TestX11HotKeys)
#include "tst_x11_hotkeys.moc"
