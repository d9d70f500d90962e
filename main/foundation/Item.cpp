/*
 * Converts a memo record between its stored JSON and an Item, compares records, and holds lists of
 * shared records. Kinds and link strengths go through name tables in both directions. Decoding
 * first tries DirectReader, a byte-level reader that accepts only the plain layout. Anything else
 * goes to the JSON document reader through fromJson, which also names the error. Either path ends
 * in parseTimes, which caches the parsed creation and modification times that created and modified
 * read. Texts compare equal after NFC normalisation. ItemList keeps each record behind a shared
 * pointer to a const Item.
 */
#include "foundation/Item.h"
#include "foundation/ItemList.h"

#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"

#include <QByteArrayView>
#include <QHash>
#include <QUtf8StringView>

#include <cstring>
#include <iterator>

namespace {

// One row per kind: toString gives a kind's stored name, and itemKindFromString gives the kind
// back.
struct KindName {
    ItemKind kind;
    const char* text;
};
constexpr KindName kindNames[] = {{ItemKind::text, "text"},
                                  {ItemKind::voice, "voice"},
                                  {ItemKind::photoOnly, "photo-only"},
                                  {ItemKind::note, "note"},
                                  {ItemKind::sticky, "sticky"}};

// The same two-way table for link strengths, with "none" as a stored name of its own.
struct LinkName {
    LinkStrength link;
    const char* text;
};
constexpr LinkName linkNames[] = {
    {LinkStrength::strong, "strong"}, {LinkStrength::weak, "weak"}, {LinkStrength::none, "none"}};

// Two absent texts are equal, an absent and a present one never are, and two present ones go
// through sameText.
bool sameOptionalText(const std::optional<QString>& a, const std::optional<QString>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || sameText(*a, *b);
}

} // namespace

// The plain comparison decides most cases cheaply; normalising both sides to NFC lets a
// precomposed and a decomposed accent count as the same text.
bool sameText(const QString& a, const QString& b) {
    if (a == b)
        return true;
    return nfc(a) == nfc(b);
}

QString toString(ItemKind kind) {
    for (const auto& n : kindNames)
        if (n.kind == kind)
            return QString::fromLatin1(n.text);
    return {};
}

// An exact, case-sensitive match of the stored name; any other text gives none.
std::optional<ItemKind> itemKindFromString(const QString& text) {
    for (const auto& n : kindNames)
        if (text == QLatin1String(n.text))
            return n.kind;
    return std::nullopt;
}

QString toString(LinkStrength link) {
    for (const auto& n : linkNames)
        if (n.link == link)
            return QString::fromLatin1(n.text);
    return {};
}

// Unknown names give none, which fromJson and DirectReader both treat as a failure of the whole
// record.
std::optional<LinkStrength> linkStrengthFromString(const QString& text) {
    for (const auto& n : linkNames)
        if (text == QLatin1String(n.text))
            return n.link;
    return std::nullopt;
}

// Only present fields are written, so an empty context becomes {}.
Json::Value SourceContext::toJson() const {
    Json::Object object;
    Json::putIf(object, QStringLiteral("app"), app);
    Json::putIf(object, QStringLiteral("bundleId"), bundleId);
    Json::putIf(object, QStringLiteral("title"), title);
    Json::putIf(object, QStringLiteral("url"), url);
    return Json::Value(std::move(object));
}

// The reader gathers any type error; if one of the four fields is not a text, the whole context is
// refused.
std::optional<SourceContext> SourceContext::fromJson(const QJsonObject& object) {
    Json::Reader r(object);
    SourceContext s;
    s.app = r.optString(QStringLiteral("app"));
    s.bundleId = r.optString(QStringLiteral("bundleId"));
    s.title = r.optString(QStringLiteral("title"));
    s.url = r.optString(QStringLiteral("url"));
    if (!r.ok())
        return std::nullopt;
    return s;
}

bool SourceContext::operator==(const SourceContext& other) const {
    return sameOptionalText(app, other.app) && sameOptionalText(bundleId, other.bundleId) &&
           sameOptionalText(title, other.title) && sameOptionalText(url, other.url);
}

// A note takes precedence over a sticky, and any other kind gets the product's own tag.
QString Item::sourceTag() const {
    if (isNote())
        return T(QStringLiteral("애플 메모"), QStringLiteral("Apple Notes"));
    if (isSticky())
        return T(QStringLiteral("스티커"), QStringLiteral("Stickies"));
    return T(QStringLiteral("오발린"), QStringLiteral("Orvalin"));
}

// Present text is known and present; it is valid only when parseISOOnce accepts it, which avoids
// the shared memo's lock.
ParsedTime::ParsedTime(const QString& text) : text_(text), known_(true), present_(true) {
    if (auto date = parseISOOnce(text)) {
        msecs_ = date->toMSecsSinceEpoch();
        valid_ = true;
    }
}

// An absent text is known yet not present, which is what holdsAbsent checks against.
ParsedTime::ParsedTime(const std::optional<QString>& text) {
    if (text)
        *this = ParsedTime(*text);
    else
        known_ = true;
}

std::optional<QDateTime> ParsedTime::instant() const {
    if (!valid_)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(msecs_, Qt::UTC);
}

// A cache is rebuilt only when it no longer holds the current text, so a field edited after
// decoding is parsed again here.
void Item::parseTimes() {
    if (!parsedCreated.holds(createdAt))
        parsedCreated = ParsedTime(createdAt);
    if (modifiedAt ? !parsedModified.holds(*modifiedAt) : !parsedModified.holdsAbsent())
        parsedModified = ParsedTime(modifiedAt);
}

// When the cache no longer matches createdAt, the memoised parseISO is used; an unparseable time
// gives the epoch's first instant.
QDateTime Item::created() const {
    const auto date = parsedCreated.holds(createdAt) ? parsedCreated.instant() : parseISO(createdAt);
    if (date)
        return *date;
    return QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
}

// An absent or unparseable modifiedAt falls back to created.
QDateTime Item::modified() const {
    if (modifiedAt) {
        const auto date =
            parsedModified.holds(*modifiedAt) ? parsedModified.instant() : parseISO(*modifiedAt);
        if (date)
            return *date;
    }
    return created();
}

// Text comes before transcript, and a blank one is skipped: text "  " with transcript " hi " gives
// "hi".
std::optional<QString> Item::words() const {
    if (text) {
        const QString t = trimmed(*text);
        if (!t.isEmpty())
            return t;
    }
    if (transcript) {
        const QString t = trimmed(*transcript);
        if (!t.isEmpty())
            return t;
    }
    return std::nullopt;
}

// The folder comes from Store::resolveDir with dir and id.
QString Item::dirURL() const {
    return Store::resolveDir(dir, id);
}

// The file name joined to the memo's folder with a "/"; none when there is no photo file.
std::optional<QString> Item::photoURL() const {
    if (!photoFile)
        return std::nullopt;
    return dirURL() + "/" + *photoFile;
}

std::optional<QString> Item::voiceURL() const {
    if (!voiceFile)
        return std::nullopt;
    return dirURL() + "/" + *voiceFile;
}

// A copy that differs only in dir.
Item Item::with(const QString& newDir) const {
    Item copy = *this;
    copy.dir = newDir;
    return copy;
}

// Room for all 28 keys. The six written unconditionally (id, createdAt, kind, source,
// linkStrength, dir) are exactly the keys DirectReader requires, and the key order matches its
// slot table.
Json::Value Item::toJson() const {
    Json::Object o;
    o.reserve(28);
    o.emplace_back(QStringLiteral("id"), id);
    o.emplace_back(QStringLiteral("createdAt"), createdAt);
    o.emplace_back(QStringLiteral("kind"), toString(kind));
    Json::putIf(o, QStringLiteral("text"), text);
    Json::putIf(o, QStringLiteral("transcript"), transcript);
    Json::putIf(o, QStringLiteral("transcriptStatus"), transcriptStatus);
    o.emplace_back(QStringLiteral("source"), source.toJson());
    Json::putIf(o, QStringLiteral("photoFile"), photoFile);
    Json::putIf(o, QStringLiteral("photoOriginalPath"), photoOriginalPath);
    Json::putIf(o, QStringLiteral("voiceFile"), voiceFile);
    o.emplace_back(QStringLiteral("linkStrength"), toString(linkStrength));
    Json::putIf(o, QStringLiteral("immediateEmailSentAt"), immediateEmailSentAt);
    Json::putIf(o, QStringLiteral("digestedAt"), digestedAt);
    o.emplace_back(QStringLiteral("dir"), dir);
    Json::putIf(o, QStringLiteral("removedAt"), removedAt);
    Json::putIf(o, QStringLiteral("voiceSeconds"), voiceSeconds);
    Json::putIf(o, QStringLiteral("pinned"), pinned);
    Json::putIf(o, QStringLiteral("pinnedAt"), pinnedAt);
    Json::putIf(o, QStringLiteral("editedAt"), editedAt);
    Json::putIf(o, QStringLiteral("transcriptOriginal"), transcriptOriginal);
    Json::putIf(o, QStringLiteral("notesId"), notesId);
    Json::putIf(o, QStringLiteral("noteTitle"), noteTitle);
    Json::putIf(o, QStringLiteral("folder"), folder);
    Json::putIf(o, QStringLiteral("folderId"), folderId);
    Json::putIf(o, QStringLiteral("modifiedAt"), modifiedAt);
    Json::putIf(o, QStringLiteral("importedAt"), importedAt);
    Json::putIf(o, QStringLiteral("importedInitial"), importedInitial);
    Json::putIf(o, QStringLiteral("stickyFile"), stickyFile);
    return Json::Value(std::move(o));
}

// All fields are read before any is checked, so the reader's first error wins over the kind, link
// and source checks below.
std::optional<Item> Item::fromJson(const QJsonObject& object, QString* error) {
    Json::Reader r(object);
    Item item;
    item.id = r.string(QStringLiteral("id"));
    item.createdAt = r.string(QStringLiteral("createdAt"));
    const QString kind = r.string(QStringLiteral("kind"));
    item.text = r.optString(QStringLiteral("text"));
    item.transcript = r.optString(QStringLiteral("transcript"));
    item.transcriptStatus = r.optString(QStringLiteral("transcriptStatus"));
    const QJsonObject source = r.object(QStringLiteral("source"));
    item.photoFile = r.optString(QStringLiteral("photoFile"));
    item.photoOriginalPath = r.optString(QStringLiteral("photoOriginalPath"));
    item.voiceFile = r.optString(QStringLiteral("voiceFile"));
    const QString link = r.string(QStringLiteral("linkStrength"));
    item.immediateEmailSentAt = r.optString(QStringLiteral("immediateEmailSentAt"));
    item.digestedAt = r.optString(QStringLiteral("digestedAt"));
    item.dir = r.string(QStringLiteral("dir"));
    item.removedAt = r.optString(QStringLiteral("removedAt"));
    item.voiceSeconds = r.optDouble(QStringLiteral("voiceSeconds"));
    item.pinned = r.optBool(QStringLiteral("pinned"));
    item.pinnedAt = r.optString(QStringLiteral("pinnedAt"));
    item.editedAt = r.optString(QStringLiteral("editedAt"));
    item.transcriptOriginal = r.optString(QStringLiteral("transcriptOriginal"));
    item.notesId = r.optString(QStringLiteral("notesId"));
    item.noteTitle = r.optString(QStringLiteral("noteTitle"));
    item.folder = r.optString(QStringLiteral("folder"));
    item.folderId = r.optString(QStringLiteral("folderId"));
    item.modifiedAt = r.optString(QStringLiteral("modifiedAt"));
    item.importedAt = r.optString(QStringLiteral("importedAt"));
    item.importedInitial = r.optBool(QStringLiteral("importedInitial"));
    item.stickyFile = r.optString(QStringLiteral("stickyFile"));
    // The kind is looked up only after a clean read, so an unknown kind is the error reported only
    // when nothing went wrong before it.
    if (r.ok()) {
        if (auto k = itemKindFromString(kind))
            item.kind = *k;
        else
            r.fail(QStringLiteral("unknown kind \"%1\"").arg(kind));
    }
    if (r.ok()) {
        if (auto l = linkStrengthFromString(link))
            item.linkStrength = *l;
        else
            r.fail(QStringLiteral("unknown linkStrength \"%1\"").arg(link));
    }
    // The source object is converted last; a field inside it of the wrong type fails the whole
    // record.
    if (r.ok()) {
        if (auto s = SourceContext::fromJson(source))
            item.source = *s;
        else
            r.fail(QStringLiteral("\"source\" holds a value of the wrong type"));
    }
    // On failure, error gets the reader's message when the caller asked for it.
    if (!r.ok()) {
        if (error)
            *error = r.error();
        return std::nullopt;
    }
    // Parsing now saves created and modified from parsing again at each call.
    item.parseTimes();
    return item;
}

namespace {

// Reads a stored record straight into an Item, without building a JSON document first: the index reads
// every record at launch. It takes only the plain case, every known key once with the type it must have;
// anything else (a syntax or type error, a duplicate key, a missing key, an unknown kind) gives nothing, and
// the record is read again through the document reader, which decides and names the error.
class DirectReader {
public:
    explicit DirectReader(const QByteArray& bytes)
        : p(bytes.constData()), end(bytes.constData() + bytes.size()) {}

    // seen holds one bit per known key (28 slots within 64 bits); it catches duplicates and later
    // proves the required keys were present.
    std::optional<Item> item() {
        Item item;
        QString kind, link;
        quint64 seen = 0;
        bool sourceOK = false;
        // The callback reads the value for one key and returns false on anything outside the plain
        // case, which stops the object at once.
        const bool whole = object([&](QByteArrayView key) {
            const int slot = keySlot(key);
            if (slot >= 0) {
                if (seen & (quint64(1) << slot))
                    return false; // a duplicate key: the document reader decides which one counts
                seen |= quint64(1) << slot;
            }
            // Case numbers are keySlot's positions in its name table; reordering either breaks the
            // other.
            switch (slot) {
            case 0:
                return required(item.id);
            case 1:
                return required(item.createdAt);
            case 2:
                return required(kind);
            case 3:
                return optional(item.text);
            case 4:
                return optional(item.transcript);
            case 5:
                // transcriptStatus, photoFile, voiceFile, folder and folderId are read through
                // common, since many records share their values.
                return common(item.transcriptStatus);
            case 6:
                // A null or malformed source leaves sourceOK false, which sends the record to the
                // document reader.
                return sourceOK = source(item.source);
            case 7:
                return common(item.photoFile);
            case 8:
                return optional(item.photoOriginalPath);
            case 9:
                return common(item.voiceFile);
            case 10:
                return required(link);
            case 11:
                return optional(item.immediateEmailSentAt);
            case 12:
                return optional(item.digestedAt);
            case 13:
                return required(item.dir);
            case 14:
                return optional(item.removedAt);
            case 15:
                return number(item.voiceSeconds);
            case 16:
                return boolean(item.pinned);
            case 17:
                return optional(item.pinnedAt);
            case 18:
                return optional(item.editedAt);
            case 19:
                return optional(item.transcriptOriginal);
            case 20:
                return optional(item.notesId);
            case 21:
                return optional(item.noteTitle);
            case 22:
                return common(item.folder);
            case 23:
                return common(item.folderId);
            case 24:
                return optional(item.modifiedAt);
            case 25:
                return optional(item.importedAt);
            case 26:
                return boolean(item.importedInitial);
            case 27:
                return optional(item.stickyFile);
            // An unknown key's value is checked and skipped at depth 0.
            default:
                return skipValue(0);
            }
        });
        skipSpace();
        // The object must be whole, followed by nothing but whitespace, and must hold a readable
        // source.
        if (!whole || p != end || !sourceOK)
            return std::nullopt;
        // Bits for id, createdAt, kind, source, linkStrength and dir: a record without "dir" lacks
        // bit 13 and goes to the document reader.
        const quint64 requiredKeys = (1 << 0) | (1 << 1) | (1 << 2) | (1 << 6) | (1 << 10) | (1 << 13);
        if ((seen & requiredKeys) != requiredKeys)
            return std::nullopt;
        // Kind and link names are checked only after the whole object has been read.
        const auto k = itemKindFromString(kind);
        const auto l = linkStrengthFromString(link);
        if (!k || !l)
            return std::nullopt;
        item.kind = *k;
        item.linkStrength = *l;
        item.parseTimes();
        return item;
    }

private:
    // A linear search whose index is the slot number used by the switch and the seen bitmask.
    static int keySlot(QByteArrayView key) {
        static const char* const names[] = {"id",
                                            "createdAt",
                                            "kind",
                                            "text",
                                            "transcript",
                                            "transcriptStatus",
                                            "source",
                                            "photoFile",
                                            "photoOriginalPath",
                                            "voiceFile",
                                            "linkStrength",
                                            "immediateEmailSentAt",
                                            "digestedAt",
                                            "dir",
                                            "removedAt",
                                            "voiceSeconds",
                                            "pinned",
                                            "pinnedAt",
                                            "editedAt",
                                            "transcriptOriginal",
                                            "notesId",
                                            "noteTitle",
                                            "folder",
                                            "folderId",
                                            "modifiedAt",
                                            "importedAt",
                                            "importedInitial",
                                            "stickyFile"};
        for (int i = 0; i < int(std::size(names)); ++i)
            if (key == QByteArrayView(names[i]))
                return i;
        return -1;
    }

    // JSON's four whitespace characters; anything else stops the skip.
    void skipSpace() {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
            ++p;
    }
    // Skips whitespace first, so callers need not.
    bool take(char c) {
        skipSpace();
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    // No whitespace is skipped here, and only the word's bytes are compared: what follows them is
    // left to the next step.
    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        if (size_t(end - p) < n || std::memcmp(p, word, n) != 0)
            return false;
        p += n;
        return true;
    }
    bool isNull() {
        skipSpace();
        return literal("null");
    }

    // A string's raw bytes (escapes left in place), with whether it has any.
    bool rawString(QByteArrayView& raw, bool& escaped) {
        // Bytes below 0x20 are refused as in JSON; a backslash steps over the next byte so an
        // escaped quote does not end the string; non-ASCII text is checked once for valid UTF-8.
        // An unterminated string fails.
        if (!take('"'))
            return false;
        const char* start = p;
        escaped = false;
        bool ascii = true;
        while (p < end && *p != '"') {
            const unsigned char c = uchar(*p);
            if (c < 0x20)
                return false;
            if (c == '\\') {
                escaped = true;
                if (++p == end)
                    return false;
            } else if (c >= 0x80) {
                ascii = false;
            }
            ++p;
        }
        if (p == end)
            return false;
        raw = QByteArrayView(start, p - start);
        ++p;
        return ascii || QUtf8StringView(raw).isValidUtf8();
    }

    // Decoding reserves a unit for every byte; text that is not ASCII needs fewer, and a record keeps its
    // texts for as long as it is indexed, so the rest is given back.
    static QString held(QByteArrayView bytes) {
        // QString::fromUtf8 reserves one unit per byte, so squeezing shrinks a non-ASCII text to
        // its size.
        QString text = QString::fromUtf8(bytes);
        if (text.capacity() > text.size())
            text.squeeze();
        return text;
    }

    // Without escapes, the raw bytes are the text.
    bool string(QString& out) {
        QByteArrayView raw;
        bool escaped = false;
        if (!rawString(raw, escaped))
            return false;
        if (!escaped) {
            out = held(raw);
            return true;
        }
        // Runs between escapes are taken whole (every stored path has its "/" written as "\\/").
        QByteArray plain;
        plain.reserve(raw.size());
        qsizetype run = 0;
        for (qsizetype i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\')
                continue;
            // For raw a\/b: "a" is appended, the escape gives "/", run moves past it, and the
            // final slice adds "b", giving "a/b".
            plain.append(raw.sliced(run, i - run));
            const char e = raw[++i];
            run = i + 1;
            // The escapes that stand for one character; \u and anything else go to the document reader.
            static constexpr char escapes[] = "\"\\/bfnrt";
            static constexpr char meanings[] = "\"\\/\b\f\n\r\t";
            // The zero test is needed because strchr would match the table's terminating zero.
            const char* at = e ? std::strchr(escapes, e) : nullptr;
            if (!at)
                return false;
            plain.append(meanings[at - escapes]);
        }
        plain.append(raw.sliced(run));
        out = held(plain);
        return true;
    }

    // A required text may not be null.
    bool required(QString& out) { return !isNull() && string(out); }
    // Null leaves out empty; a value of another type fails.
    bool optional(std::optional<QString>& out) {
        if (isNull())
            return true;
        QString value;
        if (!string(value))
            return false;
        out = std::move(value);
        return true;
    }
    // A short text many records hold alike (a file name, a folder, an application) is shared among them
    // rather than held once per record; each reading thread keeps its own bounded table of them.
    bool common(std::optional<QString>& out) {
        if (isNull())
            return true;
        QByteArrayView raw;
        bool escaped = false;
        const char* start = p;
        if (!rawString(raw, escaped))
            return false;
        if (escaped || raw.size() > 64) {
            p = start;
            return optional(out);
        }
        thread_local QHash<QByteArray, QString> seen;
        const QByteArray key = raw.toByteArray();
        auto found = seen.constFind(key);
        if (found == seen.constEnd()) {
            if (seen.size() > 4096)
                seen.clear();
            found = seen.insert(key, held(raw));
        }
        out = *found;
        return true;
    }

    // Only null, true or false are accepted; null leaves out empty.
    bool boolean(std::optional<bool>& out) {
        skipSpace();
        if (literal("null"))
            return true;
        if (literal("true"))
            return out = true, true;
        if (literal("false"))
            return out = false, true;
        return false;
    }
    // A number in JSON's own grammar.
    bool numberText(QByteArrayView& text) {
        skipSpace();
        const char* start = p;
        if (p < end && *p == '-')
            ++p;
        if (p < end && *p == '0')
            ++p;
        else if (p < end && *p >= '1' && *p <= '9')
            while (p < end && *p >= '0' && *p <= '9')
                ++p;
        else
            return false;
        if (p < end && *p == '.') {
            ++p;
            if (p == end || *p < '0' || *p > '9')
                return false;
            while (p < end && *p >= '0' && *p <= '9')
                ++p;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < end && (*p == '+' || *p == '-'))
                ++p;
            if (p == end || *p < '0' || *p > '9')
                return false;
            while (p < end && *p >= '0' && *p <= '9')
                ++p;
        }
        text = QByteArrayView(start, p - start);
        return true;
    }
    bool number(std::optional<double>& out) {
        if (isNull())
            return true;
        QByteArrayView text;
        if (!numberText(text))
            return false;
        bool ok = false;
        const double value = text.toByteArray().toDouble(&ok);
        if (!ok)
            return false;
        out = value;
        return true;
    }

    // An empty object is accepted. A key with escapes is refused, and a trailing comma fails
    // because the next step expects a quoted key.
    template <typename Member> bool object(Member member) {
        if (!take('{'))
            return false;
        if (take('}'))
            return true;
        for (;;) {
            QByteArrayView key;
            bool escaped = false;
            if (!rawString(key, escaped) || escaped || !take(':') || !member(key))
                return false;
            if (take(','))
                continue;
            return take('}');
        }
    }

    // Null is refused so the document reader decides it. app and bundleId are shared through
    // common; title and url are read whole, and other keys are skipped at depth 1.
    bool source(SourceContext& out) {
        if (isNull())
            return false;
        quint64 seen = 0;
        return object([&](QByteArrayView key) {
            static const char* const names[] = {"app", "bundleId", "title", "url"};
            std::optional<QString>* fields[] = {&out.app, &out.bundleId, &out.title, &out.url};
            for (int i = 0; i < 4; ++i)
                if (key == QByteArrayView(names[i])) {
                    if (seen & (quint64(1) << i))
                        return false;
                    seen |= quint64(1) << i;
                    return i < 2 ? common(*fields[i]) : optional(*fields[i]);
                }
            return skipValue(1);
        });
    }

    // Any value, checked and passed over; deep nesting goes to the document reader.
    bool skipValue(int depth) {
        if (depth > 32)
            return false;
        skipSpace();
        if (p == end)
            return false;
        switch (*p) {
        case '"': {
            QByteArrayView raw;
            bool escaped = false;
            return rawString(raw, escaped) && !escaped;
        }
        case '{':
            return object([&](QByteArrayView) { return skipValue(depth + 1); });
        case '[': {
            ++p;
            if (take(']'))
                return true;
            for (;;) {
                if (!skipValue(depth + 1))
                    return false;
                if (take(','))
                    continue;
                return take(']');
            }
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        // Anything not starting with a quote, brace, bracket or literal must be a number.
        default: {
            QByteArrayView text;
            return numberText(text);
        }
        }
    }

    const char* p;
    const char* end;
};

} // namespace

// The document reader runs only when the direct read gives nothing; error is set by whichever of
// its steps fails.
std::optional<Item> Item::decode(const QByteArray& bytes, QString* error) {
    if (auto direct = DirectReader(bytes).item())
        return direct;
    auto object = Json::parseObject(bytes, error);
    if (!object)
        return std::nullopt;
    return fromJson(*object, error);
}

// Texts compare through sameText, and the parsed-time caches are not compared, only the stored
// texts.
bool Item::operator==(const Item& o) const {
    return sameText(id, o.id) && sameText(createdAt, o.createdAt) && kind == o.kind &&
           sameOptionalText(text, o.text) && sameOptionalText(transcript, o.transcript) &&
           sameOptionalText(transcriptStatus, o.transcriptStatus) && source == o.source &&
           sameOptionalText(photoFile, o.photoFile) &&
           sameOptionalText(photoOriginalPath, o.photoOriginalPath) &&
           sameOptionalText(voiceFile, o.voiceFile) && linkStrength == o.linkStrength &&
           sameOptionalText(immediateEmailSentAt, o.immediateEmailSentAt) &&
           sameOptionalText(digestedAt, o.digestedAt) && sameText(dir, o.dir) &&
           sameOptionalText(removedAt, o.removedAt) && voiceSeconds == o.voiceSeconds && pinned == o.pinned &&
           sameOptionalText(pinnedAt, o.pinnedAt) && sameOptionalText(editedAt, o.editedAt) &&
           sameOptionalText(transcriptOriginal, o.transcriptOriginal) &&
           sameOptionalText(notesId, o.notesId) && sameOptionalText(noteTitle, o.noteTitle) &&
           sameOptionalText(folder, o.folder) && sameOptionalText(folderId, o.folderId) &&
           sameOptionalText(modifiedAt, o.modifiedAt) && sameOptionalText(importedAt, o.importedAt) &&
           importedInitial == o.importedInitial && sameOptionalText(stickyFile, o.stickyFile);
}

// Each item is copied into its own shared const record.
ItemList::ItemList(const QList<Item>& items) {
    refs_.reserve(items.size());
    for (const Item& item : items)
        refs_.append(std::make_shared<const Item>(item));
}

ItemList::ItemList(std::initializer_list<Item> items) {
    refs_.reserve(qsizetype(items.size()));
    for (const Item& item : items)
        refs_.append(std::make_shared<const Item>(item));
}

QList<Item> ItemList::toList() const {
    QList<Item> items;
    items.reserve(refs_.size());
    for (const ItemRef& ref : refs_)
        items.append(*ref);
    return items;
}

// The pointer test skips comparing records that two lists share.
bool ItemList::operator==(const ItemList& other) const {
    if (refs_.size() != other.refs_.size())
        return false;
    for (qsizetype i = 0; i < refs_.size(); ++i)
        if (refs_[i] != other.refs_[i] && *refs_[i] != *other.refs_[i])
            return false;
    return true;
}

// Every entry with the item's id is replaced by one record, made at the first match; the answer
// says whether any matched.
bool ItemList::replaceID(const Item& item) {
    ItemRef record;
    for (qsizetype i = 0; i < refs_.size(); ++i)
        if (refs_.at(i)->id == item.id) {
            if (!record)
                record = std::make_shared<const Item>(item);
            writable()[i] = record;
        }
    return record != nullptr;
}
