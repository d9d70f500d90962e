#include "capture/FolderWatcher.h"

#include "capture/ScreenshotName.h"
#include "foundation/Log.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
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

bool tooOld(const QDateTime& modified, const QDateTime& now) {
    return modified.isValid() && modified.msecsTo(now) > qint64(maxAgeSeconds * 1000);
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

std::optional<QString> screenshotIn(const QString& folder, const QString& file, QString* why) {
    const auto fail = [why](const QString& reason) {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    const QFileInfo info(file);
    const QString name = info.fileName();
    if (!QDir::isAbsolutePath(file) || !ScreenshotName::matches(name))
        return fail(QStringLiteral("not named as a screenshot"));
    // Made canonical first: a path through ".." or a linked folder names the file it reaches.
    const QString inside = QFileInfo(info.path()).canonicalFilePath();
    const QString watched = QFileInfo(folder).canonicalFilePath();
    if (inside.isEmpty())
        return fail(QStringLiteral("its folder is gone"));
    if (watched.isEmpty() || inside != watched)
        return fail("not in the watched folder " + folder);
    const QString path = watched + QLatin1Char('/') + name;
    if (const auto notFile = notAFile(path))
        return fail(*notFile);
    QString reason;
    const int fd = FileRead::openRegular(path, O_RDONLY | O_NOFOLLOW, &reason);
    if (fd < 0)
        return fail(reason);
    ::close(fd);
    return folder + QLatin1Char('/') + name;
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

void FolderWatcher::start(bool takeExisting) {
    const QStringList names = list();
    if (!takeExisting)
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
    folderWd = watch;
    source = std::thread([this] { readEvents(); });
    log("watcher: watching " + folder + " (" + QString::number(names.size()) + " existing files)");
    // What is there already is looked at as if it had just come.
    if (takeExisting)
        queueScan();
}

void FolderWatcher::queueScan() {
    if (scanPending.exchange(true))
        return;
    const std::weak_ptr<FolderWatcher> weak = weak_from_this();
    queue->async([weak] {
        if (const auto self = weak.lock()) {
            // Cleared before the listing: an event read from here on needs a listing after this one.
            self->scanPending = false;
            self->scan();
        }
    });
}

// The event source: waits for folder changes and queues a scan for them. A scan not yet begun covers every
// event read before it begins, so at most one waits at a time: a burst of entries costs a few listings of the
// folder, not one per read. Each new screenshot is told to the owner here, at once: the scan that settles it
// may wait seconds behind the settling of the others.
void FolderWatcher::readEvents() {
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
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            for (const char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                const QString name = event->len ? QFile::decodeName(event->name) : QString();
                if (event->mask & IN_Q_OVERFLOW) {
                    any = true;
                } else if (parentWd >= 0 && event->wd == parentWd) {
                    if ((event->mask & IN_ISDIR) && name == QFileInfo(folder).fileName())
                        tellBack();
                } else if (event->wd == folderWd) {
                    any = true;
                    if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))
                        lostFolder();
                    else if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && !(event->mask & IN_ISDIR) &&
                             !name.isEmpty())
                        arrivedEarly(name);
                }
            }
        }
        if (any)
            queueScan();
    }
}

void FolderWatcher::arrivedEarly(const QString& name) {
    if (!ScreenshotName::matches(name))
        return;
    const QString path = folder + QLatin1Char('/') + name;
    // What the scan would skip is not told (the scan logs it); neither is a name gone already.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (tooOld(QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000,
                                              Qt::UTC),
               now))
        return;
    std::lock_guard guard(lock);
    if (toldByScan.remove(name) || reported.contains(name))
        return;
    reported.insert(name, {now, ++reports, false});
    // Told under the lock: the owner hears of it before anything the scan says of the same name.
    const std::weak_ptr<FolderWatcher> weak = weak_from_this();
    Dispatch::onMain([weak, path, now] {
        const auto self = weak.lock();
        if (self && self->onSeen)
            self->onSeen(path, now);
    });
}

void FolderWatcher::lostFolder() {
    if (folderGone.exchange(true))
        return;
    // A folder moved away is still followed by its watch: its path no longer names it.
    inotify_rm_watch(fd, folderWd);
    folderWd = -1;
    log("watcher: folder went: " + folder);
    const std::weak_ptr<FolderWatcher> weak = weak_from_this();
    Dispatch::onMain([weak] {
        const auto self = weak.lock();
        if (self && self->onFolderGone)
            self->onFolderGone();
    });
    // Its parent tells when a folder is made at the path again; a parent that went too leaves that to the
    // owner's own refresh.
    parentWd = inotify_add_watch(fd, QFile::encodeName(QFileInfo(folder).absolutePath()).constData(),
                                 IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (QFileInfo(folder).isDir())
        tellBack();
}

void FolderWatcher::tellBack() {
    if (backTold)
        return;
    backTold = true;
    log("watcher: a folder is at " + folder + " again");
    const std::weak_ptr<FolderWatcher> weak = weak_from_this();
    Dispatch::onMain([weak] {
        const auto self = weak.lock();
        if (self && self->onFolderBack)
            self->onFolderBack();
    });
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

void FolderWatcher::drop(const QString& name) {
    if (!reported.remove(name))
        return;
    const std::weak_ptr<FolderWatcher> weak = weak_from_this();
    Dispatch::onMain([weak, path = folder + QLatin1Char('/') + name] {
        const auto self = weak.lock();
        if (self && self->onDropped)
            self->onDropped(path);
    });
}

void FolderWatcher::scan() {
    quint64 mark = 0;
    {
        std::lock_guard guard(lock);
        mark = reports;
    }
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
            std::lock_guard guard(lock);
            drop(name);
            continue;
        }
        const QFileInfo info(path);
        const QDateTime modified = info.exists() ? info.lastModified() : QDateTime();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (tooOld(modified, now)) {
            log("watcher: skip old file " + name);
            std::lock_guard guard(lock);
            drop(name);
            continue;
        }
        // Seen when the folder told of it, which may be well before this scan.
        QDateTime seen = now;
        {
            std::lock_guard guard(lock);
            const auto told = reported.find(name);
            if (told != reported.end()) {
                seen = told->seen;
                told->settling = true;
            } else {
                reported.insert(name, {seen, ++reports, true});
                toldByScan.insert(name);
                Dispatch::onMain([weak, path, seen] {
                    const auto self = weak.lock();
                    if (self && self->onSeen)
                        self->onSeen(path, seen);
                });
            }
        }
        inFlight.insert(name);
        log("watcher: new file " + name);
        queue->async([weak, path, name, seen] {
            const bool ok = waitForStableSize(path);
            if (const auto self = weak.lock())
                self->inFlight.remove(name);
            bool handed = false;
            // What stood there may have been put in the file's place meanwhile.
            if (const auto why = notAFile(path)) {
                log("watcher: skip " + name + ": " + *why);
            } else if (ok && QFileInfo::exists(path)) {
                log("watcher: stable " + name + " after " +
                    QString::number(seen.msecsTo(QDateTime::currentDateTimeUtc())) + "ms");
                handed = true;
                Dispatch::onMain([weak, path, seen] {
                    const auto self = weak.lock();
                    if (self && self->onScreenshot)
                        self->onScreenshot(path, seen);
                });
            } else {
                log("watcher: " + name + " never settled or vanished");
            }
            if (const auto self = weak.lock()) {
                std::lock_guard guard(self->lock);
                if (handed)
                    self->reported.remove(name);
                else
                    self->drop(name);
            }
        });
    }
    // Told of and not settling: gone before this listing, or a name the listing knew already (put back in
    // place between two listings). A name told of after the listing began waits for the next scan.
    std::lock_guard guard(lock);
    for (const QString& name : reported.keys())
        if (const Report report = reported.value(name);
            !report.settling && (report.order <= mark || current.contains(name)))
            drop(name);
    // The event of a name gone from the folder is no longer to come.
    toldByScan.intersect(current);
}
