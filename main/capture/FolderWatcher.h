#pragma once
// Watches one folder for new screenshot files and hands each, once it has stopped growing, to its owner
// on the main thread. Create it with std::make_shared: its queued steps hold it weakly.

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class SerialQueue;

// Blocks the calling thread until the file's size has stayed the same for `quiet` seconds (true) or
// `timeout` seconds have passed (false).
bool waitForStableSize(const QString& path, double quiet = 0.5, double poll = 0.1, double timeout = 10);
// The same for a file whose place may change while it is waited for (its folder moved away): each read asks
// where it is now.
bool waitForStableSize(const std::function<QString()>& path, double quiet = 0.5, double poll = 0.1,
                       double timeout = 10);

// The file as the watcher of `folder` names it (the folder's path, "/", the file's name) when it is one that
// watcher takes: named as a screenshot, directly inside the folder once both paths are made canonical, and a
// regular file, not a link, that opens without blocking. Nothing, with the reason in `why`, otherwise.
std::optional<QString> screenshotIn(const QString& folder, const QString& file, QString* why = nullptr);

class FolderWatcher : public std::enable_shared_from_this<FolderWatcher> {
public:
    explicit FolderWatcher(QString folder);
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    const QString folder;
    // Called on the main thread with each settled screenshot and the time it was first seen.
    std::function<void(const QString& file, const QDateTime& seen)> onScreenshot;
    // Called on the main thread with each new screenshot as soon as the folder tells of it, before it has
    // settled: in a burst, its settling waits behind the others'.
    std::function<void(const QString& file, const QDateTime& seen)> onSeen;
    // Called on the main thread with a screenshot told through onSeen that will not be handed on: it went,
    // never settled, or is no regular file.
    std::function<void(const QString& file)> onDropped;
    // Called on the main thread when the folder itself went (removed or moved away), and then once when a
    // folder is at its path again.
    std::function<void()> onFolderGone;
    std::function<void()> onFolderBack;
    // Called on the main thread, just before onScreenshot, when a screenshot told through onSeen is handed on
    // from another place: its folder was moved away meanwhile, and the file went with it.
    std::function<void(const QString& from, const QString& to)> onMoved;
    // Called on the main thread once a watcher told to finish() has handed on or dropped all it had seen.
    std::function<void()> onFinished;

    // With `since` for a folder that comes back: a screenshot there counts as arrived after it when it
    // entered the folder after it (its change time; a move keeps the time it was written) and was written at
    // most 120 s before it entered. Otherwise by the time it was written. Set before start().
    bool sinceEntered = false;

    // Takes the first listing and starts watching; a failure shows only in the log. A folder that does not
    // exist is waited for: onFolderBack tells when it is there. With `since`, the screenshots already there
    // that were written after it count as new (they arrived while nobody watched: a folder made again, or
    // this process was starting). Unless `throughLink`, a link at the folder's own name is not watched through.
    void start(std::optional<QDateTime> since = std::nullopt, bool throughLink = true);
    // Stops the events for good; the owner makes a new watcher to watch again.
    void stop();
    // Stops the events, then hands on what was seen before (and what one last look finds), and tells
    // onFinished.
    void finish();
    // Whether start() got the folder's events (it cannot while the folder does not exist) and the folder
    // has not gone since.
    bool isWatching() const { return fd >= 0 && !folderGone; }
    // Whether it waits for its folder to be there (again): onFolderBack is still to come.
    bool isAwaiting() const { return folderGone && source.joinable() && !backTold; }

    // Runs `step`, which takes the file of that name out of the folder (0 when it went, else an error
    // number), and then has the watcher forget the name on its queue: a screenshot saved under the name it
    // left free, before the folder was listed again, is new. Any thread but the watcher's queue.
    int leave(const QString& name, const std::function<int()>& step);

    // The entry names of the last listing, read on the watcher's queue (for checks).
    QSet<QString> knownNames();
    // How many times the folder was listed (for checks).
    int listingCount() const { return listings.load(); }

private:
    // A screenshot told to the owner as seen and not yet settled or dropped.
    struct Report {
        QDateTime seen;
        quint64 order = 0; // when it was told, against the scans' marks
        bool settling = false;
    };

    QStringList list() const;
    void queueScan();
    void scan();
    // Queues the settling of one screenshot, wherever its folder is by then.
    void settle(const QString& name, const QDateTime& seen);
    // Whether the folder's path still names the folder the watch began on.
    bool samePlace() const;
    // Where the watched folder is now: its path, the place it was moved to, or none once it is removed.
    std::optional<QString> placeNow() const;
    // After the folder went: watches the nearest folder above it that exists, down to the folder itself.
    void awaitFolder();
    bool isBack() const;
    void readEvents();
    // On the event thread: a name the folder told of.
    void arrivedEarly(const QString& name);
    void lostFolder();
    void tellBack();
    // Forgets a report and tells the owner it will not be handed on; under `lock`.
    void drop(const QString& name);

    int fd = -1;
    int wakeFd = -1;
    int folderWd = -1;
    int parentWd = -1;
    int dirFd = -1; // the folder itself, held for where it went
    bool linkOk = true;
    std::atomic<bool> finishing{false};
    // Names in the first listing that arrived after `since`: new, whatever their age.
    QSet<QString> sinceNames;
    std::atomic<bool> backTold{false};
    std::atomic<bool> folderGone{false};
    std::thread source;
    QSet<QString> known;
    QSet<QString> inFlight;
    std::unique_ptr<SerialQueue> queue;
    mutable std::atomic<int> listings{0};
    // A scan is queued and has not begun yet.
    std::atomic<bool> scanPending{false};

    // Shared by the event thread and the watcher's queue.
    std::mutex lock;
    QHash<QString, Report> reported;
    // Names a scan told of before the folder's event for them was read: that event tells nothing new.
    QSet<QString> toldByScan;
    quint64 reports = 0;
    // Names being taken out of the folder, or taken out and not yet forgotten on the queue; a listing without
    // the name forgets it as well.
    QHash<QString, int> leaving;
};
