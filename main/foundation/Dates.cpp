#include "foundation/Dates.h"

#include <QFile>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace {

icu::UnicodeString toICU(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
}

QString fromICU(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// What names the machine's zone: the TZ variable (unset, an identifier, or ":"/"/" and a file) and the
// identity of the zone file it points at. A new symbolic link or a copied file changes the inode or the
// times, so one lstat per call is enough to notice a change of the machine's zone.
struct MachineZone {
    std::optional<QByteArray> tz;
    QByteArray file;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{}, changed{};

    bool operator==(const MachineZone& other) const {
        return tz == other.tz && file == other.file && device == other.device && inode == other.inode &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

MachineZone machineZone() {
    MachineZone zone;
    if (const char* tz = std::getenv("TZ"))
        zone.tz = QByteArray(tz);
    if (!zone.tz)
        zone.file = QByteArrayLiteral("/etc/localtime");
    else if (zone.tz->startsWith(':') || zone.tz->startsWith('/'))
        zone.file = zone.tz->startsWith(':') ? zone.tz->mid(1) : *zone.tz;
    if (!zone.file.isEmpty() && !zone.file.startsWith('/'))
        zone.file.prepend("/usr/share/zoneinfo/");
    struct stat info {};
    if (!zone.file.isEmpty() && ::lstat(zone.file.constData(), &info) == 0) {
        zone.device = info.st_dev;
        zone.inode = info.st_ino;
        zone.modified = info.st_mtim;
        zone.changed = info.st_ctim;
    }
    return zone;
}

// The zone identifier inside a zone file's path: ".../zoneinfo/Asia/Seoul" gives "Asia/Seoul".
QByteArray identifierInPath(QByteArray path) {
    const qsizetype at = path.lastIndexOf("zoneinfo/");
    if (at < 0)
        return {};
    path = path.mid(at + 9);
    for (const char* prefix : {"posix/", "right/"})
        if (path.startsWith(prefix))
            path = path.mid(qsizetype(std::strlen(prefix)));
    return path;
}

std::unique_ptr<icu::TimeZone> zoneNamed(const QByteArray& id) {
    if (id.isEmpty())
        return nullptr;
    std::unique_ptr<icu::TimeZone> zone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id.data())));
    icu::UnicodeString found;
    if (zone->getID(found) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID))
        return nullptr;
    return zone;
}

// The zone the machine names now, read from the variable or the zone file's link; the host detection of
// the zone library is the fallback (it keeps the first link it read for the whole process).
std::unique_ptr<icu::TimeZone> zoneOfMachine(const MachineZone& machine) {
    std::unique_ptr<icu::TimeZone> zone;
    if (machine.tz && machine.file.isEmpty())
        zone = zoneNamed(machine.tz->isEmpty() ? QByteArrayLiteral("UTC") : *machine.tz);
    if (!zone && !machine.file.isEmpty()) {
        char target[4096];
        const ssize_t length = ::readlink(machine.file.constData(), target, sizeof target - 1);
        zone = zoneNamed(identifierInPath(length > 0 ? QByteArray(target, length) : machine.file));
        if (!zone && machine.file == "/etc/localtime") {
            QFile named(QStringLiteral("/etc/timezone"));
            if (named.open(QIODevice::ReadOnly))
                zone = zoneNamed(named.readAll().trimmed());
        }
    }
    if (!zone)
        zone.reset(icu::TimeZone::detectHostTimeZone());
    return zone;
}

} // namespace

QString localZoneID() {
    // The zone library reads the machine's zone once per process; its default is set again whenever what
    // names the machine's zone has changed since the last call, so day folders, names and log stamps follow
    // a zone change without a restart.
    static std::mutex lock;
    static std::optional<MachineZone> known;
    const MachineZone now = machineZone();
    {
        std::lock_guard guard(lock);
        if (!known)
            known = now;
        else if (!(*known == now)) {
            known = now;
            icu::TimeZone::adoptDefault(zoneOfMachine(now).release());
        }
    }
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    return fromICU(id);
}

struct DateFormatter::Impl {
    std::unique_ptr<icu::SimpleDateFormat> format;
};

DateFormatter::DateFormatter(const QString& pattern, const QString& locale, const QString& zone)
    : impl_(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale loc(locale.toUtf8().constData());
    impl_->format = std::make_unique<icu::SimpleDateFormat>(toICU(pattern), loc, status);
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        impl_->format = std::make_unique<icu::SimpleDateFormat>(toICU(pattern), icu::Locale::getRoot(), status);
    }
    auto* calendar = new icu::GregorianCalendar(icu::TimeZone::createTimeZone(toICU(zone)), loc, status);
    if (U_SUCCESS(status))
        impl_->format->adoptCalendar(calendar);
    else
        delete calendar;
    impl_->format->setTimeZone(*std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(toICU(zone))));
    impl_->format->setLenient(false);
}

DateFormatter::~DateFormatter() = default;

QString DateFormatter::format(const QDateTime& date) const {
    icu::UnicodeString out;
    std::lock_guard lock(mutex_);
    impl_->format->format(UDate(date.toMSecsSinceEpoch()), out);
    return fromICU(out);
}

std::optional<QDateTime> DateFormatter::parse(const QString& text) const {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = toICU(text);
    std::lock_guard lock(mutex_);
    icu::ParsePosition position(0);
    const UDate when = impl_->format->parse(input, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length() || U_FAILURE(status))
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(when), Qt::UTC);
}

const DateFormatter& cachedFormatter(const QString& pattern, const QString& locale, const QString& zone) {
    static std::mutex formatterLock;
    // Formatters are never removed, so references handed out stay valid.
    static std::map<QString, std::unique_ptr<DateFormatter>> formatters;
    const QString key = pattern + "|" + locale + "|" + zone;
    std::lock_guard lock(formatterLock);
    auto& slot = formatters[key];
    if (!slot)
        slot = std::make_unique<DateFormatter>(pattern, locale, zone);
    return *slot;
}

QString isoString(const QDateTime& date) {
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

namespace {

// date-time = full-date "T" partial-time time-offset (internet date-time, upper-case T and Z): ASCII digits,
// "yyyy-MM-ddTHH:mm:ss", an optional fraction, then "Z" or "+HH:mm"/"-HH:mm"; one final line break is
// allowed after it. Read by hand: every record's times are read as the index is built.
std::optional<QDateTime> parseRFC3339(const QString& text) {
    const QChar* c = text.constData();
    qsizetype n = text.size();
    if (n > 0 && c[n - 1] == u'\n')
        --n;
    qsizetype at = 0;
    const auto digits = [&](int count, int& out) {
        out = 0;
        for (int i = 0; i < count; ++i, ++at) {
            if (at >= n || c[at] < u'0' || c[at] > u'9')
                return false;
            out = out * 10 + (c[at].unicode() - u'0');
        }
        return true;
    };
    const auto mark = [&](char16_t wanted) { return at < n && c[at] == wanted ? (++at, true) : false; };
    int year, month, dayOfMonth, hour, minute, second;
    if (!digits(4, year) || !mark(u'-') || !digits(2, month) || !mark(u'-') || !digits(2, dayOfMonth) ||
        !mark(u'T') || !digits(2, hour) || !mark(u':') || !digits(2, minute) || !mark(u':') ||
        !digits(2, second))
        return std::nullopt;
    int ms = 0;
    if (mark(u'.')) {
        // The first three digits, padded: ".5" is 500 ms.
        int taken = 0;
        const qsizetype first = at;
        while (at < n && c[at] >= u'0' && c[at] <= u'9') {
            if (taken < 3) {
                ms = ms * 10 + (c[at].unicode() - u'0');
                ++taken;
            }
            ++at;
        }
        if (at == first)
            return std::nullopt;
        for (; taken < 3; ++taken)
            ms *= 10;
    }
    int offset = 0;
    if (!mark(u'Z')) {
        const bool minus = at < n && c[at] == u'-';
        int oh, om;
        if (!(mark(u'+') || mark(u'-')) || !digits(2, oh) || !mark(u':') || !digits(2, om))
            return std::nullopt;
        if (oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 60 + om) * 60 * (minus ? -1 : 1);
    }
    if (at != n)
        return std::nullopt;
    const QDate day(year, month, dayOfMonth);
    if (!day.isValid() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    QDateTime local(day, QTime(hour, minute, second, ms), Qt::UTC);
    return local.addSecs(-offset);
}

std::mutex isoLock;
QHash<QString, qint64>& isoMemo() {
    static QHash<QString, qint64> memo;
    return memo;
}

} // namespace

std::optional<QDateTime> parseISO(const QString& text) {
    {
        std::lock_guard lock(isoLock);
        auto it = isoMemo().constFind(text);
        if (it != isoMemo().constEnd())
            return QDateTime::fromMSecsSinceEpoch(*it, Qt::UTC);
    }
    auto date = parseRFC3339(text);
    if (!date)
        return std::nullopt;
    std::lock_guard lock(isoLock);
    if (isoMemo().size() > 200000)
        isoMemo().clear();
    isoMemo().insert(text, date->toMSecsSinceEpoch());
    return date;
}

std::optional<QDateTime> parseISOOnce(const QString& text) {
    return parseRFC3339(text);
}

qsizetype isoMemoCount() {
    std::lock_guard lock(isoLock);
    return isoMemo().size();
}

QString kstString(const QDateTime& date, const QString& pattern) {
    return cachedFormatter(pattern, QStringLiteral("ko_KR"), kstZoneID).format(date);
}

QString kstTimeText(const QDateTime& date) { return kstString(date, QStringLiteral("M월 d일 (E) a h:mm")); }

QString kstDayText(const QDateTime& date) { return kstString(date, QStringLiteral("M월 d일")); }

QString kstDayKey(const QDateTime& date) {
    // The memo list asks this for every memo at every reload; an instant's Korea-time day never changes, so
    // each instant is formatted once.
    static std::mutex lock;
    static QHash<qint64, QString> memo;
    static QSet<QString> days;
    const bool valid = date.isValid();
    const qint64 instant = valid ? date.toMSecsSinceEpoch() : 0;
    if (valid) {
        std::lock_guard guard(lock);
        if (auto it = memo.constFind(instant); it != memo.constEnd())
            return *it;
    }
    const QString key =
        cachedFormatter(QStringLiteral("yyyy-MM-dd"), QStringLiteral("en_US_POSIX"), kstZoneID).format(date);
    if (valid) {
        std::lock_guard guard(lock);
        if (memo.size() > 200000) {
            memo.clear();
            days.clear();
        }
        // The instants of one day share its one text.
        auto day = days.constFind(key);
        if (day == days.constEnd())
            day = days.insert(key);
        memo.insert(instant, *day);
        return *day;
    }
    return key;
}

QString localDayKey(const QDateTime& date) {
    return cachedFormatter(QStringLiteral("yyyy-MM-dd"), QStringLiteral("en_US_POSIX"), localZoneID())
        .format(date);
}

namespace {
std::unique_ptr<icu::Calendar> kstCalendar() {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<icu::Calendar>(
        new icu::GregorianCalendar(icu::TimeZone::createTimeZone(toICU(kstZoneID)), status));
}
} // namespace

QDateTime kstDate(int year, int month, int day, int hour, int minute, int second) {
    auto calendar = kstCalendar();
    calendar->clear();
    calendar->set(year, month - 1, day, hour, minute, second);
    UErrorCode status = U_ZERO_ERROR;
    return QDateTime::fromMSecsSinceEpoch(qint64(calendar->getTime(status)), Qt::UTC);
}

QDateTime kstStartOfDay(const QDateTime& date, int addDays) {
    auto calendar = kstCalendar();
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(UDate(date.toMSecsSinceEpoch()), status);
    calendar->set(UCAL_HOUR_OF_DAY, 0);
    calendar->set(UCAL_MINUTE, 0);
    calendar->set(UCAL_SECOND, 0);
    calendar->set(UCAL_MILLISECOND, 0);
    calendar->add(UCAL_DATE, addDays, status);
    return QDateTime::fromMSecsSinceEpoch(qint64(calendar->getTime(status)), Qt::UTC);
}

QString shortID() {
    static const char alphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
    QString id;
    for (int i = 0; i < 6; ++i)
        id += QChar(alphabet[QRandomGenerator::system()->bounded(31)]);
    return id;
}
