#pragma once
// Replacing a file whole: the new content goes to a temporary file beside the file's own name, which is
// renamed over that name only when every byte was written. A symbolic link (or anything else) at the
// name is replaced, never written through: rename(2) works on the name itself.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

#include <sys/types.h>

// An empty text on success, else why not; the file at path is then as it was. With `mode`, the file has
// exactly that mode from the moment its temporary exists (a file of secrets: no other user can ever open a
// copy); without, a file it replaces keeps its permissions, and a new one gets the user's default.
QString writeFileAtomically(const QString& path, const QByteArray& bytes,
                            std::optional<mode_t> mode = std::nullopt);
// Tests make a write fail as on a full disk: the errno for the path, or 0 to write it.
inline std::function<int(const QString& path)> failAtomicWrite;

// The same in two steps, for files that change together: each is written whole beside its name first, and
// only then are they put in place one after another, so a write that fails changes none of them. The
// temporary is named "." + the file's name + ".orvalin-tmp-" + sixteen hexadecimal digits.
struct PendingFile {
    QByteArray temporary;
    QByteArray target;
};
// Nothing, with why, when it could not be written whole (no temporary is then left).
std::optional<PendingFile> writeBeside(const QString& path, const QByteArray& bytes, QString* why = nullptr,
                                       std::optional<mode_t> mode = std::nullopt);
// Renames the temporary over the file's name: an empty text, or why not (the temporary then stays).
QString putInPlace(const PendingFile& file);
void discard(const PendingFile& file);
// Taking a file away together with others: it is renamed to a temporary beside its name, which putInPlace
// brings back and discard lets go. Nothing when nothing but a folder stands at path, or when it could not
// be renamed (why in `why`, else left empty).
std::optional<PendingFile> takeAside(const QString& path, QString* why = nullptr);
// Whether name is a temporary the writer leaves beside fileName when it is stopped before putting it in
// place. Only this writer's own form counts: the shorter ".<name>.<letters>" of an earlier release is also
// the form of editors' swap files and of users' own notes, so it is never taken for one.
bool isTemporaryOf(const QString& name, const QString& fileName);

// Moves the file at path aside to "<path>.<yyyyMMdd-HHmmss>" (with "-2", "-3"… when taken), so a file that
// cannot be read is kept for the user before a new one replaces it. Only the newest keptAsideCopies of a name
// stay: a file damaged at every start does not fill the folder. The new name, or nothing when it could not be
// moved (why in `why`).
inline constexpr int keptAsideCopies = 3;
std::optional<QString> keepFileAside(const QString& path, QString* why = nullptr);

// Renames `from` to `to` unless anything stands at `to`, not even a dangling link (then EEXIST): 0 or the
// errno. Where the file system lacks the kernel's no-replace flag, it checks first, then renames.
int renameNoReplace(const QByteArray& from, const QByteArray& to);
