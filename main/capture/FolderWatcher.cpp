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

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

namespace {

std::optional<qint64> fileSize(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return qint64(st.st_size);
}

constexpr double maxAgeSeconds = 120;
// A folder's going is noticed a moment after it went: what entered it in the moments before is looked at
// again when it comes back (one that is a memo already stays one).
constexpr qint64 goneNoticedAfterMs = 2000;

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
    return waitForStableSize([&path] { return path; }, quiet, poll, timeout);
}

bool waitForStableSize(const std::function<QString()>& path, double quiet, double poll, double timeout) {
    QElapsedTimer clock;
    clock.start();
    const auto seconds = [](const QElapsedTimer& since, qint64 mark) {
        return (since.nsecsElapsed() - mark) / 1e9;
    };
    qint64 lastChange = 0;
    qint64 lastSize = -1;
    while (seconds(clock, 0) < timeout) {
        const QString where = path();
        // Nowhere any more: its folder was removed.
        if (where.isEmpty())
            return false;
        const std::optional<qint64> size = fileSize(where);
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
    if (dirFd >= 0)
        ::close(dirFd);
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

void FolderWatcher::start(std::optional<QDateTime> since, bool throughLink) {
    const QStringList names = list();
    const QByteArray path = QFile::encodeName(folder);
    // What arrived while nobody watched is new, however old: it is looked at as if it had just come.
    if (since)
        for (const QString& name : names) {
            struct stat st {};
            if (!ScreenshotName::matches(name) ||
                ::lstat(QFile::encodeName(folder + QLatin1Char('/') + name).constData(), &st) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            const qint64 written = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
            const qint64 entered = qint64(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1000000;
            // The file system stamps with a coarse clock, a few milliseconds behind.
            const bool arrived = sinceEntered ? entered > since->toMSecsSinceEpoch() - goneNoticedAfterMs &&
                                                    entered - written <= qint64(maxAgeSeconds * 1000)
                                              : written > since->toMSecsSinceEpoch() - 50;
            if (arrived)
                sinceNames.insert(name);
        }
    for (const QString& name : names)
        if (!sinceNames.contains(name))
            known.insert(name);

    const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int wake = notify < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        if (notify >= 0)
            ::close(notify);
        log("watcher: cannot open " + folder);
        return;
    }
    struct stat st {};
    const bool isLink = ::lstat(path.constData(), &st) == 0 && S_ISLNK(st.st_mode);
    // A folder that is a link is watched only where it was one from the start; a real folder that goes
    // comes back only as a real folder.
    linkOk = throughLink && (isLink || ::lstat(path.constData(), &st) != 0);
    if (!isLink || throughLink)
        dirFd = ::open(path.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int openError = dirFd < 0 ? (isLink ? ELOOP : errno) : 0;
    folderWd = dirFd < 0
                   ? -1
                   : inotify_add_watch(notify, path.constData(),
                                       IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_MOVE_SELF |
                                           IN_DELETE_SELF | IN_ONLYDIR | (throughLink ? 0 : IN_DONT_FOLLOW));
    fd = notify;
    wakeFd = wake;
    if (folderWd < 0 || !samePlace()) {
        log("watcher: cannot open " + folder);
        // A folder that is not there (or only a link stands there) is waited for; one that is there and
        // cannot be read stays silent.
        // (A folder put in place of the one opened, between two looks, is looked at again.)
        const bool missing =
            dirFd < 0 ? openError == ENOENT || openError == ENOTDIR || openError == ELOOP : folderWd >= 0;
        if (!missing) {
            ::close(std::exchange(fd, -1));
            ::close(std::exchange(wakeFd, -1));
            return;
        }
        if (folderWd >= 0)
            inotify_rm_watch(fd, folderWd);
        folderWd = -1;
        folderGone = true;
        awaitFolder();
        source = std::thread([this] { readEvents(); });
        return;
    }
    // The folder above tells when this one is removed (it is held open, so it tells nothing itself).
    parentWd = inotify_add_watch(fd, QFile::encodeName(QFileInfo(folder).absolutePath()).constData(),
                                 IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR);
    source = std::thread([this] { readEvents(); });
    log("watcher: watching " + folder + " (" + QString::number(names.size()) + " existing files)");
    if (!sinceNames.isEmpty())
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
        // While the folder is away, the folders above it may go and come back faster than their watches
        // can be moved along: it is also looked for once a second.
        const bool awaiting = folderGone && !backTold;
        const int ready = ::poll(fds, 2, awaiting ? 1000 : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready == 0) {
            if (awaiting)
                awaitFolder();
            continue;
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
                    continue;
                }
                if (parentWd >= 0 && event->wd == parentWd) {
                    if (!folderGone) {
                        // The folder is held open, so its removal is told only here, by the folder above it.
                        if (((event->mask & (IN_DELETE | IN_MOVED_FROM)) &&
                             name == QFileInfo(folder).fileName()) ||
                            ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && !samePlace())) {
                            any = true;
                            lostFolder();
                        }
                    } else if ((event->mask & IN_ISDIR) || (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
                        // A folder on the way down made, or the one watched went: looked at again.
                        awaitFolder();
                    }
                }
                // A folder reached through a link to the folder above it is that folder's own watch: one
                // watch tells of both.
                if (folderWd >= 0 && event->wd == folderWd) {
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
    const std::optional<QString> place = placeNow();
    log("watcher: folder went: " + folder +
        (place && *place != folder ? " (now " + *place + ")" : QString()));
    const std::weak_ptr<FolderWatcher> weak = weak_from_this();
    Dispatch::onMain([weak] {
        const auto self = weak.lock();
        if (self && self->onFolderGone)
            self->onFolderGone();
    });
    awaitFolder();
}

bool FolderWatcher::isBack() const {
    struct stat st {};
    const QByteArray path = QFile::encodeName(folder);
    if (::lstat(path.constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) || (linkOk && S_ISLNK(st.st_mode) && QFileInfo(folder).isDir());
}

void FolderWatcher::awaitFolder() {
    // The nearest folder above it that exists tells when the next one down is made, until the folder itself
    // is there; made between two looks, it is found by the look after the watch.
    for (int tries = 0; tries < 64; ++tries) {
        if (isBack()) {
            tellBack();
            return;
        }
        QString above = QFileInfo(folder).absolutePath();
        while (!QFileInfo(above).isDir() && above != QLatin1String("/"))
            above = QFileInfo(above).absolutePath();
        const int wd =
            inotify_add_watch(fd, QFile::encodeName(above).constData(),
                              IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (parentWd >= 0 && wd != parentWd)
            inotify_rm_watch(fd, parentWd);
        parentWd = wd;
        QString again = QFileInfo(folder).absolutePath();
        while (!QFileInfo(again).isDir() && again != QLatin1String("/"))
            again = QFileInfo(again).absolutePath();
        if (again == above && !isBack())
            return;
    }
}

bool FolderWatcher::samePlace() const {
    struct stat held {
    }, named{};
    if (dirFd < 0 || ::fstat(dirFd, &held) != 0)
        return false;
    const QByteArray path = QFile::encodeName(folder);
    if ((linkOk ? ::stat(path.constData(), &named) : ::lstat(path.constData(), &named)) != 0)
        return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::optional<QString> FolderWatcher::placeNow() const {
    if (samePlace())
        return folder;
    if (dirFd < 0)
        return std::nullopt;
    // The kernel knows where the folder we hold is now, or that it was removed.
    const QString place = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(dirFd));
    if (place.isEmpty() || place.endsWith(QLatin1String(" (deleted)")))
        return std::nullopt;
    struct stat held {
    }, named{};
    if (::fstat(dirFd, &held) != 0 || ::stat(QFile::encodeName(place).constData(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return std::nullopt;
    return place;
}

void FolderWatcher::tellBack() {
    if (backTold.exchange(true))
        return;
    log("watcher: a folder is at " + folder + " again");
    const std::weak_ptr<FolderWatcher> weak = weak_from_this();
    Dispatch::onMain([weak] {
        const auto self = weak.lock();
        if (self && self->onFolderBack)
            self->onFolderBack();
    });
}

void FolderWatcher::finish() {
    stop();
    finishing = true;
    const std::weak_ptr<FolderWatcher> weak = weak_from_this();
    // One last look; the settling it queues runs before the word that all is done.
    queue->async([weak] {
        const auto self = weak.lock();
        if (!self)
            return;
        if (self->dirFd >= 0)
            self->scan();
        self->queue->async([weak] {
            Dispatch::onMain([weak] {
                const auto watcher = weak.lock();
                if (watcher && watcher->onFinished)
                    watcher->onFinished();
            });
        });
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

int FolderWatcher::leave(const QString& name, const std::function<int()>& step) {
    {
        std::lock_guard guard(lock);
        ++leaving[name];
    }
    const int result = step();
    const auto done = [this, name] {
        if (const auto it = leaving.find(name); it != leaving.end() && --*it <= 0)
            leaving.erase(it);
    };
    if (result != 0) {
        std::lock_guard guard(lock);
        done();
        return result;
    }
    // A scan between the move and this step may have listed a new file under the name as known: the name is
    // forgotten and the folder looked at again. One that listed the name gone forgot it already.
    const std::weak_ptr<FolderWatcher> weak = weak_from_this();
    queue->async([weak, name, done] {
        const auto self = weak.lock();
        if (!self)
            return;
        bool forget = false;
        {
            std::lock_guard guard(self->lock);
            forget = self->leaving.contains(name);
            if (forget)
                done();
        }
        if (forget && self->known.remove(name))
            self->queueScan();
    });
    return 0;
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
    if (!samePlace()) {
        // The path names another folder now, or none: what was told of follows the folder it arrived in,
        // wherever that went; what the path names now is not this watcher's.
        QList<QPair<QString, QDateTime>> following;
        {
            std::lock_guard guard(lock);
            for (auto it = reported.begin(); it != reported.end(); ++it)
                if (!it->settling) {
                    it->settling = true;
                    following.append({it.key(), it->seen});
                }
        }
        for (const auto& [name, seen] : std::as_const(following))
            if (!inFlight.contains(name)) {
                inFlight.insert(name);
                log("watcher: new file " + name);
                settle(name, seen);
            }
        return;
    }
    const QSet<QString> current(names.begin(), names.end());
    const QSet<QString> fresh = current - known;
    known = current;
    {
        // A name that left and is not listed is forgotten by this listing already.
        std::lock_guard guard(lock);
        leaving.removeIf(
            [&current](QHash<QString, int>::iterator entry) { return !current.contains(entry.key()); });
    }
    const std::weak_ptr<FolderWatcher> weak = weak_from_this();
    for (const QString& name : fresh) {
        const bool arrivedSince = sinceNames.remove(name);
        if (!ScreenshotName::matches(name) || inFlight.contains(name))
            continue;
        // Once let go, only what was told of before is still handed on.
        if (finishing) {
            std::lock_guard guard(lock);
            if (!reported.contains(name))
                continue;
        }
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
        if (!arrivedSince && tooOld(modified, now)) {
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
        settle(name, seen);
    }
    // Told of and not settling: gone before this listing, or a name the listing knew already (put back in
    // place between two listings). A name told of after the listing began waits for the next scan.
    std::lock_guard guard(lock);
    for (const QString& name : reported.keys())
        if (const Report report = reported.value(name);
            !report.settling && !leaving.contains(name) && (report.order <= mark || current.contains(name)))
            drop(name);
    // The event of a name gone from the folder is no longer to come.
    toldByScan.intersect(current);
}

void FolderWatcher::settle(const QString& name, const QDateTime& seen) {
    const std::weak_ptr<FolderWatcher> weak = weak_from_this();
    const QString original = folder + QLatin1Char('/') + name;
    queue->async([weak, original, name, seen] {
        // Where the file is now: in its folder, wherever that was moved; nowhere once the folder is removed.
        // A watcher that is gone hands nothing on: once its file is not there, waiting for it to come back
        // would only hold up the queue behind it.
        const auto where = [weak, original, name]() -> QString {
            const auto self = weak.lock();
            if (!self)
                return QFileInfo::exists(original) ? original : QString();
            const std::optional<QString> place = self->placeNow();
            return place ? *place + QLatin1Char('/') + name : QString();
        };
        const bool ok = waitForStableSize(where);
        const QString path = where();
        if (const auto self = weak.lock())
            self->inFlight.remove(name);
        bool handed = false;
        // What stood there may have been put in the file's place meanwhile.
        if (const auto why = path.isEmpty() ? std::nullopt : notAFile(path)) {
            log("watcher: skip " + name + ": " + *why);
        } else if (ok && !path.isEmpty() && QFileInfo::exists(path)) {
            log("watcher: stable " + name + " after " +
                QString::number(seen.msecsTo(QDateTime::currentDateTimeUtc())) + "ms");
            if (path != original)
                log("watcher: " + name + " is now in " + QFileInfo(path).absolutePath());
            handed = true;
            Dispatch::onMain([weak, original, path, seen] {
                const auto self = weak.lock();
                if (!self)
                    return;
                if (path != original && self->onMoved)
                    self->onMoved(original, path);
                if (self->onScreenshot)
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
