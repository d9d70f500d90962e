#include "foundation/Store.h"

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/StorageMoves.h"
#include "platform/AtomicFile.h"
#include "platform/FileRead.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Store {

QString itemsRoot() {
    return dataDir() + "/items";
}
QString jsonlURL() {
    return itemsRoot() + "/items.jsonl";
}
QString outboxDir() {
    return dataDir() + "/outbox";
}
QString stateURL() {
    return dataDir() + "/state.json";
}
QString legacyNotesRoot() {
    return itemsRoot() + "/notes";
}
QString orvalinRoot() {
    return dataDir() + QStringLiteral("/오발린 메모");
}
QString appleNotesRoot() {
    return dataDir() + QStringLiteral("/애플 메모");
}
QString stickiesRoot() {
    return dataDir() + QStringLiteral("/스티커 메모");
}
QStringList newRoots() {
    return {orvalinRoot(), appleNotesRoot(), stickiesRoot()};
}

bool isInNewLayout(const QString& path) {
    for (const QString& root : newRoots())
        if (path.startsWith(root + "/"))
            return true;
    return false;
}

// Lock order: this lock before the state lock of updateState wherever both are held (trash takes them so),
// never after it.
std::recursive_mutex& lock() {
    static std::recursive_mutex storeLock;
    return storeLock;
}

QString writeAtomically(const QString& path, const QByteArray& bytes) {
    return writeFileAtomically(path, bytes);
}

bool exists(const QString& path) {
    if (path.isEmpty())
        return false;
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

QString toString(PhotoSave save) {
    return save == PhotoSave::link ? QStringLiteral("link") : QStringLiteral("copy");
}

QString freeFolder(const Item& item) {
    const QString folder = ItemNames::folder(item);
    return exists(folder) ? ItemNames::folder(item, true) : folder;
}

Item newItem(const QDateTime& at, ItemKind kind, const SourceContext& source, LinkStrength link) {
    Item item;
    item.id =
        cachedFormatter(QStringLiteral("HHmmss"), QStringLiteral("en_US_POSIX"), localZoneID()).format(at) +
        "-" + shortID();
    item.createdAt = isoString(at);
    item.kind = kind;
    item.source = source;
    item.linkStrength = link;
    // Two memos of one minute and kind may draw the same short id: the second gets the name with its whole
    // id.
    const QString folder = freeFolder(item);
    QDir().mkpath(folder);
    item.dir = folder;
    return item;
}

Item newItem(ItemKind kind, const SourceContext& source, LinkStrength link) {
    return newItem(QDateTime::currentDateTimeUtc(), kind, source, link);
}

bool sameVolume(const QString& a, const QString& b) {
    struct stat first, second;
    if (::stat(QFile::encodeName(a).constData(), &first) != 0 ||
        ::stat(QFile::encodeName(b).constData(), &second) != 0)
        return false;
    return first.st_dev == second.st_dev;
}

LinkOrCopy linkOrCopy(const QString& source, const QString& target) {
    if (sameVolume(source, QFileInfo(target).absolutePath())) {
        QString error;
        if (!forceLinkFailure) {
            // Linux's link(2) would link a symbolic link itself; the memo wants the picture it names.
            if (::linkat(AT_FDCWD, QFile::encodeName(source).constData(), AT_FDCWD,
                         QFile::encodeName(target).constData(), AT_SYMLINK_FOLLOW) == 0)
                return {PhotoSave::link, {}};
            error = QString::fromLocal8Bit(std::strerror(errno));
        } else {
            error = QStringLiteral("The file couldn’t be saved.");
        }
        log("photo: hard link failed (" + error + "), copying instead");
    }
    QFile file(source);
    if (file.copy(target))
        return {PhotoSave::copy, {}};
    return {std::nullopt, file.errorString()};
}

bool attachPhoto(Item& item, const QString& from) {
    const QString name = ItemFile::photo(QFileInfo(from).suffix().toLower());
    const QString target = resolveDir(item.dir, item.id) + "/" + name;
    QFile::remove(target);
    const LinkOrCopy result = linkOrCopy(from, target);
    if (!result.save) {
        log("photo copy failed: " + result.error);
        return false;
    }
    lastPhotoSave = result.save;
    item.photoFile = name;
    item.photoOriginalPath = from;
    return true;
}

bool holdsAnother(const QString& dir, const QString& id) {
    // The index knows most folders; the disk is read only for one it does not.
    if (const auto known = index().idIfBuilt(dir))
        return *known != id;
    // A missing or unreadable record is replaced as before: nothing tells whose it was.
    const auto held = readMetaRaw(dir);
    return held && held->id != id;
}

namespace {

// The folder for a memo whose stored folder holds another memo: the stored path may be stale (the memo moved
// on and another took its old name), so the move map and the index are asked for the memo's id first.
std::optional<QString> placeOf(const Item& item) {
    QStringList candidates;
    if (auto moved = StorageMoves::shared().target(item.dir))
        candidates << *moved;
    if (auto known = index().dirIfBuilt(item.id, std::nullopt))
        candidates << *known;
    for (const QString& candidate : std::as_const(candidates))
        if (exists(candidate) && !holdsAnother(candidate, item.id))
            return candidate;
    const QString named = ItemNames::folder(item, true);
    if (named != item.dir && !holdsAnother(named, item.id))
        return named;
    return std::nullopt;
}

// Writes the memo's texts and then its "meta.json" into folder; what failed, else an empty text.
struct FilesWritten {
    QString failure;
    bool meta = false;
};
FilesWritten writeFiles(const Item& item, const QString& folder) {
    FilesWritten written;
    if (item.text) {
        const QString error = writeAtomically(folder + "/" + ItemFile::memo, item.text->toUtf8());
        if (!error.isEmpty())
            written.failure = ItemFile::memo + ": " + error;
    }
    if (item.transcript) {
        const QString error = writeAtomically(folder + "/" + ItemFile::transcript, item.transcript->toUtf8());
        if (!error.isEmpty() && written.failure.isEmpty())
            written.failure = ItemFile::transcript + ": " + error;
    }
    const QString metaError = writeAtomically(folder + "/" + ItemFile::meta, encoder.encode(item.toJson()));
    written.meta = metaError.isEmpty();
    if (!written.meta)
        written.failure = ItemFile::meta + ": " + metaError;
    return written;
}

// New memo folders are put together under this name in the items folder, with the writer's process id.
const QString unfinishedPrefix = QStringLiteral(".unfinished-");

} // namespace

WriteResult writeMeta(const Item& input) {
    std::lock_guard guard(lock());
    // A record taken from the index may hold only its text's preview: the whole text is written back.
    Item item = input.textIsPreview ? withFullText(input) : input;
    if (item.dir.isEmpty())
        return {item, QStringLiteral("the memo has no folder")};
    item.dir = resolveDir(item.dir, item.id);
    if (holdsAnother(item.dir, item.id)) {
        // Never write over another memo's record: find this memo's own folder, else give it one named by its
        // whole id.
        const auto own = placeOf(item);
        if (!own)
            return {item, QStringLiteral("the folder holds another memo")};
        log("storage: " + QFileInfo(item.dir).fileName() + " holds another memo; " + item.id + " goes to " +
            QFileInfo(*own).fileName());
        item.dir = *own;
    }
    const QString before = item.dir;
    item = tidyFolder(item);
    QDir().mkpath(item.dir);
    const bool hadRecord = QFileInfo::exists(item.dir + "/" + ItemFile::meta);

    const FilesWritten written = writeFiles(item, item.dir);
    const QString& failure = written.failure;
    if (written.meta) {
        index().upsert(item);
    } else if (!hadRecord) {
        // A memo never written leaves no folder without its record: the texts just written go again, and
        // the folder with them when nothing else is in it.
        if (item.text)
            QFile::remove(item.dir + "/" + ItemFile::memo);
        if (item.transcript)
            QFile::remove(item.dir + "/" + ItemFile::transcript);
        removeIfEmpty(item.dir);
    } else {
        // The index follows the disk: a folder that moved before the failed write still holds the old record.
        if (item.dir != before)
            if (auto onDisk = readMetaRaw(item.dir))
                index().upsert(*onDisk);
    }
    if (!failure.isEmpty())
        log("storage: write failed " + QFileInfo(item.dir).fileName() + " " + failure);
    return {item, failure};
}

WriteResult writeNewFolder(const Item& item, const std::function<void(const QString& folder)>& fill) {
    if (item.dir.isEmpty())
        return {item, QStringLiteral("the memo has no folder")};
    const QString unfinished = itemsRoot() + "/" + unfinishedPrefix + QString::number(::getpid()) + "-" +
                               QUuid::createUuid().toString(QUuid::Id128);
    QString failure;
    if (!QDir().mkpath(unfinished)) {
        failure = QStringLiteral("could not create the folder ") + unfinished;
    } else {
        // The folder is nobody else's until it is moved into place: only that needs the store's lock.
        if (fill)
            fill(unfinished);
        std::lock_guard guard(lock());
        failure = writeFiles(item, unfinished).failure;
        if (failure.isEmpty() && !QDir().mkpath(QFileInfo(item.dir).absolutePath()))
            failure = QStringLiteral("could not create the folder ") + QFileInfo(item.dir).absolutePath();
        if (failure.isEmpty())
            failure = moveFolder(unfinished, item.dir);
        if (failure.isEmpty())
            index().upsert(item);
    }
    if (!failure.isEmpty()) {
        QDir(unfinished).removeRecursively();
        log("storage: write failed " + QFileInfo(item.dir).fileName() + " " + failure);
        return {item, failure};
    }
    return {item, {}};
}

void removeUnfinishedFolders() {
    const QDir root(itemsRoot());
    for (const QString& name : root.entryList({unfinishedPrefix + "*"}, QDir::Dirs | QDir::Hidden)) {
        // Only a writer that is gone left it; a live one is still putting it together.
        const qsizetype dash = name.indexOf(u'-', unfinishedPrefix.size());
        const pid_t writer = pid_t(name.mid(unfinishedPrefix.size(), dash - unfinishedPrefix.size()).toInt());
        if (writer > 0 && (writer == ::getpid() || ::kill(writer, 0) == 0 || errno != ESRCH))
            continue;
        if (QDir(root.filePath(name)).removeRecursively())
            log("storage: removed an unfinished memo folder " + name);
    }
}

bool appendLine(const Item& item) {
    QByteArray line = lineEncoder.encode(item.toJson());
    line += '\n';
    QDir().mkpath(itemsRoot());
    // Append only, one write per line: concurrent writers never interleave or overwrite each other.
    QString whyNot;
    const int fd = FileRead::openRegular(jsonlURL(), O_WRONLY | O_APPEND | O_CREAT, &whyNot);
    if (fd < 0) {
        log("storage: journal line skipped for " + item.id + ": " + whyNot);
        return false;
    }
    const ssize_t written = FileRead::appendOnce(fd, line);
    const int writeErrno = errno;
    ::close(fd);
    if (written != line.size()) {
        const QString why =
            written < 0 ? QString::fromLocal8Bit(std::strerror(writeErrno)) : QStringLiteral("short write");
        log("storage: journal line failed for " + item.id + ": " + why);
        return false;
    }
    return true;
}

ItemIndex& index() {
    static ItemIndex shared;
    return shared;
}

} // namespace Store
