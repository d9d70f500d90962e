#pragma once
// The one in-memory index of every item under the data folder: built by one scan (or warmed up in the
// background at launch), rebuilt when the data folder changed, and kept current by the store's writes.

#include "foundation/Item.h"
#include "foundation/ItemList.h"

#include <QCache>
#include <QHash>
#include <QList>
#include <QString>

#include <mutex>
#include <optional>

class ItemIndex {
public:
    static constexpr int previewChars = 400;
    // An own memo's text longer than this is held as its preview.
    static constexpr int longTextChars = 65536;

    // Every indexed item, oldest first (equal times in the order they came in); builds when needed. The
    // lists share the index's records.
    ItemList all();
    // The same without the removed ones.
    ItemList live();
    // The live own memos (no imported notes or stickies).
    ItemList own();
    void upsert(const Item& item);
    void remove(const QString& dir);
    void invalidate();
    std::optional<QString> dirIfBuilt(const std::optional<QString>& id,
                                      const std::optional<QString>& shortID);
    // The id of the record the index holds for the folder, when it is built and knows the folder.
    std::optional<QString> idIfBuilt(const QString& dir);
    // The record of that id (building the index when needed), looked up rather than searched for.
    std::optional<Item> find(const QString& id);
    // Builds on a background thread and returns at once.
    void warmUp();
    // Whether the index is built for the current data folder.
    bool isBuilt();

    // The full body of the item in the folder, from the shared 64-entry cache or from disk.
    static std::optional<QString> body(const QString& dir,
                                       const std::optional<QString>& stamp = std::nullopt);
    // The item as the index holds it: a note's text cut to previewChars characters.
    static Item slim(const Item& item);
    static void slimInPlace(Item& item);

private:
    void ensure();
    // The folder, id and short-id lookups, made at their first use after a build (a build that is only read
    // never needs them) or at once by warmUp.
    void ensureLookups();
    // Takes `old` out of the sorted lists and puts `now` in its place by time; either may be null.
    void place(const ItemRef& old, const ItemRef& now);

    // The records by folder; this and the sorted lists hold references to the same one copy of each record.
    QHash<QString, ItemRef> byDir;
    QHash<QString, QString> byID;
    QHash<QString, QString> byShort;
    bool lookups = false;
    ItemList sorted;
    ItemList sortedLive;
    ItemList sortedOwn;
    std::optional<QString> root;
    std::recursive_mutex lock;
};
