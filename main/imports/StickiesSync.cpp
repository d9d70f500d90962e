/*
 * Keeps imported stickies current while sync is on. StickiesWatcher runs an inotify thread
 * (Stream) over the folder and each package in it, which hands changes to the watcher's own thread
 * at most once per latency; there each one restarts a debounce timer, and onChange runs only after
 * the quiet time has passed. StickiesSync connects onChange to syncNow, which runs
 * StickiesImporter::run in the background and records the sync time. Back on the main thread it
 * clears running, schedules a retry after retryDelay when stickies were left unwritten, and calls
 * onUpdated. Callbacks reach the sync object only through weak copies of a shared pointer, so late
 * ones find it gone.
 */
#include "imports/StickiesSync.h"

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/RepeatingFailure.h"
#include "foundation/Store.h"
#include "imports/StickiesImporter.h"
#include "imports/StickiesParse.h"
#include "platform/Dispatch.h"

#include <QFile>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <thread>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Marks the runs syncNow schedules for itself; those go through RepeatingFailure::attempt.
const QString retryReason = QStringLiteral("retry");

// IN_DELETE_SELF and IN_MOVE_SELF report the watched folder itself going away; IN_ONLYDIR makes
// adding a watch fail on anything that is not a folder.
constexpr uint32_t folderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

} // namespace

// The inotify source: one thread that reads the events of the folder and of each package in it, and hands
// them on at most once per latency (the first of a burst at once).
struct StickiesWatcher::Stream {
    int fd = -1;
    // An eventfd the destructor writes to; poll sees it and loop returns, so the join can finish.
    int wake = -1;
    std::thread thread;

    // Order matters: wake the thread, wait for it, then close the descriptors it polls, which it
    // must no longer be using.
    ~Stream() {
        if (wake >= 0) {
            const uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
        }
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            ::close(fd);
        if (wake >= 0)
            ::close(wake);
    }

    // A package that is a link is not watched: what it points to lies outside the folder.
    void watchPackage(QHash<int, QByteArray>& packages, const QByteArray& path) {
        // A watch that cannot be added is left out; the folder's own watch still reports changes
        // to the package entry.
        const int wd = inotify_add_watch(fd, path.constData(), folderMask | IN_DONT_FOLLOW);
        if (wd >= 0)
            packages.insert(wd, path);
    }

    void loop(QString folder, int folderWd, double latency, std::function<void()> deliver) {
        // Maps watch descriptors to package paths; only the loop's thread touches it.
        QHash<int, QByteArray> packages;
        const QByteArray folder8 = StickiesParse::entryBytes(folder);
        // Packages already present are watched here, later ones when their creation or arrival is
        // reported.
        if (DIR* dir = ::opendir(folder8.constData())) {
            while (const dirent* entry = ::readdir(dir))
                if (StickiesParse::isPackageName(entry->d_name))
                    watchPackage(packages, folder8 + "/" + entry->d_name);
            ::closedir(dir);
        }
        using Clock = std::chrono::steady_clock;
        const auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(latency));
        std::optional<Clock::time_point> lastDelivery;
        bool pending = false;
        alignas(struct inotify_event) char buffer[16384];
        for (;;) {
            int timeout = -1;
            if (pending) {
                // While a delivery is held back, poll waits until latency after the last delivery,
                // plus 1 ms so it does not wake early: last at 0 s, latency 0.5 s and now 0.2 s
                // gives 301 ms.
                const auto due = *lastDelivery + wait - Clock::now();
                timeout = int(std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(due).count() + 1));
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR)
                return;
            // Any event on wake ends the loop, even with inotify events still unread.
            if (fds[1].revents)
                return;
            bool changed = false;
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                // Events vary in length, each the header plus len bytes of name; the loop stops at
                // a header that would not fit in what was read.
                for (ssize_t at = 0; n > 0 && at + ssize_t(sizeof(inotify_event)) <= n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    at += ssize_t(sizeof(inotify_event) + event->len);
                    // IN_IGNORED follows a watch's removal, as when its package is deleted;
                    // dropping the entry keeps stale descriptors out, and it does not count as a
                    // change.
                    if (event->mask & IN_IGNORED) {
                        packages.remove(event->wd);
                        continue;
                    }
                    changed = true;
                    const QByteArray name = event->len ? QByteArray(event->name) : QByteArray();
                    // Only new folders ending in ".rtfd" directly inside the watched folder get a
                    // watch of their own.
                    if (event->wd == folderWd && (event->mask & IN_ISDIR) &&
                        (event->mask & (IN_CREATE | IN_MOVED_TO)) && StickiesParse::isPackageName(name))
                        watchPackage(packages, folder8 + "/" + name);
                }
            }
            const auto now = Clock::now();
            // A change at least latency after the last delivery is delivered at once; a sooner one
            // is held and later changes join it. Latency 1 s, delivery at 0 s, change at 0.3 s:
            // delivered at 1 s.
            if (changed && !pending) {
                if (!lastDelivery || now - *lastDelivery >= wait) {
                    lastDelivery = now;
                    deliver();
                } else {
                    pending = true;
                }
            } else if (pending && now - *lastDelivery >= wait) {
                pending = false;
                lastDelivery = now;
                deliver();
            }
        }
    }
};

// context owns the timer and is the target whose thread receives deliveries.
StickiesWatcher::StickiesWatcher() : context(std::make_unique<QObject>()) {
    timer = new QTimer(context.get());
    timer->setSingleShot(true);
    // A coarse timer may fire up to 5 % early, before the quiet time is over.
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, context.get(), [this] { check(); });
}

StickiesWatcher::~StickiesWatcher() {
    // The events end before the watcher does: nothing is handed to a watcher that is gone.
    stop();
}

void StickiesWatcher::start(const QString& newFolder) {
    stop();
    folder = newFolder;
    // generation lets deliveries queued by an older stream be ignored after a restart.
    ++generation;
    auto created = std::make_unique<Stream>();
    created->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    created->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int folderWd =
        created->fd >= 0 && created->wake >= 0
            ? inotify_add_watch(created->fd, QFile::encodeName(newFolder).constData(), folderMask)
            : -1;
    // On failure stream stays empty, and the descriptors made so far close when created is
    // destroyed.
    if (folderWd < 0) {
        log(QStringLiteral("stickies watch: could not start"));
        return;
    }
    QObject* target = context.get();
    const int gen = generation;
    auto deliver = [this, target, gen] {
        // A delivery from a replaced or stopped stream is dropped by the generation and stream
        // checks.
        Dispatch::onThreadOf(target, [this, gen] {
            if (gen == generation && stream)
                signal(QDateTime::currentDateTimeUtc());
        });
    };
    Stream* raw = created.get();
    // The thread gets the raw Stream; the Stream's destructor joins it before the Stream is freed.
    created->thread = std::thread(
        [raw, newFolder, folderWd, l = latency, deliver] { raw->loop(newFolder, folderWd, l, deliver); });
    stream = std::move(created);
    log(QStringLiteral("stickies watch: on"));
}

void StickiesWatcher::stop() {
    // Resetting stream wakes and joins the thread, so no new delivery is queued after this.
    stream.reset();
    timer->stop();
}

void StickiesWatcher::signal(const QDateTime& at) {
    debounce.signal(at);
    // Each signal restarts the single-shot timer for the quiet time plus 50 ms: quiet 2 s gives
    // 2050 ms.
    timer->start(int((debounce.quiet + 0.05) * 1000));
}

void StickiesWatcher::check() {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // With quiet 2 s and the last signal 1.5 s ago, the timer is set to max(50, 500 + 50) = 550
    // ms.
    if (!debounce.shouldFire(now)) {
        // Woken before the quiet time was over (the clock moved): look again when it is.
        if (debounce.lastSignal)
            timer->start(std::max(50, int(debounce.quiet * 1000 - debounce.lastSignal->msecsTo(now)) + 50));
        return;
    }
    debounce.fired();
    if (onChange)
        onChange();
}

// Callbacks keep weak copies of self; once this object is destroyed they fail to lock it and do
// nothing.
StickiesSync::StickiesSync() : self(std::make_shared<StickiesSync*>(this)) {}

StickiesSync::~StickiesSync() {
    watcher.stop();
}

bool StickiesSync::isEnabled() {
    const Store::State state = Store::loadState();
    // Sync is on unless stickiesSync is explicitly false, and only after a first sync time has
    // been recorded.
    return state.stickiesSync != false && state.stickiesLastSync.has_value();
}

void StickiesSync::startIfEnabled() {
    if (!isEnabled()) {
        watcher.stop();
        return;
    }
    std::weak_ptr<StickiesSync*> weak = self;
    // onChange is replaced at each call and holds only a weak reference.
    watcher.onChange = [weak] {
        if (const auto sync = weak.lock())
            (*sync)->syncNow(QStringLiteral("folder changed"));
    };
    watcher.start(StickiesConfig::folder());
}

void StickiesSync::syncNow(const QString& reason, std::function<void()> completion) {
    // While disabled or while a run is going, a call only runs completion; the change that caused
    // it is not queued.
    if (!isEnabled() || running) {
        if (completion)
            completion();
        return;
    }
    running = true;
    const QString folder = StickiesConfig::folder();
    std::weak_ptr<StickiesSync*> weak = self;
    // Only copies and the weak pointer go to the background, so the run never touches this object.
    Dispatch::inBackground([weak, folder, reason, completion = std::move(completion)]() mutable {
        // Runs that cannot write a sticky are told when that starts and when it ends, not at every retry.
        // Only the retries hold their lines until they end: the other runs may be long, and their lines come
        // as they go.
        static RepeatingFailure unwritten;
        const QString key = QStringLiteral("stickies sync");
        bool retry = false;
        const auto runOnce = [&] {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            const StickiesOutcome<StickiesImportResult> outcome = StickiesImporter::run(folder, false, now);
            // A stopped run leaves stickiesLastSync as it was.
            if (outcome.ok() && outcome.value->stopped) {
                // Stopped for quitting (logged by the importer): the next sync takes up the rest.
            } else if (outcome.ok()) {
                Store::updateState([&](Store::State& state) { state.stickiesLastSync = isoString(now); });
                log(QStringLiteral("stickies sync (") + reason + "): +" +
                    QString::number(outcome.value->new_) + " new, " +
                    QString::number(outcome.value->updated) + " updated, " +
                    QString::number(outcome.value->failed) + " failed");
                // retry is set only by a finished run that left stickies unwritten; runOnce
                // returns true when none were.
                retry = outcome.value->unwritten > 0;
            } else {
                log(QStringLiteral("stickies sync (") + reason + "): failed " + outcome.error.description());
            }
            return !retry;
        };
        // Retries hand runOnce to attempt; other runs call it at once and pass its result to
        // tried.
        if (reason == retryReason)
            unwritten.attempt(key, runOnce);
        else
            unwritten.tried(key, runOnce());
        // running is cleared on the main thread, where syncNow checks it.
        Dispatch::onMain([weak, retry, completion = std::move(completion)] {
            if (const auto sync = weak.lock()) {
                (*sync)->running = false;
                // A sticky that could not be written is tried again once there may be room, not only when the
                // folder changes next.
                if (retry && !(*sync)->retryPending) {
                    (*sync)->retryPending = true;
                    // retryPending lets only one retry wait at a time.
                    Dispatch::onMainAfter(retryDelay, [weak] {
                        if (const auto again = weak.lock()) {
                            (*again)->retryPending = false;
                            (*again)->syncNow(retryReason);
                        }
                    });
                }
                // onUpdated is called after every run, whether it failed, stopped or finished.
                if ((*sync)->onUpdated)
                    (*sync)->onUpdated();
            }
            // completion runs even when the sync object is already gone.
            if (completion)
                completion();
        });
    });
}
