#pragma once
// The map from old to new item folder paths, kept per data folder in "storage-moves.json", so a folder
// stays findable after it was moved to its readable name or migrated.

#include <QHash>
#include <QString>

#include <mutex>
#include <optional>

class StorageMoves {
public:
    static StorageMoves& shared();

    void add(const QString& from, const QString& to);
    std::optional<QString> target(const QString& path);
    int count();
    // Writes the map when it holds unsaved entries; false when that write failed (the entries stay unsaved).
    bool save();
    // Forgets the map and its data folder without touching the file.
    void reset();
    // dataDir/"storage-moves.json".
    static QString url();

    // Tests make the next writes fail.
    inline static bool failWrites = false;

private:
    void ensureLoaded();

    QHash<QString, QString> map;
    std::optional<QString> loadedFor;
    bool dirty = false;
    std::mutex lock;
};
