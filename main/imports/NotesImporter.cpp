/*
 * Imports Apple notes from a NotesSource into the store as note items, and re-reads single notes.
 * run() indexes the items already imported by Notes id, then walks each folder's records and
 * decides for each note to skip it, count it unchanged, update it or create it. Every change
 * writes metadata and appends a line. The index is updated as run() goes, so a note seen twice is
 * not created twice. refresh() applies the same kind of update to one item folder and reports
 * through a Refresh instead of throwing, and the text helpers build the status lines the window
 * shows.
 */
#include "imports/NotesImporter.h"

#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/StorageMoves.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "imports/NotesParse.h"
#include "platform/Dispatch.h"

#include <QCryptographicHash>
#include <QDir>

namespace NotesImporter {

// The name depends only on the Notes id, so the same note always maps to the same name; the 20 hex
// digits keep 80 bits of the digest.
QString dirName(const QString& notesId) {
    const QByteArray digest = QCryptographicHash::hash(notesId.toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("n-") + QString::fromLatin1(digest.toHex()).left(20);
}

namespace {

// Lists every entry without a leading dot, whether or not the file system marks it hidden.
QStringList visibleEntries(const QString& dir) {
    QStringList out;
    for (const QString& name : QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        if (!name.startsWith(QLatin1Char('.')))
            out.append(name);
    return out;
}

// Reads each entry's cached metadata. Only items from Notes that are not removed go into the map,
// and a later entry with the same Notes id replaces an earlier one.
void scan(const QString& dir, QHash<QString, Item>& map) {
    for (const QString& name : visibleEntries(dir)) {
        const std::optional<Item> item = Store::readMetaCached(dir + QLatin1Char('/') + name);
        if (item && item->notesId && !item->removedAt)
            map.insert(*item->notesId, *item);
    }
}

} // namespace

// Scans the legacy root directly, then each subfolder of the Notes root one level deeper; on a
// duplicate Notes id the newer layout wins, since it is scanned last.
QHash<QString, Item> index() {
    QHash<QString, Item> map;
    scan(Store::legacyNotesRoot(), map);
    const QString root = Store::appleNotesRoot();
    for (const QString& name : visibleEntries(root))
        scan(root + QLatin1Char('/') + name, map);
    return map;
}

NotesImportResult run(NotesSource& source, const QList<NoteFolder>& folders, const QSet<QString>& initialFor,
                      const std::optional<QDateTime>& modifiedAfter, const QDateTime& now,
                      const std::function<void(int, int)>& progress, const std::function<bool()>& cancelled) {
    QHash<QString, Item> known = index();
    const Store::State state = Store::loadState();
    // Notes the user removed here are skipped on every run, by Notes id.
    const QStringList removedList = state.notesRemoved.value_or(QStringList());
    const QSet<QString> removed(removedList.begin(), removedList.end());

    // total includes the counts of trash folders even though those are skipped. Progress reports
    // max(seen, total), so the total never shows below the number done.
    int total = 0;
    for (const NoteFolder& folder : folders)
        total += folder.count;
    NotesImportResult result;
    // One moves-map write for many renames: a sync that retitles many notes stays linear.
    const StorageMoves::Batch moves;

    for (const NoteFolder& folder : folders) {
        // Trash folders are skipped even when a caller passes them, and are never counted as
        // finished.
        if (NotesParse::isTrashFolder(folder.name))
            continue;
        // Cancellation is checked only between folders, so a folder once started is read to its
        // end unless the app is quitting.
        if (cancelled && cancelled()) {
            result.cancelled = true;
            return result;
        }
        // A NotesError thrown here leaves run(), while the items written for earlier notes stay.
        const QList<NoteRecord> records = source.notes(folder.id, folder.name, modifiedAfter);
        for (const NoteRecord& record : records) {
            // Quitting: every note so far is whole, and the folder is not counted as finished.
            if (Dispatch::stopRequested()) {
                result.cancelled = true;
                return result;
            }
            result.seen += 1;
            if (progress)
                progress(result.seen, std::max(result.seen, total));
            if (record.locked) {
                result.locked += 1;
                continue;
            }
            if (removed.contains(record.id)) {
                result.skippedRemoved += 1;
                continue;
            }
            // With modifiedAfter, a note not modified after it counts as unchanged without
            // comparing text; a note with no modified date always goes on to the comparison.
            if (modifiedAfter && record.modified && *record.modified <= *modifiedAfter) {
                result.unchanged += 1;
                continue;
            }
            // Text is trimmed before comparing and storing, so whitespace at the ends alone never
            // counts as a change.
            const QString text = trimmed(record.plaintext.value_or(QString()));
            const auto found = known.constFind(record.id);
            if (found != known.constEnd()) {
                const Item& old = *found;
                // An existing item is unchanged only when its text, title and folder id all match;
                // a note moved to another folder is rewritten with the new folder.
                if (old.text && sameText(*old.text, text) && old.noteTitle &&
                    sameText(*old.noteTitle, record.name) && old.folderId &&
                    sameText(*old.folderId, folder.id)) {
                    result.unchanged += 1;
                    continue;
                }
                // The update keeps the old item's id, creation date and directory, clears the
                // digest so it is made again, and drops the initial flag.
                Item item = old;
                item.text = text;
                item.digestedAt.reset();
                item.noteTitle = record.name;
                item.folder = folder.name;
                item.folderId = folder.id;
                item.modifiedAt = isoString(record.modified.value_or(now));
                item.importedInitial = false;
                // The item as writeMeta stored it replaces the index entry.
                const Item stored = Store::writeMeta(item).item;
                Store::appendLine(stored);
                known.insert(record.id, stored);
                result.updated += 1;
                continue;
            }
            Item item;
            // The item id comes from the Notes id, while freeFolder chooses the directory it is
            // written to.
            item.id = dirName(record.id);
            // The creation date falls back to the modified date and then to now; modifiedAt falls
            // back the other way round.
            item.createdAt = isoString(record.created.value_or(record.modified.value_or(now)));
            item.kind = ItemKind::note;
            item.text = text;
            item.source = SourceContext::empty();
            item.linkStrength = LinkStrength::none;
            item.notesId = record.id;
            item.noteTitle = record.name;
            item.folder = folder.name;
            item.folderId = folder.id;
            item.modifiedAt = isoString(record.modified.value_or(record.created.value_or(now)));
            item.importedAt = isoString(now);
            item.importedInitial = initialFor.contains(folder.id);
            const QString dir = Store::freeFolder(item);
            QDir().mkpath(dir);
            item.dir = dir;
            const Item stored = Store::writeMeta(item).item;
            Store::appendLine(stored);
            known.insert(record.id, stored);
            result.new_ += 1;
        }
        // Reached only when every record of the folder has been looked at.
        result.finishedFolders.append(folder.id);
    }
    return result;
}

Refresh refresh(NotesSource& source, const QString& dir) {
    const std::optional<Item> found = Store::readMeta(dir);
    // Missing covers both an item that is no longer a live Notes item and, below, a note the
    // source no longer returns.
    if (!found || !found->notesId || found->removedAt)
        return {Refresh::Kind::missing, {}, {}};
    const std::optional<QDateTime> since = found->modifiedAt ? parseISO(*found->modifiedAt) : std::nullopt;
    std::optional<NoteRecord> record;
    try {
        // The stored modified time is passed, so the source may decline to send an unchanged note.
        record = source.note(*found->notesId, since);
    } catch (const NotesError& error) {
        return Refresh::failedWith(error.isDenied() ? QStringLiteral("denied") : error.description());
    }
    if (!record)
        return {Refresh::Kind::missing, {}, {}};
    // A default Refresh means unchanged. It is returned when the note has no modified date, is not
    // newer than the stored time, is locked, or has no text.
    if (!record->modified || (since && *record->modified <= *since) || record->locked || !record->plaintext)
        return {};
    Item item = *found;
    item.text = trimmed(*record->plaintext);
    item.digestedAt.reset();
    item.noteTitle = record->name;
    item.modifiedAt = isoString(*record->modified);
    item.importedInitial = false;
    const Item stored = Store::writeMeta(item).item;
    Store::appendLine(stored);
    return Refresh::updatedWith(stored);
}

QString doneText(const NotesImportResult& result) {
    // New and updated notes are counted together, and unchanged notes go unmentioned.
    const QString n = QString::number(result.new_ + result.updated);
    QString text = T(n + QStringLiteral("개 가져왔어요"), TODO_COPY(QStringLiteral("Imported ") + n));
    if (result.locked >= 1) {
        const QString locked = QString::number(result.locked);
        text += T(QStringLiteral(" · 잠긴 메모 ") + locked + QStringLiteral("개는 건너뛰었어요"),
                  TODO_COPY(QStringLiteral(" · Skipped ") + locked + QStringLiteral(" locked")));
    }
    return text;
}

QString progressText(int done, int total) {
    return T(QString::number(total) + QStringLiteral("개 중 ") + QString::number(done) +
                 QStringLiteral("개 가져오는 중"),
             TODO_COPY(QStringLiteral("Importing ") + QString::number(done) + QStringLiteral(" of ") +
                       QString::number(total)));
}

const QString& deniedText() {
    // Built on the first call, after which the same string is returned.
    static const QString text = T(
        QStringLiteral("애플 메모 접근이 허용되지 않았어요. 시스템 설정 › 개인정보 보호 및 보안 › 자동화에서 "
                       "Orvalin의 메모를 켜 주세요."),
        TODO_COPY(QStringLiteral("Access to Apple Notes isn’t allowed. Turn on Notes for Orvalin in System "
                                 "Settings › Privacy & Security › Automation.")));
    return text;
}

} // namespace NotesImporter
