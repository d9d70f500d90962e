#include "capture/DesktopScreenshotMover.h"

#include "capture/ScreenshotLocation.h"
#include "capture/ScreenshotName.h"
#include "foundation/ItemNames.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "platform/DesktopSession.h"
#include "platform/AtomicFile.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace DesktopScreenshotMover {

namespace {

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

// What a copy gives for a source that is no regular file (a FIFO, a device put in its place).
constexpr int notRegular = -1;
// What a copy gives for a source that changed while it was copied, or that is still open for writing: the
// copy is not what the file will be.
constexpr int stillWritten = -2;
const QString asidePrefix = QStringLiteral(".orvalin-move-");

QString errorText(int code) {
    if (code == notRegular)
        return QStringLiteral("not a regular file");
    if (code == stillWritten)
        return QStringLiteral("still being written; it stays until it is left alone");
    return QString::fromLocal8Bit(std::strerror(code));
}

// The name for copy number n: the name itself for 1, else "base n.ext".
QString numberedName(const QString& name, int n) {
    if (n <= 1)
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return name + QLatin1Char(' ') + QString::number(n);
    return name.left(dot) + QLatin1Char(' ') + QString::number(n) + name.mid(dot);
}

// The first free numbered name from n on. Taken is a path that exists (following links) or a listed name
// that is canonically the same text, so that no two look-alike names end up side by side.
int firstFree(const QString& name, const QString& folder, int n) {
    QSet<QString> listed;
    for (const QString& entry : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System))
        listed.insert(nfc(entry));
    for (;; ++n) {
        const QString candidate = numberedName(name, n);
        if (!listed.contains(candidate) && !QFileInfo::exists(folder + QLatin1Char('/') + candidate))
            return n;
    }
}

// A descriptor closed when it goes out of scope.
class HeldFile {
public:
    HeldFile() = default;
    explicit HeldFile(int to) : fd(to) {}
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() { reset(); }
    void reset(int to = -1) {
        if (fd >= 0)
            ::close(fd);
        fd = to;
    }
    int get() const { return fd; }

private:
    int fd = -1;
};

// A file written to a little while ago may be written to again: it is copied once it has been left alone
// this long (and no one holds it open for writing, where that can be told).
constexpr qint64 settleMs = 500;
// A file still written to after this long stays where it is; it is moved the next time it is looked at.
constexpr qint64 maxWaitMs = 120 * 1000;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The same file with the same content as far as the file system tells: size and time of the last write.
bool unchanged(const struct stat& a, const struct stat& b) {
    return sameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether anyone holds the file open for writing: the kernel grants a read lease only when no one does.
// False also where that cannot be told (another user's file, a file system without leases). A lease broken
// meanwhile would be told by a signal: one that is ignored unless handled.
bool takeReadLease(int fd) {
    return ::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}
void dropLease(int fd) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
}
bool openForWriting(int fd) {
    if (takeReadLease(fd)) {
        dropLease(fd);
        return false;
    }
    return errno == EAGAIN;
}

// Waits until the file has been left alone for the settling time and no one writes to it; `seen` is then how
// it is. False when that takes too long or a quit is asked for.
bool waitUntilSettled(int fd, struct stat& seen, QElapsedTimer& waited) {
    QElapsedTimer quiet;
    quiet.start();
    if (::fstat(fd, &seen) != 0)
        return false;
    for (;;) {
        if (waited.elapsed() > maxWaitMs || Dispatch::stopRequested())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        struct stat now {};
        if (::fstat(fd, &now) != 0)
            return false;
        if (!unchanged(now, seen) || openForWriting(fd)) {
            seen = now;
            quiet.restart();
        } else if (quiet.elapsed() >= settleMs) {
            return true;
        }
    }
}

// The start of a process as the kernel counts it: with its id, it names one process for good. Empty when it
// has ended.
QByteArray processStart(qint64 pid) {
    const auto start = DesktopSession::startOf(QString::number(pid));
    return start ? QByteArray::number(*start) : QByteArray();
}

// A copy under way is noted in a file of its own in the state folder before anything of it has a name in the
// chosen folder, and the note goes once the move is done. A start puts right what the notes of runs that
// ended left: a copy has no other mark of being the program's own.
struct CopyNote {
    QString file;
    qint64 pid = 0;
    QByteArray started;
    QByteArray sourceFolder;
    QByteArray sourceName;
    struct stat source {};
    QByteArray folder;
    // The hidden name a copy has while it is written, where the file system has no unnamed files.
    QByteArray temporary;
    bool hasCopy = false;
    quint64 copyDevice = 0;
    quint64 copyInode = 0;
};

QString notesFolder() {
    return Paths::stateHome() + QLatin1Char('/') + appFolderName() + QStringLiteral(".copies");
}

QString hex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

QByteArray fromHex(const QJsonValue& value) {
    return QByteArray::fromHex(value.toString().toLatin1());
}

bool writeNote(CopyNote& note) {
    if (note.file.isEmpty()) {
        QDir().mkpath(notesFolder());
        static const QByteArray ownStart = processStart(::getpid());
        note.pid = ::getpid();
        note.started = ownStart;
        note.file =
            notesFolder() + QStringLiteral("/%1-%2.json")
                                .arg(note.pid)
                                .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
    }
    const QJsonObject object{
        {QStringLiteral("pid"), QString::number(note.pid)},
        {QStringLiteral("started"), QString::fromLatin1(note.started)},
        {QStringLiteral("sourceFolder"), hex(note.sourceFolder)},
        {QStringLiteral("sourceName"), hex(note.sourceName)},
        {QStringLiteral("source"),
         QJsonArray{QString::number(note.source.st_dev), QString::number(note.source.st_ino),
                    QString::number(note.source.st_size), QString::number(note.source.st_mtim.tv_sec),
                    QString::number(note.source.st_mtim.tv_nsec)}},
        {QStringLiteral("folder"), hex(note.folder)},
        {QStringLiteral("temporary"), hex(note.temporary)},
        {QStringLiteral("copy"),
         note.hasCopy ? QJsonArray{QString::number(note.copyDevice), QString::number(note.copyInode)}
                      : QJsonArray{}}};
    const QString why =
        writeFileAtomically(note.file, QJsonDocument(object).toJson(QJsonDocument::Compact), 0600);
    if (!why.isEmpty())
        log("screenshot move: copy not noted: " + why);
    return why.isEmpty();
}

void forgetNote(const CopyNote& note) {
    if (!note.file.isEmpty())
        ::unlink(encoded(note.file).constData());
}

std::optional<CopyNote> readNote(const QString& file) {
    const auto bytes = FileRead::whole(file, nullptr, 64 * 1024);
    if (!bytes)
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(*bytes).object();
    const QJsonArray source = object.value(QStringLiteral("source")).toArray();
    const QJsonArray copy = object.value(QStringLiteral("copy")).toArray();
    CopyNote note;
    note.file = file;
    note.pid = object.value(QStringLiteral("pid")).toString().toLongLong();
    note.started = object.value(QStringLiteral("started")).toString().toLatin1();
    note.sourceFolder = fromHex(object.value(QStringLiteral("sourceFolder")));
    note.sourceName = fromHex(object.value(QStringLiteral("sourceName")));
    note.folder = fromHex(object.value(QStringLiteral("folder")));
    note.temporary = fromHex(object.value(QStringLiteral("temporary")));
    if (note.pid <= 0 || source.size() != 5 || note.folder.isEmpty())
        return std::nullopt;
    note.source.st_dev = source[0].toString().toULongLong();
    note.source.st_ino = source[1].toString().toULongLong();
    note.source.st_size = source[2].toString().toLongLong();
    note.source.st_mtim.tv_sec = source[3].toString().toLongLong();
    note.source.st_mtim.tv_nsec = source[4].toString().toLongLong();
    if (copy.size() == 2) {
        note.hasCopy = true;
        note.copyDevice = copy[0].toString().toULongLong();
        note.copyInode = copy[1].toString().toULongLong();
    }
    // A temporary's name is a plain name in the folder.
    if (note.temporary.contains('/') || note.sourceName.contains('/'))
        return std::nullopt;
    return note;
}

// The notes of copies no running program makes: their process ended (or its id is another's now).
QList<CopyNote> notesLeftBehind() {
    QList<CopyNote> left;
    const QString folder = notesFolder();
    for (const QString& name : QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files)) {
        const std::optional<CopyNote> note = readNote(folder + QLatin1Char('/') + name);
        if (!note) {
            continue;
        }
        const QByteArray running = processStart(note->pid);
        if (running.isEmpty() || running != note->started)
            left.append(*note);
    }
    return left;
}

// A copy being written: its descriptor, and its hidden name where it has one.
struct Copy {
    HeldFile fd;
    QByteArray temporary;
    struct stat st {};
};

// Removes a copy that never became the screenshot, by its name only while that is still the copy.
void discardCopy(Copy& copy, const QString& folder) {
    if (!copy.temporary.isEmpty()) {
        const QByteArray path = encoded(folder + QLatin1Char('/')) + copy.temporary;
        struct stat named {};
        if (::lstat(path.constData(), &named) == 0 && sameFile(named, copy.st))
            ::unlink(path.constData());
    }
    copy.fd.reset();
    copy.temporary.clear();
}

// Copies a file into the folder, with its mode and times, written through to the disk: a copy cut short is
// never taken for the screenshot. The copy has no name while it is written; on a file system without unnamed
// files it has a hidden one of its own, noted before it is made. Zero, or the error number.
int makeCopy(int in, const struct stat& st, const QString& folder, CopyNote& note, Copy& copy, bool named) {
    if (!named && !namedCopiesOnly) {
        copy.fd.reset(::open(encoded(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (copy.fd.get() < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return errno;
    }
    if (copy.fd.get() < 0) {
        copy.temporary =
            encoded(asidePrefix) +
            QByteArray::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, '0');
        note.temporary = copy.temporary;
        note.hasCopy = false;
        if (!writeNote(note))
            return EIO;
        copy.fd.reset(::open((encoded(folder + QLatin1Char('/')) + copy.temporary).constData(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (copy.fd.get() < 0) {
            const int code = errno;
            copy.temporary.clear();
            return code;
        }
    }
    const int out = copy.fd.get();
    if (::fstat(out, &copy.st) != 0) {
        const int code = errno;
        discardCopy(copy, folder);
        return code;
    }
    note.hasCopy = true;
    note.copyDevice = copy.st.st_dev;
    note.copyInode = copy.st.st_ino;
    // A named copy is known by its file from now on; an unnamed one is noted once it is about to be named.
    if (!copy.temporary.isEmpty() && !writeNote(note)) {
        discardCopy(copy, folder);
        return EIO;
    }
    int code = ::fchmod(out, st.st_mode & 07777) == 0 ? 0 : errno;
    if (::lseek(in, 0, SEEK_SET) < 0 && !code)
        code = errno;
    char buffer[65536];
    while (!code) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0) {
            if (errno != EINTR)
                code = errno;
            continue;
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got && !code;) {
            const ssize_t put = ::write(out, buffer + done, size_t(got - done));
            if (put >= 0)
                done += put;
            else if (errno != EINTR)
                code = errno;
        }
        if (betweenSteps)
            betweenSteps(QStringLiteral("copying"));
    }
    if (!code) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    if (!code && ::fsync(out) != 0)
        code = errno;
    if (code)
        discardCopy(copy, folder);
    return code;
}

// Puts a file at a name that must not exist yet: never replaces a file, also one that appears meanwhile.
// Zero, or the error number (EEXIST: the name is taken).
int renameNoReplace(int fromDir, const QByteArray& from, const QByteArray& to) {
    if (::renameat2(fromDir, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    const int code = errno;
    if (code != EINVAL && code != ENOSYS)
        return code;
    // A file system without the no-replace rename: a hard link fails on an existing name too.
    if (::linkat(fromDir, from.constData(), AT_FDCWD, to.constData(), 0) != 0) {
        const int linkError = errno;
        return linkError == EPERM || linkError == ENOTSUP || linkError == EOPNOTSUPP ? EXDEV : linkError;
    }
    if (::unlinkat(fromDir, from.constData(), 0) != 0) {
        const int unlinkError = errno;
        ::unlink(to.constData());
        return unlinkError;
    }
    return 0;
}

// Where neither the no-replace rename nor a hard link is had: the name is taken with an empty file of ours
// first, which the copy then replaces.
int renameOverReserved(const QByteArray& from, const QByteArray& to) {
    const int fd = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    ::close(fd);
    if (::rename(from.constData(), to.constData()) != 0) {
        const int code = errno;
        ::unlink(to.constData());
        return code;
    }
    return 0;
}

// Gives a copy the name `to`, never in place of a file there. Zero, or the error number (EEXIST).
int placeCopy(Copy& copy, const QString& folder, const QByteArray& to) {
    if (copy.temporary.isEmpty()) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(copy.fd.get());
        return ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, to.constData(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                                      : errno;
    }
    const QByteArray from = encoded(folder + QLatin1Char('/')) + copy.temporary;
    int code = renameNoReplace(AT_FDCWD, from, to);
    if (code == EXDEV)
        code = renameOverReserved(from, to);
    if (code == 0)
        copy.temporary.clear();
    return code;
}

// Writes the folder's entries through to the disk, so that a name put in place stays after a crash.
void syncFolder(const QString& folder) {
    const int fd = ::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Removes the path only while it is still that file.
void removeIfStill(const QByteArray& path, const struct stat& file) {
    struct stat named {};
    if (::lstat(path.constData(), &named) == 0 && sameFile(named, file))
        ::unlink(path.constData());
}

// Removes the original once its copy is in place: only while no one holds it open for writing (where that
// can be told) and it is as it was copied, under its name. A write that comes in as it goes lands in the file
// still held open here: `late` is then set. Zero, stillWritten, or the error number.
int removeOriginal(int in, const struct stat& copied, int dir, const QByteArray& name,
                   const std::function<int(const std::function<int()>&)>& leave, bool& late) {
    const bool leased = takeReadLease(in);
    if (!leased && errno == EAGAIN)
        return stillWritten;
    const std::function<int()> step = [&] {
        struct stat now {
        }, named{};
        if (::fstat(in, &now) != 0)
            return errno;
        if (!unchanged(now, copied))
            return stillWritten;
        if (::fstatat(dir, name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0)
            return errno;
        // Someone else's file under the name now: the original went elsewhere.
        if (!sameFile(named, copied))
            return ENOENT;
        return ::unlinkat(dir, name.constData(), 0) == 0 ? 0 : errno;
    };
    const int code = leave ? leave(step) : step();
    late = false;
    if (leased) {
        late = ::fcntl(in, F_GETLEASE) != F_RDLCK;
        dropLease(in);
    }
    struct stat after {};
    if (code == 0 && (::fstat(in, &after) != 0 || !unchanged(after, copied)))
        late = true;
    return code;
}

// Copies the file again in place of the copy put at `destination` before, while that is still that copy, else
// beside it under a free name: what was written to it as it went is not lost.
void copyAgainOver(int in, const struct stat& st, const QString& folder, const QString& name,
                   const QString& destination, const struct stat& before, CopyNote& note) {
    note.source = st;
    Copy again;
    if (makeCopy(in, st, folder, note, again, true) != 0) {
        log("screenshot move: " + name + " was written to as it was moved, and could not be copied again");
        return;
    }
    const QByteArray from = encoded(folder + QLatin1Char('/')) + again.temporary;
    struct stat placed {};
    if (::lstat(encoded(destination).constData(), &placed) == 0 && sameFile(placed, before) &&
        ::rename(from.constData(), encoded(destination).constData()) == 0) {
        syncFolder(folder);
        return;
    }
    int n = firstFree(name, folder, 2);
    for (int attempts = 0; attempts < 1000; ++attempts, n = firstFree(name, folder, n + 1)) {
        const QString beside = folder + QLatin1Char('/') + numberedName(name, n);
        const int code = placeCopy(again, folder, encoded(beside));
        if (code == 0) {
            syncFolder(folder);
            log("screenshot move: " + name + " was written to as it was moved; all of it is in " + beside);
            return;
        }
        if (code != EEXIST)
            break;
    }
    discardCopy(again, folder);
    log("screenshot move: " + name + " was written to as it was moved, and could not be copied again");
}

// The folder a descriptor holds, as its path reads now.
QByteArray pathOf(int dir) {
    char buffer[4096];
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(dir);
    const ssize_t length = ::readlink(self.constData(), buffer, sizeof buffer);
    return length > 0 ? QByteArray(buffer, int(length)) : QByteArray();
}

// The name in the folder of the file, found by its identity.
std::optional<QByteArray> nameOf(const QByteArray& folder, quint64 device, quint64 inode) {
    DIR* listing = ::opendir(folder.constData());
    if (!listing)
        return std::nullopt;
    std::optional<QByteArray> found;
    while (const dirent* entry = ::readdir(listing)) {
        struct stat st {};
        if (entry->d_ino == inode &&
            ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && quint64(st.st_dev) == device && quint64(st.st_ino) == inode) {
            found = QByteArray(entry->d_name);
            break;
        }
    }
    ::closedir(listing);
    return found;
}

// Puts right what the move a note tells of left when its run ended. A copy not yet in place is removed;
// one in place whole stays, and its original is removed when it is still the file copied; where it changed
// since, both stay (the original is then moved as a screenshot of its own, and nothing of it is lost). The
// note goes either way. Where the copy is now, when its original was removed; the count of copies removed
// goes to `removed`. A write that came in as the original went is left in `rest`, which waits for its writer:
// the caller runs it with no lock held.
std::optional<QString> finishNote(const CopyNote& note, int* removed, std::function<void()>& rest) {
    std::optional<QString> result;
    const QByteArray folder = note.folder + '/';
    if (!note.temporary.isEmpty()) {
        const QByteArray path = folder + note.temporary;
        struct stat st {};
        // Made after its note, under a name never there before: when it has no identity noted yet, the kill
        // came before a byte was written.
        if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
            (note.hasCopy ? quint64(st.st_dev) == note.copyDevice && quint64(st.st_ino) == note.copyInode
                          : st.st_size == 0) &&
            ::unlink(path.constData()) == 0 && removed)
            ++*removed;
    }
    const std::optional<QByteArray> placed =
        note.hasCopy ? nameOf(note.folder, note.copyDevice, note.copyInode) : std::nullopt;
    if (placed && *placed != note.temporary) {
        struct stat copy {};
        const int dir = ::open(note.sourceFolder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const HeldFile heldDir(dir);
        const int source = dir < 0 ? -1
                                   : ::openat(dir, note.sourceName.constData(),
                                              O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        const auto held = std::make_shared<HeldFile>(source);
        const QString destination = QFile::decodeName(folder + *placed);
        bool late = false;
        struct stat now {};
        if (::lstat((folder + *placed).constData(), &copy) == 0 && copy.st_size == note.source.st_size &&
            source >= 0 && dir >= 0 && ::fstat(source, &now) == 0 && unchanged(now, note.source) &&
            removeOriginal(source, note.source, dir, note.sourceName, {}, late) == 0) {
            log("screenshot move: " + QFile::decodeName(note.sourceName) + " → " + destination +
                " (finished)");
            result = destination;
            if (late) {
                CopyNote again;
                again.sourceFolder = note.sourceFolder;
                again.sourceName = note.sourceName;
                again.folder = note.folder;
                rest = [held, now, again, destination, copy]() mutable {
                    QElapsedTimer writing;
                    writing.start();
                    waitUntilSettled(held->get(), now, writing);
                    copyAgainOver(held->get(), now, QFile::decodeName(again.folder),
                                  QFile::decodeName(again.sourceName), destination, copy, again);
                    forgetNote(again);
                };
            }
        } else if (source >= 0) {
            log("screenshot move: " + QFile::decodeName(note.sourceName) +
                " changed after it was copied to " + destination + "; both stay");
        }
    }
    forgetNote(note);
    return result;
}

// The notes left behind are put right one at a time: a start's clean-up and a move of the same file may run
// side by side.
std::mutex finishing;

// The wait for a write that came in as an original went, and what follows it: run here where the caller may
// wait, else in the background.
void finishWrite(std::function<void()> rest, bool mayWait) {
    if (mayWait)
        rest();
    else
        Dispatch::inBackground(std::move(rest));
}

// A move of this very file that a run left with its copy in place: finished now, its place given. A write
// that came in meanwhile is waited for here where the caller may wait, else in the background.
std::optional<QString> finishedEarlier(const struct stat& source, bool mayWait) {
    std::optional<QString> done;
    std::function<void()> rest;
    {
        const std::lock_guard guard(finishing);
        for (const CopyNote& note : notesLeftBehind())
            if (unchanged(note.source, source) && note.hasCopy) {
                done = finishNote(note, nullptr, rest);
                break;
            }
    }
    if (rest)
        finishWrite(std::move(rest), mayWait);
    return done;
}

using Step = std::function<int(const std::function<int()>&)>;

// Moves a file across file systems into the folder under its name or the first free numbered one: copied
// once it is settled, put in place whole, and only then removed where it was, while it is still what was
// copied. A file that changed meanwhile is copied again once it is left alone; the original never goes
// before its copy holds every byte. Where the caller may not wait (the window's thread), a file written to
// is not moved (stillWritten), and a write that comes in as the original goes is finished in the background.
// Gives the new path, or the error number.
std::pair<QString, int> moveAcross(int sourceDir, const QByteArray& src, const QString& name,
                                   const QString& folder, const Step& leave, bool mayWait) {
    const auto in = std::make_shared<HeldFile>(
        ::openat(sourceDir, src.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (in->get() < 0)
        return {{}, errno};
    struct stat st {};
    if (::fstat(in->get(), &st) != 0)
        return {{}, errno};
    if (!S_ISREG(st.st_mode))
        return {{}, notRegular};
    if (const auto done = finishedEarlier(st, mayWait))
        return {*done, 0};
    // Still under its name: one whose earlier move was finished meanwhile is not copied twice.
    struct stat named {};
    if (::fstatat(sourceDir, src.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(named, st))
        return {{}, ENOENT};
    CopyNote note;
    note.sourceFolder = pathOf(sourceDir);
    note.sourceName = src;
    note.folder = encoded(folder);
    QElapsedTimer waited;
    waited.start();
    const auto settled = [&] { return mayWait && waitUntilSettled(in->get(), st, waited); };
    if (openForWriting(in->get()) && !settled())
        return {{}, stillWritten};
    for (;;) {
        note.source = st;
        Copy copy;
        int code = makeCopy(in->get(), st, folder, note, copy, false);
        if (code != 0) {
            forgetNote(note);
            return {{}, code};
        }
        struct stat now {};
        if (::fstat(in->get(), &now) != 0 || !unchanged(now, st) || openForWriting(in->get())) {
            discardCopy(copy, folder);
            if (!settled()) {
                forgetNote(note);
                return {{}, stillWritten};
            }
            continue;
        }
        // Noted before the copy has a name: a start that finds it knows it, and its original.
        if (copy.temporary.isEmpty() && !writeNote(note)) {
            forgetNote(note);
            return {{}, EIO};
        }
        QString destination;
        code = EEXIST;
        int n = firstFree(name, folder, 1);
        for (int attempts = 0; attempts < 1000 && code == EEXIST;
             ++attempts, n = firstFree(name, folder, n + 1)) {
            destination = folder + QLatin1Char('/') + numberedName(name, n);
            code = placeCopy(copy, folder, encoded(destination));
        }
        if (code != 0) {
            discardCopy(copy, folder);
            forgetNote(note);
            return {{}, code};
        }
        syncFolder(folder);
        if (betweenSteps)
            betweenSteps(QStringLiteral("placed"));
        bool late = false;
        code = removeOriginal(in->get(), st, sourceDir, src, leave, late);
        if (code == stillWritten) {
            // Written to as it was put in place: the copy goes, and the file is copied again once settled.
            removeIfStill(encoded(destination), copy.st);
            if (!settled()) {
                forgetNote(note);
                return {{}, stillWritten};
            }
            continue;
        }
        if (code != 0) {
            // Both would stay: the copy goes again and the screenshot stays where it was.
            removeIfStill(encoded(destination), copy.st);
            forgetNote(note);
            return {{}, code};
        }
        if (late) {
            // Written to as it went: what it holds once its writer is done replaces the copy. The file stays
            // held open meanwhile, its only name gone.
            finishWrite(
                [in, st, folder, name, destination, placed = copy.st, note]() mutable {
                    QElapsedTimer writing;
                    writing.start();
                    waitUntilSettled(in->get(), st, writing);
                    copyAgainOver(in->get(), st, folder, name, destination, placed, note);
                    forgetNote(note);
                },
                mayWait);
            return {destination, 0};
        }
        forgetNote(note);
        return {destination, 0};
    }
}

// Moves a file (a name in a folder held open) into the folder under its name or the first free numbered one;
// never replaces an existing file, also when one appears between the check and the move. Across file systems
// it is copied, put in place whole, and only then removed where it was. The step that takes it out of its
// folder runs through `leaving`. Gives the new path, or the error number.
std::pair<QString, int> moveNoReplace(int sourceDir, const QByteArray& src, const QString& name,
                                      const QString& folder, const Leaving& leaving, bool mayWait) {
    const auto leave = [&leaving](const std::function<int()>& step) {
        return leaving ? leaving(step) : step();
    };
    int code = EEXIST;
    int n = firstFree(name, folder, 1);
    for (int attempts = 0; attempts < 1000; ++attempts, n = firstFree(name, folder, n + 1)) {
        const QString destination = folder + QLatin1Char('/') + numberedName(name, n);
        code = leave([&] { return renameNoReplace(sourceDir, src, encoded(destination)); });
        if (code == 0)
            return {destination, 0};
        if (code == EXDEV)
            return moveAcross(sourceDir, src, name, folder, leave, mayWait);
        if (code != EEXIST)
            return {{}, code};
    }
    return {{}, code};
}

// The same for a file by its path: its folder as the path reaches it, the file itself never through a link.
std::pair<QString, int> moveNoReplace(const QString& source, const QString& name, const QString& folder,
                                      const Leaving& leaving = {}, bool mayWait = true) {
    const QFileInfo info(source);
    const int dir = ::open(encoded(info.absolutePath()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return {{}, errno};
    const auto moved = moveNoReplace(dir, encoded(info.fileName()), name, folder, leaving, mayWait);
    ::close(dir);
    return moved;
}

// Points the memos taken from a moved file at its new place; gives how many were rewritten.
int updateMemos(const QHash<QString, QString>& newPaths) {
    int updated = 0;
    for (const Item& item : Store::loadAll(false, true)) {
        if (!item.photoOriginalPath)
            continue;
        QString newPath = newPaths.value(nfc(*item.photoOriginalPath));
        if (newPath.isEmpty())
            newPath = newPaths.value(nfc(QDir::cleanPath(*item.photoOriginalPath)));
        if (newPath.isEmpty())
            continue;
        // Re-read and written back under the store's lock, so that a pin or an edit made meanwhile stays.
        std::lock_guard guard(Store::lock());
        const QString dir = item.dirURL();
        if (!QFileInfo::exists(dir + "/" + ItemFile::meta))
            continue;
        std::optional<Item> current = Store::readMetaRaw(dir);
        if (!current)
            continue;
        current->photoOriginalPath = newPath;
        const Store::WriteResult written = Store::writeMeta(*current);
        if (written.ok())
            ++updated;
        else
            log("screenshot move: memo " + current->id + " not updated: " + written.failure);
    }
    return updated;
}

} // namespace

QStringList candidates(const QString& folder) {
    QDir dir(folder);
    if (!dir.exists())
        return {};
    QStringList names;
    for (const QString& name :
         dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!ScreenshotName::matches(nfc(name)))
            continue;
        struct stat st {};
        if (::lstat(encoded(folder + QLatin1Char('/') + name).constData(), &st) != 0)
            continue;
        if (S_ISREG(st.st_mode))
            names.append(name);
    }
    std::sort(names.begin(), names.end());
    QStringList files;
    for (const QString& name : names)
        files.append(folder + QLatin1Char('/') + name);
    return files;
}

int count(const QString& folder) {
    return int(candidates(folder).size());
}

QString uniqueDestination(const QString& rawName, const QString& folder) {
    const QString name = nfc(rawName);
    return folder + QLatin1Char('/') + numberedName(name, firstFree(name, folder, 1));
}

namespace {

// Logs one move's outcome and answers where the file went.
std::optional<QString> told(const QString& name, const QString& destination, int code, int* error) {
    if (error)
        *error = code;
    if (code != 0) {
        log("screenshot move: failed " + name + ": " + errorText(code));
        return std::nullopt;
    }
    log("screenshot move: " + name + " → " + destination);
    return destination;
}

} // namespace

std::optional<QString> moveFile(const QString& file, const QString& folder, const Leaving& leaving,
                                int* error) {
    const QString name = nfc(QFileInfo(file).fileName());
    const auto [destination, code] = moveNoReplace(file, name, folder, leaving);
    return told(name, destination, code, error);
}

std::optional<QString> moveFileAt(int dir, const QString& rawName, const QString& folder,
                                  const Leaving& leaving, int* error) {
    const QString name = nfc(rawName);
    const auto [destination, code] = moveNoReplace(dir, encoded(rawName), name, folder, leaving, true);
    return told(name, destination, code, error);
}

bool forWantOfRoom(int error) {
    return error == ENOSPC || error == EDQUOT;
}

int finishCopiesCutShort() {
    int removed = 0;
    QList<std::function<void()>> rests;
    {
        const std::lock_guard guard(finishing);
        for (const CopyNote& note : notesLeftBehind()) {
            std::function<void()> rest;
            finishNote(note, &removed, rest);
            if (rest)
                rests.append(std::move(rest));
        }
    }
    for (const std::function<void()>& rest : rests)
        rest();
    return removed;
}

int pointMemos(const QList<Moved>& moved) {
    // Keyed in the precomposed form: a memo may name the file composed while the folder lists it decomposed.
    QHash<QString, QString> newPaths;
    for (const Moved& pair : moved) {
        newPaths.insert(nfc(pair.from), pair.to);
        newPaths.insert(nfc(QDir::cleanPath(pair.from)), pair.to);
    }
    return newPaths.isEmpty() ? 0 : updateMemos(newPaths);
}

Result move(const QString& from, const QString& to) {
    QDir().mkpath(to);
    if (ScreenshotLocation::same(from, to))
        return {};
    Result result;
    for (const QString& file : candidates(from)) {
        // Names the program makes are precomposed, whatever form the Desktop listed.
        const QString name = nfc(QFileInfo(file).fileName());
        // On the window's thread: a file still written to is not waited for, and stays where it is.
        const auto [destination, code] = moveNoReplace(file, name, to, {}, false);
        if (code == 0) {
            result.moved.append({file, destination});
        } else {
            ++result.failed;
            log("screenshot move: failed " + name + ": " +
                (code == stillWritten ? QStringLiteral("still being written") : errorText(code)));
        }
    }

    result.memosUpdated = pointMemos(result.moved);

    log(QStringLiteral("screenshot move: %1 moved, %2 failed, %3 memos updated → %4")
            .arg(result.moved.size())
            .arg(result.failed)
            .arg(result.memosUpdated)
            .arg(to));
    return result;
}

} // namespace DesktopScreenshotMover
