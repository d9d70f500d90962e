/*
 * Simulates a full disk below one folder: set() stores the folder's canonical path and a byte
 * budget, allow() is asked before a write to a descriptor and returns how many of its bytes may
 * go, taking them from the budget, and clear() turns it off. The flag lets allow() skip the lock
 * and path lookup while nothing is set.
 */
#include "platform/DiskFault.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace DiskFault {

namespace {

std::atomic<bool> active{false};
std::mutex lock;
QByteArray below; // canonical, with a trailing slash
qint64 room = -1;

} // namespace

void set(const QString& folder, qint64 bytes) {
    std::lock_guard guard(lock);
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    below = QFile::encodeName(canonical.isEmpty() ? folder : canonical) + "/";
    room = bytes;
    active = true;
}

void clear() {
    std::lock_guard guard(lock);
    active = false;
    below.clear();
    room = -1;
}

qint64 allow(int fd, qint64 size) {
    if (!active.load(std::memory_order_relaxed))
        return size;
    char path[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(self.c_str(), path, sizeof path);
    // A failed or cut-off link target counts as outside the folder.
    if (length <= 0 || size_t(length) >= sizeof path)
        return size;
    std::lock_guard guard(lock);
    if (!active || room < 0 || !QByteArray::fromRawData(path, length).startsWith(below))
        return size;
    if (room == 0) {
        errno = ENOSPC;
        return 0;
    }
    // Example: room 100, size 150 grants 100 and leaves room 0, so the next call fails with
    // ENOSPC.
    const qint64 granted = std::min(size, room);
    room -= granted;
    return granted;
}

} // namespace DiskFault
