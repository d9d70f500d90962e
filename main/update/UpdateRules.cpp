// The version feed and the decisions that need no network and no window.

#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "platform/PrefsStore.h"
#include "update/Updater.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <mutex>

namespace Updater {

namespace {

// A required text: present and a string.
bool requiredText(const QJsonObject& object, const QString& key, QString& out) {
    // A missing key yields an undefined value, which fails isString just as a number or null does;
    // out is left untouched on failure.
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

// An optional text: absent or null leaves it absent; any other type fails the record.
bool optionalText(const QJsonObject& object, const QString& key, std::optional<QString>& out) {
    // A missing key reads as undefined, so "absent" and "null" are treated alike.
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

QString trimSpacesAndTabs(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

// Checks validity only; callers that need a host or a scheme check for it themselves.
std::optional<QUrl> parseAddress(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

// The override address when it has a scheme and a host and speaks http or https.
std::optional<QUrl> overrideOrigin(const Environment& env) {
    if (!env.contains(feedEnvKey))
        return std::nullopt;
    auto url = parseAddress(trimSpacesAndTabs(env.value(feedEnvKey)));
    if (!url || url->host().isEmpty() || url->scheme().isEmpty())
        return std::nullopt;
    // The scheme is compared case-insensitively, so "HTTP" and "Https" are accepted.
    const QString scheme = url->scheme().toLower();
    if (scheme != u"http" && scheme != u"https")
        return std::nullopt;
    return url;
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().toLower() == b.scheme().toLower() && a.host().toLower() == b.host().toLower();
}

// Serialises reads and writes of the replacement store pointer.
std::mutex defaultsMutex;
std::shared_ptr<PrefsStore> defaultsStore;

} // namespace

// Keys are checked in order and the first failure rejects the whole record; required texts may be
// empty, and plan later rejects an entry with an empty url.
std::optional<Entry> decodeEntry(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    Entry entry;
    if (!requiredText(object, QStringLiteral("version"), entry.version) ||
        !requiredText(object, QStringLiteral("url"), entry.url) ||
        !requiredText(object, QStringLiteral("sha256"), entry.sha256) ||
        !optionalText(object, QStringLiteral("notes"), entry.notes) ||
        !optionalText(object, QStringLiteral("link"), entry.link) ||
        !optionalText(object, QStringLiteral("image"), entry.image))
        return std::nullopt;
    return entry;
}

std::optional<Notice> decodeNotice(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    Notice notice;
    if (!requiredText(object, QStringLiteral("id"), notice.id) ||
        !requiredText(object, QStringLiteral("title"), notice.title) ||
        !requiredText(object, QStringLiteral("text"), notice.text) ||
        !optionalText(object, QStringLiteral("link"), notice.link) ||
        !optionalText(object, QStringLiteral("image"), notice.image) ||
        !optionalText(object, QStringLiteral("until"), notice.until))
        return std::nullopt;
    return notice;
}

// {"mac":5} fails the whole feed, {"notice":5} gives a feed with neither part, and a JSON array at
// the root fails.
std::optional<Feed> decodeFeed(const QByteArray& body) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    Feed feed;
    const QJsonValue mac = root.value(QStringLiteral("mac"));
    if (!mac.isUndefined() && !mac.isNull()) {
        feed.mac = decodeEntry(mac);
        if (!feed.mac)
            return std::nullopt;
    }
    const QJsonValue notice = root.value(QStringLiteral("notice"));
    if (!notice.isUndefined() && !notice.isNull())
        feed.notice = decodeNotice(notice);
    return feed;
}

// Returns a reference to the replacement store when one is installed, otherwise to the user
// defaults.
PrefsStore& defaults() {
    std::lock_guard lock(defaultsMutex);
    return defaultsStore ? *defaultsStore : userDefaults();
}

void setDefaults(std::shared_ptr<PrefsStore> store) {
    std::lock_guard lock(defaultsMutex);
    defaultsStore = std::move(store);
}

std::shared_ptr<PrefsStore> installedDefaults() {
    std::lock_guard lock(defaultsMutex);
    return defaultsStore;
}

// The override wins only when it is non-empty after trimming and parses; "  " falls back to the
// default feed, or to none in the demo edition. Unlike overrideOrigin, this accepts any valid
// scheme and does not require a host.
std::optional<QUrl> feedURL(const Environment& environment, bool demo) {
    if (environment.contains(feedEnvKey)) {
        const QString value = trimSpacesAndTabs(environment.value(feedEnvKey));
        if (!value.isEmpty())
            if (auto url = parseAddress(value))
                return url;
    }
    if (demo)
        return std::nullopt;
    return QUrl(defaultFeed);
}

std::optional<QUrl> feed() {
    return feedURL();
}

// The non-demo edition always checks; the demo edition checks only when feedURL, forbidden the
// default fallback, still finds an override.
bool autoCheckEnabled(const Environment& environment, bool demo) {
    return !demo || feedURL(environment, true).has_value();
}

QString appName(const std::optional<QString>& bundleId) {
    return bundleId && *bundleId == demoBundleID() ? QStringLiteral("Orvalin Demo.app")
                                                   : QStringLiteral("Orvalin.app");
}

// Any white space is trimmed here. "https" on the trusted host is accepted outright; any other
// address must share scheme and host with a valid http or https override.
std::optional<QUrl> allowedURL(const std::optional<QString>& address, const Environment& env) {
    if (!address)
        return std::nullopt;
    const QString text = address->trimmed();
    if (text.isEmpty())
        return std::nullopt;
    auto url = parseAddress(text);
    if (!url || url->host().isEmpty() || url->scheme().isEmpty())
        return std::nullopt;
    if (url->scheme().toLower() == u"https" && url->host().toLower() == trustedHost)
        return url;
    if (auto origin = overrideOrigin(env); origin && sameOrigin(*url, *origin))
        return url;
    return std::nullopt;
}

// Any https host is accepted; plain http only when it matches the override's scheme and host.
bool archiveAllowed(const QUrl& address, const Environment& env) {
    if (!address.isValid() || address.host().isEmpty())
        return false;
    if (address.scheme().toLower() == u"https")
        return true;
    auto origin = overrideOrigin(env);
    return origin && sameOrigin(address, *origin);
}

// Compares dot-separated whole numbers from left to right. Empty pieces are skipped, a piece that
// is not a signed integer or overflows counts as 0, and missing trailing pieces count as 0. "1.10"
// is newer than "1.9"; "1.2" versus "1.2.0" is false; "1.2b" reads as 1.0, so it is not newer than
// "1.2".
bool newer(const QString& a, const QString& than) {
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    auto parts = [](const QString& version) {
        std::vector<qint64> numbers;
        for (const QString& piece : version.split(u'.', Qt::SkipEmptyParts)) {
            bool ok = false;
            const qint64 n = wholeNumber.match(piece).hasMatch() ? piece.toLongLong(&ok) : 0;
            numbers.push_back(ok ? n : 0); // too large for 64 bits counts as not a number
        }
        return numbers;
    };
    const auto x = parts(a);
    const auto y = parts(than);
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const qint64 p = i < x.size() ? x[i] : 0;
        const qint64 q = i < y.size() ? y[i] : 0;
        if (p != q)
            return p > q;
    }
    // Equal versions are never newer.
    return false;
}

// An update comes before a notice. It needs a newer version and a non-empty url, and an automatic
// check also passes over the skipped version. With skipped "2.0", feed "2.0" and current "1.9", an
// automatic check falls through to the notice while a manual one offers the update. Manual checks
// never show notices.
Plan plan(const Feed& feed, const QString& current, bool manual, const std::optional<QString>& skipped,
          const QSet<QString>& seen, const QString& today) {
    if (feed.mac && newer(feed.mac->version, current) && !feed.mac->url.isEmpty() &&
        (manual || !skipped || feed.mac->version != *skipped))
        return Plan::makeUpdate(*feed.mac);
    if (!manual && feed.notice && noticeShowable(*feed.notice, seen, today))
        return Plan::makeNotice(*feed.notice);
    return Plan::nothing();
}

// id and title must be non-blank after trimming, but seen is matched against the exact id. An
// until that is not a valid day key hides the notice.
bool noticeShowable(const Notice& notice, const QSet<QString>& seen, const QString& today) {
    if (notice.id.trimmed().isEmpty() || notice.title.trimmed().isEmpty())
        return false;
    if (seen.contains(notice.id))
        return false;
    if (!notice.until)
        return true;
    // A plain string comparison works because both texts have the fixed yyyy-MM-dd shape; a notice
    // is still shown on its until day itself.
    return isDayKey(*notice.until) && *notice.until >= today;
}

// The shape test rejects any other layout; the parse through the cached formatter must then also
// succeed.
bool isDayKey(const QString& text) {
    static const QRegularExpression shape(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"));
    if (text.size() != 10 || !shape.match(text).hasMatch())
        return false;
    return cachedFormatter(QStringLiteral("yyyy-MM-dd"), QStringLiteral("en_US_POSIX"), localZoneID())
        .parse(text)
        .has_value();
}

std::optional<QString> skippedVersion() {
    return defaults().string(skippedKey);
}

// No version removes the key instead of storing a text.
void setSkippedVersion(const std::optional<QString>& version) {
    if (version)
        defaults().set(skippedKey, *version);
    else
        defaults().removeObject(skippedKey);
}

// A missing or non-list value gives the empty set.
QSet<QString> seenNotices() {
    const QStringList list = defaults().stringArray(seenNoticesKey).value_or(QStringList());
    return QSet<QString>(list.begin(), list.end());
}

// A read-modify-write on the store: the id is appended, duplicates are dropped and the list is
// sorted, so marking the same id twice stores the same list.
void markNoticeSeen(const QString& id) {
    QStringList list = defaults().stringArray(seenNoticesKey).value_or(QStringList());
    list.append(id);
    list.removeDuplicates();
    std::sort(list.begin(), list.end()); // plain code-unit order
    defaults().set(seenNoticesKey, list);
}

// toHex produces ASCII, so the Latin-1 conversion is lossless.
QString sha256Hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

} // namespace Updater
