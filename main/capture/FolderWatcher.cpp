#include "capture/FolderWatcher.h"

#include "capture/ScreenshotName.h"
#include "foundation/Log.h"
#include "platform/Dispatch.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace {

std::optional<qint64> fileSize(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return qint64(st.st_size);
}

constexpr double maxAgeSeconds = 120;

// Why a name in the folder is no screenshot file: a screenshot tool writes regular files, and anything else
// named like one (a FIFO, a device, a link to some other file) would hold the reader or take in what it
// points at. Nothing when it is a regular file or gone.
std::optional<QString> notAFile(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISREG(st.st_mode))
        return std::nullopt;
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("a link");
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("a folder");
    return QStringLiteral("not a regular file");
}

} // namespace

bool waitForStableSize(const QString& path, double quiet, double poll, double timeout) {
    QElapsedTimer clock;
    clock.start();
    const auto seconds = [](const QElapsedTimer& since, qint64 mark) {
        return (since.nsecsElapsed() - mark) / 1e9;
    };
    qint64 lastChange = 0;
    qint64 lastSize = -1;
    while (seconds(clock, 0) < timeout) {
        const std::optional<qint64> size = fileSize(path);
        if (!size) {
            if (lastSize != -1)
                lastChange = clock.nsecsElapsed();
            lastSize = -1;
        } else if (*size != lastSize) {
            lastChange = clock.nsecsElapsed();
            lastSize = *size;
        } else if (seconds(clock, lastChange) >= quiet) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(poll));
    }
    return false;
}

FolderWatcher::FolderWatcher(QString folder)
    : folder(std::move(folder)), queue(std::make_unique<SerialQueue>(QStringLiteral("orvalin.watcher"))) {}

FolderWatcher::~FolderWatcher() {
    // Nothing may read events into a watcher that is gone.
    stop();
    // Settle steps still queued run to the end (they hold the watcher weakly); the queue is let go off
    // this thread, which may be the GUI thread or the queue's own.
    Dispatch::inBackground([q = std::shared_ptr<SerialQueue>(std::move(queue))]() mutable { q.reset(); });
}

QStringList FolderWatcher::list() const {
    ++listings;
    // Only the names matter: read as the directory gives them, with no sorting and no look at each entry.
    QStringList names;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        names.append(QFile::decodeName(name));
    }
    ::closedir(dir);
    return names;
}

void FolderWatcher::start() {
    const QStringList names = list();
    known = QSet<QString>(names.begin(), names.end());

    const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int watch = notify < 0 ? -1
                                 : inotify_add_watch(notify, QFile::encodeName(folder).constData(),
                                                     IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                                                         IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
    const int wake = watch < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        if (notify >= 0)
            ::close(notify);
        log("watcher: cannot open " + folder);
        return;
    }
    fd = notify;
    wakeFd = wake;
    // The count is taken before the event thread starts: its first scan replaces the set.
    const qsizetype existing = known.size();
    source = std::thread([this] { readEvents(); });
    log("watcher: watching " + folder + " (" + QString::number(existing) + " existing files)");
}

// The event source: waits for folder changes and queues a scan for them. A scan not yet begun covers every
// event read before it begins, so at most one waits at a time: a burst of entries costs a few listings of the
// folder, not one per read.
void FolderWatcher::readEvents() {
    const std::weak_ptr<FolderWatcher> weak = weak_from_this();
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        bool any = false;
        while (::read(fd, buffer, sizeof buffer) > 0)
            any = true;
        if (any && !scanPending.exchange(true)) {
            queue->async([weak] {
                if (const auto self = weak.lock()) {
                    // Cleared before the listing: an event read from here on needs a listing after this one.
                    self->scanPending = false;
                    self->scan();
                }
            });
        }
    }
}

void FolderWatcher::stop() {
    if (!source.joinable())
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
    source.join();
    ::close(wakeFd);
    wakeFd = -1;
    // The descriptor is closed on the watcher's queue, after the scans already queued.
    const int closing = fd;
    fd = -1;
    queue->async([closing] {
        if (closing >= 0)
            ::close(closing);
    });
}

QSet<QString> FolderWatcher::knownNames() {
    QSet<QString> names;
    queue->sync([&] { names = known; });
    return names;
}

void FolderWatcher::scan() {
    const QStringList names = list();
    const QSet<QString> current(names.begin(), names.end());
    const QSet<QString> fresh = current - known;
    known = current;
    const std::weak_ptr<FolderWatcher> weak = weak_from_this();
    for (const QString& name : fresh) {
        if (!ScreenshotName::matches(name) || inFlight.contains(name))
            continue;
        const QString path = folder + QLatin1Char('/') + name;
        if (const auto why = notAFile(path)) {
            log("watcher: skip " + name + ": " + *why);
            continue;
        }
        const QFileInfo info(path);
        const QDateTime modified = info.exists() ? info.lastModified() : QDateTime();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (modified.isValid() && modified.msecsTo(now) > qint64(maxAgeSeconds * 1000)) {
            log("watcher: skip old file " + name);
            continue;
        }
        const QDateTime seen = now;
        inFlight.insert(name);
        log("watcher: new file " + name);
        Dispatch::onMain([weak, path, seen] {
            const auto self = weak.lock();
            if (self && self->onSeen)
                self->onSeen(path, seen);
        });
        queue->async([weak, path, name, seen] {
            const bool ok = waitForStableSize(path);
            if (const auto self = weak.lock())
                self->inFlight.remove(name);
            // What stood there may have been put in the file's place meanwhile.
            if (const auto why = notAFile(path)) {
                log("watcher: skip " + name + ": " + *why);
            } else if (ok && QFileInfo::exists(path)) {
                log("watcher: stable " + name + " after " +
                    QString::number(seen.msecsTo(QDateTime::currentDateTimeUtc())) + "ms");
                Dispatch::onMain([weak, path, seen] {
                    const auto self = weak.lock();
                    if (self && self->onScreenshot)
                        self->onScreenshot(path, seen);
                });
            } else {
                log("watcher: " + name + " never settled or vanished");
            }
        });
    }
}
