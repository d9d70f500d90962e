#pragma once
// The memo browser's model: turns a plain list of items into day groups, the sidebar's other lists, labels
// and the small texts of rows and headers. Every function takes its items and its clock as arguments; only
// the recording lengths and the list thumbnails are cached.

#include "foundation/Item.h"
#include "foundation/ItemList.h"
#include "foundation/NoteFolder.h"

#include <QDateTime>
#include <QImage>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// One Korea-time day of the user's own live memos, newest first.
struct DayGroup {
    QString key; // "yyyy-MM-dd" in Korea time
    ItemList items;
    bool operator==(const DayGroup& other) const { return key == other.key && items == other.items; }
};

struct ItemPosition {
    QString key;
    int row = 0;
};

// The saved memo's day (newest first) and the memo's row in it.
struct SavedContext {
    ItemList day;
    qsizetype row = 0;
    const Item& item() const { return day[row]; }
};

namespace Archive {

QList<DayGroup> groups(const ItemList& items, const QDateTime& now);
// Noon of that Korea-time day, or nothing when the key is not a date.
std::optional<QDateTime> date(const QString& key);
QString dayLabel(const QString& key, const QDateTime& now, bool korean);
QString dayLabel(const QString& key, const QDateTime& now);

// The Apple Notes folders of the imported notes; each id is the folder key: folderId, else folder, else "?".
QList<NoteFolder> noteFolders(const ItemList& items);
ItemList notes(const ItemList& items, const QString& folderId);
ItemList stickies(const ItemList& items);
ItemList pinned(const ItemList& items);
ItemList everything(const ItemList& items);

// The folder key of an imported note.
QString folderKey(const Item& item);
// Creation time for own memos, last change for imported items.
QDateTime listTime(const Item& item);
bool isLive(const Item& item);

std::optional<QString> listKey(const QString& id, const ItemList& items, const QDateTime& now);
std::optional<ItemPosition> locate(const QString& id, const ItemList& items, const QDateTime& now);
std::optional<SavedContext> savedContext(const QString& id, const ItemList& items, const QDateTime& now);
std::optional<Item> neighbor(const QString& id, const ItemList& list, int step);

// Minutes and two-digit seconds; the nearest second when roundUp, else the second below.
QString clock(double seconds, bool roundUp = true);
// The stored length, else the length measured once from the recording; nothing without a readable file.
std::optional<double> voiceSeconds(const Item& item);
// The stored length, else one measured before; never reads the file (for the window's thread).
std::optional<double> knownVoiceSeconds(const Item& item);
// Measures the length in the background when it is not known yet, then calls done on the window's thread;
// each recording is measured at most once at a time, and one that could not be measured is not asked again.
void measureVoiceLater(const Item& item, std::function<void()> done);
// Measures a recording's length; replaceable by tests.
inline std::function<std::optional<double>(const QString& path)> measureVoice;

QString kindBadge(ItemKind kind);
QString kindSymbol(ItemKind kind);

QString shortDate(const QDateTime& date);
QString rowTime(const QDateTime& date);
QString headerTime(const QDateTime& date);

// Nothing when the query holds no term; otherwise the live items holding every term, newest first.
std::optional<ItemList> search(const ItemList& items, const QString& query);
// Reads and folds, ahead of the first search, the texts that live on disk (imported notes, very long memos),
// so that no search has to read them.
void prepareSearch(const ItemList& items);
// The bytes of folded note text held in memory for search.
qsizetype foldedBodyBytes();
// The query's terms: NFC, split at white space.
QStringList terms(const QString& query);
// The form texts are compared in: NFC without diacritics, case folded.
QString folded(const QString& text);

} // namespace Archive

// Thumbnails are kept within a byte budget, the least recently used dropped first; a dropped one is simply
// made again. Each is made at the ratio of the screen it is shown on (screenRatio, held between 1 and 2; 0:
// the densest screen present, read on the GUI thread); one made for another ratio counts as missing.
inline constexpr qsizetype thumbBudgetDefault = 64 * 1024 * 1024;

// The item's photo scaled to at most maxW wide (never enlarged), cached per id and width; null when there is
// no readable photo. Reads the file on a miss: the memo list asks through listThumbAsync instead.
QImage listThumb(const Item& item, double maxW = 240, qreal screenRatio = 0);
// The cached thumbnail, or null without touching the disk.
QImage cachedListThumb(const Item& item, double maxW = 240, qreal screenRatio = 0);
// Makes the thumbnail on the background pool and calls done on the GUI thread once it is cached (also when
// it could not be made). A request already under way is not started twice.
void listThumbAsync(const Item& item, double maxW, qreal screenRatio, std::function<void()> done);
// Called on the reading thread before a memo's photo is read for its thumbnail (tests count and hold reads).
inline std::function<void(const Item& item)> onThumbRead;
// The budget in bytes (tests make it small); entries beyond it are dropped at once.
void setThumbBudget(qsizetype bytes);
// The bytes of the thumbnails held.
qsizetype thumbBytes();
