#include "shell/SingleInstance.h"

#include "platform/Paths.h"

#include <QDir>

#include <unistd.h>

namespace SingleInstance {

QString runtimeFile(const QString& identifier, const QString& extension) {
    // Without a runtime folder of its own the user shares the temporary folder with everyone else.
    const bool shared = Paths::runtimeDir() == QDir::tempPath();
    return Paths::runtimeDir() + "/" + identifier + (shared ? "-" + QString::number(::getuid()) : QString()) +
           "." + extension;
}

QString lockPath(const QString& identifier) {
    return runtimeFile(identifier, QStringLiteral("lock"));
}

std::unique_ptr<QLockFile> acquire(const QString& identifier) {
    QDir().mkpath(Paths::runtimeDir());
    auto lock = std::make_unique<QLockFile>(lockPath(identifier));
    // The lock is never refreshed, so it must never go stale by age; a dead holder is noticed by its pid.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0))
        return nullptr;
    return lock;
}

} // namespace SingleInstance
