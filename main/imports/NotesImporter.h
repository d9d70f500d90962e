#pragma once
// Turns Apple notes into read-only memos of kind note and keeps them current: a first import, the
// background sync and the re-read of one note handed off to Notes all go through here. Reads Notes only
// through a NotesSource; never deletes an item, and never brings back a note the user deleted here.

#include "foundation/Item.h"
#include "imports/NotesSource.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

struct NotesImportResult {
    int new_ = 0; // notes that became new items ("new" is the language's own word)
    int updated = 0;
    int unchanged = 0;
    int locked = 0;
    int skippedRemoved = 0;
    int seen = 0;
    // Ids of the folders whose notes were all examined, in the order read; a cancelled run stops short.
    QStringList finishedFolders;
    bool cancelled = false;

    // The counts decide equality.
    bool operator==(const NotesImportResult& other) const {
        return new_ == other.new_ && updated == other.updated && unchanged == other.unchanged &&
               locked == other.locked && skippedRemoved == other.skippedRemoved && seen == other.seen;
    }
};

namespace NotesImporter {

// The result of re-reading one imported note.
struct Refresh {
    enum class Kind { updated, failed, unchanged, missing };
    Kind kind = Kind::unchanged;
    Item item;       // updated: as stored after the rewrite
    QString message; // failed

    static Refresh updatedWith(const Item& item) { return {Kind::updated, item, {}}; }
    static Refresh failedWith(const QString& message) { return {Kind::failed, {}, message}; }
    bool operator==(const Refresh& other) const {
        return kind == other.kind && (kind != Kind::updated || item == other.item) &&
               (kind != Kind::failed || message == other.message);
    }
};

// "n-" and the first 20 hexadecimal digits of the SHA-256 of the Notes id.
QString dirName(const QString& notesId);
// The imported notes now in the store, by Notes id (removed ones left out).
QHash<QString, Item> index();

// Imports the notes of the folders. Throws the source's NotesError unchanged; work done before stays.
NotesImportResult run(
    NotesSource& source, const QList<NoteFolder>& folders, const QSet<QString>& initialFor,
    const std::optional<QDateTime>& modifiedAfter, const QDateTime& now = QDateTime::currentDateTimeUtc(),
    const std::function<void(int done, int total)>& progress = {},
    const std::function<bool()>& cancelled = [] { return false; });
// Re-reads the one note whose item lives in the folder. Never throws.
Refresh refresh(NotesSource& source, const QString& dir);

QString doneText(const NotesImportResult& result);
QString progressText(int done, int total);
const QString& deniedText();

} // namespace NotesImporter
