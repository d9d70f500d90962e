// The card controller: countdown (standing still under the mouse and while editing or recording), states,
// the editor and recorder roads, hot keys while shown, focus handed back, and one outcome per card.

#include "capture/CardController.h"
#include "capture/Editor.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/AudioFile.h"
#include "platform/AudioInputs.h"
#include "platform/Dispatch.h"
#include "silent_mic.h"
#include "sound_server.h"
#include "test_support.h"
#include "thread_sanitizer.h"

#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScopeGuard>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

namespace {

struct Calls {
    QList<std::pair<CardOutcome, bool>> list;
    // taken: what the completion answers (false: the outcome could not be stored).
    bool taken = true;
    CardController::Completion fn() {
        return [this](const CardOutcome& o, bool clicked) {
            list.append({o, clicked});
            return taken;
        };
    }
};

const QPoint farAway(-10000, -10000);

void ctrlReturn(QWidget* target) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier, QStringLiteral("\r"));
    QApplication::sendEvent(target, &press);
}

} // namespace

class TestCardController : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    int logNumber = 0;
    double clock = 1000;
    QPoint mouse = farAway;

    void useFakes(CardController& c) {
        c.now = [this] { return clock; };
        c.mouseLocation = [this] { return mouse; };
    }
    CardRequest request(bool thumb = false) {
        CardRequest r;
        if (thumb) {
            QImage image(64, 40, QImage::Format_ARGB32);
            image.fill(Qt::darkCyan);
            r.thumbnail = image;
        }
        r.voiceURL = dir.filePath(QStringLiteral("voice-%1.m4a").arg(logNumber));
        return r;
    }
    // The card offers a voice memo (its button, its key named and held) or says there is no microphone.
    static bool offersVoice(const CardController& c) {
        const CardButton* voice = c.probeView() ? c.probeView()->voiceButton : nullptr;
        return voice && voice->isEnabled() && voice->label == QStringLiteral("+ 음성 메모") &&
               voice->hotkey == QStringLiteral("⌃⌥2") && hotKeyRefs.count(3) && c.hasVoiceInput();
    }
    static bool saysNoMicrophone(const CardController& c) {
        const CardButton* voice = c.probeView() ? c.probeView()->voiceButton : nullptr;
        return voice && !voice->isEnabled() && voice->label == QStringLiteral("마이크가 없어요") &&
               voice->hotkey.isEmpty() && !hotKeyRefs.count(3) && !c.hasVoiceInput();
    }
    // The desktop holds the card's keys and reports them working, so that the card names them.
    static auto desktopHoldsKeys() {
        hotKeyPath = HotKeyPath::portal;
        desktopKeys = {{2, {KeyState::ok, "⌃⌥1"}}, {3, {KeyState::ok, "⌃⌥2"}}};
        return qScopeGuard([] {
            hotKeyPath = HotKeyPath::x11;
            desktopKeys.clear();
        });
    }

    // Waits until a tick has seen the clock as it is now.
    void ticks(const CardController& c) {
        if (!c.isVisible()) { // no card, no tick: give a stray one the chance to show up
            Dispatch::runLoopFor(0.1);
            return;
        }
        QVERIFY(Dispatch::runLoopUntil([&] { return c.probeLastTick() == clock; }, 5));
    }

private slots:
    void initTestCase() {
        // Hot keys then fail visibly in the log, one line per registration, instead of grabbing real keys.
        qunsetenv("DISPLAY");
        setIsKorean(true);
        QVERIFY(dir.isValid());
    }
    void init() {
        setLogURL(dir.filePath(QStringLiteral("log-%1.log").arg(++logNumber)));
        clock = 1000;
        mouse = farAway;
        // Every card finds a microphone unless a test takes it away; opening it is the system's.
        VoiceRecorder::openInput = nullptr;
        VoiceRecorder::inputPresent = [] { return true; };
        CardController::frontApplication = [] { return std::optional<CardController::RunningApp>(); };
        CardController::activateApplication = [](const CardController::RunningApp&) {};
        CardController::isTerminated = [](const CardController::RunningApp&) { return false; };
        hotKeyActions.clear();
    }

    void idleController() {
        CardController c;
        QCOMPARE(CardController::savedSeconds, 3.0);
        QVERIFY(!c.isVisible());
        QVERIFY(!c.isBusy());
        QCOMPARE(toString(c.state()), QStringLiteral("buttons"));
        QCOMPARE(c.textKey, HotKeySpec::defaultText);
        QCOMPARE(c.voiceKey, HotKeySpec::defaultVoice);
        // The user actions do nothing without a card.
        c.beginText();
        c.toggleVoice();
        c.escape();
        QVERIFY(!c.isVisible());
    }

    void placement() {
        QCOMPARE(CardController::originIn(QRect(0, 25, 1440, 850), QSize(320, 140)), QPoint(1108, 723));
        QCOMPARE(CardController::originIn(QRect(1440, 0, 1920, 1080), QSize(320, 140)), QPoint(3028, 928));
        QScreen* screen = QGuiApplication::primaryScreen();
        const QRect visible = screen->availableGeometry();
        QCOMPARE(CardController::origin(QSize(320, 140), visible.center()),
                 CardController::originIn(visible, QSize(320, 140)));
        // A mouse on no screen falls back to the main screen.
        QCOMPARE(CardController::origin(QSize(320, 140), farAway),
                 CardController::originIn(visible, QSize(320, 140)));
    }

    void showsWithoutFocusAndRegistersKeys() {
        CardController c;
        useFakes(c);
        Calls calls;
        c.show(request(true), calls.fn());
        QVERIFY(c.isVisible());
        QVERIFY(c.probePanel()->isVisible());
        QVERIFY(c.probePanel()->testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(c.probeView()->hasThumb);
        // Without an X display no key works, so the card names none, Esc neither.
        QCOMPARE(c.probeView()->textButton->hotkey, QString());
        QCOMPARE(c.probeView()->voiceButton->hotkey, QString());
        QCOMPARE(c.probeView()->closeButton->hotkey, QString());
        const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(c.probePanel()->geometry().topLeft(), CardController::originIn(visible, QSize(320, 140)));
        for (uint32_t id : {2u, 3u, 4u})
            QVERIFY(hotKeyActions.count(id));
        const QString text = logText();
        QVERIFY(text.contains(QRegularExpression("card: shown at -?\\d+,-?\\d+ thumb=true\n")));
        for (const char* id : {"id=2", "id=3", "id=4"})
            QVERIFY(text.contains(QStringLiteral("hotkey register failed ") + id));
        QVERIFY(calls.list.isEmpty());
    }

    // Where the desktop holds the keys, the card names a key only while it works.
    void hintsOnlyForKeysThatWork_data() {
        QTest::addColumn<int>("voiceState");
        QTest::addColumn<QString>("voiceHint");
        QTest::newRow("ok") << int(KeyState::ok) << "⌃⌥2";
        QTest::newRow("held") << int(KeyState::held) << "";
        QTest::newRow("off") << int(KeyState::off) << "";
        QTest::newRow("unavailable") << int(KeyState::unavailable) << "";
    }
    void hintsOnlyForKeysThatWork() {
        QFETCH(int, voiceState);
        QFETCH(QString, voiceHint);
        hotKeyPath = HotKeyPath::portal;
        desktopKeys = {{2, {KeyState::ok, "⌃⌥T"}}, {3, {KeyState(voiceState), "⌃⌥2"}}};
        const auto restore = qScopeGuard([] {
            hotKeyPath = HotKeyPath::x11;
            desktopKeys.clear();
        });
        CardController c;
        useFakes(c);
        Calls calls;
        c.show(request(true), calls.fn());
        QCOMPARE(c.probeView()->textButton->hotkey, "⌃⌥T");
        QCOMPARE(c.probeView()->voiceButton->hotkey, voiceHint);
        QCOMPARE(c.probeView()->saveButton->hotkey, voiceHint.isEmpty() ? "↩" : "↩ " + voiceHint);
        // The desktop never carries Esc: it goes to the window in front.
        QCOMPARE(c.probeView()->closeButton->hotkey, QString());
        c.escape();
    }

    void timeoutDismisses() {
        CardController c;
        useFakes(c);
        Calls calls;
        c.show(request(), calls.fn());
        clock += 4;
        ticks(c);
        QVERIFY(c.isVisible());
        QCOMPARE(c.probeView()->countdown->width(), 160);
        clock += 4.01;
        QTRY_COMPARE(calls.list.size(), 1);
        QCOMPARE(calls.list[0].first, CardOutcome::dismissed());
        QCOMPARE(calls.list[0].second, false);
        QVERIFY(!c.isVisible());
        QVERIFY(logText().contains("card: timeout → photo only"));
    }

    void mouseOverPausesCountdown() {
        CardController c;
        useFakes(c);
        Calls calls;
        c.show(request(), calls.fn());
        clock += 2;
        ticks(c);
        mouse = c.probePanel()->geometry().center();
        ticks(c);
        clock += 60; // resting on the card
        ticks(c);
        QVERIFY(c.isVisible());
        QVERIFY(qAbs(c.probeRemaining() - 6) < 0.01);
        mouse = farAway;
        ticks(c);
        QVERIFY(qAbs(c.probeRemaining() - 6) < 0.01); // the time under the mouse is never counted
        clock += 5.9;
        ticks(c);
        QVERIFY(c.isVisible());
        clock += 0.2;
        QTRY_COMPARE(calls.list.size(), 1);
    }

    void closeButtonAndEscapeDismiss() {
        CardController c;
        useFakes(c);
        Calls calls;
        c.show(request(), calls.fn());
        c.probeView()->closeButton->click();
        QCOMPARE(calls.list.size(), 1);
        QCOMPARE(calls.list[0].first, CardOutcome::dismissed());
        QVERIFY(logText().contains("card: closed by user → photo only"));
        // Escape from the Escape hot key.
        c.show(request(), calls.fn());
        hotKeyActions.at(4)();
        QCOMPARE(calls.list.size(), 2);
        QVERIFY(!c.isVisible());
    }

    void showReplacesCardWithItsOutcome() {
        CardController c;
        useFakes(c);
        Calls first;
        Calls second;
        bool leftOver = true;
        c.show(request(), [&](const CardOutcome& o, bool clicked) {
            leftOver = c.isVisible(); // nothing of the old card is left when its completion runs
            first.list.append({o, clicked});
            return true;
        });
        c.show(request(), second.fn());
        QCOMPARE(first.list.size(), 1);
        QCOMPARE(first.list[0].first, CardOutcome::dismissed());
        QVERIFY(!leftOver);
        QVERIFY(c.isVisible());
        QVERIFY(second.list.isEmpty());

        // A saved card hands its outcome over when replaced.
        c.beginText();
        c.probeEditor()->view->textView->setPlainText(QStringLiteral("회의 메모"));
        ctrlReturn(c.probeEditor()->view->textView);
        QCOMPARE(toString(c.state()), QStringLiteral("saved"));
        Calls third;
        c.show(request(), third.fn());
        QCOMPARE(second.list.size(), 1);
        QCOMPARE(second.list[0].first, CardOutcome::makeText(QStringLiteral("회의 메모")));
        QCOMPARE(second.list[0].second, false);
    }

    // A card whose words could not be stored keeps them, with its picture, until a click stores them or
    // Esc lets the card go: the completion then has them once more, with the card gone.
    void unsavedCardIsLetGoByEsc() {
        CardController c;
        useFakes(c);
        Calls calls;
        calls.taken = false;
        c.show(request(true), calls.fn());
        c.beginText();
        c.probeEditor()->view->textView->setPlainText(QStringLiteral("자리가 없던 글"));
        ctrlReturn(c.probeEditor()->view->textView);
        c.probeView()->savedCatcher->onClick();
        QVERIFY(c.isUnsaved());
        QCOMPARE(calls.list.size(), 1);
        QVERIFY(c.probeView()->thumb->isVisible());
        QVERIFY(c.probeView()->savedLabel->geometry().left() >= c.probeView()->thumb->geometry().right());

        c.escape();
        QVERIFY(!c.isVisible());
        QVERIFY(!c.isUnsaved());
        QVERIFY(!c.isBusy());
        QCOMPARE(calls.list.size(), 2);
        QCOMPARE(calls.list[1].first, CardOutcome::makeText(QStringLiteral("자리가 없던 글")));
        QCOMPARE(calls.list[1].second, false);
        QVERIFY(logText().contains("card: let go while not saved"));
        // A card that saved in time is not ended by Esc: its countdown ends it.
        Calls saved;
        c.show(request(), saved.fn());
        c.beginText();
        c.probeEditor()->view->textView->setPlainText(QStringLiteral("글"));
        ctrlReturn(c.probeEditor()->view->textView);
        c.escape();
        QVERIFY(c.isVisible());
        QVERIFY(saved.list.isEmpty());
        c.escape();
    }

    void textRoadSavesAndClicks() {
        CardController c;
        useFakes(c);
        Calls calls;
        c.show(request(true), calls.fn());
        c.probeView()->textButton->click();
        QCOMPARE(toString(c.state()), QStringLiteral("text"));
        QVERIFY(c.isBusy());
        QVERIFY(c.isVisible());
        QVERIFY(!c.probePanel()->isVisible());
        MemoEditor* editor = c.probeEditor();
        QVERIFY(editor);
        QVERIFY(editor->view->hasThumb);
        // The editor stands where the card stood: same left edge and bottom edge.
        const QRect card = c.probePanel()->geometry();
        QCOMPARE(editor->panel->geometry().x(), card.x());
        QCOMPARE(editor->panel->geometry().bottom(), card.bottom());
        clock += 100; // time in the editor is not counted
        ticks(c);
        editor->view->textView->setPlainText(QStringLiteral("첫 줄\n\n셋째 줄"));
        ctrlReturn(editor->view->textView);
        QCOMPARE(toString(c.state()), QStringLiteral("saved"));
        QVERIFY(!c.isBusy());
        QVERIFY(c.probePanel()->isVisible());
        QVERIFY(!c.probeEditor());
        QVERIFY(logText().contains("card: text saved (9 chars, 3 lines)"));
        // Clicking the saved card ends it at once, clicked.
        QWidget* catcher = c.probeView()->savedCatcher;
        QTest::mouseClick(catcher, Qt::LeftButton, {}, QPoint(160, 70));
        QCOMPARE(calls.list.size(), 1);
        QCOMPARE(calls.list[0].first, CardOutcome::makeText(QStringLiteral("첫 줄\n\n셋째 줄")));
        QCOMPARE(calls.list[0].second, true);
        QVERIFY(logText().contains("card: saved card clicked"));
        clock += 10;
        ticks(c);
        QCOMPARE(calls.list.size(), 1);
    }

    void savedStateTimesOutAfterThreeSeconds() {
        CardController c;
        useFakes(c);
        Calls calls;
        c.show(request(), calls.fn());
        c.beginText();
        c.probeEditor()->view->textView->setPlainText(QStringLiteral("메모"));
        ctrlReturn(c.probeEditor()->view->textView);
        QVERIFY(qAbs(c.probeRemaining() - 3) < 0.01);
        // Escape and the hot keys do nothing in the saved state.
        c.escape();
        hotKeyActions.at(2)();
        hotKeyActions.at(3)();
        QCOMPARE(toString(c.state()), QStringLiteral("saved"));
        clock += 2.9;
        ticks(c);
        QVERIFY(c.isVisible());
        clock += 0.2;
        QTRY_COMPARE(calls.list.size(), 1);
        QCOMPARE(calls.list[0].first, CardOutcome::makeText(QStringLiteral("메모")));
        QCOMPARE(calls.list[0].second, false);
        QVERIFY(!logText().contains("timeout"));
    }

    void cancelledEditorLeavesAtLeastThreeSeconds_data() {
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<double>("left");
        QTest::addColumn<int>(
            "how"); // 0 Escape route, 1 blank save, 2 the controller's escape(), 3 window closed
        QTest::newRow("1 s left, escape") << 7.0 << 3.0 << 0;
        QTest::newRow("1 s left, blank save") << 7.0 << 3.0 << 1;
        QTest::newRow("6 s left, escape()") << 2.0 << 6.0 << 2;
        // The window manager closing the editor (Alt+F4) must not leave the card stuck in its text state.
        QTest::newRow("1 s left, editor window closed") << 7.0 << 3.0 << 3;
    }
    void cancelledEditorLeavesAtLeastThreeSeconds() {
        QFETCH(double, elapsed);
        QFETCH(double, left);
        QFETCH(int, how);
        CardController c;
        useFakes(c);
        Calls calls;
        c.show(request(), calls.fn());
        clock += elapsed;
        ticks(c);
        c.beginText();
        clock += 50;
        ticks(c);
        QTextEdit* textView = c.probeEditor()->view->textView;
        if (how == 0) {
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(textView, &esc);
        } else if (how == 1) {
            textView->setPlainText(QStringLiteral("  \n "));
            ctrlReturn(textView);
        } else if (how == 2) {
            c.escape();
        } else {
            c.probeEditor()->panel->close();
        }
        QCOMPARE(toString(c.state()), QStringLiteral("buttons"));
        QVERIFY(c.probePanel()->isVisible());
        QVERIFY(!c.probeEditor());
        QVERIFY(qAbs(c.probeRemaining() - left) < 0.05);
        QVERIFY(calls.list.isEmpty());
        QVERIFY(logText().contains("card: back to buttons"));
    }

    void escapeKeyReleasedWhileEditing() {
        CardController c;
        useFakes(c);
        Calls calls;
        c.show(request(), calls.fn());
        c.beginText();
        // The voice hot key does nothing while the editor is open.
        hotKeyActions.at(3)();
        QCOMPARE(toString(c.state()), QStringLiteral("text"));
        c.probeEditor()->view->textView->setPlainText(QStringLiteral("메모"));
        ctrlReturn(c.probeEditor()->view->textView);
        // Escape was registered at show and once more when the editor closed.
        QCOMPARE(logText().count("hotkey register failed id=4"), 2);
        QCOMPARE(logText().count("hotkey register failed id=2"), 1);
    }

    void focusGoesBackToThePreviousApp_data() {
        QTest::addColumn<bool>("terminated");
        QTest::addColumn<bool>("ourselves");
        QTest::newRow("other app") << false << false;
        QTest::newRow("other app quit meanwhile") << true << false;
        QTest::newRow("we were in front") << false << true;
    }
    void focusGoesBackToThePreviousApp() {
        QFETCH(bool, terminated);
        QFETCH(bool, ourselves);
        const CardController::RunningApp front{4242, QStringLiteral("org.example.Front"), 77};
        const CardController::RunningApp self{QCoreApplication::applicationPid(), QStringLiteral("Orvalin"),
                                              5};
        QList<CardController::RunningApp> activated;
        CardController::frontApplication = [&] { return std::optional(ourselves ? self : front); };
        CardController::activateApplication = [&](const CardController::RunningApp& app) {
            activated << app;
        };
        CardController::isTerminated = [&](const CardController::RunningApp&) { return terminated; };
        CardController c;
        useFakes(c);
        Calls calls;
        c.show(request(), calls.fn());
        c.beginText();
        QVERIFY(logText().contains(ourselves ? "card: text editor opened (prev=-)"
                                             : "card: text editor opened (prev=org.example.Front)"));
        QTRY_VERIFY(QGuiApplication::applicationState() == Qt::ApplicationActive);
        c.probeEditor()->view->textView->setPlainText(QStringLiteral("메모"));
        ctrlReturn(c.probeEditor()->view->textView);
        QVERIFY(!c.probePreviousApp());
        if (terminated || ourselves) {
            QVERIFY(activated.isEmpty());
            QVERIFY(!logText().contains("focus returned"));
        } else {
            QCOMPARE(activated, QList<CardController::RunningApp>{front});
            QVERIFY(logText().contains("card: focus returned to org.example.Front"));
        }
        QVERIFY(!c.probePanel()->isKey()); // the saved card does not take focus
    }

    void editorLogLineAfterOpening() {
        CardController c;
        useFakes(c);
        Calls calls;
        c.show(request(), calls.fn());
        c.beginText();
        QTRY_VERIFY_WITH_TIMEOUT(
            logText().contains(QRegularExpression(
                "editor: appActive=(true|false) key=(true|false) firstResponder=(true|false) "
                "inputContextCurrent=(true|false)\n")),
            3000);
    }

    void voiceRoadSavesTheRecording() {
        useSilentMic();
        CardController c;
        useFakes(c);
        Calls calls;
        const CardRequest r = request();
        c.show(r, calls.fn());
        c.probeView()->voiceButton->click();
        QTRY_COMPARE(toString(c.state()), QStringLiteral("recording"));
        QVERIFY(c.isBusy());
        QVERIFY(c.probePanel()->isKey());
        QCOMPARE(c.probeView()->secondsLabel->text(), QStringLiteral("0:00"));
        QVERIFY(logText().contains("card: recording"));
        Dispatch::runLoopFor(0.5);
        // Return in the panel saves.
        QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(c.probePanel(), &ret);
        QCOMPARE(toString(c.state()), QStringLiteral("saved"));
        QVERIFY(!c.probePanel()->isKey());
        QVERIFY(QFile::exists(r.voiceURL));
        c.probeView()->savedCatcher->onClick();
        QCOMPARE(calls.list.size(), 1);
        QCOMPARE(calls.list[0].first, CardOutcome::makeVoice(r.voiceURL));
        QCOMPARE(calls.list[0].second, true);
    }

    void recorderTimeLimitSaves() {
        useSilentMic();
        CardController c;
        useFakes(c);
        c.recorder.limitSeconds = 0.5;
        Calls calls;
        const CardRequest r = request();
        c.show(r, calls.fn());
        c.toggleVoice();
        QTRY_COMPARE(toString(c.state()), QStringLiteral("recording"));
        // The recorder stops itself at its limit; the card keeps what was recorded.
        QTRY_COMPARE_WITH_TIMEOUT(toString(c.state()), QStringLiteral("saved"), 5000);
        QVERIFY(QFile::exists(r.voiceURL));
        clock += 3.1;
        QTRY_COMPARE(calls.list.size(), 1);
        QCOMPARE(calls.list[0].first, CardOutcome::makeVoice(r.voiceURL));
        QCOMPARE(calls.list[0].second, false);
    }

    void voiceRoadDiscards_data() {
        QTest::addColumn<int>("how"); // 0 too short, 1 Escape, 2 cancel button, 3 text hot key
        QTest::addColumn<QString>("state");
        QTest::newRow("too short") << 0 << "buttons";
        QTest::newRow("escape") << 1 << "buttons";
        QTest::newRow("cancel button") << 2 << "buttons";
        QTest::newRow("text hot key") << 3 << "text";
    }
    void voiceRoadDiscards() {
        QFETCH(int, how);
        QFETCH(QString, state);
        useSilentMic();
        CardController c;
        useFakes(c);
        Calls calls;
        const CardRequest r = request();
        c.show(r, calls.fn());
        clock += 7;
        ticks(c);
        hotKeyActions.at(3)(); // the voice hot key
        QTRY_COMPARE(toString(c.state()), QStringLiteral("recording"));
        clock += 30; // recording time is not counted
        ticks(c);
        if (how != 0)
            Dispatch::runLoopFor(0.4);
        switch (how) {
        case 0:
            // Too short however long the machine took to get here: the recording began just now.
            c.recorder.startedAt = QDateTime::currentDateTimeUtc();
            c.toggleVoice();
            break;
        case 1:
            hotKeyActions.at(4)();
            break;
        case 2:
            c.probeView()->cancelButton->click();
            break;
        case 3:
            hotKeyActions.at(2)();
            break;
        }
        QCOMPARE(toString(c.state()), state);
        QVERIFY(!QFile::exists(r.voiceURL));
        QVERIFY(!c.recorder.isRecording());
        QVERIFY(calls.list.isEmpty());
        if (how == 0)
            QVERIFY(logText().contains("card: recording too short"));
        if (how == 3)
            QVERIFY(c.probeEditor());
        else
            QVERIFY(qAbs(c.probeRemaining() - 3) < 0.05);
    }

    void recorderFailureKeepsButtons() {
        VoiceRecorder::openInput = [](QString* error) -> std::optional<VoiceRecorder::AudioInput> {
            if (error)
                *error = QStringLiteral("no input device");
            return std::nullopt;
        };
        CardController c;
        useFakes(c);
        Calls calls;
        c.show(request(), calls.fn());
        c.toggleVoice();
        QTRY_VERIFY(logText().contains("card: could not start recording"));
        QCOMPARE(toString(c.state()), QStringLiteral("buttons"));
        clock += 8.1; // still counting down
        QTRY_COMPARE(calls.list.size(), 1);
    }

    // Without an audio input the card says so when it opens: its voice button cannot be pressed and names
    // no key, and the voice key is not held (another application may have it). The next card with a
    // microphone records again.
    void cardWithoutAudioInput() {
        useNoMic();
        hotKeyPath = HotKeyPath::portal;
        desktopKeys = {{2, {KeyState::ok, "⌃⌥1"}}, {3, {KeyState::ok, "⌃⌥2"}}};
        const auto restore = qScopeGuard([] {
            hotKeyPath = HotKeyPath::x11;
            desktopKeys.clear();
        });
        CardController c;
        useFakes(c);
        Calls calls;
        const CardRequest r = request(true);
        c.show(r, calls.fn());
        QVERIFY(!c.hasVoiceInput());
        CardButton* voice = c.probeView()->voiceButton;
        QVERIFY(voice->isVisible());
        QVERIFY(!voice->isEnabled());
        QCOMPARE(voice->label, QStringLiteral("마이크가 없어요"));
        QCOMPARE(voice->hotkey, QString());
        QCOMPARE(c.probeView()->textButton->hotkey, QStringLiteral("⌃⌥1"));
        QVERIFY(hotKeyRefs.count(2));
        QVERIFY(!hotKeyRefs.count(3));
        QVERIFY(logText().contains("card: no audio input, no voice memo"));
        // Neither the button, nor a press the desktop still hands over, nor the action itself records.
        QTest::mouseClick(voice, Qt::LeftButton);
        hotKeyPressed(3u);
        c.toggleVoice();
        Dispatch::runLoopFor(0.05);
        QCOMPARE(toString(c.state()), QStringLiteral("buttons"));
        QVERIFY(!c.recorder.isRecording());
        QVERIFY(!QFile::exists(r.voiceURL));
        QVERIFY(!logText().contains("recorder:"));
        // Checking the keys again (the desktop changed them) still leaves the voice key alone.
        const auto [text, voiceState] = c.registerHotkeysAgain();
        QVERIFY(text == KeyState::ok && voiceState == KeyState::ok);
        QVERIFY(!hotKeyRefs.count(3));
        c.updateHotkeyHints();
        QCOMPARE(voice->hotkey, QString());
        c.escape();
        QCOMPARE(calls.list.size(), 1);

        useSilentMic();
        c.show(request(), calls.fn());
        QVERIFY(c.hasVoiceInput());
        voice = c.probeView()->voiceButton;
        QVERIFY(voice->isEnabled());
        QCOMPARE(voice->label, QStringLiteral("+ 음성 메모"));
        QCOMPARE(voice->hotkey, QStringLiteral("⌃⌥2"));
        QVERIFY(hotKeyRefs.count(3));
        hotKeyPressed(3u);
        QTRY_COMPARE(toString(c.state()), QStringLiteral("recording"));
        c.escape();
        c.escape();
    }

    // The inputs change while a card shows: its voice button, its key and its hint follow, and so does the
    // next card. A recording runs on whatever the inputs do; its card follows once it is back to buttons.
    void cardFollowsTheInputs() {
        const auto restore = desktopHoldsKeys();
        useNoMic();
        CardController c;
        useFakes(c);
        Calls calls;
        c.show(request(), calls.fn());
        QVERIFY(saysNoMicrophone(c));
        useSilentMic();
        c.inputsChanged();
        QVERIFY(offersVoice(c));
        QVERIFY(logText().contains("card: audio input found, voice memo offered"));
        hotKeyPressed(3u);
        QTRY_COMPARE(toString(c.state()), QStringLiteral("recording"));
        useNoMic();
        c.inputsChanged();
        QCOMPARE(toString(c.state()), QStringLiteral("recording"));
        QVERIFY(c.recorder.isRecording());
        QVERIFY(hotKeyRefs.count(3)); // the key still stops the recording
        c.escape();
        QCOMPARE(toString(c.state()), QStringLiteral("buttons"));
        QVERIFY(saysNoMicrophone(c));
        c.escape();
        c.show(request(), calls.fn());
        QVERIFY(saysNoMicrophone(c));
        useSilentMic();
        c.inputsChanged();
        c.escape();
        c.show(request(), calls.fn());
        QVERIFY(offersVoice(c));
        c.escape();
        QCOMPARE(calls.list.size(), 3);
    }

    // The input of a recording goes: the recording stops and is kept as the save button keeps it, and the
    // card lets the voice key go once there is no input left.
    void inputGoneDuringRecordingKeepsIt() {
        const auto restore = desktopHoldsKeys();
        useSilentMic();
        CardController c;
        useFakes(c);
        Calls calls;
        const CardRequest r = request();
        c.show(r, calls.fn());
        c.toggleVoice();
        QTRY_COMPARE(toString(c.state()), QStringLiteral("recording"));
        QVERIFY(Dispatch::runLoopUntil(
            [&] {
                const auto mic = lastSilentMic.lock();
                return mic && mic->secondsRead() >= 0.5;
            },
            60));
        useNoMic();
        QVERIFY(!lastSilentMic.expired());
        lastSilentMic.lock()->unplug();
        QTRY_COMPARE(toString(c.state()), QStringLiteral("saved"));
        QVERIFY(logText().contains("recorder: input gone after"));
        QVERIFY(!c.recorder.isRecording());
        QCOMPARE(c.heldOutcome(), std::optional(CardOutcome::makeVoice(r.voiceURL)));
        QVERIFY(AudioFile::duration(r.voiceURL).value_or(0) >= 0.3);
        QVERIFY(!hotKeyRefs.count(3));
        c.probeView()->savedCatcher->onClick();
        QCOMPARE(calls.list.size(), 1);
        QCOMPARE(calls.list[0].first, CardOutcome::makeVoice(r.voiceURL));
    }

    // A recording that cannot start for want of an input: the voice button says so, as a card that opens
    // without one does, the key is let go, and the card keeps its buttons and its countdown.
    void recordingWithoutInputSaysSo_data() {
        QTest::addColumn<bool>("korean");
        QTest::newRow("ko") << true;
        QTest::newRow("en") << false;
    }
    void recordingWithoutInputSaysSo() {
        QFETCH(bool, korean);
        setIsKorean(korean);
        const auto restore = desktopHoldsKeys();
        const auto language = qScopeGuard([] { setIsKorean(true); });
        VoiceRecorder::inputPresent = [] { return true; }; // the list still says there is one
        VoiceRecorder::openInput = [](QString* error) -> std::optional<VoiceRecorder::AudioInput> {
            *error = VoiceRecorder::noInputError;
            return std::nullopt;
        };
        CardController c;
        useFakes(c);
        Calls calls;
        const CardRequest r = request();
        c.show(r, calls.fn());
        QVERIFY(c.probeView()->voiceButton->isEnabled());
        clock += 2;
        ticks(c);
        hotKeyPressed(3u);
        QTRY_VERIFY(logText().contains("card: could not start recording"));
        QVERIFY(logText().contains("recorder: no audio input device"));
        const CardButton* voice = c.probeView()->voiceButton;
        QCOMPARE(voice->label, korean ? QStringLiteral("마이크가 없어요") : QStringLiteral("No microphone"));
        QVERIFY(!voice->isEnabled());
        QCOMPARE(voice->hotkey, QString());
        QVERIFY(!hotKeyRefs.count(3));
        QCOMPARE(toString(c.state()), QStringLiteral("buttons"));
        QVERIFY(c.probeView()->textButton->isVisible() && c.probeView()->countdown->isVisible());
        QVERIFY(!QFile::exists(r.voiceURL));
        clock += 2;
        ticks(c);
        QVERIFY(qAbs(c.probeRemaining() - 4) < 0.05);
        clock += 4.1;
        QTRY_COMPARE(calls.list.size(), 1);
        QCOMPARE(calls.list[0].first, CardOutcome::dismissed());
    }

    // On Debian's sound server: one that comes up after us, inputs added and taken away while a card shows,
    // the monitor of an output (no microphone), a recording whose input is taken away, the server going and
    // coming back; every card says what is there now.
    void followsTheSoundServer() {
        SKIP_UNDER_THREAD_SANITIZER("starts Debian's sound server and pactl, programs of its own");
        const auto restore = desktopHoldsKeys();
        VoiceRecorder::inputPresent = nullptr;
        VoiceRecorder::openInput = nullptr;
        AudioInputs::retrySeconds = 0.2;
        SoundServer server(dir.path());
        CardController c; // no server yet, as at a login where it comes up after us
        useFakes(c);
        Calls calls;
        const CardRequest r = request();
        c.show(r, calls.fn());
        QVERIFY(saysNoMicrophone(c));
        std::optional<QString> error = server.start();
        QVERIFY2(!error, qPrintable(error.value_or(QString())));
        QVERIFY(server.addOutput(QStringLiteral("speakers")));
        QVERIFY(Dispatch::runLoopUntil([] { return AudioInputs::instance()->answered(); }, 20));
        QVERIFY(saysNoMicrophone(c));
        std::optional<QString> headset = server.addInput(QStringLiteral("headset"));
        QVERIFY(headset);
        QVERIFY(Dispatch::runLoopUntil([&] { return offersVoice(c); }, 20));
        QCOMPARE(AudioInputs::instance()->names(), QStringList{"headset"});

        hotKeyPressed(3u);
        QTRY_COMPARE(toString(c.state()), QStringLiteral("recording"));
        QVERIFY(Dispatch::runLoopUntil([&] { return c.recorder.elapsed() >= 0.6; }, 20));
        QVERIFY(server.remove(*headset));
        QVERIFY(Dispatch::runLoopUntil([&] { return c.state() == CardState::saved; }, 20));
        QCOMPARE(c.heldOutcome(), std::optional(CardOutcome::makeVoice(r.voiceURL)));
        QVERIFY(AudioFile::duration(r.voiceURL).value_or(0) >= 0.3);
        QVERIFY(Dispatch::runLoopUntil([&] { return !c.hasVoiceInput() && !hotKeyRefs.count(3); }, 20));
        c.probeView()->savedCatcher->onClick();
        QCOMPARE(calls.list.size(), 1);

        c.show(request(), calls.fn());
        QVERIFY(saysNoMicrophone(c));
        QVERIFY(server.addInput(QStringLiteral("usb")));
        QVERIFY(Dispatch::runLoopUntil([&] { return offersVoice(c); }, 20));
        server.stop();
        QVERIFY(Dispatch::runLoopUntil([&] { return saysNoMicrophone(c); }, 20));
        error = server.start();
        QVERIFY2(!error, qPrintable(error.value_or(QString())));
        QVERIFY(server.addInput(QStringLiteral("usb")));
        QVERIFY(Dispatch::runLoopUntil([&] { return offersVoice(c); }, 20));
        c.escape();
        c.show(request(), calls.fn());
        QVERIFY(offersVoice(c));
        c.escape();
        QCOMPARE(calls.list.size(), 3);
    }

    void oneOutcomeWhateverTheOrder_data() {
        QTest::addColumn<QString>("steps");
        // t: text saved via editor, c: click saved card, o: timeout (clock + 10), e: escape, n: new card,
        // s: the old editor's save route fired again, x: close the old editor
        QTest::newRow("save, click, timeout") << "tcoe";
        QTest::newRow("save, timeout, click") << "toce";
        QTest::newRow("save, new card, click") << "tnc";
        QTest::newRow("new card while editing, old editor saves") << "Ens";
        QTest::newRow("timeout, escape, new card") << "oen";
    }
    void oneOutcomeWhateverTheOrder() {
        QFETCH(QString, steps);
        CardController c;
        useFakes(c);
        int firstCalls = 0;
        c.show(request(), [&](const CardOutcome&, bool) {
            ++firstCalls;
            return true;
        });
        QPointer<MemoEditor> oldEditor;
        QPointer<CardView> firstView = c.probeView();
        Calls later;
        for (QChar step : steps) {
            switch (step.unicode()) {
            case 't':
                c.beginText();
                c.probeEditor()->view->textView->setPlainText(QStringLiteral("메모"));
                ctrlReturn(c.probeEditor()->view->textView);
                break;
            case 'E':
                c.beginText();
                oldEditor = c.probeEditor();
                oldEditor->view->textView->setPlainText(QStringLiteral("메모"));
                break;
            case 'c':
                if (firstView)
                    firstView->savedCatcher->onClick();
                break;
            case 'o':
                clock += 10;
                ticks(c);
                break;
            case 'e':
                c.escape();
                break;
            case 'n':
                c.show(request(), later.fn());
                break;
            case 's':
                if (oldEditor)
                    ctrlReturn(oldEditor->view->textView);
                break;
            }
        }
        Dispatch::runLoopFor(0.05);
        QCOMPARE(firstCalls, 1);
        QVERIFY(later.list.isEmpty()); // a card that replaced the first is still up, untouched
        QCOMPARE(c.isVisible(), steps.contains('n'));
    }

    void demoEditionRegistersNoHotKeys() {
        SKIP_UNDER_THREAD_SANITIZER("runs itself as the demo edition in a child process");
        if (!isDemo()) {
            QByteArray output;
            QVERIFY2(passesAsDemo("demoEditionRegistersNoHotKeys", &output), output.constData());
            return;
        }
        CardController c;
        useFakes(c);
        Calls calls;
        c.show(request(), calls.fn());
        // No key works in the demo edition, so its card names none; its buttons work as ever.
        for (const CardButton* button :
             {c.probeView()->textButton, c.probeView()->voiceButton, c.probeView()->closeButton})
            QCOMPARE(button->hotkey, QString());
        c.beginText();
        c.probeEditor()->view->textView->setPlainText(QStringLiteral("메모"));
        ctrlReturn(c.probeEditor()->view->textView);
        QCOMPARE(toString(c.state()), QStringLiteral("saved"));
        c.probeView()->savedCatcher->onClick();
        QCOMPARE(calls.list.size(), 1);
        QVERIFY(hotKeyActions.empty());
        QVERIFY(!logText().contains("hotkey"));
    }
};

QTEST_MAIN(TestCardController)
#include "tst_card_controller.moc"
