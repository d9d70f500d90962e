#include "foundation/Store.h"

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/StorageMoves.h"
#include "foundation/StoreRecovery.h"
#include "platform/AtomicFile.h"
#include "platform/FileRead.h"
#include "platform/FileTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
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

bool isOwnMemoFolder(const QString& path) {
    const QString folder = resolvedPath(path);
    if (folder.isEmpty())
        return false;
    for (const bool earlier : {false, true}) {
        const QString root = resolvedPath(earlier ? itemsRoot() : orvalinRoot());
        if (root.isEmpty() || !folder.startsWith(root + "/"))
            continue;
        // A day folder, then the memo's own.
        const QStringList parts = folder.mid(root.size() + 1).split(QLatin1Char('/'));
        if (parts.size() != 2 || parts[0].isEmpty() || parts[1].isEmpty())
            continue;
        // The earlier layout keeps imported notes and stickies beside its days.
        if (earlier && (parts[0] == QLatin1String("notes") || parts[0] == QLatin1String("stickies")))
            continue;
        return true;
    }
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

// Writes the memo's "meta.json" and its texts into folder as one change. Every file is first written whole
// beside its name, so a write that fails (a full disk) changes none of them; then "meta.json", the memo's
// record, is put in place, and the texts after it. A kill between leaves the texts' temporaries behind,
// which tell the next launch to write the texts again from the record (putRightWhatKillsLeft). A text
// file taken away in the same change is renamed to a temporary before the record goes in place and removed
// after it, so a kill between leaves that mark too.
struct FilesWritten {
    QString failure;
    bool meta = false;
};
FilesWritten writeFiles(const Item& item, const QString& folder, bool withoutTextFile = false) {
    FilesWritten written;
    QList<std::pair<QString, QByteArray>> files{{ItemFile::meta, encoder.encode(item.toJson())}};
    if (item.text)
        files.append({ItemFile::memo, item.text->toUtf8()});
    if (item.transcript)
        files.append({ItemFile::transcript, item.transcript->toUtf8()});
    QList<PendingFile> pending;
    const auto giveUp = [&](const QString& failure) {
        for (const PendingFile& file : std::as_const(pending))
            discard(file);
        written.failure = failure;
        return written;
    };
    for (const auto& [name, bytes] : std::as_const(files)) {
        QString why;
        const auto ready = writeBeside(folder + "/" + name, bytes, &why);
        if (!ready)
            return giveUp(name + ": " + why);
        pending.append(*ready);
    }
    std::optional<PendingFile> takenAway;
    if (withoutTextFile && !item.text) {
        QString why;
        takenAway = takeAside(folder + "/" + ItemFile::memo, &why);
        if (!why.isEmpty())
            return giveUp(ItemFile::memo + ": " + why);
        if (betweenWriteSteps)
            betweenWriteSteps(QStringLiteral("text taken aside"));
    }
    for (qsizetype i = 0; i < pending.size(); ++i) {
        const QString why = putInPlace(pending[i]);
        if (i == 0 && !why.isEmpty()) {
            // The text taken aside comes back; one that cannot stays a temporary, and the next launch writes
            // it again from the record, which still holds it.
            if (takenAway)
                putInPlace(*takenAway);
            return giveUp(ItemFile::meta + ": " + why);
        }
        if (i == 0 && betweenWriteSteps)
            betweenWriteSteps(QStringLiteral("record in place"));
        written.meta = true;
        // A text that could not take its place keeps its temporary: the next launch writes it from the
        // record.
        if (!why.isEmpty() && written.failure.isEmpty())
            written.failure = files[i].first + ": " + why;
    }
    if (takenAway)
        discard(*takenAway);
    return written;
}

// New memo folders are put together under this name in the items folder, with the writer's process id.
const QString unfinishedPrefix = QStringLiteral(".unfinished-");

} // namespace

namespace {

WriteResult writeMeta(const Item& input, bool withoutTextFile) {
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

    const FilesWritten written = writeFiles(item, item.dir, withoutTextFile);
    const QString& failure = written.failure;
    if (written.meta) {
        index().upsert(item);
    } else if (!hadRecord) {
        // A memo never written leaves no folder without its record: nothing of it was written, and its
        // folder goes when nothing else is in it.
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

} // namespace

WriteResult writeMeta(const Item& item) {
    return writeMeta(item, false);
}

WriteResult writeMetaWithoutText(const Item& item) {
    return writeMeta(item, true);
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
        removeTree(unfinished);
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
        if (removeTree(root.filePath(name)))
            log("storage: removed an unfinished memo folder " + name);
    }
}

bool appendLine(const Item& item) {
    QByteArray line = lineEncoder.encode(item.toJson());
    line += '\n';
    QDir().mkpath(itemsRoot());
    // Append only, one write per line: concurrent writers never interleave or overwrite each other. This
    // process appends one line at a time, so a line cut short is taken back without taking another's.
    static std::mutex appendLock;
    std::lock_guard guard(appendLock);
    QString whyNot;
    const int fd = FileRead::openRegular(jsonlURL(), O_RDWR | O_APPEND | O_CREAT, &whyNot);
    if (fd < 0) {
        log("storage: journal line skipped for " + item.id + ": " + whyNot);
        return false;
    }
    // A line left unfinished (a write a kill cut short) never has the next record glued onto its end.
    struct stat before {};
    char last = '\n';
    if (::fstat(fd, &before) == 0 && before.st_size > 0 && ::pread(fd, &last, 1, before.st_size - 1) == 1 &&
        last != '\n')
        line.prepend('\n');
    const ssize_t written = FileRead::appendWhole(fd, line);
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

namespace {

std::optional<QJsonObject> record(QByteArrayView bytes) {
    auto object = Json::parseObject(bytes.toByteArray());
    if (!object || !object->value(QStringLiteral("id")).isString())
        return std::nullopt;
    return object;
}

} // namespace

QList<QJsonObject> journalRecords(const QByteArray& bytes) {
    QList<QJsonObject> records;
    for (const QByteArray& line : bytes.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        if (auto whole = record(line)) {
            records.append(*whole);
            continue;
        }
        // A line cut short with the next record glued onto it: that record is the longest tail beginning
        // "{\"" that is a whole record by itself. Inside a text a quote is always escaped, so no tail
        // beginning in the middle of one parses.
        for (qsizetype at = line.indexOf("{\"", 1); at > 0; at = line.indexOf("{\"", at + 1))
            if (auto glued = record(QByteArrayView(line).sliced(at))) {
                records.append(*glued);
                break;
            }
    }
    return records;
}

QList<QJsonObject> readJournal() {
    return journalRecords(FileRead::whole(jsonlURL()).value_or(QByteArray()));
}

namespace {

// What a stopped write of a memo's own files left beside them.
bool isWriterTemporary(const QString& name) {
    return isTemporaryOf(name, ItemFile::meta) || isTemporaryOf(name, ItemFile::memo) ||
           isTemporaryOf(name, ItemFile::transcript);
}

// The memo folders of the data folder (the readable layout and the earlier one).
QStringList memoFolders() {
    const auto inside = [](const QString& folder) {
        QStringList paths;
        for (const QString& name : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            paths << folder + "/" + name;
        return paths;
    };
    QStringList parents = inside(orvalinRoot()) + inside(appleNotesRoot()) + inside(itemsRoot());
    parents << stickiesRoot();
    QStringList folders;
    for (const QString& parent : std::as_const(parents))
        folders += inside(parent);
    return folders;
}

} // namespace

bool putRightAfterKill(const QString& folder) {
    std::lock_guard guard(lock());
    bool left = false;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (isWriterTemporary(name)) {
            QFile::remove(folder + "/" + name);
            left = true;
        }
    if (!left)
        return false;
    log("storage: removed what a stopped write left in " + QFileInfo(folder).fileName());
    const auto stored = readMetaRaw(folder);
    if (!stored)
        return true;
    // "meta.json" is the memo's record and goes in place first: a text that disagrees with it is written
    // again from it.
    bool rewritten = false;
    for (const auto& [name, text] :
         {std::pair{ItemFile::memo, stored->text}, std::pair{ItemFile::transcript, stored->transcript}}) {
        if (!text || FileRead::whole(folder + "/" + name) == text->toUtf8())
            continue;
        if (const QString error = writeAtomically(folder + "/" + name, text->toUtf8()); error.isEmpty()) {
            rewritten = true;
            log("storage: " + QFileInfo(folder).fileName() + "/" + name + " written again from its record");
        } else {
            log("storage: " + QFileInfo(folder).fileName() + "/" + name +
                " disagrees with its record and could not be written: " + error);
        }
    }
    if (rewritten)
        index().upsert(*stored);
    return true;
}

void putRightWhatKillsLeft() {
    for (const QString& folder : memoFolders())
        putRightAfterKill(folder);
}

ItemIndex& index() {
    static ItemIndex shared;
    return shared;
}

} // namespace Store
