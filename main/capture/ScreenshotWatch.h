#pragma once
// Keeps a folder watcher on the folder screenshots are saved to and, for a while after the location
// changed, a second one on the previous folder, since the system may keep saving there for a bit.
// Lives on the main thread; create it with std::make_shared (watchers and the timer hold it weakly).

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "capture/WatchRecord.h"

#include <functional>
#include <memory>
#include <optional>

class FolderWatcher;
class QTimer;
class SerialQueue;

class ScreenshotWatch : public std::enable_shared_from_this<ScreenshotWatch> {
public:
    enum class Arrival { New, Old };
    static QString toString(Arrival arrival);
    static std::optional<Arrival> fromString(const QString& text);

    struct ArrivalRecord {
        QString name;
        Arrival from;
    };

    static constexpr double fallbackDuration = 600;

    ScreenshotWatch();
    ~ScreenshotWatch();
    ScreenshotWatch(const ScreenshotWatch&) = delete;
    ScreenshotWatch& operator=(const ScreenshotWatch&) = delete;

    std::shared_ptr<FolderWatcher> watcher;
    std::optional<QString> folder;
    // The folder did not exist when its watcher started, or went since; the next refresh watches it once it
    // is there again.
    bool folderWasMissing = false;
    std::shared_ptr<FolderWatcher> fallbackWatcher;
    std::optional<QString> fallbackFolder;
    std::optional<QDateTime> fallbackUntil;
    std::unique_ptr<QTimer> fallbackTimer;
    // The folder of a desktop tool that cannot be told where to save (GNOME): watched as long as it is not
    // the current folder, and each screenshot there is moved into the current folder, where it is caught.
    std::shared_ptr<FolderWatcher> toolWatcher;
    std::optional<QString> toolFolder;
    // The tool's folder GNOME Shell of this login writes into where the desktop names another now (the
    // pictures folder renamed or named anew during the login): watched beside it until the login ends.
    std::shared_ptr<FolderWatcher> loginWatcher;
    std::optional<QString> loginFolder;
    // The chosen folder while it is missing and another is watched in its place: waited for, and watched
    // again as soon as it is back.
    std::shared_ptr<FolderWatcher> returnWatcher;
    std::optional<QString> returnFolder;
    std::function<std::optional<QString>()> resolveTool;
    std::function<QString()> resolve;
    // The folder the user chose, also while it does not exist; none when nothing was chosen.
    std::function<std::optional<QString>()> resolveChosen;
    std::function<QDateTime()> now;
    std::function<void(const QString& file, const QDateTime& seen)> onScreenshot;
    // A new screenshot as soon as it is seen, before it has settled: the owner keeps it from then on.
    std::function<void(const QString& file, const QDateTime& seen)> onSeen;
    // A screenshot told through onSeen that will not be handed on through onScreenshot: its watcher dropped
    // it, or let it go unsettled (another folder is watched, the old folder's time is up).
    std::function<void(const QString& file)> onDropped;
    // A screenshot told through onSeen that is now at another place (its folder moved away, or it was moved
    // out of the tool's folder); it is handed on, or told again, from there. Also a memo's screenshot moved
    // into the chosen folder once that is back; its memo on disk is pointed there too.
    std::function<void(const QString& from, const QString& to)> onMoved;
    QList<ArrivalRecord> arrivals;

    // The watch's own record (when set): until when the folders were watched, which they were, the timed
    // watch, the tool's folder of this login and the screenshots taken in. The next run takes what arrived
    // after it as new, and resumes the timed watch.
    std::optional<QString> recordFile;
    // $XDG_STATE_HOME/<edition>.watch.json
    static QString defaultRecordFile();
    // The login, as it can be checked while it lasts: the tool's folder it found at its start is watched
    // until it ends, beside the one named now (GNOME Shell reads the pictures folder once). Empty or none:
    // only the folder named now.
    std::function<QString()> session;
    // The running GNOME Shell of this session (boot, process number and start); empty without one.
    static QString currentSession();
    // When this process started: what was written after it is new at the start.
    QDateTime started = WatchRecord::processStart();

    // Makes sure the current folder is watched; true when it started watching a different folder.
    bool refresh(const QString& reason);
    void startFallback(const QString& previous, double duration = fallbackDuration);
    void stopFallback(const QString& reason);
    bool isFallbackActive() const;
    // Stops the current folder's watcher and forgets the folder; the timed watch goes on. What it had seen
    // is still handed on.
    void stop();
    void stopAll();

    // Every folder whose screenshots this run or the last one took: where a screenshot kept from the last
    // run may lie.
    QStringList watchedFolders();
    // Remembers a screenshot file as taken in (a memo was made of it); whether a file is one of those, by its
    // identity on disk, so a folder moved away and back, or the file moved, brings nothing twice.
    void rememberTaken(const QString& file);
    bool wasTaken(const QString& file);
    // Screenshots the last run left in its folders, written before it ended and never taken in: each is taken
    // in once at the start, without a card. Only in the folders of isScreenshotFolderNow().
    QList<WatchRecord::LeftOver> leftFromLastRun();
    // Whether screenshots in the folder may become memos: it is the chosen folder, the tool's or the one
    // screenshots go to, as named now, or one this run watches.
    bool isScreenshotFolderNow(const QString& dir);

private:
    enum class Role { current, previous, tool, chosen };

    std::shared_ptr<FolderWatcher> makeWatcher(const QString& dir);
    std::optional<Role> roleOf(const FolderWatcher* which) const;
    void seenBy(const FolderWatcher* which, const QString& file, const QDateTime& when);
    void arrivedBy(const FolderWatcher* which, const QString& file, const QDateTime& seen);
    void goneBy(const FolderWatcher* which);
    void backBy(const FolderWatcher* which);
    void finishedBy(const FolderWatcher* which);
    bool isRetired(const FolderWatcher* which) const;
    void moved(const QString& from, const QString& to);
    void arrived(const QString& file, const QDateTime& seen, Arrival from);
    void dropped(const QString& file);
    // Drops what that watcher told of and did not hand on: it will not now.
    void dropUnsettled(const FolderWatcher* which);
    // Lets the current watcher go: with `finishing`, what it saw is still handed on.
    void stopWatcher(bool finishing);
    void endFallback(const QString& reason, bool dropping);
    void startFallbackWatcher(const QString& previous, std::optional<QDateTime> since);
    // Watches the tool's folder (target, when the tool cannot be told) while another folder is chosen.
    void refreshTool(const std::optional<QString>& target);
    void startTool(const QString& target, std::optional<QDateTime> since);
    void stopTool();
    // Starts or stops one of the watches beside the chosen folder's (the tool's folder, the login's); a stopped
    // one still hands on what it saw.
    void startExtra(std::shared_ptr<FolderWatcher>& watcher, std::optional<QString>& at, const QString& target,
                    std::optional<QDateTime> since);
    void stopExtra(std::shared_ptr<FolderWatcher>& watcher, std::optional<QString>& at, const QString& what);
    void arrivedInTool(const FolderWatcher* which, const QString& file, const QDateTime& seen);
    // What follows every refresh: the tool's folder told as in place of the chosen one or not, and what waits
    // for the folder watched now moved in.
    void afterRefresh();
    // The folder a screenshot taken in where the tool saved it goes to: the chosen one, where that is not the
    // tool's own.
    std::optional<QString> moveInTarget(const QString& file);
    // Moves the screenshots waiting for the folder watched now into it, once it is there and watched.
    void moveIn();
    void scheduleMoveIn();
    // Whether the tool's folder holds the screenshots in place of the chosen one (away): told as that starts
    // and as it ends.
    void toolInPlace(bool inPlace, const QString& chosen, const QString& tool);
    void watchChosenReturn(const QString& target);
    void record(const QString& file, Arrival from);
    // When the folder's screenshots were last looked after: from then on, what is in it is new.
    std::optional<QDateTime> sinceFor(const QString& dir);
    void wentAway(const QString& dir);
    // The tool's folder GNOME Shell of this login writes into, where that is not `now`, the folder named now;
    // `now` is noted for the login when it has none.
    std::optional<QString> loginToolFolder(const std::optional<QString>& now);
    void refreshLogin(const std::optional<QString>& target);
    void startLogin(const QString& target, std::optional<QDateTime> since);
    void stopLogin();
    void loadRecord();
    // Writes the record; `wait` at quit.
    void keepRecord(bool wait = false);

    // Screenshots told through onSeen and not yet handed on or dropped, with the watcher that told.
    QHash<QString, const FolderWatcher*> unsettled;
    // Watchers let go that still hand on what they saw, with the role they had.
    QList<QPair<std::shared_ptr<FolderWatcher>, Role>> retired;
    // The tool's folder and the folder its screenshots go to, as the last refresh found them (found once
    // before it, for what a start takes in).
    struct MoveRule {
        std::optional<QString> tool;
        std::optional<QString> into;
    };
    std::optional<MoveRule> moveRule;
    QSet<QString> movingFiles;
    bool moveInQueued = false;
    // The chosen folder and the tool's, while the tool's holds the screenshots in its place.
    std::optional<QPair<QString, QString>> toolInPlaceOf;
    // While memos are being moved into the current folder, what its watcher hands on waits, so that a moved
    // one is known as a memo by then (a copy across file systems is a new file).
    int movingIn = 0;
    QList<QPair<QString, QDateTime>> heldBack;
    // Folders that went, and since when: what is in them when they are back arrived after that.
    QHash<QString, QDateTime> wentAt;
    QSet<QString> runFolders;
    bool launching = false;
    WatchRecord watchRecord;
};
