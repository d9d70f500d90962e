#pragma once
// The daily summary: when it is due, which memos go into it, the grouping request and its reply, and the
// mail.

#include <QByteArray>

namespace Digest {

// A body must be shorter than this to leave the machine.
inline constexpr qsizetype bodyLimit = 2000000;
// True when the serialised request may be sent: no sign of image data or a photo path, and small enough.
bool bodyHasNoImage(const QByteArray& body);

} // namespace Digest
