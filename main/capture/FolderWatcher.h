#pragma once
// Watches one folder for new screenshot files and hands each, once it has stopped growing, to its owner
// on the main thread. Create it with std::make_shared: its queued steps hold it weakly.

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class SerialQueue;

// Blocks the calling thread until the file's size has stayed the same for `quiet` seconds (true) or
// `timeout` seconds have passed (false).
bool waitForStableSize(const QString& path, double quiet = 0.5, double poll = 0.1, double timeout = 10);

class FolderWatcher : public std::enable_shared_from_this<FolderWatcher> {
public:
    explicit FolderWatcher(QString folder);
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    const QString folder;
    // Called on the main thread with each settled screenshot and the time it was first seen.
    std::function<void(const QString& file, const QDateTime& seen)> onScreenshot;
    // Called on the main thread with each new screenshot as soon as it is seen, before it has settled.
    std::function<void(const QString& file, const QDateTime& seen)> onSeen;

    // Takes the first listing and starts watching; a failure shows only in the log.
    void start();
    // Stops the events for good; the owner makes a new watcher to watch again.
    void stop();
    // Whether start() got the folder's events (it cannot while the folder does not exist).
    bool isWatching() const { return fd >= 0; }

    // The entry names of the last listing, read on the watcher's queue (for checks).
    QSet<QString> knownNames();
    // How many times the folder was listed (for checks).
    int listingCount() const { return listings.load(); }

private:
    QStringList list() const;
    void scan();
    void readEvents();

    int fd = -1;
    int wakeFd = -1;
    std::thread source;
    QSet<QString> known;
    QSet<QString> inFlight;
    std::unique_ptr<SerialQueue> queue;
    mutable std::atomic<int> listings{0};
    // A scan is queued and has not begun yet.
    std::atomic<bool> scanPending{false};
};
