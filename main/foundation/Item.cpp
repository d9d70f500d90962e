#include "foundation/Item.h"
#include "foundation/ItemList.h"

#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"

namespace {

struct KindName {
    ItemKind kind;
    const char* text;
};
constexpr KindName kindNames[] = {{ItemKind::text, "text"},
                                  {ItemKind::voice, "voice"},
                                  {ItemKind::photoOnly, "photo-only"},
                                  {ItemKind::note, "note"},
                                  {ItemKind::sticky, "sticky"}};

struct LinkName {
    LinkStrength link;
    const char* text;
};
constexpr LinkName linkNames[] = {
    {LinkStrength::strong, "strong"}, {LinkStrength::weak, "weak"}, {LinkStrength::none, "none"}};

bool sameOptionalText(const std::optional<QString>& a, const std::optional<QString>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || sameText(*a, *b);
}

} // namespace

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

std::optional<LinkStrength> linkStrengthFromString(const QString& text) {
    for (const auto& n : linkNames)
        if (text == QLatin1String(n.text))
            return n.link;
    return std::nullopt;
}

Json::Value SourceContext::toJson() const {
    Json::Object object;
    Json::putIf(object, QStringLiteral("app"), app);
    Json::putIf(object, QStringLiteral("bundleId"), bundleId);
    Json::putIf(object, QStringLiteral("title"), title);
    Json::putIf(object, QStringLiteral("url"), url);
    return Json::Value(std::move(object));
}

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

QString Item::sourceTag() const {
    if (isNote())
        return T(QStringLiteral("애플 메모"), QStringLiteral("Apple Notes"));
    if (isSticky())
        return T(QStringLiteral("스티커"), QStringLiteral("Stickies"));
    return T(QStringLiteral("오발린"), QStringLiteral("Orvalin"));
}

ParsedTime::ParsedTime(const QString& text) : text_(text), known_(true), present_(true) {
    if (auto date = parseISO(text)) {
        msecs_ = date->toMSecsSinceEpoch();
        valid_ = true;
    }
}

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

void Item::parseTimes() {
    if (!parsedCreated.holds(createdAt))
        parsedCreated = ParsedTime(createdAt);
    if (modifiedAt ? !parsedModified.holds(*modifiedAt) : !parsedModified.holdsAbsent())
        parsedModified = ParsedTime(modifiedAt);
}

QDateTime Item::created() const {
    const auto date = parsedCreated.holds(createdAt) ? parsedCreated.instant() : parseISO(createdAt);
    if (date)
        return *date;
    return QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
}

QDateTime Item::modified() const {
    if (modifiedAt) {
        const auto date =
            parsedModified.holds(*modifiedAt) ? parsedModified.instant() : parseISO(*modifiedAt);
        if (date)
            return *date;
    }
    return created();
}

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

QString Item::dirURL() const {
    return Store::resolveDir(dir);
}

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

Item Item::with(const QString& newDir) const {
    Item copy = *this;
    copy.dir = newDir;
    return copy;
}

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
    if (r.ok()) {
        if (auto s = SourceContext::fromJson(source))
            item.source = *s;
        else
            r.fail(QStringLiteral("\"source\" holds a value of the wrong type"));
    }
    if (!r.ok()) {
        if (error)
            *error = r.error();
        return std::nullopt;
    }
    item.parseTimes();
    return item;
}

std::optional<Item> Item::decode(const QByteArray& bytes, QString* error) {
    auto object = Json::parseObject(bytes, error);
    if (!object)
        return std::nullopt;
    return fromJson(*object, error);
}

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

bool ItemList::operator==(const ItemList& other) const {
    if (refs_.size() != other.refs_.size())
        return false;
    for (qsizetype i = 0; i < refs_.size(); ++i)
        if (refs_[i] != other.refs_[i] && *refs_[i] != *other.refs_[i])
            return false;
    return true;
}

bool ItemList::replaceID(const Item& item) {
    ItemRef record;
    for (qsizetype i = 0; i < refs_.size(); ++i)
        if (refs_.at(i)->id == item.id) {
            if (!record)
                record = std::make_shared<const Item>(item);
            refs_[i] = record;
        }
    return record != nullptr;
}
