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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

namespace DesktopScreenshotMover {

namespace {

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

QString errorText(int code) {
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

// Copies a file into the folder under a hidden name of its own, with its mode and times, written through to
// the disk: a copy cut short is never taken for the screenshot. Gives that name, or the error number.
std::pair<QString, int> copyAside(const QString& source, const QString& folder) {
    const int in = ::open(encoded(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return {{}, errno};
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const int code = errno;
        ::close(in);
        return {{}, code};
    }
    QByteArray aside = encoded(folder + QStringLiteral("/.orvalin-move-XXXXXX"));
    const int out = ::mkostemp(aside.data(), O_CLOEXEC);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        return {{}, code};
    }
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
        return {{}, code};
    }
    return {QFile::decodeName(aside), 0};
}

// Puts a file at a name in the same folder that must not exist yet: never replaces a file, also one that
// appears meanwhile. Zero, or the error number (EEXIST: the name is taken).
int renameNoReplace(const QByteArray& from, const QByteArray& to) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    const int code = errno;
    if (code != EINVAL && code != ENOSYS)
        return code;
    // A file system without the no-replace rename: a hard link fails on an existing name too.
    if (::link(from.constData(), to.constData()) != 0) {
        const int linkError = errno;
        return linkError == EPERM || linkError == ENOTSUP || linkError == EOPNOTSUPP ? EXDEV : linkError;
    }
    if (::unlink(from.constData()) != 0) {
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

// Moves a file into the folder under its name or the first free numbered one; never replaces an existing
// file, also when one appears between the check and the move. Across file systems it is copied aside in the
// folder, put in place whole, and only then removed where it was. Gives the new path, or the error number.
std::pair<QString, int> moveNoReplace(const QString& source, const QString& name, const QString& folder) {
    const QByteArray src = encoded(source);
    QString copied;
    int code = EEXIST;
    int n = firstFree(name, folder, 1);
    for (int attempts = 0; attempts < 1000; ++attempts, n = firstFree(name, folder, n + 1)) {
        const QString destination = folder + QLatin1Char('/') + numberedName(name, n);
        const QByteArray dst = encoded(destination);
        if (copied.isEmpty()) {
            code = renameNoReplace(src, dst);
            if (code == 0)
                return {destination, 0};
            if (code != EXDEV) {
                if (code == EEXIST)
                    continue;
                return {{}, code};
            }
            std::tie(copied, code) = copyAside(source, folder);
            if (code != 0)
                return {{}, code};
        }
        code = renameNoReplace(encoded(copied), dst);
        if (code == EXDEV)
            code = renameOverReserved(encoded(copied), dst);
        if (code == EEXIST)
            continue;
        if (code != 0)
            break;
        syncFolder(folder);
        if (::unlink(src.constData()) != 0) {
            // Both would stay: the copy goes again and the screenshot stays where it was.
            code = errno;
            ::unlink(dst.constData());
            return {{}, code};
        }
        return {destination, 0};
    }
    if (!copied.isEmpty())
        ::unlink(encoded(copied).constData());
    return {{}, code};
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

std::optional<QString> moveFile(const QString& file, const QString& folder) {
    const QString name = nfc(QFileInfo(file).fileName());
    const auto [destination, code] = moveNoReplace(file, name, folder);
    if (code != 0) {
        log("screenshot move: failed " + name + ": " + errorText(code));
        return std::nullopt;
    }
    log("screenshot move: " + name + " → " + destination);
    return destination;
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
