#include "capture/DesktopScreenshotMover.h"

#include "capture/ScreenshotLocation.h"
#include "capture/ScreenshotName.h"
#include "foundation/ItemNames.h"
#include "foundation/Log.h"
#include "foundation/Store.h"
#include "foundation/Text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

namespace DesktopScreenshotMover {

namespace {

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

// What a copy gives for a source that is no regular file (a FIFO, a device put in its place).
constexpr int notRegular = -1;
const QString asidePrefix = QStringLiteral(".orvalin-move-");

QString errorText(int code) {
    if (code == notRegular)
        return QStringLiteral("not a regular file");
    return QString::fromLocal8Bit(std::strerror(code));
}

// The name for copy number n: the name itself for 1, else "base n.ext".
QString numberedName(const QString& name, int n) {
    if (n <= 1)
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return name + QLatin1Char(' ') + QString::number(n);
    return name.left(dot) + QLatin1Char(' ') + QString::number(n) + name.mid(dot);
}

// The first free numbered name from n on. Taken is a path that exists (following links) or a listed name
// that is canonically the same text, so that no two look-alike names end up side by side.
int firstFree(const QString& name, const QString& folder, int n) {
    QSet<QString> listed;
    for (const QString& entry : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System))
        listed.insert(nfc(entry));
    for (;; ++n) {
        const QString candidate = numberedName(name, n);
        if (!listed.contains(candidate) && !QFileInfo::exists(folder + QLatin1Char('/') + candidate))
            return n;
    }
}

// A descriptor closed when it goes out of scope.
class HeldFile {
public:
    HeldFile() = default;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() { reset(); }
    void reset(int to = -1) {
        if (fd >= 0)
            ::close(fd);
        fd = to;
    }

private:
    int fd = -1;
};

// Copies a file into the folder under a hidden name of its own, with its mode and times, written through to
// the disk: a copy cut short is never taken for the screenshot. The source is opened without following a link
// and without blocking, and copied only when it is a regular file. The copy holds a lock on its file as long
// as it runs, so that a start removes only copies no running one holds. Gives that name, or the error number.
std::pair<QString, int> copyAside(int sourceDir, const QByteArray& sourceName, const QString& folder,
                                  HeldFile& held) {
    const int in =
        ::openat(sourceDir, sourceName.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0)
        return {{}, errno};
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const int code = errno;
        ::close(in);
        return {{}, code};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        return {{}, notRegular};
    }
    QByteArray aside = encoded(folder + "/" + asidePrefix + "XXXXXX");
    const int out = ::mkostemp(aside.data(), O_CLOEXEC);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        return {{}, code};
    }
    ::flock(out, LOCK_EX | LOCK_NB);
    // The lock stays with a second descriptor of the same open file until the copy is in place.
    held.reset(::dup(out));
    int code = ::fchmod(out, st.st_mode & 07777) == 0 ? 0 : errno;
    char buffer[65536];
    while (!code) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0) {
            if (errno != EINTR)
                code = errno;
            continue;
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got && !code;) {
            const ssize_t put = ::write(out, buffer + done, size_t(got - done));
            if (put >= 0)
                done += put;
            else if (errno != EINTR)
                code = errno;
        }
    }
    if (!code) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    if (!code && ::fsync(out) != 0)
        code = errno;
    if (::close(out) != 0 && !code)
        code = errno;
    ::close(in);
    if (code) {
        ::unlink(aside.constData());
        held.reset();
        return {{}, code};
    }
    return {QFile::decodeName(aside), 0};
}

// Puts a file at a name that must not exist yet: never replaces a file, also one that appears meanwhile.
// Zero, or the error number (EEXIST: the name is taken).
int renameNoReplace(int fromDir, const QByteArray& from, const QByteArray& to) {
    if (::renameat2(fromDir, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    const int code = errno;
    if (code != EINVAL && code != ENOSYS)
        return code;
    // A file system without the no-replace rename: a hard link fails on an existing name too.
    if (::linkat(fromDir, from.constData(), AT_FDCWD, to.constData(), 0) != 0) {
        const int linkError = errno;
        return linkError == EPERM || linkError == ENOTSUP || linkError == EOPNOTSUPP ? EXDEV : linkError;
    }
    if (::unlinkat(fromDir, from.constData(), 0) != 0) {
        const int unlinkError = errno;
        ::unlink(to.constData());
        return unlinkError;
    }
    return 0;
}

// Where neither the no-replace rename nor a hard link is had: the name is taken with an empty file of ours
// first, which the copy then replaces.
int renameOverReserved(const QByteArray& from, const QByteArray& to) {
    const int fd = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    ::close(fd);
    if (::rename(from.constData(), to.constData()) != 0) {
        const int code = errno;
        ::unlink(to.constData());
        return code;
    }
    return 0;
}

// Writes the folder's entries through to the disk, so that a name put in place stays after a crash.
void syncFolder(const QString& folder) {
    const int fd = ::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Moves a file (a name in a folder held open) into the folder under its name or the first free numbered one;
// never replaces an existing file, also when one appears between the check and the move. Across file systems
// it is copied aside in the folder, put in place whole, and only then removed where it was. The step that
// takes it out of its folder runs through `leaving`. Gives the new path, or the error number.
std::pair<QString, int> moveNoReplace(int sourceDir, const QByteArray& src, const QString& name,
                                      const QString& folder, const Leaving& leaving) {
    const auto leave = [&leaving](const std::function<int()>& step) {
        return leaving ? leaving(step) : step();
    };
    QString copied;
    HeldFile held;
    int code = EEXIST;
    int n = firstFree(name, folder, 1);
    for (int attempts = 0; attempts < 1000; ++attempts, n = firstFree(name, folder, n + 1)) {
        const QString destination = folder + QLatin1Char('/') + numberedName(name, n);
        const QByteArray dst = encoded(destination);
        if (copied.isEmpty()) {
            code = leave([&] { return renameNoReplace(sourceDir, src, dst); });
            if (code == 0)
                return {destination, 0};
            if (code != EXDEV) {
                if (code == EEXIST)
                    continue;
                return {{}, code};
            }
            std::tie(copied, code) = copyAside(sourceDir, src, folder, held);
            if (code != 0)
                return {{}, code};
        }
        code = renameNoReplace(AT_FDCWD, encoded(copied), dst);
        if (code == EXDEV)
            code = renameOverReserved(encoded(copied), dst);
        if (code == EEXIST)
            continue;
        if (code != 0)
            break;
        syncFolder(folder);
        code = leave([&] { return ::unlinkat(sourceDir, src.constData(), 0) == 0 ? 0 : errno; });
        if (code != 0) {
            // Both would stay: the copy goes again and the screenshot stays where it was.
            ::unlink(dst.constData());
            return {{}, code};
        }
        return {destination, 0};
    }
    if (!copied.isEmpty())
        ::unlink(encoded(copied).constData());
    return {{}, code};
}

// The same for a file by its path: its folder as the path reaches it, the file itself never through a link.
std::pair<QString, int> moveNoReplace(const QString& source, const QString& name, const QString& folder,
                                      const Leaving& leaving = {}) {
    const QFileInfo info(source);
    const int dir = ::open(encoded(info.absolutePath()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return {{}, errno};
    const auto moved = moveNoReplace(dir, encoded(info.fileName()), name, folder, leaving);
    ::close(dir);
    return moved;
}

// Points the memos taken from a moved file at its new place; gives how many were rewritten.
int updateMemos(const QHash<QString, QString>& newPaths) {
    int updated = 0;
    for (const Item& item : Store::loadAll(false, true)) {
        if (!item.photoOriginalPath)
            continue;
        QString newPath = newPaths.value(nfc(*item.photoOriginalPath));
        if (newPath.isEmpty())
            newPath = newPaths.value(nfc(QDir::cleanPath(*item.photoOriginalPath)));
        if (newPath.isEmpty())
            continue;
        // Re-read and written back under the store's lock, so that a pin or an edit made meanwhile stays.
        std::lock_guard guard(Store::lock());
        const QString dir = item.dirURL();
        if (!QFileInfo::exists(dir + "/" + ItemFile::meta))
            continue;
        std::optional<Item> current = Store::readMetaRaw(dir);
        if (!current)
            continue;
        current->photoOriginalPath = newPath;
        const Store::WriteResult written = Store::writeMeta(*current);
        if (written.ok())
            ++updated;
        else
            log("screenshot move: memo " + current->id + " not updated: " + written.failure);
    }
    return updated;
}

} // namespace

QStringList candidates(const QString& folder) {
    QDir dir(folder);
    if (!dir.exists())
        return {};
    QStringList names;
    for (const QString& name :
         dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!ScreenshotName::matches(nfc(name)))
            continue;
        struct stat st {};
        if (::lstat(encoded(folder + QLatin1Char('/') + name).constData(), &st) != 0)
            continue;
        if (S_ISREG(st.st_mode))
            names.append(name);
    }
    std::sort(names.begin(), names.end());
    QStringList files;
    for (const QString& name : names)
        files.append(folder + QLatin1Char('/') + name);
    return files;
}

int count(const QString& folder) {
    return int(candidates(folder).size());
}

QString uniqueDestination(const QString& rawName, const QString& folder) {
    const QString name = nfc(rawName);
    return folder + QLatin1Char('/') + numberedName(name, firstFree(name, folder, 1));
}

namespace {

// Logs one move's outcome and answers where the file went.
std::optional<QString> told(const QString& name, const QString& destination, int code, int* error) {
    if (error)
        *error = code;
    if (code != 0) {
        log("screenshot move: failed " + name + ": " + errorText(code));
        return std::nullopt;
    }
    log("screenshot move: " + name + " → " + destination);
    return destination;
}

} // namespace

std::optional<QString> moveFile(const QString& file, const QString& folder, const Leaving& leaving,
                                int* error) {
    const QString name = nfc(QFileInfo(file).fileName());
    const auto [destination, code] = moveNoReplace(file, name, folder, leaving);
    return told(name, destination, code, error);
}

std::optional<QString> moveFileAt(int dir, const QString& rawName, const QString& folder,
                                  const Leaving& leaving, int* error) {
    const QString name = nfc(rawName);
    const auto [destination, code] = moveNoReplace(dir, encoded(rawName), name, folder, leaving);
    return told(name, destination, code, error);
}

bool forWantOfRoom(int error) {
    return error == ENOSPC || error == EDQUOT;
}

int removeCopiesCutShort(const QString& folder) {
    const int dir = ::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    QList<QByteArray> names;
    if (DIR* listing = ::fdopendir(::dup(dir))) {
        while (const dirent* entry = ::readdir(listing))
            if (QFile::decodeName(entry->d_name).startsWith(asidePrefix))
                names.append(entry->d_name);
        ::closedir(listing);
    }
    int removed = 0;
    for (const QByteArray& name : std::as_const(names)) {
        const int fd = ::openat(dir, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat held {
        }, named{};
        // A running copy holds its lock until it is put in place or removed, and one just made (not locked
        // yet) was written in the last seconds.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_mtim.tv_sec < ::time(nullptr) - 10 &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dir, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
            ::unlinkat(dir, name.constData(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::close(dir);
    return removed;
}

int pointMemos(const QList<Moved>& moved) {
    // Keyed in the precomposed form: a memo may name the file composed while the folder lists it decomposed.
    QHash<QString, QString> newPaths;
    for (const Moved& pair : moved) {
        newPaths.insert(nfc(pair.from), pair.to);
        newPaths.insert(nfc(QDir::cleanPath(pair.from)), pair.to);
    }
    return newPaths.isEmpty() ? 0 : updateMemos(newPaths);
}

Result move(const QString& from, const QString& to) {
    QDir().mkpath(to);
    if (ScreenshotLocation::same(from, to))
        return {};
    Result result;
    for (const QString& file : candidates(from)) {
        // Names the program makes are precomposed, whatever form the Desktop listed.
        const QString name = nfc(QFileInfo(file).fileName());
        const auto [destination, code] = moveNoReplace(file, name, to);
        if (code == 0) {
            result.moved.append({file, destination});
        } else {
            ++result.failed;
            log("screenshot move: failed " + name + ": " + errorText(code));
        }
    }

    result.memosUpdated = pointMemos(result.moved);

    log(QStringLiteral("screenshot move: %1 moved, %2 failed, %3 memos updated → %4")
            .arg(result.moved.size())
            .arg(result.failed)
            .arg(result.memosUpdated)
            .arg(to));
    return result;
}

} // namespace DesktopScreenshotMover
