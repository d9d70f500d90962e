#pragma once
// The detail window: one memo, Apple Note or sticky in full, beside its photo, with inline editing and
// autosave of the user's own memos, playback, pin, reveal, show in list, delete, and the hand-off of imported
// items to the applications they came from.

#include "browser/AudioPlayer.h"
#include "browser/DetailViews.h"
#include "foundation/Item.h"
#include "foundation/Store.h"

#include <QDateTime>
#include <QHash>
#include <QLabel>
#include <QMap>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSlider>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

// The result of re-reading one imported Apple Note.
struct NoteRefresh {
    enum class Kind { updated, failed, unchanged, missing };
    Kind kind = Kind::unchanged;
    Item item;       // updated
    QString message; // failed
};

// What the detail window needs of the Apple Notes source. The application puts the importer's source here;
// by default notes are shown through the script runner and cannot be re-read.
struct NotesHandOff {
    // Shows the note in Notes; nothing on success, else the reason ("denied" when refused). Blocks: runs on
    // the AppleScript queue.
    std::function<std::optional<QString>(const QString& noteId)> show;
    // Re-reads the imported note kept in the item folder. Blocks: runs on the AppleScript queue.
    std::function<NoteRefresh(const QString& dir)> refresh;
    // The demo's sample source: appends its fixed line to the note and marks it changed.
    std::function<void(const QString& noteId, const QDateTime& now)> simulateEdit;

    static NotesHandOff scripted();
    // The script that shows a note in Notes, the note id quoted.
    static QString showScript(const QString& noteId);
};

class DetailWindow : public QObject {
    Q_OBJECT
public:
    struct Block {
        QWidget* view = nullptr;
        std::function<double(double width, double top)> height;
        double gap = 0;
        double outset = 0;
    };

    struct PendingNoteEdit {
        QString dir;
        QString notesId;
        QDateTime at;
    };

    static constexpr QSize defaultSize{1100, 720};
    static constexpr QSize minimumSize{900, 600};
    static constexpr double rightShare = 0.4;
    static constexpr double rightMin = 340;
    static constexpr double columnMax = 720;
    static constexpr double footerH = 56;
    static constexpr double pad = 28;
    static constexpr double topPad = 18;
    static constexpr double autosaveDelay = 1.0;
    static constexpr double savedBadgeTime = 1.5;
    static constexpr double handOffWindow = 900;
    // The band kept free at the top where the design's title bar lies over the content: only in a window
    // never shown (renders, checks), since a shown one has the window manager's title bar above it.
    static constexpr double titleBand = 28;
    static inline const QString frameAutosaveName = QStringLiteral("OrvalinDetail2");

    DetailWindow();
    ~DetailWindow() override;

    QPointer<DetailNSWindow> window;
    QWidget* imagePane = nullptr;
    QPushButton* listButton = nullptr;
    QPushButton* pinButton = nullptr;
    QPushButton* deleteButton = nullptr;
    QPushButton* revealButton = nullptr;
    ItemList items;
    std::optional<Item> current;
    bool hasPhotoLayout = false;
    std::function<QDateTime()> now;
    std::function<void(const Item&)> onTrashed;
    std::function<void(const Item&)> onChanged;
    std::function<void(const Item&)> onShowList;
    Store::TrashMover trashMover;
    NotesHandOff notesSource;
    QTextEdit* memoView = nullptr;
    QTextEdit* transcriptView = nullptr;
    QTextEdit* sourceView = nullptr;
    std::optional<QString> sourceTitle;
    InkLabel* headerBadge = nullptr;
    InkLabel* headerMeta = nullptr;
    QPushButton* noteEditButton = nullptr;
    QHash<EditField, InlineEditTextView*> editors;
    int saveCount = 0;
    int deferredSaves = 0;
    double naturalHeight = 0;
    std::optional<PendingNoteEdit> pendingNoteEdit;
    int openedStickiesCount = 0;

    // Seams of the platform: the player, opening files and addresses, revealing a folder, launching an
    // application by its identifier (false when there is none), the beep. Replaced by tests.
    std::function<std::unique_ptr<AudioPlayer>(const QString& path)> makePlayer;
    std::function<bool(const QString& path)> openFile;
    std::function<bool(const QUrl& url)> openURL;
    std::function<void(const QString& folder)> revealFolder;
    std::function<bool(const QString& bundleId)> openApplication;
    std::function<void()> beep;
    // Saves one field through the store (tests stand in for a store whose write fails).
    std::function<std::optional<Item>(EditField field, const Item& item, const QString& text,
                                      const QDateTime& at)>
        saveField;
    // Whether this application is the active one (tests pretend).
    std::function<bool()> appIsActive;

    // The confirmation sheet or demo alert being shown, if any.
    QPointer<QMessageBox> sheet;

    // ---- frame, layout, showing, navigation
    void prepare(const Item& item, const ItemList& list);
    void show(const Item& item, const ItemList& list);
    bool step(int offset);
    void reloadIfShowing();
    void build();
    static QSize initialSize(std::optional<QRect> screen);
    static QString sourceLabel(bool hasPhoto);
    // The demo's alerts in place of opening Notes or Stickies, and the question (message, informative text)
    // asked before the memo is deleted.
    static QString demoNotesText();
    static QString demoStickiesText();
    static std::pair<QString, QString> deleteQuestion(const Item& item);
    bool isOpen() const;
    double contentHeight() const { return naturalHeight; }
    double visibleHeight() const;
    QRectF columnFrame() const { return columnRect(); }
    double titlebarHeight() const;
    bool hasPendingEdits() const { return !dirty.isEmpty(); }
    // The shown memo was found gone from the store while it was being edited: editing stopped.
    bool memoIsGone() const { return vanished; }
    bool readOnlyHintVisible() const;
    std::optional<QRectF> headerFrame() const;
    QList<double> textLeftEdges() const;
    QScrollArea* scrollView() const { return scroll; }
    QWidget* contentView() const { return content; }
    ClickableImageView* photoView() const { return imageView; }
    QLabel* weakNoteLabel() const { return weakNote; }
    QWidget* footerView() const { return footer; }
    const QList<Block>& contentBlocks() const { return blocks; }
    QWidget* readOnlyHintView() const { return readOnlyHint; }
    QLabel* savedLabel(EditField field) const { return savedLabels.value(field); }
    QLabel* placeholder(EditField field) const { return placeholders.value(field); }

    // ---- content
    void display(const Item& item, const std::optional<ItemList>& list);
    static double textHeight(QTextEdit* view, double width);
    static QTextCharFormat bodyFormat();

    // ---- editing
    void textDidChange(InlineEditTextView* view);
    void scheduleAutosave();
    std::optional<Item> flushPendingEdits();
    // The display went away (the session ended): the edits waiting go to the store as a flush sends them,
    // the text being composed included, without touching a window (none can be reached any more); what the
    // store does not take stays in unsavedEdits().
    void saveEditsWithoutDisplay();
    // An edit the store has not taken: the memo it belongs to, its field and its text.
    struct UnsavedEdit {
        Item item;
        EditField field;
        QString text;
    };
    // Every edit still waiting for the store, shown or kept (at quit they are kept for the next start).
    QList<UnsavedEdit> unsavedEdits() const;
    void flashSaved(EditField field);
    void editorFocused(EditField field);
    bool isAutosavePending() const { return autosaveTimer.isActive(); }

    // ---- hand-off
    void openOriginal();
    void editNoteInNotes();
    void openStickies();
    void refreshPendingNoteIfNeeded(const QString& reason);
    // Forgets every edit not yet saved and every hand-off waiting to be read back (the demo's reset puts
    // fresh memos where they pointed).
    void forgetPending();
    void windowDidBecomeKey();
    void ensureActive(const QString& reason);

    // ---- actions
    void togglePin();
    void togglePlay();
    void scrub();
    bool isPlaying() const;
    void reveal();
    void showList();
    void askDelete();
    void deleteCurrent();
    bool clickedOnLink(const QUrl& link);
    void windowWillClose();
    void showReadOnlyHint();
    // The player row's controls (tests read them).
    PlayButton* playButtonView() const { return playButton; }
    QSlider* sliderView() const { return slider; }
    QLabel* clockView() const { return clockLabel; }
    AudioPlayer* audioPlayer() const { return player.get(); }
    // Closes the window as its close button does.
    void performClose();

private:
    void layoutPanes();
    void layoutContent();
    QRectF columnRect() const;
    QRectF columnRect(double contentWidth) const;
    bool handleKey(QKeyEvent* event);
    void addHeader(const Item& item);
    void addTitle(const QString& title, std::optional<EditField> saved, bool noteEdit);
    void addEditable(EditField field, const QString& text, const std::optional<QString>& placeholder);
    void addText(QTextEdit* view, double gap);
    QTextEdit* textBlock(const QString& text, double size, const QColor& color, QFont::Weight weight,
                         bool selectable, double lineSpacing);
    void addPlayerRow(const Item& item);
    void addSource(const Item& item);
    void displayExternal(const Item& item);
    void addReadOnlyHint(const QString& text, const QString& button, void (DetailWindow::*action)());
    void finishDisplay();
    void stopPlayer();
    void updatePlayerUI();
    void startTimer();
    void showAlert(const QString& message, std::function<void()> then, const QString& info = {});
    // The shown memo is gone from the store: editing stops and the user is told.
    void memoGone(bool textStays);
    // Edits the store would not take yet stay, whatever is shown: kept by memo when another display
    // replaces their editors, put back when that memo shows again, and tried again with every autosave.
    void keepUnsaved();
    void restoreUnsaved(const QString& id);
    void retryKeptEdits();
    // The field's badge says its edit is not saved yet.
    void markUnsaved(EditField field);
    // Shows the field's badge with the text; null when the field has none.
    QLabel* showBadge(EditField field, const QString& text);
    static QString savedBadgeText();
    // How saving one field's edit ended; the working memo holds what was saved.
    enum class FieldSave { saved, failed, gone };
    FieldSave saveEdit(EditField field, Item& working, const QString& text);
    // A very long text is measured once per width and keeps that layout.
    static double longTextHeight(QTextEdit* view, double width);

    QWidget* root = nullptr;
    ClickableImageView* imageView = nullptr;
    QLabel* weakNote = nullptr;
    QScrollArea* scroll = nullptr;
    QWidget* content = nullptr;
    QWidget* footer = nullptr;
    QList<Block> blocks;
    QHash<EditField, QLabel*> placeholders;
    QHash<EditField, QLabel*> savedLabels;
    QSet<EditField> dirty;
    struct KeptEdit {
        Item item;
        QMap<EditField, QString> texts;
    };
    QHash<QString, KeptEdit> keptEdits;
    QTimer autosaveTimer;
    QWidget* readOnlyHint = nullptr;
    std::unique_ptr<AudioPlayer> player;
    std::optional<QString> playerItemID;
    QTimer timer;
    QPointer<PlayButton> playButton;
    QPointer<QSlider> slider;
    QPointer<QLabel> clockLabel;
    bool refreshingNote = false;
    bool saveFailureLogged = false;
    bool vanished = false;
    // Set while pending edits are saved on the way to another memo or to closing.
    bool leaving = false;
    // Counts forgetPending(): a note read back that was asked for before it is dropped.
    int handOffRound = 0;
};
