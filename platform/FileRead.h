#pragma once
// The one way the application reads its own files (memo records and texts, state, configuration, the moves
// map, histories): only a regular file is read, it is opened without blocking (a FIFO or a device in its
// place would otherwise hold the reader for good, or feed it without end), and never more than a bound.

#include <QByteArray>
#include <QString>

#include <optional>

namespace FileRead {

// No file the application writes comes near this (a record holding a 100 MB text is far below it); a larger
// one is not read at all.
inline constexpr qint64 maxBytes = 256LL * 1024 * 1024;

// The whole of the regular file at path (relative to the open folder, or AT_FDCWD). Nothing, with the reason
// in `why`, when it is missing, not a regular file, larger than `limit` or cannot be read; errno is then
// ENOENT for a missing file, so a caller can tell "nothing there" from "something unreadable there".
std::optional<QByteArray> at(int folder, const char* path, QString* why = nullptr, qint64 limit = maxBytes);
std::optional<QByteArray> whole(const QString& path, QString* why = nullptr, qint64 limit = maxBytes);

} // namespace FileRead
