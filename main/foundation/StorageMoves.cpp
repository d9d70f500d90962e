#include "foundation/StorageMoves.h"

#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"

#include <QDir>
#include <QFile>

#include <algorithm>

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
    QFile file(folder + "/storage-moves.json");
    if (file.open(QIODevice::ReadOnly)) {
        if (auto object = Json::parseObject(file.readAll())) {
            for (auto it = object->begin(); it != object->end(); ++it) {
                if (!it->isString()) {
                    loaded.clear();
                    break;
                }
                loaded.insert(it.key(), it->toString());
            }
        }
    }
    map = loaded;
    loadedFor = folder;
    dirty = false;
}

void StorageMoves::add(const QString& from, const QString& to) {
    std::lock_guard guard(lock);
    ensureLoaded();
    map.insert(from, to);
    dirty = true;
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

bool StorageMoves::save() {
    std::lock_guard guard(lock);
    ensureLoaded();
    if (!dirty)
        return true;
    const QString folder = dataDir();
    if (!loadedFor || *loadedFor != folder)
        return false;
    QDir().mkpath(folder);
    QStringList keys = map.keys();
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
    return true;
}

void StorageMoves::reset() {
    std::lock_guard guard(lock);
    map.clear();
    loadedFor.reset();
    dirty = false;
}
