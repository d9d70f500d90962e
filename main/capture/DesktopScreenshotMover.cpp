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

// Copies a file to a new path that must not exist yet (never replacing one), keeping its mode and times,
// then removes the source. On any failure the copy is taken away again and the source stays.
int copyThenRemove(const QString& source, const QString& destination) {
    const int in = ::open(encoded(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const int code = errno;
        ::close(in);
        return code;
    }
    const int out =
        ::open(encoded(destination).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        return code;
    }
    int code = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            code = errno;
            break;
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer + done, size_t(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                code = errno;
                break;
            }
            done += put;
        }
        if (code)
            break;
    }
    if (!code && ::fsync(out) != 0)
        code = errno;
    if (!code) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    if (::close(out) != 0 && !code)
        code = errno;
    ::close(in);
    if (!code && ::unlink(encoded(source).constData()) != 0)
        code = errno;
    if (code)
        ::unlink(encoded(destination).constData());
    return code;
}

// Moves a file into the folder under its name or the first free numbered one; never replaces an existing
// file, also when one appears between the check and the move. Gives the new path, or the error number.
std::pair<QString, int> moveNoReplace(const QString& source, const QString& name, const QString& folder) {
    int n = firstFree(name, folder, 1);
    for (int attempts = 0; attempts < 1000; ++attempts, n = firstFree(name, folder, n + 1)) {
        const QString destination = folder + QLatin1Char('/') + numberedName(name, n);
        const QByteArray src = encoded(source);
        const QByteArray dst = encoded(destination);
        if (::renameat2(AT_FDCWD, src.constData(), AT_FDCWD, dst.constData(), RENAME_NOREPLACE) == 0)
            return {destination, 0};
        int code = errno;
        if (code == EINVAL || code == ENOSYS) {
            // A file system without the no-replace rename: a hard link fails on an existing name too.
            if (::link(src.constData(), dst.constData()) == 0) {
                if (::unlink(src.constData()) == 0)
                    return {destination, 0};
                code = errno;
                ::unlink(dst.constData());
                return {{}, code};
            }
            code = errno;
            if (code == EPERM || code == ENOTSUP || code == EOPNOTSUPP)
                code = EXDEV;
        }
        if (code == EXDEV)
            code = copyThenRemove(source, destination);
        if (code == 0)
            return {destination, 0};
        if (code != EEXIST)
            return {{}, code};
    }
    return {{}, EEXIST};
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
