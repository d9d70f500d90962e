#pragma once
// Keeping imported stickies current: a watch on the Stickies folder that turns a burst of changes into one
// call once the folder has been quiet, and the sync that re-imports in the background at launch, on a
// folder change and before a summary.

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QObject;
class QTimer;

// Decides when a burst of signals has gone quiet.
struct Debounce {
    double quiet = 0;
    std::optional<QDateTime> lastSignal;

    explicit Debounce(double quiet) : quiet(quiet) {}
    void signal(const QDateTime& at) { lastSignal = at; }
    bool shouldFire(const QDateTime& now) const {
        return lastSignal && quiet <= lastSignal->msecsTo(now) / 1000.0;
    }
    void fired() { lastSignal.reset(); }
};

// File events on one folder and on each package in it (inotify, read on the watcher's own thread and
// handed to the main thread at most once per `latency`), turned into one onChange per quiet burst.
// Every call is made on the main thread; stopping or destroying the watcher ends its events.
class StickiesWatcher {
public:
    StickiesWatcher();
    ~StickiesWatcher();
    StickiesWatcher(const StickiesWatcher&) = delete;
    StickiesWatcher& operator=(const StickiesWatcher&) = delete;

    // Called on the main thread once per quiet burst.
    std::function<void()> onChange;
    // The folder last passed to start.
    std::optional<QString> folder;
    // Seconds between two hand-offs of events to the main thread.
    double latency = 1.0;

    void start(const QString& folder);
    void stop();
    void signal(const QDateTime& at = QDateTime::currentDateTimeUtc());
    bool isWatching() const { return stream != nullptr; }

private:
    struct Stream;
    void check();

    Debounce debounce{2.0};
    std::unique_ptr<QObject> context; // the target of hand-offs and the timer's owner
    QTimer* timer = nullptr;
    std::unique_ptr<Stream> stream;
    int generation = 0; // hand-offs of an earlier stream are dropped
};

// Re-imports the Stickies folder in the background once the user's first import is done and while they
// keep syncing on. Owns its watcher. Every call on the main thread.
class StickiesSync {
public:
    StickiesSync();
    ~StickiesSync();
    StickiesSync(const StickiesSync&) = delete;
    StickiesSync& operator=(const StickiesSync&) = delete;

    StickiesWatcher watcher;
    // Called on the main thread after every background run.
    std::function<void()> onUpdated;
    // Seconds after a run that could not write a sticky (a full disk) until the next run tries it again.
    static inline double retryDelay = 60.0;

    // The user keeps syncing and a first import was done.
    static bool isEnabled();
    // Watches the Stickies folder when enabled, else stops watching.
    void startIfEnabled();
    // Imports changed stickies on a background queue, then calls completion on the main thread. When the
    // sync is off or a run is under way, completion is called at once, before this returns.
    void syncNow(const QString& reason, std::function<void()> completion = {});
    bool isRunning() const { return running; }

private:
    bool running = false;
    bool retryPending = false;
    // Background work holds this weakly; the sync gone, its results are dropped.
    std::shared_ptr<StickiesSync*> self;
};
