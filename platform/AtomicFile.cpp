#include "platform/AtomicFile.h"

#include "platform/DiskFault.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

bool writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const qint64 allowed = DiskFault::allow(fd, left);
        if (allowed == 0)
            return false;
        const ssize_t written = ::write(fd, data, size_t(allowed));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// Removes the oldest copies that keepFileAside left of path beyond the newest `keep`, by their stamps (and
// their "-2", "-3"… within one second). Only what carries such a name goes, and never a folder.
void pruneCopiesAside(const QString& path, int keep) {
    const QFileInfo info(path);
    const QRegularExpression copy("^" + QRegularExpression::escape(info.fileName()) +
                                  "\\.(\\d{8}-\\d{6})(?:-(\\d+))?$");
    struct Copy {
        QString stamp;
        int n;
        QString name;
    };
    std::vector<Copy> copies;
    const QDir folder = info.absoluteDir();
    for (const QString& name : folder.entryList(QDir::Files | QDir::System | QDir::Hidden)) {
        const auto match = copy.match(name);
        if (match.hasMatch())
            copies.push_back(
                {match.captured(1), match.captured(2).isEmpty() ? 1 : match.captured(2).toInt(), name});
    }
    if (int(copies.size()) <= keep)
        return;
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
        return a.stamp != b.stamp ? a.stamp > b.stamp : a.n > b.n;
    });
    for (size_t i = size_t(keep); i < copies.size(); ++i)
        ::unlink(QFile::encodeName(folder.filePath(copies[i].name)).constData());
}

// The writer's temporaries carry the program's name and a random number of fixed width, so no file of an
// editor's (".name.swp") or of the user's (".name.notes") ever looks like one.
const QString temporaryMark = QStringLiteral(".orvalin-tmp-");
constexpr qsizetype temporaryDigits = 16;

QString temporaryName(const QString& fileName) {
    return "." + fileName + temporaryMark +
           QStringLiteral("%1").arg(QRandomGenerator::global()->generate64(), temporaryDigits, 16,
                                    QChar(u'0'));
}

} // namespace

std::optional<PendingFile> writeBeside(const QString& path, const QByteArray& bytes, QString* why,
                                       std::optional<mode_t> mode) {
    const auto failed = [why](int error) -> std::optional<PendingFile> {
        if (why)
            *why = errorText(error);
        return std::nullopt;
    };
    if (failAtomicWrite)
        if (const int error = failAtomicWrite(path))
            return failed(error);
    const QFileInfo info(path);
    PendingFile pending;
    pending.target = QFile::encodeName(info.absoluteFilePath());
    // Hidden, so that nobody listing the folder takes a half-written file for one of ours.
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        pending.temporary = QFile::encodeName(info.absolutePath() + "/" + temporaryName(info.fileName()));
        // 0666 less the umask, as any new file of the user's, or at most the mode asked for; never through a
        // link, never an existing file.
        fd = ::open(pending.temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode ? *mode : 0666);
        if (fd < 0 && errno != EEXIST)
            return failed(errno);
    }
    if (fd < 0)
        return failed(EEXIST);
    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(pending.temporary.constData());
        return failed(error);
    };
    // The permissions of the regular file being replaced carry over, but it stays readable and writable to
    // its owner: a file made unreadable by accident is not rewritten as unreadable.
    struct stat old {};
    if (mode) {
        if (::fchmod(fd, *mode) != 0) // whatever the umask
            return fail(errno);
    } else if (::lstat(pending.target.constData(), &old) == 0 && S_ISREG(old.st_mode) &&
               ::fchmod(fd, (old.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) {
        return fail(errno);
    }
    // No fsync: it costs milliseconds a file, and a full disk already shows in write(2) or close(2).
    if (!writeAll(fd, bytes))
        return fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(pending.temporary.constData());
        return failed(error);
    }
    return pending;
}

QString putInPlace(const PendingFile& file) {
    if (::rename(file.temporary.constData(), file.target.constData()) != 0)
        return errorText(errno);
    return {};
}

void discard(const PendingFile& file) {
    ::unlink(file.temporary.constData());
}

std::optional<PendingFile> takeAside(const QString& path, QString* why) {
    const QFileInfo info(path);
    PendingFile aside;
    aside.target = QFile::encodeName(info.absoluteFilePath());
    struct stat standing {};
    if (::lstat(aside.target.constData(), &standing) != 0 || S_ISDIR(standing.st_mode))
        return std::nullopt;
    for (int attempt = 0; attempt < 100; ++attempt) {
        aside.temporary = QFile::encodeName(info.absolutePath() + "/" + temporaryName(info.fileName()));
        const int error = renameNoReplace(aside.target, aside.temporary);
        if (error == 0)
            return aside;
        if (error == ENOENT)
            return std::nullopt;
        if (error != EEXIST) {
            if (why)
                *why = errorText(error);
            return std::nullopt;
        }
    }
    if (why)
        *why = errorText(EEXIST);
    return std::nullopt;
}

bool isTemporaryOf(const QString& name, const QString& fileName) {
    const QString prefix = "." + fileName + temporaryMark;
    if (name.size() != prefix.size() + temporaryDigits || !name.startsWith(prefix))
        return false;
    for (const QChar c : QStringView(name).sliced(prefix.size()))
        if (!(c >= u'0' && c <= u'9') && !(c >= u'a' && c <= u'f'))
            return false;
    return true;
}

QString writeFileAtomically(const QString& path, const QByteArray& bytes, std::optional<mode_t> mode) {
    QString why;
    const auto pending = writeBeside(path, bytes, &why, mode);
    if (!pending)
        return why;
    why = putInPlace(*pending);
    if (!why.isEmpty())
        discard(*pending);
    return why;
}

int renameNoReplace(const QByteArray& from, const QByteArray& to) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    struct stat taken {};
    if (::lstat(to.constData(), &taken) == 0)
        return EEXIST;
    return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}

std::optional<QString> keepFileAside(const QString& path, QString* why) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path + "." + stamp;
    const QByteArray from = QFile::encodeName(path);
    for (int n = 2;; ++n) {
        const int error = renameNoReplace(from, QFile::encodeName(aside));
        if (error == 0) {
            pruneCopiesAside(path, keptAsideCopies);
            return aside;
        }
        if (error != EEXIST || n > 1000) {
            if (why)
                *why = errorText(error);
            return std::nullopt;
        }
        aside = path + "." + stamp + "-" + QString::number(n);
    }
}
