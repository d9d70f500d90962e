#pragma once
// A full disk for tests, without a file system of their own: below one folder, the application's writers
// (the atomic writer and appends) find only so much room, then what a full disk answers: a write cut short,
// then ENOSPC. Off unless a test turns it on; the check costs one atomic load while it is off.

#include <QString>

#include <sys/types.h>

namespace DiskFault {

// Below folder, room more bytes may be written; after that every write there fails. A negative room makes
// the room endless again (the disk freed) while the folder stays set.
void set(const QString& folder, qint64 room);
void clear();

// How many of size bytes a write to the open file fd may put down: size where no fault applies; else what
// room is left, which the write then uses up. 0 with errno ENOSPC when none is left.
qint64 allow(int fd, qint64 size);

} // namespace DiskFault
