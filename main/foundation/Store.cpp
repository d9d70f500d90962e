#include "foundation/Store.h"

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/StorageMoves.h"
#include "platform/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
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

Item newItem(const QDateTime& at, ItemKind kind, const SourceContext& source, LinkStrength link) {
    Item item;
    item.id =
        cachedFormatter(QStringLiteral("HHmmss"), QStringLiteral("en_US_POSIX"), localZoneID()).format(at) +
        "-" + shortID();
    item.createdAt = isoString(at);
    item.kind = kind;
    item.source = source;
    item.linkStrength = link;
    const QString folder = ItemNames::folder(item);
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
    const QString target = resolveDir(item.dir) + "/" + name;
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

WriteResult writeMeta(const Item& input) {
    std::lock_guard guard(lock());
    // A record taken from the index may hold only its text's preview: the whole text is written back.
    Item item = input.textIsPreview ? withFullText(input) : input;
    if (item.dir.isEmpty())
        return {item, QStringLiteral("the memo has no folder")};
    item.dir = resolveDir(item.dir);
    const QString before = item.dir;
    item = tidyFolder(item);
    QDir().mkpath(item.dir);

    QString failure;
    if (item.text) {
        const QString error = writeAtomically(item.dir + "/" + ItemFile::memo, item.text->toUtf8());
        if (!error.isEmpty())
            failure = ItemFile::memo + ": " + error;
    }
    if (item.transcript) {
        const QString error =
            writeAtomically(item.dir + "/" + ItemFile::transcript, item.transcript->toUtf8());
        if (!error.isEmpty() && failure.isEmpty())
            failure = ItemFile::transcript + ": " + error;
    }
    const QString metaError = writeAtomically(item.dir + "/" + ItemFile::meta, encoder.encode(item.toJson()));
    if (metaError.isEmpty()) {
        index().upsert(item);
    } else {
        failure = ItemFile::meta + ": " + metaError;
        // The index follows the disk: a folder that moved before the failed write still holds the old record.
        if (item.dir != before)
            if (auto onDisk = readMetaRaw(item.dir))
                index().upsert(*onDisk);
    }
    if (!failure.isEmpty())
        log("storage: write failed " + QFileInfo(item.dir).fileName() + " " + failure);
    return {item, failure};
}

bool appendLine(const Item& item) {
    QByteArray line = lineEncoder.encode(item.toJson());
    line += '\n';
    QDir().mkpath(itemsRoot());
    // Append only, one write per line: concurrent writers never interleave or overwrite each other.
    const int fd =
        ::open(QFile::encodeName(jsonlURL()).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        log("storage: journal line skipped for " + item.id + ": " +
            QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ssize_t written;
    do {
        written = ::write(fd, line.constData(), size_t(line.size()));
    } while (written < 0 && errno == EINTR);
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
