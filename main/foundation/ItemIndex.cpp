#include "foundation/ItemIndex.h"

#include "foundation/ItemNames.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "platform/Dispatch.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A body file read with plain system calls: a search reads every note's body, and a file object's own
// set-up costs more than reading a short body. Folders and unreadable files give nothing, as with QFile.
std::optional<QString> readBody(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray bytes;
    bytes.resize(qsizetype(std::max<off_t>(info.st_size, 0)) + 1);
    qsizetype size = 0;
    for (;;) {
        if (size == bytes.size())
            bytes.resize(bytes.size() * 2);
        const ssize_t n = ::read(fd, bytes.data() + size, size_t(bytes.size() - size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size += n;
    }
    ::close(fd);
    return QString::fromUtf8(bytes.constData(), size);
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

void ItemIndex::ensure() {
    const QString current = dataDir();
    if (root && *root == current)
        return;
    QElapsedTimer timer;
    timer.start();
    // Notes are cut to their preview as they are read, so their whole bodies are never all held at once.
    QList<Item> scanned = Store::scanAllFolders(&ItemIndex::slimInPlace);
    QHash<QString, Item> folders;
    folders.reserve(scanned.size());
    for (Item& item : scanned) {
        const QString dir = item.dir;
        folders.insert(dir, std::move(item));
    }
    scanned.clear();
    byDir = std::move(folders);
    sorted.reset();
    sortedLive.reset();
    root = current;
    byID.clear();
    byShort.clear();
    byID.reserve(byDir.size());
    byShort.reserve(byDir.size());
    for (auto it = byDir.cbegin(); it != byDir.cend(); ++it) {
        byID.insert(it->id, it.key());
        byShort.insert(ItemNames::shortID(it->id), it.key());
    }
    log("timing: index build " + QString::number(timer.elapsed()) + "ms (" + QString::number(byDir.size()) +
        " items)");
}

bool ItemIndex::isBuilt() {
    std::lock_guard guard(lock);
    return root && *root == dataDir();
}

QList<Item> ItemIndex::all() {
    std::lock_guard guard(lock);
    ensure();
    if (!sorted) {
        // Each creation time is parsed once, not at every comparison.
        std::vector<std::pair<qint64, const Item*>> keyed;
        keyed.reserve(byDir.size());
        for (const Item& item : byDir)
            keyed.emplace_back(item.created().toMSecsSinceEpoch(), &item);
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        QList<Item> list;
        list.reserve(qsizetype(keyed.size()));
        for (const auto& entry : keyed)
            list.append(*entry.second);
        sorted = std::move(list);
    }
    return *sorted;
}

QList<Item> ItemIndex::live() {
    std::lock_guard guard(lock);
    const QList<Item> everything = all();
    if (!sortedLive) {
        const bool anyRemoved = std::any_of(everything.cbegin(), everything.cend(),
                                            [](const Item& item) { return item.removedAt.has_value(); });
        if (!anyRemoved) {
            sortedLive = everything;
        } else {
            QList<Item> kept;
            kept.reserve(everything.size());
            for (const Item& item : everything)
                if (!item.removedAt)
                    kept.append(item);
            sortedLive = std::move(kept);
        }
    }
    return *sortedLive;
}

void ItemIndex::upsert(const Item& item) {
    std::lock_guard guard(lock);
    if (!root || *root != dataDir())
        return;
    auto previous = byID.constFind(item.id);
    if (previous != byID.constEnd() && *previous != item.dir)
        byDir.remove(*previous);
    byDir.insert(item.dir, slim(item));
    sorted.reset();
    sortedLive.reset();
    byID.insert(item.id, item.dir);
    byShort.insert(ItemNames::shortID(item.id), item.dir);
    std::lock_guard bodyGuard(bodyLock());
    bodyCache().remove(item.dir);
}

void ItemIndex::remove(const QString& dir) {
    std::lock_guard guard(lock);
    auto it = byDir.constFind(dir);
    if (it != byDir.constEnd()) {
        auto id = byID.constFind(it->id);
        if (id != byID.constEnd() && *id == dir)
            byID.remove(it->id);
        // A removed folder is no answer for its short id either.
        const QString shortID = ItemNames::shortID(it->id);
        auto held = byShort.constFind(shortID);
        if (held != byShort.constEnd() && *held == dir)
            byShort.remove(shortID);
    }
    byDir.remove(dir);
    sorted.reset();
    sortedLive.reset();
}

void ItemIndex::invalidate() {
    std::lock_guard guard(lock);
    root.reset();
    byDir.clear();
    byID.clear();
    byShort.clear();
    sorted.reset();
    sortedLive.reset();
}

std::optional<QString> ItemIndex::dirIfBuilt(const std::optional<QString>& id,
                                             const std::optional<QString>& shortID) {
    std::lock_guard guard(lock);
    if (!root || *root != dataDir())
        return std::nullopt;
    if (id) {
        if (auto it = byID.constFind(*id); it != byID.constEnd())
            return *it;
        if (auto it = byShort.constFind(ItemNames::shortID(*id)); it != byShort.constEnd()) {
            auto held = byDir.constFind(*it);
            if (held != byDir.constEnd() && held->id == *id)
                return *it;
        }
    }
    if (shortID)
        if (auto it = byShort.constFind(*shortID); it != byShort.constEnd())
            return *it;
    return std::nullopt;
}

void ItemIndex::warmUp() {
    Dispatch::inBackground([this] {
        std::lock_guard guard(lock);
        ensure();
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
    if (item.kind != ItemKind::note || !item.text || item.text->size() <= previewChars)
        return;
    // A text of at most 400 UTF-16 units has at most 400 characters; for longer ones the count stops at the
    // preview's end rather than walking a long body.
    QString head = prefixChars(*item.text, previewChars);
    if (head.size() < item.text->size())
        item.text = std::move(head);
}
