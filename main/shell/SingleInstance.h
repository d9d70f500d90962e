#pragma once
// One running copy per bundle identifier: a lock file in the user's runtime folder, held for the life of the
// process. A lock left behind by a copy that died is taken over.

#include <QLockFile>
#include <QString>

#include <memory>

namespace SingleInstance {
// $XDG_RUNTIME_DIR/<identifier>.<extension> (in the shared temporary folder, with the user id in the name)
QString runtimeFile(const QString& identifier, const QString& extension);
// $XDG_RUNTIME_DIR/<identifier>.lock
QString lockPath(const QString& identifier);
// The held lock, or nothing when another running process holds it.
std::unique_ptr<QLockFile> acquire(const QString& identifier);
} // namespace SingleInstance
