/*
 * Prepares the daily summary mail. It decides when a summary is due, picks the memos that go in,
 * and sends them to the model as a JSON grouping request through ClaudeAPI::send. It then parses
 * the answer into named groups plus a photo-only list, fills in any item the answer left out, and
 * renders the result as HTML and plain text. The hour and minute of the slot live in user defaults
 * and default to 8:00. bodyHasNoImage is the guard that ClaudeAPI::send applies to every request
 * body before it leaves.
 */
#include "mail/Digest.h"

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "mail/ClaudeAPI.h"
#include "mail/MailRender.h"
#include "platform/PrefsStore.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace Digest {

// ---- Image guard

bool bodyHasNoImage(const QByteArray& body) {
    // Legacy and readable photo names and item roots, with their slashes, keep photos and paths at home.
    static const QStringList markers = {
        QStringLiteral("\"type\":\"image\""),
        QStringLiteral("base64"),
        QStringLiteral("data:image"),
        QStringLiteral("photo.png"),
        QStringLiteral("photo.jpg"),
        QStringLiteral("photo.heic"),
        QStringLiteral("/items/"),
        QStringLiteral("사진.png"),
        QStringLiteral("사진.jpg"),
        QStringLiteral("사진.heic"),
        QStringLiteral("/오발린 메모/"),
        QStringLiteral("/애플 메모/"),
        QStringLiteral("/스티커 메모/"),
    };
    // Lowercased so the markers match regardless of case; "BASE64" matches too. A body of
    // bodyLimit bytes or more also fails, even when it holds no marker.
    const QString text = QString::fromUtf8(body).toLower();
    for (const QString& marker : markers)
        if (text.contains(marker))
            return false;
    return body.size() < bodyLimit;
}

// ---- Schedule and candidates

int hour() {
    // 8 when no hour was ever stored.
    return int(userDefaults().integer(digestHourKey).value_or(8));
}

int minute() {
    return int(userDefaults().integer(digestMinuteKey).value_or(0));
}

void setTime(int h, int m) {
    // Out-of-range input is clamped, so setTime(25, -3) stores 23:00.
    userDefaults().set(digestHourKey, std::clamp(h, 0, 23));
    userDefaults().set(digestMinuteKey, std::clamp(m, 0, 59));
}

namespace {

// A slot outside the clock (stored by other means than setTime) is read as its nearest valid time.
QTime slotTime(int h, int m) {
    return QTime(std::clamp(h, 0, 23), std::clamp(m, 0, 59));
}

// The slot on that day; a clock that skips the time (a daylight-saving jump) gives the first minute it shows.
QDateTime slotOn(const QDate& day, const QTime& time, const QTimeZone& zone) {
    // The wall-clock day and time are carried as UTC, so addSecs steps plain minutes with no zone
    // rules. Each step is then read as a local time in zone. On a day whose clock skips the slot,
    // the loop moves forward a minute at a time until the zone accepts the time. An invalid
    // QDateTime comes back only if a whole day of minutes fails.
    const QDateTime wallClock(day, time, Qt::UTC);
    for (int minutes = 0; minutes <= 24 * 60; ++minutes) {
        const QDateTime shifted = wallClock.addSecs(minutes * 60);
        const QDateTime slot(shifted.date(), shifted.time(), zone);
        if (slot.isValid())
            return slot;
    }
    return {};
}

} // namespace

// The slot today must be strictly later than after. With an 08:00 slot, after = 07:00 gives today
// 08:00, while after = 08:00 exactly gives tomorrow 08:00. The day is taken in zone, not in
// after's own zone.
QDateTime nextTime(const QDateTime& after, int h, int m, const QTimeZone& zone) {
    const QTime time = slotTime(h, m);
    const QDate day = after.toTimeZone(zone).date();
    const QDateTime today = slotOn(day, time, zone);
    if (today > after)
        return today;
    // Calendar days, so a daylight-saving change keeps the wall-clock time.
    return slotOn(day.addDays(1), time, zone);
}

bool isDue(const QDateTime& now, const std::optional<QDateTime>& lastSent, int h, int m,
           const QTimeZone& zone) {
    // With no record of an earlier send, the summary is never due here.
    if (!lastSent || !lastSent->isValid())
        return false;
    const QDateTime next = nextTime(now, h, m, zone);
    // latest is the slot on the day before next, which is the last slot at or before now. Example
    // with an 08:00 slot and now = 09:00: next is tomorrow 08:00, latest is today 08:00, and the
    // summary is due only if lastSent is before today 08:00.
    const QDateTime latest = slotOn(next.toTimeZone(zone).date().addDays(-1), slotTime(h, m), zone);
    if (now < latest)
        return false;
    return *lastSent < latest;
}

namespace {

bool isCandidate(const Item& item) {
    // Removed or already summarised items never qualify.
    if (item.removedAt || item.digestedAt)
        return false;
    // Notes and stickies count only when they did not come from the first import and their text is
    // not blank. Own memos count when they are text or voice, and photo-only memos only when a
    // photo is present; any other kind is left out.
    if (item.isExternal())
        return !item.importedInitial.value_or(false) && !trimmed(item.text.value_or(QString())).isEmpty();
    if (item.kind == ItemKind::text || item.kind == ItemKind::voice)
        return true;
    if (item.kind == ItemKind::photoOnly)
        return item.hasPhoto();
    return false;
}

} // namespace

QList<Item> candidates(const QList<Item>& items) {
    QList<Item> out;
    for (const Item& item : items)
        if (isCandidate(item))
            out << item;
    return out;
}

// Reads the whole store and replaces each candidate with its full-text form, unlike candidates,
// which keeps the items as given.
QList<Item> wholeCandidates() {
    QList<Item> out;
    for (const Item& item : Store::loadAll())
        if (isCandidate(item))
            out << Store::withFullText(item);
    return out;
}

QList<Json::Object> itemPayload(const QList<Item>& items) {
    QList<Json::Object> out;
    for (const Item& item : items) {
        Json::Object record;
        record.emplace_back("id", item.id);
        // External items are dated by modification and their text is cut to noteTextCap
        // characters. Own memos are dated by creation and carry their app, title and url.
        if (item.isExternal()) {
            record.emplace_back("time", kstTimeText(item.modified()));
            record.emplace_back("kind", toString(item.kind));
            // Every external item that is not a sticky is labelled "Apple Notes".
            record.emplace_back("source", item.isSticky() ? "Stickies" : "Apple Notes");
            if (item.isNote()) {
                Json::putIf(record, "folder", item.folder);
                Json::putIf(record, "title", item.noteTitle);
            }
            if (item.text)
                record.emplace_back("text", prefixChars(*item.text, noteTextCap));
        } else {
            record.emplace_back("time", kstTimeText(item.created()));
            record.emplace_back("kind", toString(item.kind));
            Json::putIf(record, "text", item.words());
            Json::putIf(record, "app", item.source.app);
            Json::putIf(record, "title", item.source.title);
            Json::putIf(record, "url", item.source.url);
        }
        out << record;
    }
    return out;
}

// ---- Grouping request and reply

const QString systemPrompt = QStringLiteral(
    "당신은 사용자가 하루 동안 흘리듯 남긴 짧은 메모(「오발린」)를 아침에 돌려주는 정리 도우미입니다.\n"
    "메모는 스크린샷을 찍으며 적은 글이거나 말을 받아쓴 것입니다. 사진은 주어지지 않습니다. 글과 출처만 "
    "봅니다.\n"
    "\n"
    "할 일: 각 메모를 세 묶음 중 하나에 넣고, 묶음마다 메모 하나당 한 줄을 적습니다.\n"
    "- 「좋았던 것」: 마음에 들어서 남긴 것(이거 좋다, 써 보고 싶다, 예쁘다)\n"
    "- 「나중에 할 것」: 해야지, 다시 봐야지, 보내야지 같은 할 일\n"
    "- 「떠오른 생각」: 아이디어, 궁금한 것, 혼잣말\n"
    "- 글이 없는 메모(kind가 photo-only)는 해석하지 말고 \"사진만\" 목록에 id만 넣습니다.\n"
    "- kind가 note인 항목은 사용자가 애플 메모 앱에 쓴 글입니다(source가 Apple Notes). 다른 메모와 똑같이 세 "
    "묶음 중 하나에 넣습니다.\n"
    "- kind가 sticky인 항목은 스티커 앱에 쓴 메모입니다(source가 Stickies). 똑같이 세 묶음 중 하나에 "
    "넣습니다.\n"
    "\n"
    "줄 쓰는 법:\n"
    "- 존댓말의 짧은 대화체 한 문장. 사용자의 말이 이미 괜찮으면 그대로 두거나 어미만 다듬습니다.\n"
    "- 메모에 없는 내용을 지어내지 않습니다. 출처 제목은 참고만 하고 사실을 덧붙이지 않습니다.\n"
    "- 따옴표 장식(«» 「」 \"\" '')과 대시(— –)를 쓰지 않습니다. 이모지도 쓰지 않습니다.\n"
    "\n"
    "출력은 JSON 하나만. 설명·코드 울타리 없이 바로 JSON으로 시작합니다. 형식:\n"
    "{\"좋았던 것\":[{\"id\":\"...\",\"line\":\"...\"}],\"나중에 할 것\":[...],\"떠오른 "
    "생각\":[...],\"사진만\":[\"id\",...]}\n"
    "메모가 없는 묶음은 빈 배열로 둡니다.\n"
    "\n"
    "예시 1 (입력 → 출력, 가상의 내용):\n"
    "입력: [{\"id\":\"a1\",\"kind\":\"text\",\"text\":\"이 카드 그림자 느낌 우리 "
    "것에도\",\"app\":\"Safari\",\"title\":\"구름빵집 메뉴\"},\n"
    "      {\"id\":\"a2\",\"kind\":\"voice\",\"text\":\"내일 오전에 달토끼 문구에 견적 다시 물어봐야지\"},\n"
    "      {\"id\":\"a3\",\"kind\":\"photo-only\",\"app\":\"Finder\"}]\n"
    "출력: {\"좋았던 것\":[{\"id\":\"a1\",\"line\":\"이 카드 그림자 느낌을 우리 것에도 써 보고 "
    "싶으셨어요.\"}],\"나중에 할 것\":[{\"id\":\"a2\",\"line\":\"내일 오전에 달토끼 문구에 견적을 다시 "
    "물어보기로 하셨어요.\"}],\"떠오른 생각\":[],\"사진만\":[\"a3\"]}\n"
    "\n"
    "예시 2:\n"
    "입력: [{\"id\":\"b1\",\"kind\":\"text\",\"text\":\"구독을 주 단위로 끊으면 "
    "어떨까\",\"app\":\"Notes\"},\n"
    "      {\"id\":\"b2\",\"kind\":\"text\",\"text\":\"오 이 색 조합 좋은데\",\"app\":\"Google "
    "Chrome\",\"title\":\"파도상점 봄 소식\"}]\n"
    "출력: {\"좋았던 것\":[{\"id\":\"b2\",\"line\":\"파도상점 봄 소식의 색 조합이 마음에 "
    "드셨어요.\"}],\"나중에 할 것\":[],\"떠오른 생각\":[{\"id\":\"b1\",\"line\":\"구독을 주 단위로 끊으면 "
    "어떨지 생각해 보셨어요.\"}],\"사진만\":[]}\n"
    "\n"
    "예시 3 (글이 이미 괜찮을 때는 거의 그대로):\n"
    "입력: [{\"id\":\"c1\",\"kind\":\"voice\",\"text\":\"회의 끝나고 지민 씨한테 자료 보내 드려야 해요\"}]\n"
    "출력: {\"좋았던 것\":[],\"나중에 할 것\":[{\"id\":\"c1\",\"line\":\"회의 끝나고 지민 씨한테 자료를 보내 "
    "드려야 해요.\"}],\"떠오른 생각\":[],\"사진만\":[]}");

Json::Object requestBody(const QList<Item>& items) {
    Json::Array payload;
    for (Json::Object& record : itemPayload(items))
        payload.emplace_back(std::move(record));
    const QByteArray json = Json::Encoder{false, true, true}.encode(Json::Value(std::move(payload)));
    // The user message is a fixed lead line followed by the JSON array of items, the same input
    // shape the prompt's examples show.
    const QString user =
        QStringLiteral("오늘 남긴 메모입니다. JSON으로만 답해 주세요.\n") + QString::fromUtf8(json);
    return {
        {"model", claudeModel()},
        {"max_tokens", 8000},
        {"system", systemPrompt},
        {"output_config", Json::Object{{"effort", "low"}}},
        {"messages", Json::Array{Json::Object{{"role", "user"}, {"content", user}}}},
    };
}

void callClaude(const QList<Item>& items,
                std::function<void(const std::optional<Result>& result, const QString& reason)> completion) {
    // The ids of exactly the items sent. parse drops any id outside this set, so the answer can
    // only place memos that were asked about.
    QSet<QString> ids;
    for (const Item& item : items)
        ids.insert(item.id);
    ClaudeAPI::send(
        requestBody(items), QStringLiteral("digest"),
        [ids, completion = std::move(completion)](const std::optional<QString>& text, const QString& reason) {
            // No text means a refusal or failure; its reason is passed through unchanged.
            if (!text) {
                completion(std::nullopt, reason);
                return;
            }
            const std::optional<Result> result = parse(*text, ids);
            // An answer that cannot be parsed is logged (first 200 characters) and reported as an
            // empty result together with the reply's stop reason.
            if (!result)
                log(QStringLiteral("digest: response was not the JSON we asked for: ") +
                    prefixChars(*text, 200));
            completion(result, reason);
        });
}

// Three tries in turn. First, a fenced reply keeps only what lies between the first two fences,
// with a json tag removed. Then the trimmed text is parsed whole. Last, the span from the first
// "{" to the last "}" is parsed. For example, 'Here: {"a":1} done' fails as a whole and succeeds
// on '{"a":1}'.
std::optional<QJsonObject> extractJSONObject(const QString& reply) {
    const QString fence = QStringLiteral("```");
    QString text = trimmed(reply);
    if (text.startsWith(fence)) {
        text.replace(fence + QStringLiteral("json"), fence);
        text = trimmed(text.split(fence).value(1));
    }
    const auto object = [](const QString& json) -> std::optional<QJsonObject> {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return std::nullopt;
        return document.object();
    };
    if (auto found = object(text))
        return found;
    const qsizetype open = text.indexOf(QLatin1Char('{'));
    const qsizetype close = text.lastIndexOf(QLatin1Char('}'));
    if (open >= 0 && close > open)
        return object(text.mid(open, close - open + 1));
    return std::nullopt;
}

std::optional<Result> parse(const QString& text, const QSet<QString>& validIDs) {
    const std::optional<QJsonObject> object = extractJSONObject(text);
    if (!object)
        return std::nullopt;
    Result result;
    QSet<QString> taken;
    for (const QString& name : groups) {
        // operator[] creates an entry for every group name, so a group missing from the answer
        // still appears with no lines.
        QList<Line>& lines = result.groups[name];
        for (const QJsonValue& element : object->value(name).toArray()) {
            const QJsonObject entry = element.toObject();
            const QJsonValue id = entry.value(QStringLiteral("id"));
            // Groups are scanned in the order of groups. An id is kept by its first entry that
            // yields a non-empty line, and later entries for it, in the same group or another, are
            // skipped.
            if (!element.isObject() || !id.isString() || !validIDs.contains(id.toString()) ||
                taken.contains(id.toString()))
                continue;
            const QString line = stripDecorations(entry.value(QStringLiteral("line")).toString());
            if (line.isEmpty())
                continue; // a later entry for the same memo may still be used
            taken.insert(id.toString());
            lines << Line{id.toString(), line};
        }
    }
    // A photo-only id is kept only when no group already took it and it is one of the ids sent.
    for (const QJsonValue& element : object->value(photoKey).toArray()) {
        const QString id = element.toString();
        if (!element.isString() || !validIDs.contains(id) || taken.contains(id))
            continue;
        taken.insert(id);
        result.photoOnly << id;
    }
    return result;
}

// Each listed character is removed outright. Character 0x2014 turns into ", " whether or not it is
// spaced, while 0x2013 does so only with a space on each side. The result is trimmed.
QString stripDecorations(const QString& line) {
    QString text = line;
    for (const QChar c : {QChar(0x00AB), QChar(0x00BB), QChar(0x300C), QChar(0x300D), QChar(0x300E),
                          QChar(0x300F), QChar(0x201C), QChar(0x201D), QChar(0x2018), QChar(0x2019)})
        text.remove(c);
    text.replace(QStringLiteral(" \u2014 "), QStringLiteral(", "));
    text.replace(QChar(0x2014), QStringLiteral(", "));
    text.replace(QStringLiteral(" \u2013 "), QStringLiteral(", "));
    return trimmed(text);
}

// Every item the answer left out is added: items with words go under the group at index 2 with
// their own words as the line, and the rest go to photoOnly. Nothing already placed is moved.
// Marking each item as covered keeps a duplicate in items from being added twice.
Result fill(Result result, const QList<Item>& items) {
    QSet<QString> covered;
    for (const QList<Line>& lines : std::as_const(result.groups))
        for (const Line& line : lines)
            covered.insert(line.id);
    for (const QString& id : std::as_const(result.photoOnly))
        covered.insert(id);
    for (const Item& item : items) {
        if (covered.contains(item.id))
            continue;
        if (const auto words = item.words())
            result.groups[groups[2]] << Line{item.id, *words};
        else
            result.photoOnly << item.id;
        covered.insert(item.id);
    }
    return result;
}

// ---- The summary mail

namespace {

// content is inserted as given, so callers pass text that is already escaped or HTML they built
// themselves.
QString element(const char* tag, const QString& style, const QString& content) {
    return QStringLiteral("<%1 style=\"%2\">").arg(QLatin1String(tag), style) + content +
           QStringLiteral("</%1>").arg(QLatin1String(tag));
}

QString image(const QString& src, const QString& style) {
    return QStringLiteral("<img src=\"") + src + QStringLiteral("\" style=\"") + style +
           QStringLiteral("\" alt=\"\">");
}

QString timeText(const QDateTime& date) {
    // Formatted through kstString with an am/pm marker and a 12-hour clock.
    return kstString(date, QStringLiteral("a h:mm"));
}

// Linear search for the first match. The pointer stays valid only while items is alive and
// unchanged.
const Item* find(const QList<Item>& items, const QString& id) {
    for (const Item& item : items)
        if (item.id == id)
            return &item;
    return nullptr;
}

// The model's line comes first. Then the memo's own words, in grey: external items show up to 300
// characters, with an ellipsis when cut, and own memos show their words only when they differ from
// the line. When there are neither words nor a line, a photo-only notice stands in.
QString card(const Item& item, const std::optional<QString>& line, const QMap<QString, QString>& thumbs) {
    QString inner;
    if (line)
        inner += element("div", QStringLiteral("font-size:16px"), htmlEscaped(*line));
    const std::optional<QString> words = item.words();
    const QString wordsStyle = QStringLiteral("color:#777;font-size:14px;white-space:pre-wrap");
    if (item.isExternal() && words) {
        const QString cut = prefixChars(*words, 300);
        inner += element("div", wordsStyle, htmlEscaped(cut == *words ? cut : cut + QChar(0x2026)));
    } else if (words) {
        if (!line || *line != *words)
            inner += element("div", wordsStyle, htmlEscaped(*words));
    } else if (!line) {
        inner +=
            element("div", QStringLiteral("color:#999;font-size:14px"), QStringLiteral("사진만 남겼어요"));
    }
    QString source;
    // The note source text is escaped here. The value from MailRender::sourceLine is used as it
    // comes back.
    if (item.isSticky())
        source = QStringLiteral("스티커 메모");
    else if (item.isNote())
        source = htmlEscaped(QStringLiteral("애플 메모") +
                             (item.folder ? QStringLiteral(" · ") + *item.folder : QString()));
    else
        source = MailRender::sourceLine(item.source);
    const QString time = timeText(item.isExternal() ? item.modified() : item.created());
    inner += element("div", QStringLiteral("color:#999;font-size:12px;margin-top:2px"),
                     source.isEmpty() ? time : source + QStringLiteral(" · ") + time);

    QString html;
    // A thumbnail, when thumbs has one for the id, sits to the left of the text.
    if (thumbs.contains(item.id))
        html +=
            image(thumbs.value(item.id),
                  QStringLiteral("width:96px;max-height:72px;object-fit:cover;border-radius:6px;flex:none"));
    html += element("div", QStringLiteral("min-width:0"), inner);
    return element("div", QStringLiteral("display:flex;gap:12px;margin:0 0 16px;align-items:flex-start"),
                   html);
}

// Used only for photo-only ids. It shows the app and the creation time, even for external items.
QString tile(const Item& item, const QMap<QString, QString>& thumbs) {
    QString content;
    if (thumbs.contains(item.id))
        content += image(
            thumbs.value(item.id),
            QStringLiteral("width:120px;max-height:90px;object-fit:cover;border-radius:6px;display:block"));
    content += htmlEscaped(item.source.app.value_or(QString())) + QLatin1Char(' ') + timeText(item.created());
    return element("div", QStringLiteral("width:120px;font-size:11px;color:#999"), content);
}

} // namespace

QString subject(const QDateTime& day) {
    return QStringLiteral("[Orvalin] ") + kstDayText(day) + QStringLiteral(" 정리본");
}

QString html(const std::optional<Result>& result, const QList<Item>& items, const QDateTime& day,
             const QMap<QString, QString>& thumbs) {
    QString body = element("h2", QStringLiteral("font-size:18px;font-weight:600;margin:0 0 4px"),
                           htmlEscaped(kstDayText(day)) + QStringLiteral(" 정리본"));
    body += element("p", QStringLiteral("color:#888;font-size:13px;margin:0 0 18px"),
                    htmlEscaped(TODO_COPY(QStringLiteral("남긴 것 ") + QString::number(items.size()) +
                                          QStringLiteral("개를 모았어요"))));
    // With no result, every item gets a card without a line, in list order.
    if (!result) {
        body += element("p", QStringLiteral("color:#888;font-size:13px"),
                        htmlEscaped(TODO_COPY(QStringLiteral("정리는 못 했고 남긴 순서대로 모았어요"))));
        for (const Item& item : items)
            body += card(item, std::nullopt, thumbs);
    } else {
        // Groups appear in the fixed order and empty ones are left out. Lines whose id is not
        // found in items are skipped.
        for (const QString& name : groups) {
            const QList<Line> lines = result->groups.value(name);
            if (lines.isEmpty())
                continue;
            body += element("h3",
                            QStringLiteral("font-size:15px;color:#2a62b5;margin:20px 0 10px;font-weight:600"),
                            name);
            for (const Line& line : lines)
                if (const Item* item = find(items, line.id))
                    body += card(*item, line.line, thumbs);
        }
        QString tiles;
        for (const QString& id : result->photoOnly)
            if (const Item* item = find(items, id))
                tiles += tile(*item, thumbs);
        // The photo heading appears only when at least one photo-only id resolves to an item.
        if (!tiles.isEmpty()) {
            body +=
                element("h3", QStringLiteral("font-size:15px;color:#888;margin:24px 0 10px;font-weight:600"),
                        photoKey);
            body += element("div", QStringLiteral("display:flex;flex-wrap:wrap;gap:10px"), tiles);
        }
    }
    return element("div", MailRender::css, body);
}

// With no result, every item gets a line of its own words, or a photo-only placeholder when it has
// none.
QString plainText(const std::optional<Result>& result, const QList<Item>& items) {
    QStringList lines;
    if (!result) {
        for (const Item& item : items)
            lines << QStringLiteral("- ") + item.words().value_or(QStringLiteral("(사진만)"));
        return lines.join(QLatin1Char('\n'));
    }
    for (const QString& name : groups) {
        const QList<Line> group = result->groups.value(name);
        if (group.isEmpty())
            continue;
        lines << QLatin1Char('[') + name + QLatin1Char(']');
        for (const Line& line : group)
            lines << QStringLiteral("- ") + line.line;
    }
    // Photo-only items become a single line listing the apps of those that have one. The header is
    // still written when none of them has an app.
    if (!result->photoOnly.isEmpty()) {
        QStringList apps;
        for (const QString& id : result->photoOnly)
            if (const Item* item = find(items, id); item && item->source.app)
                apps << *item->source.app;
        lines << QStringLiteral("[사진만] ") + apps.join(QStringLiteral(", "));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace Digest
