#include "platform/FileRead.h"

#include "platform/DiskFault.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileRead {

namespace {

std::optional<QByteArray> fail(int fd, QString* why, const QString& reason, int error) {
    if (why)
        *why = reason;
    if (fd >= 0)
        ::close(fd);
    errno = error;
    return std::nullopt;
}

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Opens without blocking (a FIFO with no writer, or no reader, answers at once) and keeps the descriptor
// only for a regular file; `info` is then its status.
int openChecked(int folder, const char* path, int flags, struct stat& info, QString* why,
                mode_t mode = 0644) {
    if (flags & (O_WRONLY | O_RDWR | O_CREAT))
        flags |= O_NOFOLLOW;
    const int fd = ::openat(folder, path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) {
        const int error = errno;
        // Only a FIFO, socket or device with no peer answers "no such device or address".
        if (error == ENXIO)
            fail(-1, why, QStringLiteral("not a regular file"), EINVAL);
        else if (error == EISDIR)
            fail(-1, why, QStringLiteral("a folder, not a file"), EISDIR);
        else if (error == ELOOP && (flags & O_NOFOLLOW))
            fail(-1, why, QStringLiteral("a link, not followed"), ELOOP);
        else
            fail(-1, why, errorText(error), error);
        return -1;
    }
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        fail(fd, why, errorText(error), error);
        return -1;
    }
    if (S_ISDIR(info.st_mode)) {
        fail(fd, why, QStringLiteral("a folder, not a file"), EISDIR);
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        fail(fd, why, QStringLiteral("not a regular file"), EINVAL);
        return -1;
    }
    return fd;
}

} // namespace

int openRegular(const QString& path, int flags, QString* why, mode_t mode) {
    struct stat info;
    const int fd = openChecked(AT_FDCWD, QFile::encodeName(path).constData(), flags, info, why, mode);
    // Blocking from here on for whoever streams it: a regular file never waits for a peer. The whole-file
    // reader leaves the flag, which a regular file ignores, and saves the two calls on every record.
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::unique_ptr<QFile> device(const QString& path, QString* why) {
    const int fd = openRegular(path, O_RDONLY, why);
    if (fd < 0)
        return nullptr;
    auto file = std::make_unique<QFile>();
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        const QString reason = file->errorString();
        ::close(fd);
        if (why)
            *why = reason;
        errno = EIO;
        return nullptr;
    }
    return file;
}

bool failsForTheFile(int error) {
    switch (error) {
    case EINVAL: // not a regular file
    case EISDIR:
    case EFBIG:
    case ELOOP:
    case EACCES:
    case EPERM:
        return true;
    default:
        return false;
    }
}

std::optional<QByteArray> at(int folder, const char* path, QString* why, qint64 limit) {
    if (failRead)
        if (const int error = failRead(path))
            return fail(-1, why, errorText(error), error);
    struct stat info;
    const int fd = openChecked(folder, path, O_RDONLY, info, why);
    if (fd < 0)
        return std::nullopt;
    const auto tooLarge = [&] {
        return fail(fd, why, QStringLiteral("larger than %1 bytes").arg(limit), EFBIG);
    };
    if (info.st_size > limit)
        return tooLarge();
    // The size said is only a hint (the file may grow while it is read): the bound holds whatever comes.
    QByteArray bytes;
    bytes.resize(qsizetype(info.st_size) + 1);
    qsizetype size = 0;
    for (;;) {
        if (size == bytes.size()) {
            if (size > limit)
                return tooLarge();
            bytes.resize(qsizetype(std::min<qint64>(qint64(bytes.size()) * 2, limit + 1)));
        }
        const ssize_t got = ::read(fd, bytes.data() + size, size_t(bytes.size() - size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            return fail(fd, why, errorText(error), error);
        }
        if (got == 0)
            break;
        size += got;
    }
    if (size > limit)
        return tooLarge();
    ::close(fd);
    bytes.truncate(size);
    return bytes;
}

std::optional<QByteArray> whole(const QString& path, QString* why, qint64 limit) {
    return at(AT_FDCWD, QFile::encodeName(path).constData(), why, limit);
}

ssize_t appendOnce(int fd, const QByteArray& bytes) {
    const qint64 allowed = DiskFault::allow(fd, bytes.size());
    if (allowed == 0 && !bytes.isEmpty())
        return -1;
    ssize_t written;
    do {
        written = ::write(fd, bytes.constData(), size_t(allowed));
    } while (written < 0 && errno == EINTR);
    return written;
}

ssize_t appendWhole(int fd, const QByteArray& bytes) {
    const ssize_t written = appendOnce(fd, bytes);
    const int writeErrno = errno;
    if (written > 0 && written < bytes.size()) {
        // Appending leaves the offset at the end of what was written.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        struct stat after {};
        if (end >= written && ::fstat(fd, &after) == 0 && after.st_size == end)
            (void)!::ftruncate(fd, end - written);
    }
    errno = writeErrno;
    return written;
}

} // namespace FileRead
