#pragma once
// Runs the memo card, one at a time: shows it at the lower right of the screen under the mouse without
// taking focus, counts it down (standing still under the mouse), keeps the card's hot keys while it is up,
// opens the text editor or records a voice memo, and ends every card with exactly one outcome. A text or
// voice the completion could not store keeps its card open, still, until a click stores it.

#include "capture/Card.h"
#include "capture/HotKeys.h"
#include "capture/VoiceRecorder.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <utility>

class MemoEditor;
class QScreen;

struct CardRequest {
    std::optional<QImage> thumbnail;
    QString voiceURL; // the file a voice recording is written to
    std::optional<QString> hint;
};

struct CardOutcome {
    enum class Kind { text, voice, dismissed };
    Kind kind = Kind::dismissed;
    QString text;     // kind text: the saved text, trimmed and not empty
    QString voiceURL; // kind voice: the recorded file

    static CardOutcome makeText(const QString& text) { return {Kind::text, text, QString()}; }
    static CardOutcome makeVoice(const QString& file) { return {Kind::voice, QString(), file}; }
    static CardOutcome dismissed() { return {}; }
    bool operator==(const CardOutcome&) const = default;
};

class CardController : public QObject {
    Q_OBJECT
public:
    static constexpr double savedSeconds = 3.0;

    // An application that was in front; the window class stands in for the bundle identifier.
    struct RunningApp {
        qint64 pid = 0;
        QString bundleID;
        uint32_t window = 0;
        bool operator==(const RunningApp&) const = default;
    };
    // Where the front application is found and how it is given focus back. The defaults ask the window
    // manager (EWMH); without an X server there is no front application and nothing is activated.
    static inline std::function<std::optional<RunningApp>()> frontApplication;
    static inline std::function<void(const RunningApp&)> activateApplication;
    static inline std::function<bool(const RunningApp&)> isTerminated;

    explicit CardController(QObject* parent = nullptr);
    ~CardController() override;

    HotKeySpec textKey = HotKeySpec::defaultText;
    HotKeySpec voiceKey = HotKeySpec::defaultVoice;
    // The key hints of the card on screen follow the keys that work now.
    void updateHotkeyHints();
    // The card on screen holds its text and voice keys (registered or refused).
    bool holdsHotkeys() const { return hotkeysOn; }
    // The card on screen registers its text and voice keys again on the path they have now, and Esc too
    // when it holds it; what text and voice got (held when the card holds no keys).
    std::pair<KeyState, KeyState> registerHotkeysAgain();
    VoiceRecorder recorder;

    // Test seams: a monotonic clock in seconds and the mouse location in global coordinates.
    std::function<double()> now;
    std::function<QPoint()> mouseLocation;

    // The completion answers whether it took the outcome; a text or voice it could not store (a full disk)
    // is handed to it while the card is still up, and the card then stays with it (see isUnsaved) until a
    // click stores it or Esc lets it go, when the completion has it once more, with the card gone.
    using Completion = std::function<bool(const CardOutcome&, bool clicked)>;
    // Stores a text or voice before the card says it is saved, so that what the card calls saved is on disk
    // (a kill during the saved state loses nothing); false when it could not be stored, and the card then
    // says so at once. The completion still ends the card with the same outcome.
    using SaveNow = std::function<bool(const CardOutcome&)>;
    void show(const CardRequest& request, Completion completion, SaveNow saveNow = nullptr);
    bool isVisible() const { return !panel.isNull(); }
    // The card holds a text or voice that could not be stored: no countdown, and a click tries again.
    bool isUnsaved() const { return unsaved; }
    // There is an audio input, as last reported (or as the last start of a recording found); a card without
    // one neither records nor holds the voice key.
    bool hasVoiceInput() const { return voiceInput; }
    // The audio inputs have changed: the card on screen offers its voice button and holds its voice key as
    // they now allow (a recording runs on, and its card follows once it is done).
    void inputsChanged();
    bool isBusy() const;
    CardState state() const;
    // The outcome held while the card shows its saved state; nothing in every other state.
    const std::optional<CardOutcome>& heldOutcome() const { return savedOutcome; }

    void beginText();
    void escape();
    void toggleVoice();
    // At quit: words typed into the open editor are saved as ⌃↩ saves them (a syllable still being composed
    // too), a recording under way is ended and kept when long enough, and what the card then holds goes to
    // the completion at once. What cannot be stored keeps the card, as a click on a full disk does.
    void saveBeforeQuit();
    // The display went away (the session ended): what the card holds, taken from memory alone, as
    // saveBeforeQuit would save it: the words in the editor (a syllable still being composed too), a
    // recording under way ended and kept when long enough, or what the card holds saved; dismissed when it
    // holds nothing. No window is touched: none can be reached any more.
    CardOutcome outcomeWithoutDisplay();

    MemoEditor* probeEditor() const { return editor.data(); }
    CardPanel* probePanel() const { return panel.data(); }
    CardView* probeView() const { return view.data(); }
    double probeRemaining() const { return remaining; }
    double probeLastTick() const { return lastTick; }
    std::optional<RunningApp> probePreviousApp() const { return previousApp; }

    // The card's top-left corner for the screen under the mouse: 12 points from the right and bottom edges
    // of that screen's visible area.
    static QPoint origin(const QSize& size, const QPoint& mouse);
    static QPoint originIn(const QRect& visibleFrame, const QSize& size);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // By value: the outcome may live in savedOutcome, which is cleared before the completion runs.
    // mayStay: a text or voice not taken keeps the card (never when another card replaces this one).
    void finish(CardOutcome outcome, bool clicked, bool mayStay = true);
    void holdUnsaved(const CardOutcome& outcome);
    void stopVoiceAndSave();
    void backToButtons();
    void endText(const std::optional<QString>& text);
    void restoreFocus();
    void showSaved(const CardOutcome& outcome);
    void savedClick();
    void onTick();
    void startTick();
    void registerCardHotkeys();
    void applyVoiceInput();
    std::function<void()> cardKeyAction(HotKeyID id);
    bool mouseInPanel() const;

    QPointer<CardPanel> panel;
    QPointer<CardView> view;
    std::optional<CardRequest> request;
    Completion completion;
    SaveNow saveNow;
    std::optional<CardOutcome> savedOutcome;
    bool unsaved = false;
    QTimer* tick = nullptr;
    double remaining = 8.0;
    bool paused = false;
    bool tracking = false;
    // The watched card's address, compared as it is: the filter also sees the card while it is being
    // destroyed, when it may no longer be taken as a CardView.
    const QObject* trackedView = nullptr;
    bool hotkeysOn = false;
    bool voiceInput = true;
    bool voiceShown = true; // what the card on screen offers
    QPointer<MemoEditor> editor;
    std::optional<RunningApp> previousApp;
    double lastTick = 0;
};
