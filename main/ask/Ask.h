#pragma once
// The Ask exchange: the request body built from a question and its chosen memos, the reading of the
// model's reply into an answer whose citations name only memos that were sent, the renumbering of those
// citations for display, and the pane's fixed texts. Pure functions, safe on any thread.

#include "foundation/Item.h"
#include "foundation/Json.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace Ask {

struct Answer {
    QString text;      // citations of unknown ids removed, the rest still "[id]"
    QStringList cited; // each id once, in order of first citation
    bool operator==(const Answer& other) const = default;
};

QString kindName(const Item& item);
Json::Object excerpt(const Item& item);
extern const QString systemPrompt;
// The Messages request body: model, max_tokens, system, output_config and one user message.
Json::Object requestBody(const QString& question, const QList<Item>& items);
// The user message's text: the trimmed question and the excerpts as compact JSON with sorted keys.
QString userText(const QString& question, const QList<Item>& items);
// The longest reply read, in UTF-16 units; a longer one is cut (with "…") before it is parsed, stored or laid
// out, whose cost grows fast with the length. A real answer is far shorter.
inline constexpr qsizetype maxReplyChars = 20000;
// Nothing when the reply holds no usable answer.
std::optional<Answer> parse(const QString& reply, const QSet<QString>& validIDs);
// The answer's text with the k-th cited id's markers written "[k]".
QString numbered(const Answer& answer);

const QString& noMatchText();
const QString& errorText();
QString waitingText(qint64 count);
QString sentText(qint64 count);

} // namespace Ask
