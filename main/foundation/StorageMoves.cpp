/*
 * Keeps the map of moved folder paths for the current data folder in memory. It reads
 * "storage-moves.json" on first use, and again whenever dataDir changes. Each public call takes
 * the one mutex and then runs ensureLoaded. add only marks moves as unsaved; save, saveAfterMove
 * or the end of the outermost Batch writes the whole map, sorted by key, through
 * Store::writeAtomically. A passing read failure leaves the file untouched, and moves added
 * meanwhile are merged over its entries once it reads; a file that cannot be decoded is set aside
 * and taken as empty.
 */
#include "foundation/StorageMoves.h"

#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/AtomicFile.h"
#include "platform/FileRead.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

StorageMoves& StorageMoves::shared() {
    static StorageMoves instance;
    return instance;
}

QString StorageMoves::url() {
    return dataDir() + "/storage-moves.json";
}

void StorageMoves::ensureLoaded() {
    const QString folder = dataDir();
    if (loadedFor && *loadedFor == folder)
        return;
    QHash<QString, QString> loaded;
    QString why;
    const QString file = folder + "/storage-moves.json";
    const auto bytes = FileRead::whole(file, &why);
    // errno is taken at once, before the calls that follow can change it.
    const int error = errno;
    // A missing file is just an empty map: nothing is set aside or logged.
    const bool missing = !bytes && error == ENOENT;
    if (!bytes && !missing && !FileRead::failsForTheFile(error)) {
        // A passing failure says nothing of the file: it is left alone and read again at the next use; moves
        // made meanwhile wait here and join it then.
        static LogOnChange told;
        told("storage: storage-moves.json cannot be read (" + why +
             "); left as it is, read again at the next use");
        // A first passing failure for this folder drops the previous folder's map; later ones keep
        // the moves added since.
        if (unreadableFor != folder) {
            map.clear();
            dirty = false;
            unsaved = 0;
        }
        unreadableFor = folder;
        // With no folder loaded, the next use tries the read again, and saveLocked refuses to
        // write over a file it never read.
        loadedFor.reset();
        return;
    }
    if (bytes) {
        if (auto object = Json::parseObject(*bytes, &why)) {
            for (auto it = object->begin(); it != object->end(); ++it) {
                if (!it->isString()) {
                    why = "\"" + it.key() + "\" is not a text";
                    // One value that is not a text discards the whole object, and the set why
                    // makes the file go aside below.
                    loaded.clear();
                    break;
                }
                loaded.insert(it.key(), it->toString());
            }
        }
    }
    // Taken as empty, as designed, but the old map is kept for the user before the next save replaces it.
    if (!missing && !why.isEmpty()) {
        QString moveError;
        if (const auto aside = keepFileAside(file, &moveError)) {
            log("storage: storage-moves.json cannot be read (" + why + "), taken as empty and kept as " +
                QFileInfo(*aside).fileName());
        } else {
            log("storage: storage-moves.json cannot be read (" + why + "), taken as empty; not kept aside (" +
                moveError + ")");
        }
    }
    if (unreadableFor == folder) {
        // Moves added while the file was unreadable win over its entries for the same path, and
        // dirty stays set, so the next save writes them.
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            loaded.insert(it.key(), it.value());
    } else {
        dirty = false;
        unsaved = 0;
    }
    unreadableFor.reset();
    map = loaded;
    loadedFor = folder;
}

void StorageMoves::add(const QString& from, const QString& to) {
    std::lock_guard guard(lock);
    ensureLoaded();
    map.insert(from, to);
    dirty = true;
    ++unsaved;
}

std::optional<QString> StorageMoves::target(const QString& path) {
    std::lock_guard guard(lock);
    ensureLoaded();
    auto it = map.constFind(path);
    if (it == map.constEnd())
        return std::nullopt;
    return *it;
}

int StorageMoves::count() {
    std::lock_guard guard(lock);
    ensureLoaded();
    return int(map.size());
}

namespace {

// Per thread and nestable: only the outermost Batch's end saves, and a Batch on another thread
// never defers this thread's saves.
thread_local int batchDepth = 0;

} // namespace

StorageMoves::Batch::Batch() {
    ++batchDepth;
}

StorageMoves::Batch::~Batch() {
    if (--batchDepth == 0)
        StorageMoves::shared().save();
}

bool StorageMoves::save() {
    std::lock_guard guard(lock);
    return saveLocked();
}

bool StorageMoves::saveAfterMove() {
    std::lock_guard guard(lock);
    ensureLoaded();
    // With 1000 entries the bar is max(64, 125) = 125, so the 125th unsaved move in a batch writes
    // the file.
    if (batchDepth > 0 && unsaved < std::max<qsizetype>(64, map.size() / 8))
        return true;
    return saveLocked();
}

bool StorageMoves::saveLocked() {
    ensureLoaded();
    if (!dirty)
        return true;
    const QString folder = dataDir();
    // Also false while the file is unreadable: entries stay dirty for a later save.
    if (!loadedFor || *loadedFor != folder)
        return false;
    QDir().mkpath(folder);
    QStringList keys = map.keys();
    // QHash order varies, so keys are sorted to give the same map the same bytes.
    std::sort(keys.begin(), keys.end());
    Json::Object object;
    for (const QString& key : keys)
        object.emplace_back(key, Json::Value(map.value(key)));
    const QByteArray bytes = Json::Encoder{false, false, true}.encode(Json::Value(std::move(object)));
    const QString error =
        failWrites ? QStringLiteral("writes turned off") : Store::writeAtomically(url(), bytes);
    if (!error.isEmpty()) {
        // Stays dirty, so the next save writes these moves again.
        log("storage: storage-moves.json not saved: " + error);
        return false;
    }
    dirty = false;
    unsaved = 0;
    return true;
}

void StorageMoves::reset() {
    std::lock_guard guard(lock);
    map.clear();
    loadedFor.reset();
    unreadableFor.reset();
    dirty = false;
    unsaved = 0;
}
