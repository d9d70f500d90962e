#include "foundation/ItemIndex.h"

#include "foundation/ItemNames.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <vector>

namespace {

// A body file read with plain system calls: a search reads every note's body, and a file object's own
// set-up costs more than reading a short body. Only a regular file is read (a FIFO would block).
std::optional<QString> readBody(const QString& path) {
    const auto bytes = FileRead::whole(path);
    if (!bytes)
        return std::nullopt;
    return QString::fromUtf8(*bytes);
}

std::mutex& bodyLock() {
    static std::mutex mutex;
    return mutex;
}

QCache<QString, QString>& bodyCache() {
    static QCache<QString, QString> cache(64);
    return cache;
}

} // namespace

namespace {

qint64 timeKey(const Item& item) {
    return item.created().toMSecsSinceEpoch();
}

bool isOwnLive(const Item& item) {
    return !item.removedAt && !item.isExternal();
}

// Where `record` sits in a list sorted by time, or -1: the records of its time are searched for the very one.
qsizetype positionOf(const QList<ItemRef>& list, const ItemRef& record) {
    const qint64 key = timeKey(*record);
    auto at = std::lower_bound(list.cbegin(), list.cend(), key,
                               [](const ItemRef& held, qint64 wanted) { return timeKey(*held) < wanted; });
    for (; at != list.cend() && timeKey(**at) == key; ++at)
        if (*at == record)
            return at - list.cbegin();
    return -1;
}

// Moves one record within a list sorted by time: `old` leaves, `now` (when it belongs) comes in after the
// records of its time. A record whose time is unchanged keeps its place.
void replaceSorted(QList<ItemRef>& list, const ItemRef& old, const ItemRef& now, bool belongs) {
    const qsizetype from = old ? positionOf(list, old) : -1;
    if (from >= 0 && belongs && timeKey(*old) == timeKey(*now)) {
        list[from] = now;
        return;
    }
    if (from >= 0)
        list.removeAt(from);
    if (!belongs)
        return;
    const qint64 key = timeKey(*now);
    auto at = std::upper_bound(list.cbegin(), list.cend(), key,
                               [](qint64 wanted, const ItemRef& held) { return wanted < timeKey(*held); });
    list.insert(at - list.cbegin(), now);
}

} // namespace

void ItemIndex::ensure() {
    const QString current = dataDir();
    if (root && *root == current)
        return;
    QElapsedTimer timer;
    timer.start();
    // Notes are cut to their preview as they are read, so their whole bodies are never all held at once.
    // Each record is made once, on the thread that read it; from here on only references move.
    QStringList skipped;
    ItemList scanned = Store::scanAllFolders(&ItemIndex::slimInPlace, &skipped);
    // Each folder left out is named once per build; its files are left as they are.
    for (const QString& line : std::as_const(skipped))
        log("index: skipped " + line);
    byDir.clear();
    byID.clear();
    byShort.clear();
    lookups = false;
    // The sort keys and what decides each list are read on several threads; the serial part handles only
    // references. Each folder is listed once, so each record is in the scan once.
    struct Keyed {
        qint64 time;
        qsizetype at;
        bool live;
        bool own;
    };
    const qsizetype count = scanned.size();
    std::vector<Keyed> keyed(static_cast<size_t>(count));
    Dispatch::inSlices(count, 2048, [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i) {
            const Item& record = scanned[i];
            keyed[size_t(i)] = {timeKey(record), i, !record.removedAt, isOwnLive(record)};
        }
    });
    // Equal times keep the listing's order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const Keyed& a, const Keyed& b) { return a.time < b.time; });
    QList<ItemRef> everything, live, own;
    everything.reserve(count);
    live.reserve(count);
    own.reserve(count);
    QList<ItemRef>& records = scanned.refs();
    for (const Keyed& entry : keyed) {
        ItemRef& record = records[entry.at];
        if (entry.live)
            live.append(record);
        if (entry.own)
            own.append(record);
        everything.append(std::move(record));
    }
    sorted = ItemList(std::move(everything));
    sortedLive = ItemList(std::move(live));
    sortedOwn = ItemList(std::move(own));
    root = current;
    log("timing: index build " + QString::number(timer.elapsed()) + "ms (" + QString::number(count) +
        " items)");
}

bool ItemIndex::isBuilt() {
    std::lock_guard guard(lock);
    return root && *root == dataDir();
}

ItemList ItemIndex::all() {
    std::lock_guard guard(lock);
    ensure();
    return sorted;
}

ItemList ItemIndex::live() {
    std::lock_guard guard(lock);
    ensure();
    return sortedLive;
}

ItemList ItemIndex::own() {
    std::lock_guard guard(lock);
    ensure();
    return sortedOwn;
}

void ItemIndex::place(const ItemRef& old, const ItemRef& now) {
    replaceSorted(sorted.refs(), old, now, now != nullptr);
    replaceSorted(sortedLive.refs(), old && !old->removedAt ? old : nullptr, now, now && !now->removedAt);
    replaceSorted(sortedOwn.refs(), old && isOwnLive(*old) ? old : nullptr, now, now && isOwnLive(*now));
}

void ItemIndex::ensureLookups() {
    if (lookups)
        return;
    byDir.clear();
    byID.clear();
    byShort.clear();
    byDir.reserve(sorted.size());
    byID.reserve(sorted.size());
    byShort.reserve(sorted.size());
    for (qsizetype i = 0; i < sorted.size(); ++i) {
        const ItemRef& record = sorted.ref(i);
        byDir.insert(record->dir, record);
        byID.insert(record->id, record->dir);
        byShort.insert(ItemNames::shortID(record->id), record->dir);
    }
    lookups = true;
}

void ItemIndex::upsert(const Item& item) {
    std::lock_guard guard(lock);
    // The folder's text may have changed, also while the index is not built.
    {
        std::lock_guard bodyGuard(bodyLock());
        bodyCache().remove(item.dir);
    }
    if (!root || *root != dataDir())
        return;
    ensureLookups();
    // A renamed memo leaves its old folder's place.
    auto previous = byID.constFind(item.id);
    if (previous != byID.constEnd() && *previous != item.dir) {
        const ItemRef moved = byDir.take(*previous);
        if (moved)
            place(moved, nullptr);
    }
    const ItemRef record = std::make_shared<const Item>(slim(item));
    const ItemRef old = byDir.value(item.dir);
    byDir.insert(item.dir, record);
    place(old, record);
    byID.insert(item.id, item.dir);
    byShort.insert(ItemNames::shortID(item.id), item.dir);
}

void ItemIndex::remove(const QString& dir) {
    std::lock_guard guard(lock);
    if (!root)
        return;
    ensureLookups();
    auto it = byDir.constFind(dir);
    if (it == byDir.constEnd())
        return;
    const ItemRef record = *it;
    auto id = byID.constFind(record->id);
    if (id != byID.constEnd() && *id == dir)
        byID.remove(record->id);
    // A removed folder is no answer for its short id either.
    const QString shortID = ItemNames::shortID(record->id);
    auto held = byShort.constFind(shortID);
    if (held != byShort.constEnd() && *held == dir)
        byShort.remove(shortID);
    byDir.remove(dir);
    place(record, nullptr);
}

void ItemIndex::invalidate() {
    std::lock_guard guard(lock);
    // A folder written again after this (a reset, another data folder) must not answer with its old text.
    {
        std::lock_guard bodyGuard(bodyLock());
        bodyCache().clear();
    }
    root.reset();
    byDir.clear();
    byID.clear();
    byShort.clear();
    lookups = false;
    sorted.clear();
    sortedLive.clear();
    sortedOwn.clear();
}

std::optional<QString> ItemIndex::dirIfBuilt(const std::optional<QString>& id,
                                             const std::optional<QString>& shortID) {
    std::lock_guard guard(lock);
    if (!root || *root != dataDir())
        return std::nullopt;
    ensureLookups();
    if (id) {
        if (auto it = byID.constFind(*id); it != byID.constEnd())
            return *it;
        if (auto it = byShort.constFind(ItemNames::shortID(*id)); it != byShort.constEnd()) {
            auto held = byDir.constFind(*it);
            if (held != byDir.constEnd() && (*held)->id == *id)
                return *it;
        }
    }
    if (shortID)
        if (auto it = byShort.constFind(*shortID); it != byShort.constEnd())
            return *it;
    return std::nullopt;
}

std::optional<Item> ItemIndex::find(const QString& id) {
    std::lock_guard guard(lock);
    ensure();
    ensureLookups();
    const auto dir = byID.constFind(id);
    if (dir == byID.constEnd())
        return std::nullopt;
    const auto held = byDir.constFind(*dir);
    if (held == byDir.constEnd() || !*held)
        return std::nullopt;
    return **held;
}

std::optional<QString> ItemIndex::idIfBuilt(const QString& dir) {
    std::lock_guard guard(lock);
    if (!root || *root != dataDir())
        return std::nullopt;
    ensureLookups();
    if (auto it = byDir.constFind(dir); it != byDir.constEnd())
        return (*it)->id;
    return std::nullopt;
}

void ItemIndex::warmUp() {
    Dispatch::inBackground([this] {
        std::lock_guard guard(lock);
        ensure();
        // A launch builds what the first save looks up too, so that save does not wait for it.
        ensureLookups();
    });
}

std::optional<QString> ItemIndex::body(const QString& dir, const std::optional<QString>&) {
    {
        std::lock_guard guard(bodyLock());
        if (const QString* cached = bodyCache().object(dir))
            return *cached;
    }
    auto text = readBody(dir + "/" + ItemFile::memo);
    if (!text)
        text = readBody(dir + "/" + ItemFile::legacyMemo);
    if (!text)
        return std::nullopt;
    std::lock_guard guard(bodyLock());
    bodyCache().insert(dir, new QString(*text));
    return text;
}

Item ItemIndex::slim(const Item& item) {
    Item copy = item;
    slimInPlace(copy);
    return copy;
}

void ItemIndex::slimInPlace(Item& item) {
    // The index's own copy, not yet shared: its times are parsed here once rather than at every sort.
    item.parseTimes();
    // A note's body is always read from its file; an own memo keeps its text unless it is far longer than
    // anything typed, when the list's preview is all the index holds and windows read the whole from disk.
    const qsizetype bound = item.kind == ItemKind::note ? previewChars : longTextChars;
    if (!item.text || item.text->size() <= bound)
        return;
    // A text of at most 400 UTF-16 units has at most 400 characters; for longer ones the count stops at the
    // preview's end rather than walking a long body.
    QString head = prefixChars(*item.text, previewChars);
    if (head.size() < item.text->size()) {
        item.text = std::move(head);
        item.textIsPreview = item.kind != ItemKind::note;
    }
}
