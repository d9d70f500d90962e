#include "platform/FileRead.h"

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

} // namespace

std::optional<QByteArray> at(int folder, const char* path, QString* why, qint64 limit) {
    const int fd = ::openat(folder, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        return fail(-1, why, errorText(error), error);
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        return fail(fd, why, errorText(error), error);
    }
    if (S_ISDIR(info.st_mode))
        return fail(fd, why, QStringLiteral("a folder, not a file"), EISDIR);
    if (!S_ISREG(info.st_mode))
        return fail(fd, why, QStringLiteral("not a regular file"), EINVAL);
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

} // namespace FileRead
