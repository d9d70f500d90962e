#include "foundation/StorageMigration.h"

#include "foundation/Dates.h"
#include "foundation/ItemNames.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/StorageMoves.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "platform/AtomicFile.h"
#include "platform/FileRead.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <cerrno>

namespace StorageMigration {

namespace {

// Names in Unicode order: canonically equivalent names equal, then by code point.
bool unicodeLess(const QString& a, const QString& b) {
    const QList<uint> x = nfc(a).toUcs4(), y = nfc(b).toUcs4();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

// Every name in a folder except those beginning with "."; nothing when it cannot be listed.
QStringList visibleNames(const QString& folder) {
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.erase(
        std::remove_if(names.begin(), names.end(), [](const QString& n) { return n.startsWith(u'.'); }),
        names.end());
    std::sort(names.begin(), names.end(), unicodeLess);
    return names;
}

struct NameParts {
    QString base;
    QString extension;
};

NameParts split(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0)
        return {name, QString()};
    return {name.left(dot), name.mid(dot + 1)};
}

// n of "image-n.ext" when n is a whole decimal number.
std::optional<int> imageNumber(const NameParts& parts) {
    if (!parts.base.startsWith(QLatin1String("image-")))
        return std::nullopt;
    const QString digits = parts.base.mid(6);
    if (digits.isEmpty())
        return std::nullopt;
    for (QChar c : digits)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    bool ok = false;
    const int n = digits.toInt(&ok);
    return ok ? std::optional<int>(n) : std::nullopt;
}

QString readablePhotoName(const QString& name) {
    const NameParts parts = split(name);
    if (auto n = imageNumber(parts))
        return ItemFile::image(*n, parts.extension);
    if (name.startsWith(QLatin1String("photo.")))
        return ItemFile::photo(parts.extension);
    return name;
}

struct FileMover {
    QString folder;
    int count = 0;

    // Moves one file inside the folder to its new name unless that name is taken; true when it moved.
    bool move(const QString& oldName, const QString& newName) {
        if (oldName == newName || !Store::exists(folder + "/" + oldName))
            return false;
        if (Store::exists(folder + "/" + newName)) {
            log("storage migration: " + QFileInfo(folder).fileName() + "/" + newName +
                " already exists, kept " + oldName + " too");
            return false;
        }
        if (!Store::moveFolder(folder + "/" + oldName, folder + "/" + newName).isEmpty())
            return false;
        ++count;
        return true;
    }

    // The record may take the new name only when the file under it is its own: moved now, or by an
    // earlier run that stopped before it wrote "meta.json" (the old name is gone). A new name taken by
    // another file must never make the memo show that file.
    bool ownsNewName(const QString& oldName, const QString& newName, bool movedNow) const {
        return movedNow || (!Store::exists(folder + "/" + oldName) && Store::exists(folder + "/" + newName));
    }
};

std::optional<Item> decodeMeta(const QString& folder) {
    const auto bytes = FileRead::whole(folder + "/" + ItemFile::meta);
    if (!bytes)
        return std::nullopt;
    return Item::decode(*bytes);
}

void writeMetaFile(Item item, const QString& folder) {
    item.dir = folder;
    Store::writeAtomically(folder + "/" + ItemFile::meta, Store::encoder.encode(item.toJson()));
}

Json::Value entryJson(const Entry& entry) {
    return Json::Object{{"id", entry.id},
                        {"from", entry.from},
                        {"to", entry.to},
                        {"moved", entry.moved},
                        {"filesDone", entry.filesDone}};
}

std::optional<Entry> entryFrom(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    Json::Reader reader(value.toObject());
    Entry entry;
    entry.id = reader.string("id");
    entry.from = reader.string("from");
    entry.to = reader.string("to");
    const auto moved = reader.optBool("moved");
    const auto filesDone = reader.optBool("filesDone");
    if (!reader.ok() || !moved || !filesDone)
        return std::nullopt;
    entry.moved = *moved;
    entry.filesDone = *filesDone;
    return entry;
}

// When a run first saves its progress, in milliseconds.
constexpr qint64 firstCheckpoint = 1000;

QString now() {
    return isoString(QDateTime::currentDateTimeUtc());
}

// Moves one folder into place, creating the target's parent first; an empty text on success.
QString moveInto(const QString& from, const QString& to) {
    const QString parent = QFileInfo(to).absolutePath();
    if (!QDir().mkpath(parent))
        return QStringLiteral("could not create the folder ") + parent;
    return Store::moveFolder(from, to);
}

} // namespace

QString journalURL() {
    return dataDir() + "/storage-migration.json";
}

QString Report::description() const {
    const auto truth = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral("Report(alreadyDone: %1, planned: %2, moved: %3, resumed: %4, filesRenamed: %5, "
                          "skipped: %6, failed: %7, interrupted: %8)")
        .arg(truth(alreadyDone))
        .arg(planned)
        .arg(moved)
        .arg(resumed)
        .arg(filesRenamed)
        .arg(skipped)
        .arg(failed)
        .arg(truth(interrupted));
}

QByteArray encode(const Journal& journal) {
    Json::Array entries;
    for (const Entry& entry : journal.entries)
        entries.push_back(entryJson(entry));
    Json::Object object{{"version", journal.version}, {"started", journal.started}};
    Json::putIf(object, "finished", journal.finished);
    object.emplace_back("entries", Json::Value(std::move(entries)));
    return Json::Encoder{false, false, true}.encode(Json::Value(std::move(object)));
}

std::optional<Journal> decode(const QByteArray& bytes) {
    const auto object = Json::parseObject(bytes);
    if (!object)
        return std::nullopt;
    Json::Reader reader(*object);
    Journal journal;
    journal.version = reader.integer("version");
    journal.started = reader.string("started");
    journal.finished = reader.optString("finished");
    const auto entries = reader.optArray("entries");
    if (!reader.ok() || !entries)
        return std::nullopt;
    for (const QJsonValue& value : *entries) {
        auto entry = entryFrom(value);
        if (!entry)
            return std::nullopt;
        journal.entries.append(*entry);
    }
    return journal;
}

std::optional<Journal> loadJournal(bool* readFailed) {
    QString why;
    const auto bytes = FileRead::whole(journalURL(), &why);
    const int error = errno;
    if (readFailed)
        *readFailed = false;
    if (!bytes && error == ENOENT)
        return std::nullopt;
    if (!bytes && !FileRead::failsForTheFile(error)) {
        if (readFailed)
            *readFailed = true;
        log("storage migration: storage-migration.json could not be read (" + why + "); left as it is");
        return std::nullopt;
    }
    auto journal = bytes ? decode(*bytes) : std::nullopt;
    if (journal)
        return journal;
    if (bytes)
        why = QStringLiteral("not a journal");
    // Counts as no journal, as designed; the file is kept for the user before a fresh run replaces it.
    QString moveError;
    if (const auto aside = keepFileAside(journalURL(), &moveError))
        log("storage migration: storage-migration.json could not be read (" + why + "), kept as " +
            QFileInfo(*aside).fileName());
    else
        log("storage migration: storage-migration.json could not be read (" + why + ") nor kept aside (" +
            moveError + ")");
    return std::nullopt;
}

void save(const Journal& journal) {
    QDir().mkpath(dataDir());
    Store::writeAtomically(journalURL(), encode(journal));
}

QList<Entry> plan() {
    QList<Entry> entries;
    QSet<QString> targets;
    const QString root = Store::itemsRoot();
    for (const QString& group : visibleNames(root)) {
        if (!QFileInfo(root + "/" + group).isDir())
            continue;
        for (const QString& name : visibleNames(root + "/" + group)) {
            const QString from = root + "/" + group + "/" + name;
            const auto item = Store::readMetaRaw(from);
            if (!item) {
                log("storage migration: no meta in " + group + "/" + name + ", left as is");
                continue;
            }
            QString to = ItemNames::folder(*item, false);
            if (targets.contains(to) || Store::exists(to))
                to = ItemNames::folder(*item, true);
            targets.insert(to);
            entries.append({item->id, from, to, false, false});
        }
    }
    return entries;
}

int renameFiles(const QString& folderPath) {
    const QString folder = QDir::cleanPath(folderPath);
    FileMover files{folder};
    files.move(ItemFile::legacyMemo, ItemFile::memo);
    files.move(ItemFile::legacyTranscript, ItemFile::transcript);

    std::lock_guard guard(Store::lock());
    auto item = decodeMeta(folder);
    if (!item)
        return files.count;
    bool needsWrite = item->dir != folder;

    if (item->photoFile) {
        const QString oldName = *item->photoFile;
        const QString newName = readablePhotoName(oldName);
        if (newName != oldName && files.ownsNewName(oldName, newName, files.move(oldName, newName))) {
            item->photoFile = newName;
            needsWrite = true;
        }
    }
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        const NameParts parts = split(name);
        if (auto n = imageNumber(parts))
            files.move(name, ItemFile::image(*n, parts.extension));
    }
    if (item->voiceFile && *item->voiceFile != ItemFile::voice &&
        split(*item->voiceFile).extension.toLower() == QLatin1String("m4a")) {
        const QString oldName = *item->voiceFile;
        if (files.ownsNewName(oldName, ItemFile::voice, files.move(oldName, ItemFile::voice))) {
            item->voiceFile = ItemFile::voice;
            needsWrite = true;
        }
    }
    if (needsWrite)
        writeMetaFile(*item, folder);
    return files.count;
}

int fixStoredDirs() {
    int count = 0;
    std::lock_guard guard(Store::lock());
    for (const Item& scanned : Store::scanAllFolders()) {
        if (!Store::isInNewLayout(scanned.dir))
            continue;
        auto stored = decodeMeta(scanned.dir);
        if (!stored || stored->dir == scanned.dir)
            continue;
        writeMetaFile(*stored, scanned.dir);
        ++count;
    }
    return count;
}

Report runIfNeeded(std::optional<int> stopAfter, const std::function<bool()>& stopWhen) {
    std::optional<QList<Entry>> freshPlan;
    bool readFailed = false;
    auto stored = loadJournal(&readFailed);
    if (readFailed) {
        // A fresh run would write over a journal that may say where a run stopped: not this time.
        log(QStringLiteral("storage migration: not run this time"));
        return {};
    }
    if (stored && stored->finished) {
        if (stored->version <= 2) {
            const int fixed = fixStoredDirs();
            stored->version = version;
            save(*stored);
            log("storage migration: fixed the stored folder in " + QString::number(fixed) +
                " meta.json files (journal v" + QString::number(version) + ")");
        }
        freshPlan = plan();
        if (freshPlan->isEmpty()) {
            Report report;
            report.alreadyDone = true;
            return report;
        }
    }
    QElapsedTimer timer;
    timer.start();

    Report report;
    Journal journal;
    if (stored && !stored->finished) {
        journal = *stored;
        for (const Entry& entry : journal.entries)
            if (entry.moved || entry.filesDone)
                ++report.resumed;
        log("storage migration: resuming (" + QString::number(report.resumed) + "/" +
            QString::number(journal.entries.size()) + " already done)");
    } else {
        journal.version = version;
        journal.started = now();
        // The plan made a moment ago above is the same plan; listing twice would only log twice.
        journal.entries = freshPlan ? *freshPlan : plan();
    }
    save(journal);
    report.planned = int(journal.entries.size());

    StorageMoves& moves = StorageMoves::shared();
    // Progress reaches the disk by time, not after a count of entries: a second into the run, then each
    // time the run has gone on as long again (1, 2, 4, 8 … seconds). Both files grow with the store, so
    // saving them at any fixed pace would write the square of its size; so a long run writes them a few
    // times, and what a kill undoes since the last save the resumed run finds already moved. The move map
    // goes first: a move it holds that the journal does not yet is only recorded again by the resumed run.
    qint64 nextCheckpoint = firstCheckpoint;
    const auto checkpoint = [&] {
        moves.save();
        save(journal);
        nextCheckpoint = std::max(firstCheckpoint, 2 * timer.elapsed());
    };
    for (Entry& entry : journal.entries) {
        if (entry.moved && entry.filesDone)
            continue;
        const bool counted = stopAfter && report.moved >= *stopAfter;
        if (counted || (stopWhen && stopWhen())) {
            checkpoint();
            log("storage migration: stopped after " + QString::number(report.moved) +
                (counted ? QStringLiteral(" (test)")
                         : QStringLiteral(" (quitting; resumed at the next start)")));
            report.interrupted = true;
            return report;
        }
        if (timer.elapsed() >= nextCheckpoint)
            checkpoint();
        const bool wasMoved = entry.moved;
        if (!wasMoved) {
            const bool atFrom = Store::exists(entry.from), atTo = Store::exists(entry.to);
            if (atFrom) {
                QString to = entry.to;
                if (atTo) {
                    // The planned name was taken after planning: the whole id keeps it apart.
                    const auto item = Store::readMetaRaw(entry.from);
                    if (!item) {
                        ++report.failed;
                        continue;
                    }
                    to = ItemNames::folder(*item, true);
                    // Saved before the move: a run cut short after it finds the folder at its new place,
                    // not another memo's folder under the planned name.
                    entry.to = to;
                    checkpoint();
                }
                if (const QString error = moveInto(entry.from, to); !error.isEmpty()) {
                    ++report.failed;
                    log("storage migration: move failed " + entry.id + ": " + error);
                    continue;
                }
                ++report.moved;
            } else if (!atTo) {
                ++report.skipped;
                log("storage migration: " + entry.id + " vanished before moving, skipped");
                entry.moved = entry.filesDone = true;
                continue;
            }
            // Nothing at from but something at to: an earlier run moved it without recording it.
        }
        if (!wasMoved)
            moves.add(entry.from, entry.to);
        report.filesRenamed += renameFiles(entry.to);
        entry.moved = entry.filesDone = true;
    }

    journal.finished = now();
    moves.save();
    save(journal);
    const QString root = Store::itemsRoot();
    for (const QString& name :
         QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        Store::removeIfEmpty(root + "/" + name);
    Store::index().invalidate();
    if (report.planned != 0 || report.resumed != 0)
        log("storage migration: " + QString::number(report.moved) + " folders moved, " +
            QString::number(report.filesRenamed) + " files renamed, " + QString::number(report.skipped) +
            " skipped, " + QString::number(report.failed) + " failed (" + QString::number(report.planned) +
            " planned" + (report.resumed != 0 ? QStringLiteral(", resumed") : QString()) + ") in " +
            QString::number(timer.elapsed()) + "ms");
    return report;
}

} // namespace StorageMigration
