// The keys the memo card and the status menu name, per hot-key path and edition, on a real X server: a key
// is named only where a press of it does something. Esc, pressed where it is not named, leaves the card up.

#include "shell_fixture.h"

#include "capture/HotKeys.h"
#include "platform/Dispatch.h"
#include "platform/X11Display.h"
#include "test_support.h"
#include "thread_sanitizer.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTest>

namespace {

bool xdotool(const QStringList& arguments) {
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

// A key of our own, grabbed on the X server whatever the path: pressed after another key, it tells that the
// other key's press has been handled.
constexpr uint32_t sentinelId = 99;

} // namespace

class TestX11CardKeys : public QObject {
    Q_OBJECT
    int number = 0;
    int sentinel = 0;

private slots:
    void initTestCase() {
        QVERIFY2(X11Display::connection(), "no X display");
        setIsKorean(true);
        installHotKeyHandler();
    }

    // What the card's buttons and the menu's key rows name: the text, voice and close captions of the
    // card with its buttons, and whether the menu has the "닫기 Esc" row (the demo edition has no key rows).
    void keyHintsPerPathAndEdition_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("card");
        QTest::addColumn<QStringList>("menu");
        const QStringList rows{"오발린 남기기  ⌃⌥H", "글  ⌃⌥1", "말  ⌃⌥2"};
        QTest::newRow("X11") << "x11" << QStringList{"⌃⌥1", "⌃⌥2", "Esc"} << rows + QStringList{"닫기  Esc"};
        QTest::newRow("Wayland, KDE's shortcut portal") << "portal" << QStringList{"⌃⌥1", "⌃⌥2", ""} << rows;
        QTest::newRow("Wayland, GNOME's desktop shortcuts")
            << "desktop shortcuts" << QStringList{"⌃⌥1", "⌃⌥2", ""} << rows;
        QTest::newRow("demo edition") << "demo" << QStringList{"", "", ""} << QStringList{};
        // No key is named or held for a voice memo that cannot be recorded.
        QTest::newRow("X11, no microphone")
            << "x11 no mic" << QStringList{"⌃⌥1", "", "Esc"}
            << QStringList{"오발린 남기기  ⌃⌥H", "글  ⌃⌥1", "말  ⌃⌥2  (마이크가 없어요)", "닫기  Esc"};
    }
    void keyHintsPerPathAndEdition() {
        QFETCH(QString, path);
        QFETCH(QStringList, card);
        QFETCH(QStringList, menu);
        SKIP_UNDER_THREAD_SANITIZER("presses keys through xdotool, a program it starts");
        if (path == "demo" && !isDemo()) {
            const QString self = QStringLiteral("keyHintsPerPathAndEdition:") + QTest::currentDataTag();
            QByteArray output;
            QVERIFY2(passesInChild(self, {{"ORVALIN_DEMO", "1"}}, &output), output.constData());
            return;
        }
        // The sentinel is grabbed before the path is chosen, so that it works on every path.
        hotKeyPath = HotKeyPath::x11;
        QVERIFY(registerHotKey(HotKeySpec{25, HotKeySpec::ctrlOpt, "9"}, sentinelId, [this] { ++sentinel; }));
        const auto restore = qScopeGuard([] {
            hotKeyPath = HotKeyPath::x11;
            desktopKeys.clear();
            for (uint32_t id : {2u, 3u, 4u, sentinelId})
                unregisterHotKey(id);
        });
        if (path == "portal" || path == "desktop shortcuts") {
            // The desktop holds the three keys for us and reports them working; it never carries Esc.
            hotKeyPath = path == "portal" ? HotKeyPath::portal : HotKeyPath::desktopShortcuts;
            desktopKeys = {
                {1, {KeyState::ok, "⌃⌥H"}}, {2, {KeyState::ok, "⌃⌥1"}}, {3, {KeyState::ok, "⌃⌥2"}}};
        }
        if (path == "x11 no mic")
            useNoMic();
        else
            useSilentMic();
        ShellApp app(++number);
        QVERIFY(xdotool({"mousemove", "0", "0"})); // no key goes to the card by the pointer
        app->card->show(CardRequest{std::nullopt, app.store.path("voice.m4a"), std::nullopt},
                        [](const CardOutcome&, bool) { return true; });
        CardView* view = app->card->probeView();
        QCOMPARE(
            (QStringList{view->textButton->hotkey, view->voiceButton->hotkey, view->closeButton->hotkey}),
            card);
        if (isDemo())
            QVERIFY(!app->menuTitlesForTest().contains("단축키"));
        else
            QCOMPARE(app->hotKeyRowTitles(), menu);

        if (path == "x11 no mic") {
            // The voice key is not taken from the other applications, and does nothing here.
            const int before = sentinel;
            QVERIFY(xdotool({"key", "ctrl+alt+2", "ctrl+alt+9"}));
            QVERIFY(Dispatch::runLoopUntil([&] { return sentinel > before; }, 10));
            QCOMPARE(toString(app->card->state()), QStringLiteral("buttons"));
            QVERIFY(!hotKeyRefs.count(3));
            // A microphone comes while the card shows: the key is held and records; the row says so too.
            useSilentMic();
            app->card->inputsChanged();
            QCOMPARE(view->voiceButton->hotkey, QStringLiteral("⌃⌥2"));
            QCOMPARE(app->hotKeyRowTitles()[2], QStringLiteral("말  ⌃⌥2"));
            QVERIFY(xdotool({"key", "ctrl+alt+2"}));
            QTRY_COMPARE(toString(app->card->state()), QStringLiteral("recording"));
            app->card->escape(); // the recording is let go; the buttons are back
            // It goes again: the key is let go, and the row agrees with the card.
            useNoMic();
            app->card->inputsChanged();
            QCOMPARE(view->voiceButton->hotkey, QString());
            QVERIFY(!hotKeyRefs.count(3));
            QCOMPARE(app->hotKeyRowTitles(), menu);
        }
        // Esc closes the card exactly where the card names it.
        const int before = sentinel;
        QVERIFY(xdotool({"key", "Escape", "ctrl+alt+9"}));
        QVERIFY(Dispatch::runLoopUntil([&] { return sentinel > before; }, 10));
        QCOMPARE(app->card->isVisible(), card[2].isEmpty());
        app->card->escape();
    }
};

QTEST_MAIN(TestX11CardKeys)
#include "tst_x11_card_keys.moc"
