#pragma once
// The menu-bar application: creates the long-lived services, brings the application up step by step when
// launching has finished, keeps the status menu, the timers and the wake handling going, carries each new
// screenshot to a saved memo, opens the secondary windows, and tidies up at termination.

#include "capture/CardController.h"
#include "capture/Editor.h"
#include "capture/HotKeys.h"
#include "capture/ScreenshotLocationWindow.h"
#include "capture/ScreenshotWatch.h"
#include "capture/Transcriber.h"
#include "foundation/Item.h"
#include "foundation/Recovery.h"
#include "foundation/Settings.h"
#include "imports/StickiesImportWindow.h"
#include "imports/StickiesSync.h"
#include "platform/DesktopNotifications.h"
#include "shell/Neighbours.h"

#include <QDateTime>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class ArchiveWindow;
class DetailWindow;
class NotesImportWindow;
class NotesSync;
class QAction;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;
class QTimer;
class WakeWatch;
namespace SingleInstance {
class Lock;
}
namespace ColorScheme {
class Watch;
}

class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // ---- Stored properties, in the order they are made.
    QSystemTrayIcon* item = nullptr;
    // The desktop's colour-scheme preference, followed so that the glyph stays visible on the panel.
    ColorScheme::Watch* panelScheme = nullptr;
    // The look the status glyph was last drawn in. Changes of look that come in a burst are drawn once,
    // glyphRedrawMilliseconds after the first: a look that is already drawn is not drawn again.
    QString glyphDrawn;
    bool glyphRedrawDue = false;
    static inline int glyphRedrawMilliseconds = 100;
    QMenu* menu = nullptr;
    std::shared_ptr<ScreenshotWatch> screenshotWatch;
    QPointer<ScreenshotLocationWindow> screenshotWindow;
    CardController* card = nullptr;
    QList<QTimer*> timers;
    bool digestInFlight = false;
    // The keys were read while the preferences could not be: the defaults stand in until they can be. Made
    // before openKey, whose reading sets it.
    bool hotKeysUnread = false;
    HotKeySpec openKey;
    QMap<QString, KeyState> hotkeyStatus;
    // Whether the first-run location window is wanted is not known yet: the state could not be read.
    bool firstRunUndecided = false;
    ArchiveWindow* archive = nullptr; // the memo list, made on first use
    DetailWindow* detail = nullptr;   // the one detail window controller
    std::optional<Item> pendingItem;
    // The pending memo was already saved before its card (the hot key attached to it): a dismissed card
    // then leaves it as it was.
    bool pendingWasSaved = false;
    // The memo whose card shows it saved: stored when the card said so, opened when the card is clicked.
    std::optional<Item> savedOnCard;
    // Memos whose record could not be written when they were made (a full disk): not yet on disk, so not
    // removed either, while their card is up.
    QSet<QString> unwrittenIds;
    // Waiting voices whose memo lies outside the data folder: they stay in the recovery file, told once.
    QSet<QString> voicesOutside;
    // A screenshot as it arrived: when it was seen, and where and when it was taken, which a memo made of it
    // on a later try keeps.
    struct ArrivedScreenshot {
        QString file;
        QDateTime seen;
        SourceContext context;
        QDateTime at;
        // Kept from the last run: taken in without a card.
        bool recovered = false;
    };
    // Screenshots that could not be taken in: tried again each minute.
    QList<ArrivedScreenshot> notTakenIn;
    // What waits for room, kept outside the data folder as it changes: every screenshot seen and not yet
    // a memo, and the texts of cards let go without room. At quit the texts still held by the card and the
    // detail window join it.
    Recovery::Contents waiting;
    // Writes `waiting` to the recovery file as it changes, merging the changes of a burst.
    Recovery::Keeper waitingKeeper;
    // Screenshots taken in from the last run's keeping: the watcher does not bring them a second time.
    QSet<QString> recoveredFiles;
    // A reading of the recovery file is under way; the watcher's arrivals meanwhile, handed on after it.
    bool keptPassRunning = false;
    QList<QPair<QString, QDateTime>> heldArrivals;
    bool keptTakenIn = false;
    // Memos whose transcript this run has taken in hand (made, or is making): the one answer to whether a
    // memo is transcribed by this run. And those left pending by an earlier run, still to do.
    QSet<QString> transcribing;
    QList<Item> leftPending;
    // When this run launched: a memo made since was not left by an earlier run.
    QDateTime launchedAt;
    // The question asked by Quit while texts wait for room (tests answer it).
    QPointer<QMessageBox> quitQuestion;
    // The Stickies sync, kept for the life of the delegate; the import window is made on first use.
    std::unique_ptr<StickiesSync> stickiesSync;
    QPointer<StickiesImportWindow> stickiesWindow;

    // The neighbouring subsystems; empty hooks do nothing.
    Neighbours services;
    // The periodic Apple Notes re-import, and the import window made on first use.
    std::shared_ptr<NotesSync> notesSync;
    QPointer<NotesImportWindow> notesWindow;

    // ---- Test seams.
    std::function<QDateTime()> now;
    std::function<SourceContext()> quickContext;
    std::function<void(const std::optional<QString>& bundleId,
                       std::function<void(std::optional<QString>, std::optional<QString>)>)>
        browserTab;
    std::function<void(const QString& path,
                       std::function<void(std::optional<QString>, Transcriber::Backend)>)>
        transcribe;
    // How the application is asked to end (quit the event loop, queued).
    std::function<void()> terminate;
    // The executable an autostart entry starts.
    std::function<QString()> loginExecutable;
    // Whether a tray shows the status item now.
    std::function<bool()> trayAvailable;
    // Shows one desktop notification (the application's name is filled in); `done` learns whether the desktop
    // took it, and if not, why.
    std::function<void(DesktopNotifications::Notice notice,
                       std::function<void(bool shown, const QString& why)> done)>
        postNotification;
    // Takes back a notice filed with the desktop under an application entry by an earlier run.
    std::function<void(const QString& desktopEntry, const QString& filedId)> withdrawFiledNotice;
    // This start came from the application list's launcher (not from the autostart entry, nor a terminal).
    std::function<bool()> launchedFromLauncher;
    // Hands a second launch over to the running copy: nothing, or why it did not arrive.
    std::function<std::optional<QString>()> handOver;
    // How long a launch that finds another copy ending, which no longer answers, waits for it to end.
    double endingCopyWait = 10;
    // What the application ends with: 1 when this copy gave up waiting for another to end.
    int exitStatus = 0;
    // How long after launch the tray is looked for before the user is told there is none: a tray extension
    // may come up a moment after us at login.
    double noTrayNoticeDelay = 5;
    // The wake delay and the one-shot delays of launch, in seconds.
    double wakeDelay = 15;
    double firstDigestCheckDelay = 20;
    double firstRunLocationDelay = 1.2;
    double firstUpdateCheckDelay = 10;
    // The longest a voice memo's e-mail waits for its transcript.
    double transcriptWaitSeconds = transcriptWait;

    // ---- Start-up, timers, wake and termination.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // The display went away under the application (the end of a session): what a quit saves is saved from
    // memory alone (the card's words or recording, the memo window's waiting edit, the recovery file), with
    // no window touched; the application then ends.
    void saveWithoutDisplay();
    // The session manager asks for what is unsaved before the session ends: it is saved as a quit saves
    // it, the card handing over what it holds; the application runs on (the end may be called off).
    void saveForSessionEnd();
    void wireViews();
    void startTimers();
    // What a wake does: the log line, then the delayed summary check and Notes sync.
    void didWake();
    bool hasLaunched() const { return launched; }
    bool isQuittingCopy() const { return quittingCopy; }
    bool isWaitingForEndingCopy() const { return waitingForEndingCopy; }

    // ---- Status item and menus.
    // The status glyph for the panel as it is now; the demo edition's stays orange.
    QIcon statusIcon() const;
    // Draws the status glyph in the look the panel's watch chose, unless it is drawn so already.
    void redrawGlyph();
    void fillMenu();
    void menuNeedsUpdate();
    QStringList menuTitlesForTest();
    void toggleLogin();
    void quit();
    // The hot-key submenu's row titles, in order.
    QStringList hotKeyRowTitles() const;

    // ---- The screenshot-to-memo road.
    void screenshotArrived(const QString& file, const QDateTime& seen);
    // A screenshot seen, not yet settled: kept, with where and when it arrived, until it is a memo.
    void screenshotSeen(const QString& file, const QDateTime& seen);
    // A screenshot seen that the watch dropped: forgotten, unless it waits to be taken in.
    void screenshotDropped(const QString& file);
    // A screenshot seen that is now at another place (its folder moved away, or moved out of the tool's
    // folder): kept under that place.
    void screenshotMoved(const QString& from, const QString& to);
    // Whether a memo was made of this very file already (its identity on disk, not its name).
    bool alreadyMemo(const QString& file);
    void presentCard(const Item& memo, const std::optional<QImage>& thumb,
                     const std::optional<QString>& hint);
    // False when a text or voice could not be saved (the card then keeps it).
    bool finalize(const Item& memo, const CardOutcome& outcome, bool wasSaved = false);
    // Takes in again the screenshots that could not be taken in before; those still not taken in wait on.
    void retryScreenshots();
    // Writes again the texts that wait for room; those still not written wait on.
    void retryTexts();
    // Texts not yet in their memos: the card's, the detail window's and those let go (tried once more now,
    // the card's words and recording first saved as its own save would).
    int textsWaitingForRoom();
    // Takes in what the last run kept for want of room or time: texts into their memos (a new memo when
    // theirs is gone) and screenshots, each once, with its own time and context.
    void takeInKept();
    // Reads again a recovery file that could not be read for a passing reason, and takes in what it held.
    void readKeptAgain();
    // Whether the start's take-in of what the last run kept is done (it reads the file in the background and
    // makes the memos a few at a time).
    bool hasTakenInKept() const;
    void openWithoutScreenshot();
    void openSaved(const Item& memo);

    // ---- Window openers and menu actions.
    ArchiveWindow* archiveWindow();
    void showArchive();
    void showNotesImport();
    void showStickiesImport();
    void showScreenshotLocation(bool firstRun);
    void showScreenshotLocationFromMenu();
    void showSettings();
    void checkUpdates();
    void simulateScreenshot();
    void resetDemo();

    // ---- Mail and summary actions (the mail subsystem's).
    void checkDigestDue();
    void retryMailIfDue(const QString& reason);
    void sendDigestNow();
    void toggleImmediateEmail();
    void emailImmediate(const Item& memo);
    // The self-test's ways in.
    void digestTickForTest() { checkDigestDue(); }
    void emailImmediateForTest(const Item& memo) { emailImmediate(memo); }

    // ---- Probe accessors.
    void presentCardForProbe(const Item& memo, const std::optional<QImage>& thumb);
    ScreenshotLocationWindow* screenshotWindowForProbe() const { return screenshotWindow.data(); }
    // Whether the first-run location window is on screen; no update or notice window covers it.
    bool firstRunWindowOpen() const;
    ArchiveWindow* archiveForProbe() const { return archive; }
    ArchiveWindow* archiveForProbeOpen();
    DetailWindow* detailForProbe() const { return detail; }
    StickiesImportWindow* stickiesWindowForProbe() const { return stickiesWindow.data(); }

private:
    void present(const Item& memo, const std::optional<QImage>& thumb, const std::optional<QString>& hint,
                 bool wasSaved);
    // Settles the memo whose card is still up, with what the card holds.
    void settlePending();
    bool cardEnded(const QString& id, const CardOutcome& outcome, bool clicked);
    // Stores what the card is about to call saved; false when it could not be stored.
    bool cardSaved(const QString& id, const CardOutcome& outcome);
    void reloadViews(bool detailToo = true);
    void applyBrowserTab(const QString& id, const std::optional<QString>& url,
                         const std::optional<QString>& title);
    // False (nothing journaled or mailed) when the memo's record could not be written.
    bool save(Item memo);
    void awaitTranscript(const Item& memo);
    // Transcribes the memo's recording and writes what comes back into it, with the road's log line; `then`
    // gets the memo as written, `removed` runs when the memo was deleted meanwhile (nothing is written).
    void transcribeInto(const Item& memo, std::function<void(const Item& written)> then,
                        std::function<void()> removed);
    // Voice memos still "pending" whose recording exists (a quit, a logout or a kill came before their
    // transcript): transcribed again after the start's own work, one at a time, with no e-mail of their own.
    void transcribeLeftPending();
    void transcribeNextLeftPending();
    // Makes a memo of a screenshot and shows its card; false when its photo or record could not be
    // written (nothing of it is left then).
    bool takeIn(const ArrivedScreenshot& shot);
    // One reading of the recovery file (Road.cpp).
    struct KeptTakeIn;
    // Reads the recovery file (only the places given, else all) in the background, with the screenshots the
    // last run left in its folders; meanwhile the watcher's arrivals wait, and what waits is kept in another
    // place.
    void startKeptPass(const std::optional<QStringList>& only, const QList<WatchRecord::LeftOver>& leftOvers);
    // What a reading found, checked against the disk: on any thread.
    static void readKept(KeptTakeIn& pass);
    // Takes in what a recovery file held: texts into their memos, screenshots the watcher would take now.
    void takeInFromLastRun(const std::shared_ptr<KeptTakeIn>& pass);
    // Makes memos of the kept screenshots, a slice per turn of the event loop.
    void takeKeptIn(const std::shared_ptr<QList<ArrivedScreenshot>>& toTake, qsizetype from,
                    const std::shared_ptr<QSet<QString>>& done);
    // Keeps a screenshot that could not be taken in for the next try.
    void waitToTakeIn(const ArrivedScreenshot& shot);
    // The kept record of a screenshot seen, if any.
    std::optional<ArrivedScreenshot> keptArrival(const QString& file) const;
    void keepArrival(const ArrivedScreenshot& shot);
    void forgetArrival(const QString& file);
    // Queues what waits to be written into the recovery file; a failure is logged.
    void keepWaiting();
    // A card's words or voice that could not be saved and are no longer on a card: they wait with the rest.
    void holdOutcome(const Item& memo, const CardOutcome& outcome, bool wasSaved, bool tell);
    // What the waiting texts of one pass were that wrote nothing: told in a line per kind (Road.cpp).
    struct WaitingTally;
    // Writes one waiting text into its memo, or into a new memo when its memo is gone or lies outside the
    // data folder; true when written (or when nothing can ever hold it: a recording that is gone). A voice
    // whose memo lies outside the data folder waits on.
    bool writeWaiting(const Recovery::Text& text, WaitingTally& tally);
    void notesSyncThenReload(const QString& reason);
    // Fills the Notes hooks: the sync, the import window and the detail window's Notes source.
    void wireNotes();
    void openNotesImportWindow();
    // Fills the Stickies hooks: the sync and its import window.
    void wireStickies();
    // Fills the mail hooks of services with the mail subsystem's actions.
    void wireMail();
    // Registers the "open" key and probes "text" and "voice" once the session's hot-key path is ready.
    void registerLaunchHotKeys();
    KeyState registerOpenKey();
    // Tries the key and lets it go: the card is not holding it.
    KeyState checkCardKey(HotKeyID id, const HotKeySpec& spec);
    void checkCardKeys();
    void logHotKeys(const QString& prefix);
    // The desktop reports other keys than before: every key is registered or probed again on the path it
    // has now, and the rows follow.
    void desktopKeysChanged();
    // Keys read while the preferences could not be read are read again once they can be; only keys that
    // differ from those in force are put in force, on the path the session has.
    void takeStoredHotKeys();
    // Opens the first-run location window after delay when the location was never chosen; while the state
    // that says so cannot be read, nothing opens and the question waits for the next call.
    void decideFirstRunLocation(double delay);
    QAction* addAction(const QString& title, void (AppDelegate::*action)());
    // Where no tray shows the status item: the application list's launcher and, once ever, a word on how to
    // reach Orvalin.
    void ensureLauncher();
    // At each start: the notice a run could not take back at its end.
    void withdrawLeftBehindNotice();
    void tellWhereToFindUs();
    // What the running copy is handed: a second launch or a hot-key press.
    void handedOver(const QString& name);
    // Shows the memo list and asks the window manager to bring it forward: the user asked for it, through the
    // desktop's activation token when it gave one.
    void bringMemoListForward(const QString& activationToken = {});
    // The desktop's own Quit (GNOME's top bar) quits as the status menu's does, not only closing the windows;
    // a click on our notice the desktop files under the launcher shows the memo list.
    void offerActionsToTheDesktop();
    // Where no tray shows the status item, a start from the launcher shows the memo list.
    void showWhatALaunchAsks();
    // The autostart entry still starts this program.
    void mendLoginEntry();
    // Waits (bounded) for the copy that holds the lock and did not answer to end, then launches.
    void waitForEndingCopy();
    // Each text that waits for room is tried once more, and the edits of the memo window not yet taken by
    // the store join them in the recovery file; with intoWaiting (the application ends) they join `waiting`
    // too.
    void keepWhatWaits(const QString& when, bool intoWaiting);

    std::unique_ptr<SingleInstance::Lock> instanceLock;
    WakeWatch* wake = nullptr;
    bool launched = false;
    bool quittingCopy = false;
    bool waitingForEndingCopy = false;
    int handOverTries = 0; // while waiting for an ending copy, once a second
    bool terminated = false;
    // No window can be reached any more: nothing is drawn or reloaded.
    bool displayGone = false;
    // This start wrote the launcher (or put it right): the desktop may not have read it yet.
    bool launcherJustWritten = false;
};
