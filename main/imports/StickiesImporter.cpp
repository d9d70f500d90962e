#include "imports/StickiesImporter.h"

#include "foundation/Dates.h"
#include "foundation/ItemNames.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/StorageMoves.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "platform/AtomicFile.h"
#include "platform/Dispatch.h"
#include "platform/FileTree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

QString StickiesImportResult::description() const {
    return QStringLiteral("StickiesImportResult(new: %1, updated: %2, unchanged: %3, skippedRemoved: %4, "
                          "failed: %5, seen: %6)")
        .arg(new_)
        .arg(updated)
        .arg(unchanged)
        .arg(skippedRemoved)
        .arg(failed)
        .arg(seen);
}

namespace StickiesImporter {

namespace {

std::mutex& runLock() {
    static std::mutex lock;
    return lock;
}

std::optional<QString> titleOf(const QString& text) {
    for (const QString& piece : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        return prefixChars(piece, 80);
    return std::nullopt;
}

// Renames the file: empty, or why it could not be (errno still says it).
QString moveFile(const QString& from, const QString& to) {
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return {};
    const int error = errno;
    const QString why = QString::fromLocal8Bit(std::strerror(error));
    errno = error;
    return why;
}

} // namespace

QString root() {
    return Store::stickiesRoot();
}

QString legacyRoot() {
    return Store::itemsRoot() + QStringLiteral("/stickies");
}

const QString& deniedText() {
#ifdef Q_OS_MACOS
    static const QString text = T(
        TODO_COPY(QStringLiteral("스티커 메모 폴더를 읽지 못했어요. 시스템 설정 › 개인정보 보호 및 보안에서 "
                                 "Orvalin이 다른 앱의 데이터에 접근하도록 허용해 주세요.")),
        TODO_COPY(
            QStringLiteral("Couldn’t read the Stickies folder. Allow Orvalin to access other apps’ data "
                           "in System Settings › Privacy & Security.")));
#else
    // Here no system setting grants the access: the folder's own permissions decide it.
    static const QString text =
        T(TODO_COPY(QStringLiteral("스티커 메모 폴더를 읽지 못했어요. Orvalin이 읽을 수 있도록 폴더의 권한을 "
                                   "확인해 주세요.")),
          TODO_COPY(QStringLiteral("Couldn’t read the Stickies folder. Check the folder’s permissions so "
                                   "Orvalin can read it.")));
#endif
    return text;
}

QString dirName(const QString& name) {
    // The name's own bytes, so names that are not valid UTF-8 get ids of their own too.
    const QByteArray digest =
        QCryptographicHash::hash(StickiesParse::entryBytes(name), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("s-") + QString::fromLatin1(digest.left(20));
}

namespace {

// What the roots hold: the imported stickies, and the memo folders whose "meta.json" is there but cannot
// be read, by the id hints of their names.
struct Scan {
    QMap<QString, Item> known;
    QHash<QString, QString> unreadable; // full or short id → the folder
};

Scan scan() {
    Scan result;
    for (const QString& folder : {legacyRoot(), root()}) {
        const QStringList names =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            if (name.startsWith(QLatin1Char('.')))
                continue;
            const QString dir = folder + "/" + name;
            const std::optional<Item> item = Store::readMetaRaw(dir);
            if (!item) {
                struct stat info {};
                if (::lstat(QFile::encodeName(dir + "/" + ItemFile::meta).constData(), &info) == 0) {
                    const ItemNames::IdHint hint = ItemNames::idHint(name);
                    for (const auto& id : {hint.full, hint.shortID})
                        if (id)
                            result.unreadable.insert(*id, dir);
                }
                continue;
            }
            if (!item->stickyFile || item->removedAt)
                continue;
            result.known.insert(*item->stickyFile, *item);
        }
    }
    return result;
}

// The folder of this sticky's memo when it is there but its "meta.json" cannot be read.
std::optional<QString> unreadableMemo(const Scan& scanned, const QString& name) {
    const QString id = dirName(name);
    for (const QString& hint : {id, ItemNames::shortID(id)})
        if (const auto found = scanned.unreadable.constFind(hint); found != scanned.unreadable.constEnd())
            return *found;
    return std::nullopt;
}

void skipped(const QString& reason) {
    log(QStringLiteral("stickies import: skipped ") + reason);
}

// Where a run writes a sticky's pictures before they take their places: beside the memo folders that are
// put together, under the name the store clears when its writer is gone.
QString stagingFolder() {
    return Store::itemsRoot() + "/.unfinished-" + QString::number(::getpid()) + "-pictures";
}

// Writes every picture into the staging folder, each write checked; why not, or an empty text.
QString stagePictures(const StickyContent& content, const QStringList& names) {
    if (names.isEmpty())
        return {};
    if (!QDir().mkpath(stagingFolder()))
        return QStringLiteral("could not create the folder ") + stagingFolder();
    for (qsizetype n = 0; n < names.size(); ++n) {
        const QString path = stagingFolder() + "/" + names[n];
        const QByteArray& bytes = content.images[n].data;
        const QString error = writePicture ? writePicture(path, bytes) : writeFileAtomically(path, bytes);
        if (!error.isEmpty())
            return names[n] + ": " + error;
    }
    return {};
}

// Moves the staging folder of a sticky's old files that could not be put back into a folder of its own inside
// the data folder; where, or an empty text when it could not be moved.
QString keepNotRestored(const QString& staging, const QString& memoFolder) {
    const QString parent = dataDir() + "/" + notRestoredFolder;
    if (!QDir().mkpath(parent))
        return {};
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int n = 1; n < 100; ++n) {
        const QString target =
            parent + "/" + memoFolder + " " + stamp + (n > 1 ? "-" + QString::number(n) : QString());
        const int error = renameNoReplace(QFile::encodeName(staging), QFile::encodeName(target));
        if (error == 0)
            return target;
        if (error != EEXIST)
            return {};
    }
    return {};
}

} // namespace

QMap<QString, Item> index() {
    return scan().known;
}

StickiesOutcome<StickiesImportResult> run(const QString& folder, bool initial, const QDateTime& now) {
    const std::lock_guard<std::mutex> guard(runLock());
    const StickiesOutcome<QList<StickyFile>> listing = StickiesParse::list(folder);
    if (!listing.ok())
        return listing.error;
    const QList<StickyFile>& files = *listing.value;

    Store::removeUnfinishedFolders();
    Scan scanned = scan();
    QMap<QString, Item>& known = scanned.known;
    const QStringList tombstones = Store::loadState().stickiesRemoved.value_or(QStringList());
    const QSet<QString> removed(tombstones.begin(), tombstones.end());
    QDir().mkpath(root());

    StickiesImportResult result;
    result.seen = int(files.size());
    // One moves-map write for many renames: a sync that retitles every sticky stays linear.
    const StorageMoves::Batch moves;
    for (const StickyFile& f : files) {
        // Quitting: every memo so far is whole; the next run takes up the rest.
        if (Dispatch::stopRequested()) {
            result.stopped = true;
            log(QStringLiteral("stickies import: stopped for quitting, ") + result.description());
            break;
        }
        if (removed.contains(f.name)) {
            ++result.skippedRemoved;
            continue;
        }
        const auto existing = known.constFind(f.name);
        const bool isKnown = existing != known.constEnd();
        if (isKnown && existing->modifiedAt) {
            const std::optional<QDateTime> stored = parseISO(*existing->modifiedAt);
            if (stored && *stored >= f.modified) {
                ++result.unchanged;
                continue;
            }
        }
        if (!isKnown)
            if (const std::optional<QString> memo = unreadableMemo(scanned, f.name)) {
                // Its memo is there, only unreadable for now: a second one would be a duplicate once it
                // can be read again.
                ++result.failed;
                skipped(f.url + ": its memo " + QFileInfo(*memo).fileName() + " cannot be read");
                continue;
            }
        const StickiesOutcome<StickyContent> read = StickiesParse::read(f.url);
        if (!read.ok()) {
            ++result.failed;
            skipped(read.error.description());
            continue;
        }
        const StickyContent& content = *read.value;
        QString text = content.text;
        if (const QString kept = ItemNames::fitBytes(text, maxTextBytes); kept.size() != text.size()) {
            log(QStringLiteral("stickies import: ") + f.name + " cut to " + QString::number(maxTextBytes) +
                " bytes of its " + QString::number(text.toUtf8().size()));
            text = kept;
        }
        const QString modifiedText = isoString(f.modified);

        Item item;
        if (isKnown) {
            if (existing->text && *existing->text == text && existing->modifiedAt &&
                *existing->modifiedAt == modifiedText) {
                ++result.unchanged;
                continue;
            }
            ++result.updated;
            item = *existing;
            item.digestedAt.reset();
            item.importedInitial = false;
        } else {
            ++result.new_;
            item.id = dirName(f.name);
            item.createdAt = isoString(f.created);
            item.kind = ItemKind::sticky;
            item.source = SourceContext::empty();
            item.linkStrength = LinkStrength::none;
            item.stickyFile = f.name;
            item.importedAt = isoString(now);
            item.importedInitial = initial;
        }
        item.text = text;
        item.noteTitle = titleOf(text);
        item.modifiedAt = modifiedText;
        const bool isNew = item.dir.isEmpty();
        if (isNew)
            item.dir = Store::freeFolder(item);

        QStringList pictureNames;
        for (const StickyContent::Image& image : content.images)
            pictureNames << ItemFile::image(int(pictureNames.size()) + 1,
                                            StickiesParse::pictureExtension(image.name));
        item.photoFile.reset();
        if (!pictureNames.isEmpty())
            item.photoFile = pictureNames.first();
        // The pictures are first written whole, every write checked, into a folder of this process beside
        // the memo folders (what a killed run leaves there goes at the next run); only then do they take
        // their places, which needs no room on the disk, then "meta.json" follows, and last what it no longer
        // names goes. A step that fails leaves the memo as it was, pictures and text; the next sync tries
        // again (the stored modification time is still the old one).
        QString failure = stagePictures(content, pictureNames);
        const auto placePictures = [&](const QString& itemDir) -> QString {
            for (const QString& name : pictureNames)
                if (const QString why = moveFile(stagingFolder() + "/" + name, itemDir + "/" + name);
                    !why.isEmpty())
                    return name + ": " + why;
            return {};
        };

        Store::WriteResult saved;
        // What the log says after the sticky's name when it is not taken in.
        QString told;
        if (failure.isEmpty() && isNew) {
            // Renames inside the items folder: they need no room and do not fail on a disk that is full.
            QString unplaced;
            saved =
                Store::writeNewFolder(item, [&](const QString& folder) { unplaced = placePictures(folder); });
            failure = saved.failure;
            if (saved.ok() && !unplaced.isEmpty())
                log(QStringLiteral("stickies import: ") + f.name + " stored without a picture: " + unplaced);
        } else if (failure.isEmpty()) {
            // The pictures it replaces step aside first (renames again), and its record and text are kept
            // beside them (hard links: no room needed either), so that a "메모.txt" or "meta.json" that
            // cannot be written puts all back: text, record and pictures change together or not at all.
            const QString itemDir = Store::resolveDir(item.dir, item.id);
            const QString previous = stagingFolder() + "/previous";
            QStringList asideNames;
            QStringList keptTexts;
            if (!QDir().mkpath(itemDir) || !QDir().mkpath(previous))
                failure = QStringLiteral("could not create the folder ") + itemDir;
            for (const QString& name : {ItemFile::meta, ItemFile::memo}) {
                if (!failure.isEmpty())
                    break;
                if (::link(QFile::encodeName(itemDir + "/" + name).constData(),
                           QFile::encodeName(previous + "/" + name).constData()) == 0)
                    keptTexts << name;
                else if (errno != ENOENT)
                    failure = name + ": " + QString::fromLocal8Bit(std::strerror(errno));
            }
            for (const QString& name : std::as_const(pictureNames)) {
                if (!failure.isEmpty())
                    break;
                const QString why = moveFile(itemDir + "/" + name, previous + "/" + name);
                if (why.isEmpty())
                    asideNames << name;
                else if (errno != ENOENT) // no picture of that name yet
                    failure = name + ": " + why;
            }
            if (failure.isEmpty())
                failure = placePictures(itemDir);
            if (failure.isEmpty()) {
                saved = Store::writeMeta(item);
                failure = saved.failure;
            }
            if (!failure.isEmpty()) {
                const QString current = Store::resolveDir(itemDir, item.id);
                QStringList notRestored;
                for (const QString& name : std::as_const(pictureNames))
                    if (!QFileInfo::exists(stagingFolder() + "/" + name))
                        QFile::remove(current + "/" + name); // placed: the new picture goes again
                for (const QString& name : {ItemFile::meta, ItemFile::memo}) {
                    if (keptTexts.contains(name)) {
                        if (!moveFile(previous + "/" + name, current + "/" + name).isEmpty())
                            notRestored << name;
                    } else if (name == ItemFile::memo) {
                        QFile::remove(current + "/" + name); // it had none: a new one goes again
                    }
                }
                // The index follows the record on disk, whichever it is now.
                if (const std::optional<Item> onDisk = Store::readMetaRaw(current))
                    Store::index().upsert(*onDisk);
                for (const QString& name : std::as_const(asideNames))
                    if (!moveFile(previous + "/" + name, current + "/" + name).isEmpty())
                        notRestored << name;
                if (!notRestored.isEmpty()) {
                    // What could not be put back is kept where the clean-up of staging folders never reaches.
                    const QString kept = keepNotRestored(previous, QFileInfo(current).fileName());
                    told = " not updated: " + failure + "; these of its files could not be put back: " +
                           notRestored.join(QStringLiteral(", ")) +
                           (kept.isEmpty() ? QStringLiteral("; they could not be kept either")
                                           : "; they are kept in " + kept);
                }
            }
        }
        if (!failure.isEmpty()) {
            removeTree(stagingFolder());
            if (isNew)
                --result.new_;
            else
                --result.updated;
            ++result.failed;
            ++result.unwritten;
            if (told.isEmpty())
                told = (isNew ? " not imported: " : " not updated, left as it was: ") + failure;
            log(QStringLiteral("stickies import: ") + f.name + told);
            continue;
        }
        if (!isNew) {
            removeTree(stagingFolder() + "/previous");
            const QSet<QString> named(pictureNames.begin(), pictureNames.end());
            QDir pictures(saved.item.dir);
            for (const QString& old : pictures.entryList(QDir::Files | QDir::Hidden | QDir::System))
                if ((old.startsWith(QLatin1String("image-")) || old.startsWith(QStringLiteral("그림 "))) &&
                    !named.contains(old))
                    pictures.remove(old);
        }
        Store::appendLine(saved);
        known.insert(f.name, saved);
    }
    removeTree(stagingFolder());
    return result;
}

} // namespace StickiesImporter
