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
    // The save that follows one folder move: at once, or, while this thread holds a Batch, once the moves
    // not yet written reach a share of the map, so that n moves cost writes that grow with n, not with n
    // times the file. The folder is always moved before its move is recorded.
    bool saveAfterMove();
    // Held by a job that moves many folders (a sync); its end writes what is left.
    class Batch {
    public:
        Batch();
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
    };
    // Forgets the map and its data folder without touching the file.
    void reset();
    // dataDir/"storage-moves.json".
    static QString url();

    // Tests make the next writes fail.
    inline static bool failWrites = false;

private:
    void ensureLoaded();
    bool saveLocked();

    QHash<QString, QString> map;
    std::optional<QString> loadedFor;
    std::optional<QString> unreadableFor; // the folder whose file a passing failure kept from being read
    bool dirty = false;
    qsizetype unsaved = 0; // moves added since the last write
    std::mutex lock;
};
