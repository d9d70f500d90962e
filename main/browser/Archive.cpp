#include "browser/Archive.h"

#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "platform/AudioFile.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"

#include <QCache>
#include <QCollator>
#include <QGuiApplication>
#include <QHash>
#include <QImageReader>
#include <QMap>
#include <QScreen>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <shared_mutex>

namespace Archive {

namespace {

// The chosen memos (positions in `items`, ascending) newest first by the given time, keeping the list order
// among equal times. The list shares the records of `items`.
ItemList newestFirst(const ItemList& items, const std::vector<qsizetype>& chosen,
                     QDateTime (*time)(const Item&)) {
    std::vector<std::pair<qint64, qsizetype>> keys;
    keys.reserve(chosen.size());
    for (const qsizetype i : chosen)
        keys.emplace_back(time(items[i]).toMSecsSinceEpoch(), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    ItemList sorted;
    sorted.reserve(qsizetype(keys.size()));
    for (const auto& key : keys)
        sorted.append(items.ref(key.second));
    return sorted;
}

// The positions of the live memos that pass the test, in list order.
template <typename Test> std::vector<qsizetype> liveWhere(const ItemList& items, Test test) {
    std::vector<qsizetype> chosen;
    for (qsizetype i = 0; i < items.size(); ++i)
        if (isLive(items[i]) && test(items[i]))
            chosen.push_back(i);
    return chosen;
}

QDateTime createdTime(const Item& item) {
    return item.created();
}
QDateTime modifiedTime(const Item& item) {
    return item.modified();
}
QDateTime listTimeOf(const Item& item) {
    return listTime(item);
}

QString pick(bool korean, const char* ko, const char* en) {
    return QString::fromUtf8(korean ? ko : en);
}

QString formatted(const QDateTime& date, const char* ko, const char* en) {
    const bool korean = isKorean();
    return cachedFormatter(pick(korean, ko, en), korean ? QStringLiteral("ko_KR") : QStringLiteral("en_US"),
                           kstZoneID)
        .format(date);
}

} // namespace

bool isLive(const Item& item) {
    return !item.removedAt.has_value();
}

QDateTime listTime(const Item& item) {
    return item.isExternal() ? item.modified() : item.created();
}

QString folderKey(const Item& item) {
    if (item.folderId)
        return *item.folderId;
    if (item.folder)
        return *item.folder;
    return QStringLiteral("?");
}

QList<DayGroup> groups(const ItemList& items, const QDateTime& now) {
    // Hashed by day, then the days sorted once: a sorted map would compare day texts at every memo. The days
    // hold positions; the groups share the records of `items`.
    QHash<QString, std::vector<qsizetype>> byDay;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        if (!isLive(item) || item.isExternal())
            continue;
        byDay[kstDayKey(item.created())].push_back(i);
    }
    const QString today = kstDayKey(now);
    if (!byDay.contains(today))
        byDay.insert(today, {});
    QStringList days = byDay.keys();
    // "yyyy-MM-dd" texts sort as the days do; newest day first.
    std::sort(days.begin(), days.end(), std::greater<QString>());
    QList<DayGroup> result;
    result.reserve(days.size());
    for (const QString& day : days)
        result.append(DayGroup{day, newestFirst(items, byDay[day], createdTime)});
    return result;
}

std::optional<QDateTime> date(const QString& key) {
    return cachedFormatter(QStringLiteral("yyyy-MM-dd HH:mm"), QStringLiteral("en_US_POSIX"), kstZoneID)
        .parse(key + QStringLiteral(" 12:00"));
}

QString dayLabel(const QString& key, const QDateTime& now, bool korean) {
    if (key == kstDayKey(now))
        return pick(korean, "오늘", "Today");
    const QDateTime yesterday = kstStartOfDay(now, -1);
    if (yesterday.isValid() && key == kstDayKey(yesterday))
        return pick(korean, "어제", "Yesterday");
    if (auto day = date(key)) {
        if (korean)
            return cachedFormatter(QStringLiteral("M월 d일 EEEE"), QStringLiteral("ko_KR"), kstZoneID)
                .format(*day);
        return cachedFormatter(QStringLiteral("EEE, MMM d"), QStringLiteral("en_US"), kstZoneID).format(*day);
    }
    return key;
}

QString dayLabel(const QString& key, const QDateTime& now) {
    return dayLabel(key, now, isKorean());
}

QList<NoteFolder> noteFolders(const ItemList& items) {
    QList<NoteFolder> folders;
    QHash<QString, qsizetype> at;
    for (const Item& item : items) {
        if (!isLive(item) || !item.isNote())
            continue;
        const QString key = folderKey(item);
        auto found = at.find(key);
        if (found == at.end()) {
            found = at.insert(key, folders.size());
            folders.append(NoteFolder{key, QString(), 0});
        }
        NoteFolder& folder = folders[*found];
        folder.count += 1;
        if (folder.name.isEmpty() && item.folder && !item.folder->isEmpty())
            folder.name = *item.folder;
    }
    // The order a file browser gives names: case ignored, digit runs by value, the user's locale.
    // The POSIX locale has no collation rules (no numeric ordering): fall back to the root rules of English.
    QCollator collator(QLocale().language() == QLocale::C ? QLocale(QLocale::English) : QLocale());
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(true);
    std::stable_sort(folders.begin(), folders.end(), [&collator](const NoteFolder& a, const NoteFolder& b) {
        return collator.compare(a.name, b.name) < 0;
    });
    return folders;
}

ItemList notes(const ItemList& items, const QString& folderId) {
    return newestFirst(
        items,
        liveWhere(items, [&](const Item& item) { return item.isNote() && folderKey(item) == folderId; }),
        modifiedTime);
}

ItemList stickies(const ItemList& items) {
    return newestFirst(items, liveWhere(items, [](const Item& item) { return item.isSticky(); }),
                       modifiedTime);
}

ItemList pinned(const ItemList& items) {
    return newestFirst(items, liveWhere(items, [](const Item& item) { return item.isPinned(); }),
                       createdTime);
}

ItemList everything(const ItemList& items) {
    return newestFirst(items, liveWhere(items, [](const Item&) { return true; }), listTimeOf);
}

std::optional<ItemPosition> locate(const QString& id, const ItemList& items, const QDateTime& now) {
    for (const DayGroup& group : groups(items, now))
        for (qsizetype row = 0; row < group.items.size(); ++row)
            if (group.items[row].id == id)
                return ItemPosition{group.key, int(row)};
    return std::nullopt;
}

std::optional<QString> listKey(const QString& id, const ItemList& items, const QDateTime& now) {
    for (const Item& item : items) {
        if (item.id != id || !isLive(item))
            continue;
        if (item.isNote())
            return QStringLiteral("notes:") + folderKey(item);
        if (item.isSticky())
            return QStringLiteral("__stickies__");
        if (auto position = locate(id, items, now))
            return position->key;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<SavedContext> savedContext(const QString& id, const ItemList& items, const QDateTime&) {
    // Only the memo's own day is gathered: its day group, as the memo list shows it, without grouping every
    // memo. A Korea-time day is the same span of instants for every memo in it (no daylight saving).
    const auto found = std::find_if(items.begin(), items.end(), [&](const Item& item) {
        return item.id == id && isLive(item) && !item.isExternal();
    });
    if (found == items.end())
        return std::nullopt;
    const QDateTime created = found->created();
    const qint64 from = kstStartOfDay(created, 0).toMSecsSinceEpoch();
    const qint64 to = kstStartOfDay(created, 1).toMSecsSinceEpoch();
    const ItemList day = newestFirst(items,
                                     liveWhere(items,
                                               [&](const Item& item) {
                                                   if (item.isExternal())
                                                       return false;
                                                   const qint64 at = item.created().toMSecsSinceEpoch();
                                                   return at >= from && at < to;
                                               }),
                                     createdTime);
    // The first of the id in the day, as a search of the day's rows finds it.
    for (qsizetype row = 0; row < day.size(); ++row)
        if (day[row].id == id)
            return SavedContext{day, row};
    return std::nullopt;
}

std::optional<Item> neighbor(const QString& id, const ItemList& list, int step) {
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].id != id)
            continue;
        const qsizetype target = i + step;
        if (target < 0 || target >= list.size())
            return std::nullopt;
        return list[target];
    }
    return std::nullopt;
}

QString clock(double seconds, bool roundUp) {
    // Values no caller passes (not finite, beyond any length) read as nothing rather than failing.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12)
        seconds = 0;
    double whole = roundUp ? std::round(seconds) : std::floor(seconds);
    if (whole < 0)
        whole = 0;
    const qint64 total = qint64(whole);
    return QStringLiteral("%1:%2").arg(total / 60).arg(total % 60, 2, 10, QLatin1Char('0'));
}

namespace {
std::mutex durationLock;
// Lengths measured from the recordings, by memo; a length that could not be measured is kept as -1 so that
// the list does not ask again. Bounded: a full table starts over.
constexpr qsizetype maxDurations = 20000;
QHash<QString, double>& durationCache() {
    static QHash<QString, double> cache;
    return cache;
}
QSet<QString>& durationsBeingMeasured() {
    static QSet<QString> ids;
    return ids;
}
void keepDuration(const QString& id, double seconds) {
    if (durationCache().size() >= maxDurations)
        durationCache().clear();
    durationCache().insert(id, seconds);
}
std::optional<double> measure(const QString& path) {
    return measureVoice ? measureVoice(path) : AudioFile::duration(path);
}
} // namespace

std::optional<double> knownVoiceSeconds(const Item& item) {
    if (item.voiceSeconds)
        return item.voiceSeconds;
    std::lock_guard lock(durationLock);
    auto found = durationCache().constFind(item.id);
    if (found != durationCache().constEnd() && *found >= 0)
        return *found;
    return std::nullopt;
}

std::optional<double> voiceSeconds(const Item& item) {
    if (auto known = knownVoiceSeconds(item))
        return known;
    const auto path = item.voiceURL();
    if (!path)
        return std::nullopt;
    const auto seconds = measure(*path);
    if (!seconds)
        return std::nullopt;
    std::lock_guard lock(durationLock);
    keepDuration(item.id, *seconds);
    return seconds;
}

void measureVoiceLater(const Item& item, std::function<void()> done) {
    if (item.voiceSeconds)
        return;
    const auto path = item.voiceURL();
    if (!path)
        return;
    {
        std::lock_guard lock(durationLock);
        if (durationCache().contains(item.id) || durationsBeingMeasured().contains(item.id))
            return;
        durationsBeingMeasured().insert(item.id);
    }
    Dispatch::inBackground([id = item.id, path = *path, done = std::move(done)] {
        const std::optional<double> seconds = measure(path);
        {
            std::lock_guard lock(durationLock);
            durationsBeingMeasured().remove(id);
            keepDuration(id, seconds.value_or(-1));
        }
        if (seconds && done)
            Dispatch::onMain(done);
    });
}

QString kindBadge(ItemKind kind) {
    switch (kind) {
    case ItemKind::text:
        return T("텍스트 메모", "Text memo");
    case ItemKind::voice:
        return T("음성 메모", "Voice memo");
    case ItemKind::photoOnly:
        return T("사진만", "Photo only");
    case ItemKind::note:
        return T("애플 메모", "Apple Notes");
    case ItemKind::sticky:
        return T("스티커 메모", "Stickies");
    }
    return QString();
}

QString kindSymbol(ItemKind kind) {
    switch (kind) {
    case ItemKind::text:
        return QStringLiteral("square.and.pencil");
    case ItemKind::voice:
        return QStringLiteral("mic");
    case ItemKind::photoOnly:
        return QStringLiteral("photo");
    case ItemKind::note:
        return QStringLiteral("note.text");
    case ItemKind::sticky:
        return QStringLiteral("square.text.square");
    }
    return QString();
}

QString shortDate(const QDateTime& date) {
    return formatted(date, "M월 d일", "MMM d");
}
QString rowTime(const QDateTime& date) {
    return formatted(date, "a h:mm", "h:mm a");
}
QString headerTime(const QDateTime& date) {
    return formatted(date, "M월 d일 a h:mm", "MMM d, h:mm a");
}

// ---- Search

namespace {

// Characters that have neither case nor diacritics nor another canonical form: ASCII, Hangul syllables,
// CJK ideographs and CJK punctuation. Text made only of these folds in one pass.
inline bool plain(char16_t c) {
    return c < 0x80 || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0x3000 && c <= 0x303F) ||
           (c >= 0xFF01 && c <= 0xFF5E && !(c >= 0xFF21 && c <= 0xFF3A) && !(c >= 0xFF41 && c <= 0xFF5A));
}

bool isPlain(const QString& text) {
    for (QChar c : text)
        if (!plain(c.unicode()))
            return false;
    return true;
}

} // namespace

QString folded(const QString& text) {
    bool allPlain = true, upper = false;
    for (QChar c : text) {
        if (!plain(c.unicode())) {
            allPlain = false;
            break;
        }
        upper = upper || (c.unicode() >= 'A' && c.unicode() <= 'Z');
    }
    // Already folded: shared, not copied.
    if (allPlain && !upper)
        return text;
    if (allPlain) {
        QString out = text;
        for (QChar& c : out)
            if (c.unicode() >= 'A' && c.unicode() <= 'Z')
                c = QChar(c.unicode() + 32);
        return out;
    }
    // Decompose, drop the combining marks (diacritics), fold case, then compose again so that Hangul written
    // as separate jamo compares as its syllables.
    const QString decomposed = nfd(text);
    QString stripped;
    stripped.reserve(decomposed.size());
    for (QChar c : decomposed)
        if (c.category() != QChar::Mark_NonSpacing)
            stripped.append(c);
    return nfc(stripped.toCaseFolded());
}

QStringList terms(const QString& query) {
    const QString normal = nfc(query);
    QStringList result;
    QString current;
    for (QChar c : normal) {
        if (c.isSpace()) {
            if (!current.isEmpty())
                result.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty())
        result.append(current);
    return result;
}

namespace {

// The fields a memo is searched in, folded: one field each when all are plain text (a needle holds no line
// break, so it never spans the line breaks that would join them), else all joined and folded at once, as
// decomposition and composition see them whole.
struct FoldedFields {
    QString fields[6];
    int count = 0;
    qsizetype bytes() const {
        qsizetype total = 0;
        for (int f = 0; f < count; ++f)
            total += fields[f].size() * qsizetype(sizeof(QChar));
        return total;
    }
};

FoldedFields foldFields(const Item& item, const std::optional<QString>& body) {
    const std::optional<QString>* parts[] = {
        &body, &item.transcript, &item.source.app, &item.source.title, &item.noteTitle, &item.folder};
    FoldedFields out;
    bool allPlain = true;
    for (const auto& part : parts)
        if (*part && !isPlain(**part)) {
            allPlain = false;
            break;
        }
    if (allPlain) {
        // One already folded is shared, not copied.
        for (const auto& part : parts)
            if (*part)
                out.fields[out.count++] = folded(**part);
        return out;
    }
    QString searched;
    for (const auto& part : parts) {
        if (!*part)
            continue;
        if (!searched.isEmpty())
            searched.append(QLatin1Char('\n'));
        searched.append(**part);
    }
    out.fields[out.count++] = folded(searched);
    return out;
}

// The folded fields of memos whose text lives on disk (imported notes, long memos held as a preview), kept
// in memory so that a search reads no files. An entry answers only for the very record it was made from: a
// changed memo is a new record, so its entry is made anew. Bounded by the bytes of its texts; past the bound
// the rest are read from disk at each search, as before.
class FoldedBodies {
public:
    static constexpr qsizetype budget = qsizetype(160) * 1024 * 1024;

    std::optional<FoldedFields> find(const ItemRef& record) {
        std::shared_lock guard(lock);
        auto found = entries.constFind(record->dir);
        if (found == entries.constEnd() || !sameRecord(found->record, record))
            return std::nullopt;
        return found->fields;
    }

    void keep(const ItemRef& record, const FoldedFields& fields) {
        std::unique_lock guard(lock);
        auto found = entries.find(record->dir);
        const qsizetype size = fields.bytes();
        const qsizetype freed = found != entries.end() ? found->fields.bytes() : 0;
        if (total - freed + size > budget)
            return;
        total += size - freed;
        entries.insert(record->dir, Entry{record, fields});
    }

    qsizetype bytes() {
        std::shared_lock guard(lock);
        return total;
    }

private:
    struct Entry {
        std::weak_ptr<const Item> record;
        FoldedFields fields;
    };
    static bool sameRecord(const std::weak_ptr<const Item>& held, const ItemRef& record) {
        return !held.owner_before(record) && !record.owner_before(held);
    }

    std::shared_mutex lock;
    QHash<QString, Entry> entries;
    qsizetype total = 0;
};

FoldedBodies& foldedBodies() {
    static FoldedBodies shared;
    return shared;
}

bool textOnDisk(const Item& item) {
    return item.kind == ItemKind::note || item.textIsPreview;
}

// The folded fields of a memo whose text lives on disk, from memory when held, else read and then held.
FoldedFields heldFields(const ItemRef& record) {
    if (std::optional<FoldedFields> fields = foldedBodies().find(record))
        return *fields;
    const FoldedFields fields = foldFields(*record, Store::fullText(*record));
    foldedBodies().keep(record, fields);
    return fields;
}

} // namespace

void prepareSearch(const ItemList& items) {
    Dispatch::inSlices(items.size(), 1024, [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i)
            if (isLive(items[i]) && textOnDisk(items[i]))
                heldFields(items.ref(i));
    });
}

qsizetype foldedBodyBytes() {
    return foldedBodies().bytes();
}

std::optional<ItemList> search(const ItemList& items, const QString& query) {
    const QStringList found = terms(query);
    if (found.isEmpty())
        return std::nullopt;
    QStringList needles;
    for (const QString& term : found)
        needles.append(folded(term));
    const auto matches = [&](const FoldedFields& fields) {
        for (const QString& needle : needles) {
            bool hit = needle.isEmpty();
            for (int f = 0; f < fields.count && !hit; ++f)
                hit = fields.fields[f].contains(needle);
            if (!hit)
                return false;
        }
        return true;
    };
    // Slices of the list are searched on several threads; the matches are put together in list order, so the
    // result is the one a single pass gives.
    constexpr qsizetype slice = 1024;
    std::vector<std::vector<qsizetype>> hits(size_t((items.size() + slice - 1) / slice));
    Dispatch::inSlices(items.size(), slice, [&](qsizetype begin, qsizetype end) {
        std::vector<qsizetype>& mine = hits[size_t(begin / slice)];
        for (qsizetype i = begin; i < end; ++i) {
            const Item& item = items[i];
            if (!isLive(item))
                continue;
            if (!textOnDisk(item)) {
                if (matches(foldFields(item, item.text)))
                    mine.push_back(i);
                continue;
            }
            if (matches(heldFields(items.ref(i))))
                mine.push_back(i);
        }
    });
    std::vector<qsizetype> all;
    for (const auto& part : hits)
        all.insert(all.end(), part.begin(), part.end());
    return newestFirst(items, all, listTimeOf);
}

} // namespace Archive

// ---- Thumbnails

namespace {

// One thumbnail and the screen ratio it was made for (its own ratio may be less: a small photo is never
// enlarged).
struct ThumbEntry {
    QImage image;
    qreal ratio = 1;
};

// The one owner of the thumbnails: the entries, kept within a byte budget by dropping the least recently used
// first, and the requests under way. Its lock guards both; files are read and decoded outside it.
struct ThumbCache {
    std::mutex lock;
    QCache<QString, ThumbEntry> images{thumbBudgetDefault};
    QHash<QString, QList<std::function<void()>>> pending;
    // Thumbnails made at once on the pool, and those waiting for a turn. Qt paints windows with the same
    // pool's threads, and the window's thread waits for them: a thread is left free for that.
    int running = 0;
    std::deque<std::function<void()>> queued;
};

int thumbWorkers() {
    static const int workers = std::max(1, QThread::idealThreadCount() - 1);
    return workers;
}

ThumbCache& thumbCache() {
    static ThumbCache cache;
    return cache;
}

QString thumbKey(const Item& item, double maxW) {
    return item.id + QLatin1Char('-') + QString::number(qint64(maxW));
}

// The ratio an entry is made at: the screen's, between 1 and 2; without one, that of the densest screen.
qreal thumbRatio(qreal screenRatio) {
    if (screenRatio <= 0) {
        screenRatio = 1;
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            for (const QScreen* screen : QGuiApplication::screens())
                screenRatio = std::max(screenRatio, screen->devicePixelRatio());
    }
    return std::clamp(screenRatio, 1.0, 2.0);
}

// The entry for key when it was made for this ratio, marked as just used; null otherwise. Under the lock.
QImage lookUp(ThumbCache& cache, const QString& key, qreal ratio) {
    const ThumbEntry* entry = cache.images.object(key);
    return entry && qFuzzyCompare(entry->ratio, ratio) ? entry->image : QImage();
}

QImage makeThumb(const QString& path, double maxW, qreal screenRatio) {
    const auto file = FileRead::device(path);
    if (!file)
        return QImage();
    QImageReader reader(file.get());
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() < 1)
        return QImage();
    const double scale = std::min(maxW / size.width(), 1.0);
    const QSizeF logical(std::max(scale * size.width(), 1.0), std::max(scale * size.height(), 1.0));
    // At the screen's ratio, as far as the source has the pixels: sharp on a dense screen, a quarter of the
    // memory on a plain one.
    const double ratio = std::min(screenRatio, std::max(1.0, size.width() / logical.width()));
    const QSize pixels((logical * ratio).toSize().expandedTo(QSize(1, 1)));
    if (pixels != size)
        reader.setScaledSize(pixels);
    QImage image = reader.read();
    if (image.isNull())
        return QImage();
    image.setDevicePixelRatio(ratio);
    return image;
}

// Runs job on the pool when a worker is free, else after the thumbnails queued before it.
void makeInTurn(std::function<void()> job) {
    ThumbCache& cache = thumbCache();
    {
        std::lock_guard lock(cache.lock);
        if (cache.running >= thumbWorkers()) {
            cache.queued.push_back(std::move(job));
            return;
        }
        ++cache.running;
    }
    Dispatch::inBackground([job = std::move(job)]() mutable {
        for (;;) {
            job();
            ThumbCache& cache = thumbCache();
            std::lock_guard lock(cache.lock);
            if (cache.queued.empty()) {
                --cache.running;
                return;
            }
            job = std::move(cache.queued.front());
            cache.queued.pop_front();
        }
    });
}

} // namespace

void setThumbBudget(qsizetype bytes) {
    ThumbCache& cache = thumbCache();
    std::lock_guard lock(cache.lock);
    cache.images.setMaxCost(bytes);
}

qsizetype thumbBytes() {
    ThumbCache& cache = thumbCache();
    std::lock_guard lock(cache.lock);
    return cache.images.totalCost();
}

QImage cachedListThumb(const Item& item, double maxW, qreal screenRatio) {
    const qreal ratio = thumbRatio(screenRatio);
    ThumbCache& cache = thumbCache();
    std::lock_guard lock(cache.lock);
    return lookUp(cache, thumbKey(item, maxW), ratio);
}

QImage listThumb(const Item& item, double maxW, qreal screenRatio) {
    const QString key = thumbKey(item, maxW);
    const qreal ratio = thumbRatio(screenRatio);
    ThumbCache& cache = thumbCache();
    {
        std::lock_guard lock(cache.lock);
        if (QImage found = lookUp(cache, key, ratio); !found.isNull())
            return found;
    }
    const auto path = item.photoURL();
    if (!path)
        return QImage();
    if (onThumbRead)
        onThumbRead(item);
    QImage image = makeThumb(*path, maxW, ratio);
    if (image.isNull())
        return image;
    std::lock_guard lock(cache.lock);
    // Dropping the least recently used entries to make room; one larger than the whole budget is not kept.
    cache.images.insert(key, new ThumbEntry{image, ratio}, image.sizeInBytes());
    return image;
}

void listThumbAsync(const Item& item, double maxW, qreal screenRatio, std::function<void()> done) {
    const QString key = thumbKey(item, maxW);
    const qreal ratio = thumbRatio(screenRatio);
    const QString request = key + QLatin1Char('@') + QString::number(ratio);
    ThumbCache& cache = thumbCache();
    {
        std::lock_guard lock(cache.lock);
        if (!lookUp(cache, key, ratio).isNull()) {
            if (done)
                Dispatch::onMain(std::move(done));
            return;
        }
        auto waiting = cache.pending.find(request);
        if (waiting != cache.pending.end()) {
            if (done)
                waiting->append(std::move(done));
            return;
        }
        QList<std::function<void()>> callbacks;
        if (done)
            callbacks.append(std::move(done));
        cache.pending.insert(request, callbacks);
    }
    makeInTurn([item, maxW, ratio, request] {
        listThumb(item, maxW, ratio);
        QList<std::function<void()>> callbacks;
        {
            std::lock_guard lock(thumbCache().lock);
            callbacks = thumbCache().pending.take(request);
        }
        Dispatch::onMain([callbacks] {
            for (const auto& callback : callbacks)
                callback();
        });
    });
}
