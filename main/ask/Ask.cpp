/*
 * Builds the request that asks the model about a question and its chosen memos, then reads the
 * reply back into an Answer. requestBody wraps userText, which turns each Item into a JSON excerpt
 * through excerpt and kindName, together with the fixed systemPrompt. parse takes the reply text
 * and the set of ids that were sent. It strips citations of unknown ids and orders the remaining
 * ids by their first appearance. numbered then rewrites those ids as 1-based numbers for display,
 * and the last four functions give the pane's fixed messages.
 */
#include "ask/Ask.h"

#include "ask/AskRetrieval.h"
#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "mail/Digest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace Ask {

namespace {

// Encodes the value to UTF-8 bytes with the project encoder and decodes them into a QString.
QString jsonText(const Json::Value& value) {
    return QString::fromUtf8(Json::Encoder{false, true, true}.encode(value));
}

} // namespace

// The kind strings written into each excerpt's "kind" field; the system prompt's examples use the
// same "text" and "voice" names.
QString kindName(const Item& item) {
    switch (item.kind) {
    case ItemKind::text:
        return QStringLiteral("text");
    case ItemKind::voice:
        return QStringLiteral("voice");
    case ItemKind::photoOnly:
        return QStringLiteral("photo-only");
    case ItemKind::note:
        return QStringLiteral("apple-note");
    case ItemKind::sticky:
        return QStringLiteral("sticky");
    }
    // Reached only when kind holds a value outside the listed enumerators.
    return QStringLiteral("text");
}

Json::Object excerpt(const Item& item) {
    Json::Object object;
    object.emplace_back(QStringLiteral("id"), item.id);
    object.emplace_back(QStringLiteral("kind"), kindName(item));
    // External items (notes and stickies) are dated by their last change, all others by when they
    // were made.
    const QDateTime date = item.isExternal() ? item.modified() : item.created();
    object.emplace_back(QStringLiteral("date"), kstString(date, QStringLiteral("yyyy년 M월 d일 a h:mm")));
    QStringList parts;
    // Text and transcript both count when present; each is trimmed, and an empty one adds no blank
    // line.
    for (const auto* part : {&item.text, &item.transcript})
        if (*part) {
            const QString t = trimmed(**part);
            if (!t.isEmpty())
                parts.append(t);
        }
    // The combined text is capped at AskRetrieval::perItemChars, the same per-memo budget select
    // counts when choosing memos.
    const QString text = prefixChars(parts.join(u'\n'), int(AskRetrieval::perItemChars));
    // An item with no text gets no "text" key at all rather than an empty string.
    if (!text.isEmpty())
        object.emplace_back(QStringLiteral("text"), text);
    // Stickies and notes name their source app outright; any other item carries whatever app and
    // page title it recorded, each only when set.
    if (item.isSticky()) {
        object.emplace_back(QStringLiteral("source"), QStringLiteral("Stickies"));
    } else if (item.isNote()) {
        object.emplace_back(QStringLiteral("source"), QStringLiteral("Apple Notes"));
        Json::putIf(object, QStringLiteral("folder"), item.folder);
        Json::putIf(object, QStringLiteral("title"), item.noteTitle);
    } else {
        Json::putIf(object, QStringLiteral("app"), item.source.app);
        Json::putIf(object, QStringLiteral("page_title"), item.source.title);
    }
    return object;
}

// Joined with newlines into one prompt whose two examples show both the excerpt shape excerpt()
// produces and the {"answer","used"} shape that parse() reads back.
const QString systemPrompt =
    QStringList{
        QStringLiteral(
            "당신은 사용자가 스스로 남긴 메모들에서 답을 찾아 주는 도우미입니다. 메모는 스크린샷에 붙인 짧은 "
            "글, 말로 남긴 것을 받아쓴 글, 애플 메모에 쓴 글입니다."),
        QStringLiteral("- 주어진 메모 안의 내용만으로 답합니다. 메모에 없는 사실은 지어내지 않습니다."),
        QStringLiteral("- 메모에 답이 없으면 그렇다고 분명히 말합니다(예: 메모에서는 찾지 못했어요)."),
        QStringLiteral(
            "- 존댓말의 짧고 쉬운 한국어로, 1~4문장. 마크다운·목록 기호·따옴표 장식(«» 「」)·대시(—)를 "
            "쓰지 않습니다."),
        QStringLiteral("- 근거로 쓴 메모는 문장 끝에 [id]로 표시합니다. id는 주어진 것만 씁니다."),
        QStringLiteral("출력은 JSON 하나만, 설명 없이: {\"answer\":\"...\",\"used\":[\"id\",...]}"),
        QString(),
        QStringLiteral("예시(가상의 내용):"),
        QStringLiteral("질문: 지난번에 본 빵집 이름이 뭐였지?"),
        QStringLiteral(
            "메모: [{\"id\":\"a1\",\"kind\":\"text\",\"text\":\"이 빵집 크루아상 맛있었다\",\"page_title\":"
            "\"달빛제과 메뉴\"}]"),
        QStringLiteral("출력: {\"answer\":\"달빛제과였어요. 크루아상이 맛있었다고 적어 두셨어요 "
                       "[a1]\",\"used\":[\"a1\"]}"),
        QString(),
        QStringLiteral("질문: 회의 장소 어디로 정했지?"),
        QStringLiteral(
            "메모: [{\"id\":\"b1\",\"kind\":\"voice\",\"text\":\"회의 자료는 금요일까지 보내기\"}]"),
        QStringLiteral("출력: {\"answer\":\"메모에서는 회의 장소를 찾지 못했어요. 자료를 금요일까지 보내기로 "
                       "하신 메모만 "
                       "있어요 [b1]\",\"used\":[\"b1\"]}"),
    }
        .join(u'\n');

QString userText(const QString& question, const QList<Item>& items) {
    Json::Array excerpts;
    excerpts.reserve(size_t(items.size()));
    for (const Item& item : items)
        excerpts.emplace_back(excerpt(item));
    // Our writer cannot fail on texts; "[]" would stand in for a list it could not write.
    const QString memos = jsonText(Json::Value(std::move(excerpts)));
    // Excerpts keep the order of items, so the model sees the memos in the caller's ranking.
    return QStringLiteral("질문: ") + trimmed(question) + QStringLiteral("\n\n메모:\n") +
           (memos.isEmpty() ? QStringLiteral("[]") : memos);
}

Json::Object requestBody(const QString& question, const QList<Item>& items) {
    Json::Object message{{QStringLiteral("role"), QStringLiteral("user")},
                         {QStringLiteral("content"), userText(question, items)}};
    // One user turn only: the question and memos travel in a single message, and the instructions
    // go in "system".
    return Json::Object{
        {QStringLiteral("model"), claudeModel()},
        {QStringLiteral("max_tokens"), 2000},
        {QStringLiteral("system"), systemPrompt},
        {QStringLiteral("output_config"), Json::Object{{QStringLiteral("effort"), QStringLiteral("medium")}}},
        {QStringLiteral("messages"), Json::Array{Json::Value(std::move(message))}},
    };
}

std::optional<Answer> parse(const QString& whole, const QSet<QString>& validIDs) {
    // The cut happens before any scanning, so the regex and JSON work below are bounded by
    // maxReplyChars.
    const QString reply = cutToLength(whole, maxReplyChars);
    QString answer = trimmed(reply);
    QStringList used;
    // With no JSON object in the reply, the whole trimmed reply is taken as the answer and "used"
    // stays empty; an object whose "answer" is not a string is rejected outright.
    if (const std::optional<QJsonObject> object = Digest::extractJSONObject(reply)) {
        const QJsonValue value = object->value(QStringLiteral("answer"));
        if (!value.isString())
            return std::nullopt;
        answer = trimmed(value.toString());
        const QJsonValue list = object->value(QStringLiteral("used"));
        if (list.isArray())
            for (const QJsonValue& element : list.toArray())
                if (element.isString())
                    used.append(element.toString());
    }
    if (answer.isEmpty())
        return std::nullopt;

    // A marker is "[" plus 1 to 80 characters that are neither brackets nor whitespace, plus "]";
    // longer or spaced brackets are left as plain text.
    static const QRegularExpression marker(QStringLiteral("\\[([^\\[\\]\\s]{1,80})\\]"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    const QString original = answer;
    QList<QRegularExpressionMatch> matches;
    for (auto it = marker.globalMatch(original); it.hasNext();)
        matches.append(it.next());
    QStringList cited;
    // Walked from the last match backwards so each removal leaves the offsets of earlier matches
    // valid. Prepending keeps each id at its last occurrence: "[x] [y] [x]" gives [y, x], which
    // the sort below turns into [x, y].
    for (auto it = matches.crbegin(); it != matches.crend(); ++it) {
        const QString id = it->captured(1);
        if (!validIDs.contains(id))
            answer.remove(it->capturedStart(0), it->capturedLength(0));
        else if (!cited.contains(id))
            cited.prepend(id);
    }
    // An id absent from the original sorts last; every id from the loop above was found there.
    auto firstPlace = [&original](const QString& id) {
        const qsizetype at = original.indexOf(u'[' + id + u']');
        return at < 0 ? original.size() : at;
    };
    std::stable_sort(cited.begin(), cited.end(),
                     [&](const QString& a, const QString& b) { return firstPlace(a) < firstPlace(b); });
    // Ids the model listed in "used" but never cited inline are kept after the inline ones, each
    // once and only when valid.
    for (const QString& id : used)
        if (validIDs.contains(id) && !cited.contains(id))
            cited.append(id);

    // Removing a marker from "A [zz] B" leaves "A  B"; this collapses that double space, and the
    // next line drops a space left before a full stop.
    answer.replace(QStringLiteral("  "), QStringLiteral(" "));
    answer.replace(QStringLiteral(" ."), QStringLiteral("."));
    return Answer{trimmed(answer), cited};
}

// The k-th entry of cited becomes "[k]", counting from 1: with cited [x, y], "[x]" turns into
// "[1]" and "[y]" into "[2]".
QString numbered(const Answer& answer) {
    QString text = answer.text;
    for (qsizetype k = 0; k < answer.cited.size(); ++k)
        text.replace(u'[' + answer.cited[k] + u']', u'[' + QString::number(k + 1) + u']');
    return text;
}

// Built on first call and then fixed for the life of the process.
const QString& noMatchText() {
    static const QString text =
        T(QStringLiteral("관련된 메모를 못 찾았어요. 다른 말로 물어봐 주세요."),
          TODO_COPY(QStringLiteral("I couldn’t find related memos. Try asking another way.")));
    return text;
}

const QString& errorText() {
    static const QString text =
        T(QStringLiteral("답을 받지 못했어요. 잠시 뒤 다시 물어봐 주세요."),
          TODO_COPY(QStringLiteral("Couldn’t get an answer. Please ask again in a moment.")));
    return text;
}

// The count is filled into whichever text T returns; the same holds for sentText.
QString waitingText(qint64 count) {
    return T(QStringLiteral("메모 %1개를 골라서 물어보는 중이에요").arg(count),
             TODO_COPY(QStringLiteral("Asking with %1 selected memos").arg(count)));
}

QString sentText(qint64 count) {
    return T(QStringLiteral("메모 %1개를 AI에 보내서 물어봤어요").arg(count),
             TODO_COPY(QStringLiteral("Sent %1 memos to the AI to ask").arg(count)));
}

} // namespace Ask
