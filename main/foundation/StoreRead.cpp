#include "foundation/Dates.h"
#include "foundation/Store.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"

#include <QFile>
#include <QHash>
#include <QStringBuilder>

#include <vector>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Store {

namespace {

struct CachedMeta {
    qint64 seconds = 0;
    qint64 nanoseconds = 0;
    Item item;
};

std::mutex& cacheLock() {
    static std::mutex mutex;
    return mutex;
}

QHash<QString, CachedMeta>& metaCache() {
    static QHash<QString, CachedMeta> cache;
    return cache;
}

} // namespace

std::optional<Item> readMetaRaw(const QString& dir) {
    const auto bytes = FileRead::at(AT_FDCWD, QFile::encodeName(dir + "/" + ItemFile::meta).constData());
    if (!bytes)
        return std::nullopt;
    auto item = Item::decode(*bytes);
    if (!item)
        return std::nullopt;
    item->dir = dir;
    return item;
}

std::optional<Item> readMeta(const QString& dir, const std::optional<QString>& id) {
    return readMetaRaw(resolveDir(dir, id));
}

std::optional<Item> readMetaCached(const QString& dir) {
    const QString key = dir + "/" + ItemFile::meta;
    struct stat info;
    if (::stat(QFile::encodeName(key).constData(), &info) != 0)
        return std::nullopt;
    {
        std::lock_guard guard(cacheLock());
        auto it = metaCache().constFind(key);
        if (it != metaCache().constEnd() && it->seconds == info.st_mtim.tv_sec &&
            it->nanoseconds == info.st_mtim.tv_nsec)
            return it->item;
    }
    auto item = readMetaRaw(resolveDir(dir));
    if (!item)
        return std::nullopt;
    std::lock_guard guard(cacheLock());
    metaCache().insert(key, {info.st_mtim.tv_sec, info.st_mtim.tv_nsec, *item});
    return item;
}

ItemList loadAll(bool includeRemoved, bool includeNotes) {
    // The usual questions are answered from lists the index keeps, shared rather than copied.
    if (includeNotes)
        return includeRemoved ? index().all() : index().live();
    if (!includeRemoved)
        return index().own();
    const ItemList all = index().all();
    ItemList kept;
    kept.reserve(all.size());
    for (auto it = all.begin(); it != all.end(); ++it)
        if (!it->isExternal())
            kept.append(it.ref());
    return kept;
}

ItemList loadToday(const QDateTime& date) {
    const QString today = localDayKey(date);
    const ItemList all = index().all();
    ItemList kept;
    for (auto it = all.begin(); it != all.end(); ++it)
        if (!it->removedAt && localDayKey(it->created()) == today)
            kept.append(it.ref());
    return kept;
}

std::optional<QString> fullText(const Item& item) {
    if (item.kind != ItemKind::note && !item.textIsPreview)
        return item.text;
    if (auto body = ItemIndex::body(item.dir))
        return body;
    // An own memo whose text file is gone still has its whole text in "meta.json".
    if (item.textIsPreview)
        if (auto stored = readMetaRaw(resolveDir(item.dir)))
            return stored->text;
    return item.text;
}

Item withFullText(const Item& item) {
    if (item.kind != ItemKind::note && !item.textIsPreview)
        return item;
    Item copy = item;
    copy.text = fullText(item);
    copy.textIsPreview = false;
    return copy;
}

void forget(const Item& item) {
    index().remove(item.dir);
}

namespace {

// A folder that may hold a record, named relative to the folder that lists it.
struct Candidate {
    qsizetype parent;
    QByteArray name;
};

// The names of the folders inside a folder (links to folders included, hidden ones left out), in listing
// order.
std::vector<QByteArray> folderNames(const QString& folder) {
    std::vector<QByteArray> names;
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return names;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return names;
    }
    while (dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.')
            continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat info;
            isFolder = ::fstatat(fd, entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
        }
        if (isFolder)
            names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    return names;
}

// The folders inside a folder, as paths.
QStringList subfolders(const QString& folder) {
    QStringList out;
    for (const QByteArray& name : folderNames(folder))
        out << folder + "/" + QFile::decodeName(name);
    return out;
}

} // namespace

ItemList scanAllFolders(const std::function<void(Item&)>& adjust, QStringList* skipped) {
    QStringList parents = subfolders(orvalinRoot());
    parents += subfolders(appleNotesRoot());
    parents << stickiesRoot();
    parents += subfolders(itemsRoot());

    // Listing a folder and decoding the JSON of its records both cost more than reading the files, so large
    // data folders are listed and read on several threads, each taking the next slice; the result keeps
    // the listing's order. Records are opened relative to their listing folder, which saves walking the
    // whole path for every one.
    std::vector<std::vector<QByteArray>> names(size_t(parents.size()));
    Dispatch::inSlices(parents.size(), 16, [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i)
            names[size_t(i)] = folderNames(parents[i]);
    });
    std::vector<Candidate> candidates;
    for (qsizetype parent = 0; parent < parents.size(); ++parent)
        for (QByteArray& name : names[size_t(parent)])
            candidates.push_back({parent, std::move(name)});

    const qsizetype count = qsizetype(candidates.size());
    // Each record is made where it is decoded; only the references are gathered afterwards.
    std::vector<ItemRef> decoded(static_cast<size_t>(count));
    // Why a folder holds no readable record; a folder without "meta.json" is no memo and has no line.
    std::vector<QString> why(skipped ? size_t(count) : 0);
    Dispatch::inSlices(count, 128, [&](qsizetype begin, qsizetype end) {
        qsizetype openParent = -1;
        int folder = -1;
        for (qsizetype i = begin; i < end; ++i) {
            const Candidate& candidate = candidates[size_t(i)];
            if (candidate.parent != openParent) {
                if (folder >= 0)
                    ::close(folder);
                folder = ::open(QFile::encodeName(parents[candidate.parent]).constData(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                openParent = candidate.parent;
            }
            if (folder < 0)
                continue;
            QString reason;
            const auto bytes = FileRead::at(folder, (candidate.name + "/meta.json").constData(), &reason);
            if (!bytes && errno == ENOENT)
                continue; // no memo yet, or none at all
            auto item = bytes ? Item::decode(*bytes, &reason) : std::nullopt;
            if (!item) {
                if (skipped)
                    why[size_t(i)] = reason.isEmpty() ? QStringLiteral("unreadable") : reason;
                continue;
            }
            // Joined at its exact length: a plain concatenation leaves the string up to twice its size, and
            // the record keeps it for as long as it is indexed.
            item->dir = parents[candidate.parent] % u'/' % QFile::decodeName(candidate.name);
            if (adjust)
                adjust(*item);
            decoded[size_t(i)] = std::make_shared<const Item>(std::move(*item));
        }
        if (folder >= 0)
            ::close(folder);
    });

    ItemList items;
    items.reserve(count);
    for (ItemRef& item : decoded)
        if (item)
            items.append(std::move(item));
    for (size_t i = 0; i < why.size(); ++i)
        if (!why[i].isEmpty())
            *skipped << parents[candidates[i].parent] + "/" + QFile::decodeName(candidates[i].name) + ": " +
                            why[i];
    return items;
}

ItemList scanDisk() {
    return scanAllFolders();
}

std::optional<Item> modify(const Item& item, const std::function<bool(Item&)>& change) {
    std::lock_guard guard(lock());
    auto current = readMeta(item.dir, item.id);
    if (!current)
        return std::nullopt;
    if (!change(*current))
        return current;
    return writeMeta(*current).item;
}

} // namespace Store
