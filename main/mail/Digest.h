#pragma once
// The daily summary: when it is due, which memos go into it, the grouping request and its reply, and the
// summary mail's subject, HTML and plain text. Static operations; the summary time lives in the user
// defaults.

#include "foundation/Item.h"
#include "foundation/Json.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <functional>
#include <optional>

namespace Digest {

// ---- Image guard

// A body must be shorter than this to leave the machine.
inline constexpr qsizetype bodyLimit = 2000000;
// True when the serialised request may be sent: no sign of image data or a photo path, and small enough.
bool bodyHasNoImage(const QByteArray& body);

// ---- Schedule and candidates

inline const QString digestHourKey = QStringLiteral("digestHour");
inline const QString digestMinuteKey = QStringLiteral("digestMinute");
// Characters of an imported note's or sticky's text that go to the model.
inline constexpr int noteTextCap = 1500;

// The stored slot, as stored (8 and 0 when absent or not whole numbers).
int hour();
int minute();
// Stores the slot, clamped to 0...23 and 0...59.
void setTime(int hour, int minute);

// The first moment strictly after `after` at which the zone's clock shows hour:minute:00. A day that skips
// that time takes the moment the clock jumps to.
QDateTime nextTime(const QDateTime& after, int hour, int minute,
                   const QTimeZone& zone = QTimeZone::systemTimeZone());
// Whether a summary is due now: never without a last send; otherwise when the last send lies before the
// latest slot at or before now.
bool isDue(const QDateTime& now, const std::optional<QDateTime>& lastSent, int hour, int minute,
           const QTimeZone& zone = QTimeZone::systemTimeZone());

// The memos of the next summary, in the order given.
QList<Item> candidates(const QList<Item>& items);
// The same over every stored memo, each with its whole text: an imported note is held as its preview.
QList<Item> wholeCandidates();
// What each memo tells the model: id, time, kind and its words and source, never a photo or a path.
QList<Json::Object> itemPayload(const QList<Item>& items);

// ---- Grouping request and reply

inline const QStringList groups = {QStringLiteral("좋았던 것"), QStringLiteral("나중에 할 것"),
                                   QStringLiteral("떠오른 생각")};
inline const QString photoKey = QStringLiteral("사진만");
extern const QString systemPrompt;

struct Line {
    QString id;
    QString line;
    bool operator==(const Line&) const = default;
};

struct Result {
    QMap<QString, QList<Line>> groups; // group name to its lines, in reply order
    QStringList photoOnly;             // memo ids, in reply order
    bool operator==(const Result&) const = default;
};

Json::Object requestBody(const QList<Item>& items);
// Sends the grouping request (label "digest"); the completion gets the reading of the reply, or none, and
// the client's reason. A refusal completes before callClaude returns, anything else on the GUI thread.
void callClaude(const QList<Item>& items,
                std::function<void(const std::optional<Result>& result, const QString& reason)> completion);
// The JSON object in a reply, fenced, bare or wrapped in prose; none for anything else.
std::optional<QJsonObject> extractJSONObject(const QString& text);
std::optional<Result> parse(const QString& text, const QSet<QString>& validIDs);
// The line without decorative quotes, dashes turned into commas, trimmed.
QString stripDecorations(const QString& line);
// Adds every memo the result leaves out: words to "떠오른 생각", none to the photo-only list.
Result fill(Result result, const QList<Item>& items);

// ---- The summary mail

QString subject(const QDateTime& day);
QString html(const std::optional<Result>& result, const QList<Item>& items, const QDateTime& day,
             const QMap<QString, QString>& thumbs);
QString plainText(const std::optional<Result>& result, const QList<Item>& items);

} // namespace Digest
