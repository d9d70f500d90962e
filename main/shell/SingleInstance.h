#pragma once
// One running copy per bundle identifier: an advisory lock (flock) on a file in the user's runtime folder and
// on one in the data folder (the only one when the runtime folder cannot hold a lock), held for the life of
// the process. The kernel drops it when the holder dies, so the file's content never matters and a copy that
// died leaves nothing to judge stale.

#include <QString>

#include <memory>

namespace SingleInstance {
// $XDG_RUNTIME_DIR/<identifier>.<extension> (in the shared temporary folder, with the user id in the name)
QString runtimeFile(const QString& identifier, const QString& extension);
// $XDG_RUNTIME_DIR/<identifier>.lock
QString lockPath(const QString& identifier);
// The place outside the runtime folder, for a runtime folder that can hold no lock (full, or another user's
// after su): <the data folder of both editions>/<identifier>.lock
QString outsideLockPath(const QString& identifier);

// The held lock; released when it goes.
class Lock {
public:
    explicit Lock(int fd, QString path, int outsideFd = -1)
        : fd_(fd), outsideFd_(outsideFd), path_(std::move(path)) {}
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // The first file locked; empty when no place could hold a lock and this copy runs without one.
    const QString& path() const { return path_; }

private:
    int fd_;
    int outsideFd_; // the data folder's place, held beside one in the runtime folder
    QString path_;
};

// The held lock, or nothing when another running process holds it.
std::unique_ptr<Lock> acquire(const QString& identifier);
} // namespace SingleInstance
