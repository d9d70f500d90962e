#pragma once
// Turns the sticky packages of a folder into memo items of kind "sticky" and keeps them current: one item
// per package, found again by the package's entry name; a changed sticky is rewritten in place; a sticky
// whose item the user deleted is never brought back.

#include "foundation/Item.h"
#include "imports/StickiesParse.h"

#include <QDateTime>
#include <QMap>
#include <QString>

#include <functional>
#include <mutex>

struct StickiesImportResult {
    int new_ = 0; // "new" is taken by the language
    int updated = 0;
    int unchanged = 0;
    int skippedRemoved = 0;
    int failed = 0;
    int seen = 0;
    int unwritten =
        0; // of failed, those read whole but not written (a full disk): the next run tries them again
    bool stopped = false; // ended early for quitting; the next run imports the rest
    bool operator==(const StickiesImportResult& other) const = default;
    // "StickiesImportResult(new: 3, updated: 0, …)", every count in field order.
    QString description() const;
};

namespace StickiesImporter {

// A sticky's text is kept up to this many bytes of UTF-8 (cut at a character boundary, and logged): what
// a person writes in a sticky fits many times over, while far more would slow every list of the memos.
inline constexpr int maxTextBytes = 1024 * 1024;

// The folder inside the data folder where a sticky's old files go when an update that failed could not put
// them back (each in a folder of its memo folder's name and the time).
inline const QString notRestoredFolder = QStringLiteral("Stickies not put back");

// Tests make picture writes fail (a full disk): answers why, or an empty text when written.
inline std::function<QString(const QString& path, const QByteArray& bytes)> writePicture;

// The store's Stickies root, and the older place of imported stickies (still read by index()).
QString root();
QString legacyRoot();
// What the import window shows when the Stickies folder may not be read.
const QString& deniedText();

// "s-" and the first 20 hexadecimal digits of the SHA-256 of the entry name.
QString dirName(const QString& name);
// The imported stickies by package entry name (removed ones left out).
QMap<QString, Item> index();
// Imports every package of the folder; a package that cannot be read is logged and counted as failed, the
// others still import. Runs one at a time across the process (the import window and the
// sync share it), so a sticky is never imported twice. Blocks: call it off the main thread.
StickiesOutcome<StickiesImportResult> run(const QString& folder, bool initial,
                                          const QDateTime& now = QDateTime::currentDateTimeUtc());

} // namespace StickiesImporter
