#pragma once
// The memo record: one own memo (text, voice or photo only) or one note taken in from Apple Notes or
// Stickies. The same JSON object is each folder's "meta.json" and each line of the journal "items.jsonl".

#include "foundation/Json.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

enum class ItemKind { text, voice, photoOnly, note, sticky };
QString toString(ItemKind kind);
std::optional<ItemKind> itemKindFromString(const QString& text);

enum class LinkStrength { strong, weak, none };
QString toString(LinkStrength link);
std::optional<LinkStrength> linkStrengthFromString(const QString& text);

// Where a memo was made; every field may be absent. The empty context is written as {}.
struct SourceContext {
    std::optional<QString> app;
    std::optional<QString> bundleId;
    std::optional<QString> title;
    std::optional<QString> url;

    static SourceContext empty() { return {}; }
    Json::Value toJson() const;
    // Nothing when a present member has the wrong type.
    static std::optional<SourceContext> fromJson(const QJsonObject& object);
    bool operator==(const SourceContext& other) const;
};

// A stored time text parsed once, answered only for the very text it was parsed from: a record whose time
// field is changed afterwards is parsed anew, never answered a stale instant. Set while the record is made
// (decoded, or taken into the index), before it is shared; read-only afterwards, so threads may share it.
class ParsedTime {
public:
    ParsedTime() = default;
    explicit ParsedTime(const QString& text);
    explicit ParsedTime(const std::optional<QString>& text);
    bool holds(const QString& text) const { return known_ && present_ && text_ == text; }
    bool holdsAbsent() const { return known_ && !present_; }
    // The instant; nothing when the text does not parse.
    std::optional<QDateTime> instant() const;

private:
    QString text_;
    qint64 msecs_ = 0;
    bool known_ = false;
    bool present_ = false;
    bool valid_ = false;
};

struct Item {
    QString id;
    QString createdAt;
    ItemKind kind = ItemKind::text;
    std::optional<QString> text;
    std::optional<QString> transcript;
    std::optional<QString> transcriptStatus;
    SourceContext source;
    std::optional<QString> photoFile;
    std::optional<QString> photoOriginalPath;
    std::optional<QString> voiceFile;
    LinkStrength linkStrength = LinkStrength::none;
    std::optional<QString> immediateEmailSentAt;
    std::optional<QString> digestedAt;
    QString dir;
    std::optional<QString> removedAt;
    std::optional<double> voiceSeconds;
    std::optional<bool> pinned;
    std::optional<QString> pinnedAt;
    std::optional<QString> editedAt;
    std::optional<QString> transcriptOriginal;
    std::optional<QString> notesId;
    std::optional<QString> noteTitle;
    std::optional<QString> folder;
    std::optional<QString> folderId;
    std::optional<QString> modifiedAt;
    std::optional<QString> importedAt;
    std::optional<bool> importedInitial;
    std::optional<QString> stickyFile;

    // createdAt and modifiedAt parsed ahead; never written out or compared.
    ParsedTime parsedCreated;
    ParsedTime parsedModified;
    // Parses the two times ahead, while the record is not yet shared.
    void parseTimes();
    // Set where the index holds only the text's preview; the whole text is on disk. Never written out or
    // compared.
    bool textIsPreview = false;

    // Derived, computed on every read.
    bool isPinned() const { return pinned.value_or(false); }
    bool isNote() const { return kind == ItemKind::note; }
    bool isSticky() const { return kind == ItemKind::sticky; }
    bool isExternal() const { return isNote() || isSticky(); }
    bool hasPhoto() const { return photoFile.has_value(); }
    // "애플 메모", "스티커" or "오발린" in the current interface language.
    QString sourceTag() const;
    // createdAt parsed; the 1970 instant when it does not parse.
    QDateTime created() const;
    // modifiedAt parsed when present and readable, else created().
    QDateTime modified() const;
    // The trimmed text when not empty, else the trimmed transcript when not empty.
    std::optional<QString> words() const;

    // The folder's current place: dir passed through the folder-move map.
    QString dirURL() const;
    std::optional<QString> photoURL() const;
    std::optional<QString> voiceURL() const;

    Item with(const QString& newDir) const;

    Json::Value toJson() const;
    // Nothing when a required key is missing, a kind is unknown or a present key has the wrong type.
    static std::optional<Item> fromJson(const QJsonObject& object, QString* error = nullptr);
    static std::optional<Item> decode(const QByteArray& bytes, QString* error = nullptr);

    // Every field equal; texts compare as canonically equivalent Unicode.
    bool operator==(const Item& other) const;
    bool operator!=(const Item& other) const { return !(*this == other); }
};

// Canonically equivalent texts are equal (a precomposed Hangul syllable equals its decomposed form).
bool sameText(const QString& a, const QString& b);

#include "foundation/ItemList.h"
