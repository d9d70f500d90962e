#pragma once
// The one in-memory index of every item under the data folder: built by one scan (or warmed up in the
// background at launch), rebuilt when the data folder changed, and kept current by the store's writes.

#include "foundation/Item.h"

#include <QCache>
#include <QHash>
#include <QList>
#include <QString>

#include <mutex>
#include <optional>

class ItemIndex {
public:
    static constexpr int previewChars = 400;

    // Every indexed item, oldest first; builds when needed.
    QList<Item> all();
    // The same without the removed ones.
    QList<Item> live();
    void upsert(const Item& item);
    void remove(const QString& dir);
    void invalidate();
    std::optional<QString> dirIfBuilt(const std::optional<QString>& id,
                                      const std::optional<QString>& shortID);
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

    QHash<QString, Item> byDir;
    QHash<QString, QString> byID;
    QHash<QString, QString> byShort;
    std::optional<QList<Item>> sorted;
    std::optional<QList<Item>> sortedLive;
    std::optional<QString> root;
    std::recursive_mutex lock;
};
