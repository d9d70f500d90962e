/*
 * Runs one memo card at a time, from show to finish: it builds a CardView inside a CardPanel, runs
 * a 30 Hz tick that counts the card down while the pointer is away from it, and moves the card
 * between the buttons, text, recording and saved states as the user acts. Text entry opens a
 * MemoEditor and afterwards returns focus to the application that was in front; voice goes through
 * the recorder. An outcome goes to saveNow when the card turns saved, and to the completion when
 * the card goes; a store that fails keeps the card open as unsaved. Hot keys are held only while a
 * card is up. Callbacks hold guarded pointers, so they do nothing once the controller is gone.
 */
#include "capture/CardController.h"

#include "capture/Editor.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "platform/Dispatch.h"
#include "platform/X11Display.h"
#include "platform/X11Window.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QTextEdit>

#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {

// ---- The front application through the window manager (EWMH) ----

std::optional<CardController::RunningApp> x11FrontApplication() {
    // Nothing from the window manager means nullopt; otherwise pid, class name and window are
    // passed on in that order.
    const std::optional<X11Window::FrontApplication> front = X11Window::frontApplication();
    if (!front)
        return std::nullopt;
    return CardController::RunningApp{front->pid, front->className, front->window};
}

void x11Activate(const CardController::RunningApp& app) {
    xcb_connection_t* c = X11Display::connection();
    // Without a connection or a window nothing is sent.
    if (!c || !app.window)
        return;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = app.window;
    event.type = X11Display::atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2; // as a pager would: the user's own earlier choice of window
    // A real time: the window manager takes no time at all for a buggy client's.
    event.data.data32[1] = X11Window::serverTime();
    // Sent to the root window with the substructure masks, as EWMH requests to the window manager
    // are, then flushed so the request leaves before this returns.
    xcb_send_event(c, 0, X11Display::root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

bool x11IsTerminated(const CardController::RunningApp& app) {
    // With a pid, signal 0 only probes the process: ESRCH means it is gone, and any other failure,
    // such as EPERM, counts as still running.
    if (app.pid > 0)
        return ::kill(pid_t(app.pid), 0) == -1 && errno == ESRCH;
    // Without a pid the window is asked for its attributes; no reply, no connection or no window
    // all count as terminated.
    xcb_connection_t* c = X11Display::connection();
    if (!c || !app.window)
        return true;
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, app.window), nullptr);
    const bool gone = reply == nullptr;
    std::free(reply);
    return gone;
}

double monotonicSeconds() {
    // One timer, started on first use, so the result is monotonic seconds since then and
    // wall-clock changes never jump the countdown.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.nsecsElapsed() / 1e9;
}

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString bundleIDText(const std::optional<CardController::RunningApp>& app) {
    // Gives '-' for a missing app or an empty name, for use in log lines.
    return app && !app->bundleID.isEmpty() ? app->bundleID : QStringLiteral("-");
}

bool applicationActive() {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

} // namespace

CardController::CardController(QObject* parent) : QObject(parent) {
    // Clock, mouse position and the three window-manager hooks are replaceable functions; the X11
    // hooks are installed only where nothing has been set yet.
    now = monotonicSeconds;
    mouseLocation = [] { return QCursor::pos(); };
    lastTick = now();
    remaining = cardSeconds;
    if (!frontApplication)
        frontApplication = x11FrontApplication;
    if (!activateApplication)
        activateApplication = x11Activate;
    if (!isTerminated)
        isTerminated = x11IsTerminated;
    // The audio inputs are followed from now on, not looked up when a card opens and must show at once.
    QPointer<CardController> self(this);
    VoiceRecorder::watchInputs(this, [self] {
        if (self)
            self->inputsChanged();
    });
    // Read once here; later changes arrive through inputsChanged.
    voiceInput = VoiceRecorder::hasInput();
}

CardController::~CardController() {
    // Releases what a card may still hold without calling its completion: tick, hot keys outside
    // the demo edition, a running recording, and editor, panel and view deleted at once instead of
    // later.
    if (tick)
        tick->stop();
    if (hotkeysOn && !isDemo()) {
        unregisterHotKey(HotKeyID::text);
        unregisterHotKey(HotKeyID::voice);
        unregisterHotKey(HotKeyID::escape);
    }
    if (recorder.isRecording())
        recorder.cancel();
    delete editor.data();
    if (panel)
        delete panel.data();
    delete view.data();
}

bool CardController::isBusy() const {
    // Busy means text entry, a recording, or an outcome still waiting to be stored; the buttons
    // state and a stored saved card are not busy.
    if (!panel || !view)
        return false;
    return view->state == CardState::text || view->state == CardState::recording || unsaved;
}

CardState CardController::state() const {
    return view ? view->state : CardState::buttons;
}

bool CardController::mouseInPanel() const {
    return panel && panel->frameGeometry().contains(mouseLocation());
}

QPoint CardController::originIn(const QRect& visibleFrame, const QSize& size) {
    // The bottom-right of the visible frame, 12 in from each edge: a frame of 0,0 1920 × 1050 and
    // a card of 320 × 140 give 1588, 898.
    return QPoint(visibleFrame.x() + visibleFrame.width() - size.width() - 12,
                  visibleFrame.y() + visibleFrame.height() - 12 - size.height());
}

QPoint CardController::origin(const QSize& size, const QPoint& mouse) {
    // The screen under the mouse wins, then the primary screen, then the first one listed, so the
    // card appears on the monitor the pointer is on.
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* screen = nullptr;
    for (QScreen* s : screens)
        if (s->geometry().contains(mouse)) {
            screen = s;
            break;
        }
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen && !screens.isEmpty())
        screen = screens.first();
    // No screen at all: the card goes to the origin, where the first screen to appear will show it.
    if (!screen)
        return QPoint(0, 0);
    return originIn(screen->availableGeometry(), size);
}

void CardController::show(const CardRequest& newRequest, Completion newCompletion, SaveNow newSaveNow) {
    // A card still up is finished without any chance to stay: a saved one hands over its outcome,
    // any other counts as dismissed.
    if (panel) {
        const bool saved = view && view->state == CardState::saved;
        finish(saved ? savedOutcome.value_or(CardOutcome::dismissed()) : CardOutcome::dismissed(), false,
               false);
    }
    request = newRequest;
    completion = std::move(newCompletion);
    saveNow = std::move(newSaveNow);

    // Built at 0,0 because it sits inside the panel; the panel carries the screen position.
    auto* cardView = new CardView(QPoint(0, 0));
    cardView->setThumbnail(newRequest.thumbnail);
    // A machine without a microphone gets a card that says so, not a button and a key that do nothing.
    voiceInput = VoiceRecorder::hasInput();
    cardView->setVoiceInput(voiceInput);
    voiceShown = voiceInput;
    if (!voiceInput)
        log(QStringLiteral("card: no audio input, no voice memo"));
    // No key is named until it is registered below (the demo edition holds none).
    cardView->setHotkeys(QString(), QString());
    cardView->setCloseKey(QString());
    cardView->hintLabel->setText(newRequest.hint.value_or(QString()));

    QPointer<CardController> self(this);
    // Every callback goes through the guarded pointer, so a press after the controller is deleted
    // does nothing.
    cardView->onText = [self] {
        if (self)
            self->beginText();
    };
    cardView->onVoice = [self] {
        if (self)
            self->toggleVoice();
    };
    cardView->onClose = [self] {
        if (self)
            self->escape();
    };
    // Save and the panel's Return act only while recording and are ignored in every other state.
    cardView->onSave = [self] {
        if (self && self->state() == CardState::recording)
            self->stopVoiceAndSave();
    };
    cardView->onCancelRecording = [self] {
        if (self)
            self->backToButtons();
    };
    cardView->onSavedClick = [self] {
        if (self)
            self->savedClick();
    };

    auto* cardPanel = new CardPanel;
    cardPanel->setContentView(cardView);
    cardPanel->onEscape = [self] {
        if (self)
            self->escape();
    };
    cardPanel->onReturn = [self] {
        if (self && self->state() == CardState::recording)
            self->stopVoiceAndSave();
    };
    const QSize size(CardView::cardWidth, CardView::cardHeight);
    cardPanel->move(origin(size, mouseLocation()));

    panel = cardPanel;
    view = cardView;
    // The filter pauses the countdown when the pointer enters the view and resumes it when it
    // leaves; onTick also polls the pointer.
    cardView->installEventFilter(this);
    trackedView = cardView;
    tracking = true;

    cardPanel->show(); // shows without activating or taking the keyboard

    // The countdown restarts from cardSeconds with a fresh lastTick, so time before the card
    // appeared does not count.
    remaining = cardSeconds;
    paused = false;
    lastTick = now();
    startTick();
    registerCardHotkeys();
    updateHotkeyHints();
    // The recorder's callbacks are set again for each card and check the state when they fire, so
    // they act only on a recording of the current card.
    recorder.onAutoStop = [self] {
        if (self && self->state() == CardState::recording)
            self->stopVoiceAndSave();
    };
    // An input that goes during a recording ends it; what was heard is kept as the save button keeps it.
    recorder.onInputGone = [self] {
        if (self && self->state() == CardState::recording) {
            self->stopVoiceAndSave();
            self->inputsChanged();
        }
    };

    // Logged as the design's origin: the bottom-left corner, y counted up from the primary screen's bottom.
    const QRect frame = cardPanel->geometry();
    QScreen* primary = QGuiApplication::primaryScreen();
    // Primary screen bottom minus card bottom; without a primary screen, Qt's own y is logged as
    // it is.
    const int bottomUp =
        primary ? primary->geometry().y() + primary->geometry().height() - (frame.y() + frame.height())
                : frame.y();
    log(QStringLiteral("card: shown at %1,%2 thumb=%3")
            .arg(frame.x())
            .arg(bottomUp)
            .arg(flag(newRequest.thumbnail.has_value())));
}

void CardController::finish(CardOutcome outcome, bool clicked, bool mayStay) {
    // Words or a voice are handed over while the card is still up, so that what could not be stored stays
    // on screen instead of going with the card.
    bool handed = false;
    // Only a real outcome with a completion and a live card is handed over early; a false answer
    // keeps the card as unsaved and returns before any teardown, so completion stays set for the
    // next try.
    if (mayStay && outcome.kind != CardOutcome::Kind::dismissed && completion && panel && view) {
        if (!completion(outcome, clicked)) {
            holdUnsaved(outcome);
            return;
        }
        // Records that the completion has already run, so it is not called a second time at the
        // end.
        handed = true;
    }
    // Teardown runs in order: tick, hot keys, recording, editor with focus returned, then panel
    // and view.
    unsaved = false;
    if (tick) {
        tick->stop();
        tick->deleteLater();
        tick = nullptr;
    }
    if (hotkeysOn) {
        hotkeysOn = false;
        unregisterHotKey(HotKeyID::text);
        unregisterHotKey(HotKeyID::voice);
        unregisterHotKey(HotKeyID::escape);
    }
    if (recorder.isRecording())
        recorder.cancel();
    // The field is cleared before close, so anything reached from close no longer sees an open
    // editor.
    if (editor) {
        QPointer<MemoEditor> open = editor;
        editor = nullptr;
        open->close();
        open->deleteLater();
        restoreFocus();
    }
    // Moved out before the fields are reset and called last, so a completion that opens a new card
    // through show finds panel, view and request already cleared.
    auto done = std::move(completion);
    completion = nullptr;
    saveNow = nullptr;
    if (panel) {
        panel->hide();
        // The content is detached before the deferred delete, and the view is deleted on its own
        // below.
        panel->setContentView(nullptr);
        // Later: this may run inside one of the card's own event handlers.
        panel->deleteLater();
    }
    if (view) {
        // The filter is removed so that events reaching the view before its deferred deletion no
        // longer touch paused.
        view->removeEventFilter(this);
        view->deleteLater();
    }
    tracking = false;
    trackedView = nullptr;
    panel = nullptr;
    view = nullptr;
    request.reset();
    savedOutcome.reset();
    if (done && !handed)
        done(outcome, clicked);
}

void CardController::holdUnsaved(const CardOutcome& outcome) {
    // Puts the card in the saved state with the not-saved wording and no countdown, and keeps the
    // outcome for the next click; the log line is written only on the first failure.
    if (!view || !panel)
        return;
    if (!unsaved)
        log(QStringLiteral("card: outcome could not be saved; card kept open"));
    unsaved = true;
    savedOutcome = outcome;
    view->apply(CardState::saved);
    // Provisional wording.
    view->showUnsaved(
        T(TODO_COPY(QStringLiteral("저장할 자리가 없어요")), TODO_COPY(QStringLiteral("No room to save"))),
        T(TODO_COPY(QStringLiteral("공간을 비운 뒤 다시 눌러 주세요")),
          TODO_COPY(QStringLiteral("Free up space, then click again"))));
    // Shows the panel, so the message is visible even where the panel was hidden.
    panel->show();
}

void CardController::onTick() {
    const double t = now();
    // With no card only lastTick moves on.
    if (!view) {
        lastTick = t;
        return;
    }
    switch (view->state) {
    case CardState::buttons:
    case CardState::saved: {
        const bool saved = view->state == CardState::saved;
        if (unsaved)
            break; // stays until a click stores it
        // While a panel exists, polling the pointer each tick overrides whatever eventFilter last
        // set.
        if (panel)
            paused = mouseInPanel();
        // Only unpaused time counts: each tick takes off t − lastTick, about 1/30 s.
        if (!paused)
            remaining -= t - lastTick;
        const double total = saved ? savedSeconds : cardSeconds;
        // The bar shows the share left of the state's full time: 2.5 s left of 5 gives 0.5.
        view->setCountdown(std::clamp(remaining / total, 0.0, 1.0));
        if (remaining <= 0) {
            // The return below skips the last assignment, so lastTick is brought up to date here
            // first.
            lastTick = t;
            if (saved) {
                // A saved card that runs out hands over its outcome as not clicked; a buttons card
                // that runs out is dismissed.
                finish(savedOutcome.value_or(CardOutcome::dismissed()), false);
            } else {
                log(QStringLiteral("card: timeout → photo only"));
                finish(CardOutcome::dismissed(), false);
            }
            return;
        }
        break;
    }
    case CardState::text:
        break;
    case CardState::recording:
        // While recording, the tick only refreshes the elapsed time; remaining stays as it was.
        view->setSeconds(recorder.elapsed());
        break;
    }
    lastTick = t;
}

void CardController::startTick() {
    // Any running timer is replaced; 1000 / 30 in integer division is 33 ms, about 30 ticks a
    // second.
    if (tick) {
        tick->stop();
        tick->deleteLater();
    }
    tick = new QTimer(this);
    tick->setTimerType(Qt::PreciseTimer);
    tick->setInterval(1000 / 30);
    connect(tick, &QTimer::timeout, this, &CardController::onTick);
    tick->start();
}

std::function<void()> CardController::cardKeyAction(HotKeyID id) {
    QPointer<CardController> self(this);
    switch (id) {
    case HotKeyID::text:
        return [self] {
            if (self)
                self->beginText();
        };
    case HotKeyID::voice:
        return [self] {
            if (self)
                self->toggleVoice();
        };
    default:
        // Every id other than text and voice maps to escape.
        return [self] {
            if (self)
                self->escape();
        };
    }
}

void CardController::registerCardHotkeys() {
    // Registers once per card and never in the demo edition; the voice key only while there is an
    // audio input.
    if (hotkeysOn || isDemo())
        return;
    hotkeysOn = true;
    registerHotKey(textKey, HotKeyID::text, cardKeyAction(HotKeyID::text));
    if (voiceInput)
        registerHotKey(voiceKey, HotKeyID::voice, cardKeyAction(HotKeyID::voice));
    registerHotKey(HotKeySpec::escape, HotKeyID::escape, cardKeyAction(HotKeyID::escape));
}

void CardController::inputsChanged() {
    // Logs only a real change but always reapplies, and applyVoiceInput itself returns when what
    // the card shows already matches.
    const bool present = VoiceRecorder::hasInput();
    if (present != voiceInput) {
        voiceInput = present;
        log(present ? QStringLiteral("card: audio input found, voice memo offered")
                    : QStringLiteral("card: no audio input, no voice memo"));
    }
    applyVoiceInput();
}

void CardController::applyVoiceInput() {
    // A recording runs on whatever the inputs do: its key stops it. Its card follows once it is done.
    if (!view || !panel || view->state == CardState::recording || voiceShown == voiceInput)
        return;
    // voiceShown records what the card shows; comparing it with voiceInput keeps the button, key
    // and hints from being redone for repeated reports.
    voiceShown = voiceInput;
    view->setVoiceInput(voiceInput);
    if (hotkeysOn && !isDemo()) {
        if (voiceInput)
            registerHotKey(voiceKey, HotKeyID::voice, cardKeyAction(HotKeyID::voice));
        else
            unregisterHotKey(HotKeyID::voice);
    }
    updateHotkeyHints();
}

std::pair<KeyState, KeyState> CardController::registerHotkeysAgain() {
    // With no card holding keys both count as held. Otherwise it returns the states of the text
    // and voice keys.
    if (!hotkeysOn)
        return {KeyState::held, KeyState::held};
    const KeyState text = registerHotKeyState(textKey, HotKeyID::text, cardKeyAction(HotKeyID::text));
    // A card without an audio input holds no voice key: the key is only tried and let go, as with no card.
    const KeyState voice = registerHotKeyState(
        voiceKey, HotKeyID::voice, voiceInput ? cardKeyAction(HotKeyID::voice) : [] {});
    if (!voiceInput)
        unregisterHotKey(HotKeyID::voice);
    // Escape is registered again only while its id still has an entry in hotKeyRefs.
    if (hotKeyRefs.count(rawValue(HotKeyID::escape)))
        registerHotKeyState(HotKeySpec::escape, HotKeyID::escape, cardKeyAction(HotKeyID::escape));
    return {text, voice};
}

void CardController::updateHotkeyHints() {
    if (!view)
        return;
    // Only keys that work now, as the desktop reports them where it holds them (the user may have changed
    // them in its settings). The desktop's paths never carry Esc, and the demo edition holds no key.
    const auto hint = [](HotKeyID id, const HotKeySpec& spec) {
        return !isDemo() && hotKeyWorks(id) ? shownKey(id, spec) : QString();
    };
    // Without an input the voice hint stays empty, in step with the voice key that is not
    // registered.
    view->setHotkeys(hint(HotKeyID::text, textKey), voiceInput ? hint(HotKeyID::voice, voiceKey) : QString());
    view->setCloseKey(hint(HotKeyID::escape, HotKeySpec::escape));
}

bool CardController::eventFilter(QObject* watched, QEvent* event) {
    // Never consumes an event: it only notes Enter and Leave on the tracked view and passes
    // everything on.
    if (tracking && watched == trackedView) {
        if (event->type() == QEvent::Enter)
            paused = true;
        if (event->type() == QEvent::Leave)
            paused = false;
    }
    return QObject::eventFilter(watched, event);
}

void CardController::beginText() {
    if (!view || !panel)
        return;
    switch (view->state) {
    case CardState::buttons:
        break;
    // The text key pressed during a recording throws the recording away.
    case CardState::recording:
        recorder.cancel();
        break;
    case CardState::text:
    case CardState::saved:
        return;
    }
    view->apply(CardState::text);
    // The panel gives up the keyboard and Escape is unregistered while the editor is open; endText
    // registers it again.
    panel->resignKey();
    if (!isDemo())
        unregisterHotKey(HotKeyID::escape);

    // A front app that is this process leaves previousApp as it was; any other app, or none,
    // replaces it.
    const std::optional<RunningApp> front = frontApplication ? frontApplication() : std::nullopt;
    if (!front || front->pid != QCoreApplication::applicationPid())
        previousApp = front;

    const QRect frame = panel->geometry();
    // The editor is anchored at the panel's bottom-left corner, on the panel's screen, with the
    // request's thumbnail and hint.
    auto* opened =
        new MemoEditor(request ? request->thumbnail : std::nullopt, request ? request->hint : std::nullopt,
                       QPointF(frame.x(), frame.y() + frame.height()), panel->screen());
    editor = opened;
    QPointer<CardController> self(this);
    opened->onSave = [self](const QString& text) {
        if (self)
            self->endText(text);
    };
    opened->onCancel = [self] {
        if (self)
            self->endText(std::nullopt);
    };
    // The card hides while the editor is up and comes back in endText.
    panel->hide();
    opened->show();
    log(QStringLiteral("card: text editor opened (prev=") + bundleIDText(previousApp) + ")");

    QPointer<MemoEditor> weakEditor(opened);
    // After 0.4 s, and only if this editor is still the open one, logs whether it holds the active
    // window, the focus and the input method.
    Dispatch::onMainAfter(0.4, [self, weakEditor] {
        if (!self || !weakEditor || self->editor != weakEditor)
            return;
        QTextEdit* textView = weakEditor->view->textView;
        const bool key = weakEditor->panel->isActiveWindow();
        const bool firstResponder = weakEditor->panel->focusWidget() == textView;
        const bool inputContext =
            QGuiApplication::focusObject() == textView && textView->testAttribute(Qt::WA_InputMethodEnabled);
        log(QStringLiteral("editor: appActive=") + flag(applicationActive()) + " key=" + flag(key) +
            " firstResponder=" + flag(firstResponder) + " inputContextCurrent=" + flag(inputContext));
    });
}

void CardController::endText(const std::optional<QString>& text) {
    if (editor) {
        QPointer<MemoEditor> open = editor;
        editor = nullptr;
        open->close();
        open->deleteLater(); // we are inside one of its callbacks
        restoreFocus();
    }
    // No panel means finish has already run; only the editor had to go.
    if (!panel)
        return;
    panel->show();
    if (!isDemo()) {
        // Escape is registered again as before text entry, and the hints are refreshed to show it.
        registerHotKey(HotKeySpec::escape, HotKeyID::escape, cardKeyAction(HotKeyID::escape));
        updateHotkeyHints();
    }
    if (text) {
        // Lines are newlines plus one, so a single unbroken line counts as 1.
        log(QStringLiteral("card: text saved (%1 chars, %2 lines)")
                .arg(graphemeCount(*text))
                .arg(text->count(QLatin1Char('\n')) + 1));
        showSaved(CardOutcome::makeText(*text));
    } else {
        // A cancelled editor (nullopt) returns to the buttons with no outcome.
        backToButtons();
    }
}

void CardController::restoreFocus() {
    // Activates previousApp only while this application is active and the app still runs; a
    // missing isTerminated counts as still running. previousApp is dropped either way, so it is
    // used once.
    if (applicationActive() && previousApp && !(isTerminated && isTerminated(*previousApp))) {
        if (activateApplication)
            activateApplication(*previousApp);
        log(QStringLiteral("card: focus returned to ") + bundleIDText(previousApp));
    }
    previousApp.reset();
}

void CardController::toggleVoice() {
    if (!view)
        return;
    switch (view->state) {
    case CardState::buttons: {
        // A request is needed for the file path, and an input to record from.
        if (!request || !voiceInput)
            return;
        // A memo that could not be written on a full disk has no folder yet: the recording makes it.
        QDir().mkpath(QFileInfo(request->voiceURL).absolutePath());
        QPointer<CardController> self(this);
        QPointer<CardView> card(view);
        // start answers through the callback, and by then the card may have closed or changed, so
        // both guarded pointers are checked there.
        recorder.start(request->voiceURL, [self, card](bool ok) {
            if (!self)
                return;
            if (!ok) {
                log(QStringLiteral("card: could not start recording"));
                // The button says why, as a card that opens without an input does; buttons and countdown
                // stay.
                if (self->recorder.lackedInput) {
                    // Marks the input missing and brings the button, the voice key and the hints
                    // in line through applyVoiceInput.
                    self->voiceInput = false;
                    self->applyVoiceInput();
                }
                return;
            }
            // A recording that began after its card closed or moved on would run on with no way to stop it.
            if (!card || card != self->view || !self->panel || card->state != CardState::buttons) {
                self->recorder.cancel();
                return;
            }
            // The card turns to recording only once the recorder confirms, and only then does the
            // panel take the keyboard.
            card->apply(CardState::recording);
            self->panel->makeKey();
            self->panel->show();
            log(QStringLiteral("card: recording"));
        });
        break;
    }
    case CardState::recording:
        stopVoiceAndSave();
        break;
    case CardState::text:
    case CardState::saved:
        break;
    }
}

void CardController::stopVoiceAndSave() {
    if (state() != CardState::recording)
        return;
    // stop gives a file, or nothing for a recording too short to keep; in that case the card
    // returns to the buttons instead of saving.
    if (const std::optional<QString> file = recorder.stop()) {
        showSaved(CardOutcome::makeVoice(*file));
    } else {
        log(QStringLiteral("card: recording too short"));
        backToButtons();
    }
}

void CardController::backToButtons() {
    if (!view || !panel)
        return;
    if (view->state == CardState::recording)
        recorder.cancel();
    view->apply(CardState::buttons);
    panel->resignKey();
    // Coming back leaves at least 3 seconds on the countdown, so a card close to its end does not
    // vanish at once; more time left is kept.
    remaining = std::max(remaining, 3.0);
    log(QStringLiteral("card: back to buttons"));
    // Input changes held back during a recording are applied now.
    applyVoiceInput();
}

void CardController::showSaved(const CardOutcome& outcome) {
    if (!view || !panel)
        return;
    // Stored first: "saved" is never shown for words that are not on disk yet.
    const bool stored = !saveNow || saveNow(outcome);
    // Checked again because the card may be gone by the time saveNow returns.
    if (!view || !panel)
        return;
    view->apply(CardState::saved);
    panel->resignKey();
    savedOutcome = outcome;
    remaining = savedSeconds;
    lastTick = now();
    // The saved countdown restarts from savedSeconds and is paused at once if the pointer is
    // already over the card.
    paused = mouseInPanel();
    // A failed store turns the card into the unsaved state, with the outcome kept for the next
    // click.
    if (!stored)
        holdUnsaved(outcome);
}

void CardController::savedClick() {
    if (state() != CardState::saved || !savedOutcome)
        return;
    // On an unsaved card a click retries: finish hands the outcome to the completion as not
    // clicked, and the card stays if that fails again. A stored saved card finishes as clicked.
    if (unsaved) {
        log(QStringLiteral("card: trying to save again"));
        finish(*savedOutcome, false);
        return;
    }
    log(QStringLiteral("card: saved card clicked"));
    finish(*savedOutcome, true);
}

void CardController::saveBeforeQuit() {
    if (!view || !panel)
        return;
    // Text or a recording is brought to the saved state first; a card showing the buttons is left
    // as it is.
    if (view->state == CardState::text && editor)
        editor->save(); // ends text entry through the editor's own callbacks
    else if (view->state == CardState::recording)
        stopVoiceAndSave();
    // Checked again, since saving the editor or stopping the recording can change or end the card,
    // and a too-short recording ends in the buttons state.
    if (view && view->state == CardState::saved && savedOutcome) {
        log(QStringLiteral("card: handed over at quit"));
        finish(*savedOutcome, false);
    }
}

CardOutcome CardController::outcomeWithoutDisplay() {
    if (!view || !panel)
        return CardOutcome::dismissed();
    // Reads what the card holds without showing anything or tearing the card down; only the tick
    // stops.
    if (tick)
        tick->stop();
    switch (view->state) {
    case CardState::text:
        if (editor)
            if (const auto text = MemoEditor::cleaned(editor->view->visibleText()))
                return CardOutcome::makeText(*text);
        break;
    case CardState::recording:
        // keepInputs is set before stop here, unlike in stopVoiceAndSave.
        recorder.keepInputs = true;
        if (const std::optional<QString> file = recorder.stop())
            return CardOutcome::makeVoice(*file);
        log(QStringLiteral("card: recording too short"));
        break;
    case CardState::saved:
        return savedOutcome.value_or(CardOutcome::dismissed());
    case CardState::buttons:
        break;
    }
    return CardOutcome::dismissed();
}

void CardController::escape() {
    if (!view)
        return;
    // Escape steps back one level: the buttons state closes the card, text cancels the editor, and
    // a recording returns to the buttons.
    switch (view->state) {
    case CardState::buttons:
        log(QStringLiteral("card: closed by user → photo only"));
        finish(CardOutcome::dismissed(), false);
        break;
    case CardState::text:
        endText(std::nullopt);
        break;
    case CardState::recording:
        backToButtons();
        break;
    case CardState::saved:
        // A card that could not store what it holds is let go: the completion keeps it to store later.
        if (unsaved && savedOutcome) {
            log(QStringLiteral("card: let go while not saved"));
            // mayStay is false, so the card goes even though its outcome is still not stored; a
            // stored saved card ignores Escape and ends by its countdown or a click.
            finish(*savedOutcome, false, false);
        }
        break;
    }
}
