#pragma once
// The store of memos on disk: item folders with "meta.json" and their files, the journal "items.jsonl",
// the application state "state.json" and removal to the Trash. Static operations only; the one shared
// index and a few caches are its only objects.

#include "foundation/Item.h"
#include "foundation/ItemIndex.h"
#include "foundation/ItemNames.h"
#include "foundation/Json.h"
#include "foundation/MailPending.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>

namespace Store {

// Paths, computed from dataDir at every use.
QString itemsRoot();
QString jsonlURL();
QString outboxDir();
QString stateURL();
QString legacyNotesRoot();
QString orvalinRoot();
QString appleNotesRoot();
QString stickiesRoot();
QStringList newRoots();
// Inside one of the three readable roots (a root itself is not).
bool isInNewLayout(const QString& path);
// Where the store keeps one own memo, as the kernel reaches the path: a folder inside a day folder of the
// own memos' root or of the earlier layout. Not the data folder, the journal's folder, a day folder or an
// import's folder.
bool isOwnMemoFolder(const QString& path);

// The two shared encoders: pretty-printed for "meta.json" and "state.json", compact for journal lines.
inline const Json::Encoder encoder{true, true, true};
inline const Json::Encoder lineEncoder{false, true, true};

// Writes a file through a temporary file that replaces it whole; an empty text on success, else why not.
QString writeAtomically(const QString& path, const QByteArray& bytes);
// Whether anything exists at the path (a dangling symbolic link counts as nothing).
bool exists(const QString& path);

// The one lock around every read-change-write of a memo's "meta.json" (recursive: the edits call writeMeta).
std::recursive_mutex& lock();

// ---- Creating memos and writing metadata

enum class PhotoSave { link, copy };
QString toString(PhotoSave save);

// Set by each successful attachPhoto; read by the self-test.
inline std::optional<PhotoSave> lastPhotoSave;
// The self-test treats the hard link as failed and copies.
inline bool forceLinkFailure = false;

// The folder the item is named for, or the one with its whole id when that name is taken.
QString freeFolder(const Item& item);
// A new memo whose folder exists on disk; nothing is written into it yet.
Item newItem(const QDateTime& at, ItemKind kind, const SourceContext& source, LinkStrength link);
Item newItem(ItemKind kind, const SourceContext& source, LinkStrength link);
// Links (or copies) the screenshot into the memo folder and records it in the item; false when that failed.
bool attachPhoto(Item& item, const QString& from);

struct LinkOrCopy {
    std::optional<PhotoSave> save; // absent when the copy failed
    QString error;
};
LinkOrCopy linkOrCopy(const QString& source, const QString& target);
// Same file system (device number) for both paths.
bool sameVolume(const QString& a, const QString& b);

// What writeMeta did: the memo as stored (its dir may have changed) and, when "meta.json" could not be
// written, why. Converts to the item, so callers that only go on with the memo can ignore the rest.
struct WriteResult {
    Item item;
    QString failure;
    bool ok() const { return failure.isEmpty(); }
    operator const Item&() const { return item; }
};
WriteResult writeMeta(const Item& item);
// Whether the folder holds the readable record of a memo other than id.
bool holdsAnother(const QString& dir, const QString& id);
// Writes a new memo whose folder (item.dir) does not exist yet: fill puts the memo's other files into the
// folder it is given, a temporary one inside the items folder, which becomes item.dir only once "meta.json"
// is written. So no memo folder is ever without its "meta.json", even when the process is killed midway.
WriteResult writeNewFolder(const Item& item, const std::function<void(const QString& folder)>& fill);
// Removes what writeNewFolder left behind in processes that were killed.
void removeUnfinishedFolders();
// Appends the memo to the journal as one whole line; false (and logged) when that failed.
bool appendLine(const Item& item);

// ---- Folder moves and upkeep

// The folder's current place. With the memo's id, the last resort (the id hint in the folder name) only
// answers with a folder that holds that very memo: a short id in a name can be shared by two memos.
QString resolveDir(const QString& dir, const std::optional<QString>& id = std::nullopt);
Item tidyFolder(const Item& item);
void removeIfEmpty(const QString& dir);
// Moves a folder without ever replacing what exists at the target; an empty text on success.
QString moveFolder(const QString& from, const QString& to);

// ---- Reading and loading

std::optional<Item> readMetaRaw(const QString& dir);
std::optional<Item> readMeta(const QString& dir, const std::optional<QString>& id = std::nullopt);
std::optional<Item> readMetaCached(const QString& dir);
// The indexed memos, oldest first; the lists share the index's records.
ItemList loadAll(bool includeRemoved = false, bool includeNotes = true);
ItemList loadToday(const QDateTime& date = QDateTime::currentDateTimeUtc());
std::optional<QString> fullText(const Item& item);
Item withFullText(const Item& item);
void forget(const Item& item);

ItemIndex& index();
// Every item folder's record; adjust, when given, is applied to each record as it is read (on any thread).
// skipped, when given, gets one line (path: reason) for each folder whose "meta.json" could not be read or
// decoded, in listing order.
ItemList scanAllFolders(const std::function<void(Item&)>& adjust = {}, QStringList* skipped = nullptr);

// Re-reads the memo, lets change adjust it (answer false to write nothing) and writes it back, all under
// the store's lock. Nothing when the memo cannot be read.
std::optional<Item> modify(const Item& item, const std::function<bool(Item&)>& change);

// ---- Edits and pins

std::optional<Item> setPinned(const Item& item, bool pinned,
                              const QDateTime& at = QDateTime::currentDateTimeUtc());
std::optional<Item> editText(const Item& item, const QString& text,
                             const QDateTime& at = QDateTime::currentDateTimeUtc());
std::optional<Item> saveMemo(const Item& item, const QString& text,
                             const QDateTime& at = QDateTime::currentDateTimeUtc());
std::optional<Item> editTranscript(const Item& item, const QString& transcript,
                                   const QDateTime& at = QDateTime::currentDateTimeUtc());
std::optional<Item> saveTranscript(const Item& item, const QString& text,
                                   const QDateTime& at = QDateTime::currentDateTimeUtc());
// Whether the stored memo holds what saveMemo (memo) or saveTranscript answered: the store answers with the
// memo it meant to write even when "meta.json" could not be written, so the record is read back.
bool savedEditReachedDisk(const Item& saved, bool memo);

// ---- Application state

struct State {
    std::optional<QString> lastDigestAt;
    std::optional<QString> mailProvider;
    std::optional<QStringList> notesFolderIds;
    std::optional<QMap<QString, QString>> notesFolderNames;
    std::optional<QStringList> notesImportedFolders;
    std::optional<bool> notesSync;
    std::optional<QString> notesLastSync;
    std::optional<QStringList> notesRemoved;
    std::optional<bool> stickiesSync;
    std::optional<QString> stickiesLastSync;
    std::optional<QStringList> stickiesRemoved;
    std::optional<bool> screenshotLocationChosen;
    std::optional<bool> previousScreenshotLocationSaved;
    std::optional<QString> previousScreenshotLocation;
    std::optional<MailPending> digestPending;
    std::optional<QList<ImmediatePending>> immediatePending;
    std::optional<QStringList> requeuedOutboxFiles;

    Json::Value toJson() const;
    // Field by field: a field of the wrong type is left out (error tells which and why), the rest kept.
    static std::optional<State> fromJson(const QJsonObject& object, QString* error = nullptr);
    bool operator==(const State& other) const = default;
};

// The state from "state.json"; all fields absent when the file is missing, cannot be read or is not a JSON
// object; a field of the wrong type is left out alone (and logged).
State loadState();
// The same, but none while "state.json" cannot be read for a passing reason (an I/O error, too many open
// files): its content is then unknown, not empty.
std::optional<State> loadStateIfReadable();
// Replaces "state.json" with the whole record; false when it could not be written. Prefer updateState:
// a separate load and save can lose another writer's change made in between.
bool saveState(const State& state);
// Loads, changes and saves "state.json" under one process-wide lock; returns the record as saved.
// A "state.json" that cannot be decoded is kept aside, with a time suffix, before it is replaced; one that
// could not be read for a passing reason is left as it is, the change not saved.
State updateState(const std::function<void(State&)>& change);

// ---- Removal to the Trash

// Moves a folder to the Trash; answers the error text when it could not, nothing on success.
using TrashMover = std::function<std::optional<QString>(const QString& dir)>;
std::optional<QString> moveToTrash(const QString& dir);
// Marks the memo removed, tombstones imported notes and stickies, then moves its folder with the mover
// (the system Trash when none is given). False only when its "meta.json" could not be read.
bool trash(const Item& item, const QDateTime& at = QDateTime::currentDateTimeUtc(),
           const TrashMover& mover = {});
bool isGone(const Item& item);
ItemList scanDisk();

} // namespace Store
