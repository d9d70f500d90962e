#include "shell/SingleInstance.h"

#include "platform/Paths.h"

#include <QDir>

namespace SingleInstance {

QString lockPath(const QString& identifier) {
    return Paths::runtimeDir() + "/" + identifier + ".lock";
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
