#include "shell/SingleInstance.h"

#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SingleInstance {

namespace {

// Places tried in turn when the one before cannot hold our lock: eight in the runtime folder, then the one
// outside it. Every copy walks them in the same order, so two copies meet at the same file.
constexpr int runtimePlaces = 8;

QString place(const QString& identifier, int n) {
    if (n == runtimePlaces)
        return outsideLockPath(identifier);
    return n == 0 ? lockPath(identifier) : runtimeFile(identifier, QStringLiteral("lock.%1").arg(n));
}

enum class Outcome { held, heldElsewhere, unusable };

// Takes the file's lock without waiting: 0 when held now, else the errno (EWOULDBLOCK: another open holds
// it).
int lockNow(int fd) {
    int status;
    do {
        status = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (status != 0 && errno == EINTR);
    return status == 0 ? 0 : errno;
}

// Locks the file at path when it is a regular file of ours. Opened without following a link and without
// blocking (a FIFO or device there answers at once) and never read: whatever it holds does not matter.
Outcome tryPlace(const QString& path, int& fd, QString& why) {
    fd = FileRead::openRegular(path, O_RDONLY | O_CREAT, &why, 0600);
    if (fd < 0)
        return Outcome::unusable;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_uid != ::getuid()) {
        why = QStringLiteral("another user's file");
        ::close(fd);
        fd = -1;
        return Outcome::unusable;
    }
    const int error = lockNow(fd);
    if (error == 0)
        return Outcome::held;
    ::close(fd);
    fd = -1;
    if (error == EWOULDBLOCK)
        return Outcome::heldElsewhere;
    why = QString::fromLocal8Bit(std::strerror(error));
    return Outcome::unusable;
}

} // namespace

QString outsideLockPath(const QString& identifier) {
    return realAppSupport() + "/" + identifier + ".lock";
}

QString runtimeFile(const QString& identifier, const QString& extension) {
    // Without a runtime folder of its own the user shares the temporary folder with everyone else.
    const bool shared = Paths::runtimeDir() == QDir::tempPath();
    return Paths::runtimeDir() + "/" + identifier + (shared ? "-" + QString::number(::getuid()) : QString()) +
           "." + extension;
}

QString lockPath(const QString& identifier) {
    return runtimeFile(identifier, QStringLiteral("lock"));
}

Lock::~Lock() {
    if (fd_ >= 0)
        ::close(fd_);
    if (outsideFd_ >= 0)
        ::close(outsideFd_);
}

std::unique_ptr<Lock> acquire(const QString& identifier) {
    QDir().mkpath(Paths::runtimeDir());
    int fd = -1;
    QString path;
    for (int n = 0; n <= runtimePlaces; ++n) {
        path = place(identifier, n);
        if (n == runtimePlaces)
            QDir().mkpath(QFileInfo(path).absolutePath());
        QString why;
        switch (tryPlace(path, fd, why)) {
        case Outcome::held:
            break;
        case Outcome::heldElsewhere:
            return nullptr;
        case Outcome::unusable:
            log("single instance: " + path + " cannot hold the lock (" + why + "); trying the next place");
            continue;
        }
        break;
    }
    // A copy whose runtime folder holds no lock (another user's after su) meets this one only in the data
    // folder, so a copy that holds a place in the runtime folder takes that one too.
    int outsideFd = -1;
    if (fd >= 0 && path != outsideLockPath(identifier)) {
        const QString outside = outsideLockPath(identifier);
        QDir().mkpath(QFileInfo(outside).absolutePath());
        QString why;
        switch (tryPlace(outside, outsideFd, why)) {
        case Outcome::held:
            break;
        case Outcome::heldElsewhere:
            ::close(fd);
            return nullptr;
        case Outcome::unusable:
            log("single instance: " + outside + " cannot hold the lock (" + why + "); holding " + path +
                " alone");
            break;
        }
    }
    if (fd < 0) {
        // Something stands in every place: starting is worth more than the guard against a second copy.
        log(QStringLiteral("single instance: no place can hold the lock; running without it"));
        return std::make_unique<Lock>(-1, QString());
    }
    return std::make_unique<Lock>(fd, path, outsideFd);
}

} // namespace SingleInstance
