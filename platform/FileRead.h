#pragma once
// The one way the application opens files (its own records and texts, state, configuration, the moves map,
// histories, and also the journal, the log, pictures, the desktop's settings): only a regular file is used,
// it is opened without blocking (a FIFO or a device in its place would otherwise hold the reader for good, or
// feed it without end), and never more than a bound.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

namespace FileRead {

// No file the application writes comes near this (a record holding a 100 MB text is far below it); a larger
// one is not read at all.
inline constexpr qint64 maxBytes = 256LL * 1024 * 1024;

// The whole of the regular file at path (relative to the open folder, or AT_FDCWD). Nothing, with the reason
// in `why`, when it is missing, not a regular file, larger than `limit` or cannot be read; errno is then
// ENOENT for a missing file, so a caller can tell "nothing there" from "something unreadable there".
// Tests make a read fail as a passing error does (too many open files, an I/O error): the errno for the path
// (as given to at()), or 0 to read it.
inline std::function<int(const char* path)> failRead;

// Whether a read that failed with this errno failed for what stands at the path, and will at every read until
// something replaces it: not a regular file, a folder, larger than the bound, not readable to this user. Any
// other error (too many open files, an I/O error, no memory) passes and says nothing of the file.
bool failsForTheFile(int error);

std::optional<QByteArray> at(int folder, const char* path, QString* why = nullptr, qint64 limit = maxBytes);
std::optional<QByteArray> whole(const QString& path, QString* why = nullptr, qint64 limit = maxBytes);

// The regular file at path opened with `flags` (O_RDONLY to stream it, O_WRONLY | O_APPEND, with O_CREAT to
// make it, to add to it), without blocking and closed on exec: the descriptor, which the caller closes, or
// -1 with the reason in `why` and errno set as at(). A file opened for writing or made is never reached
// through a link (errno ELOOP); one it makes gets `mode` (less the umask).
int openRegular(const QString& path, int flags, QString* why = nullptr, mode_t mode = 0644);
// The regular file at path opened for reading as a device, for readers that stream it (pictures are decoded
// from it); nothing as openRegular().
std::unique_ptr<QFile> device(const QString& path, QString* why = nullptr);
// One write(2) of the whole of bytes, tried again when a signal cut it short before anything was written: on
// a file opened with O_APPEND the bytes land together, never between another writer's. What write(2)
// answered.
ssize_t appendOnce(int fd, const QByteArray& bytes);
// appendOnce, and a write cut short (a full disk, a file size limit) taken back to where it began, unless
// another writer has appended since: no half line stays for the next one to be glued to. What write(2)
// answered, errno as it left it.
ssize_t appendWhole(int fd, const QByteArray& bytes);

} // namespace FileRead
