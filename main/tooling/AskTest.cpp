/*
 * Runs one Ask question end to end over sample memos and notes. It picks the related items through
 * retrieval, prints how many were picked and the encoded body's size, and stops with the no-match
 * text when nothing was picked. Otherwise it sends the request and spins the event loop until the
 * callback reports. The result carries the stop reason, the numbered answer and its citations, or
 * the raw reply when parsing fails.
 */
#include "tooling/AskTest.h"

#include "ask/Ask.h"
#include "ask/AskRetrieval.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "mail/ClaudeAPI.h"
#include "mail/Digest.h"
#include "platform/Dispatch.h"
#include "tooling/Fixtures.h"
#include "tooling/Probe.h"

#include <QDateTime>

#include <memory>

namespace {

// Notes are labelled by title; other items by their first 20 characters of words, or "-" when they
// have none.
QString label(const Item& item) {
    if (item.isNote())
        return QStringLiteral("note:") + item.noteTitle.value_or(QString());
    if (const auto words = item.words())
        return prefixChars(*words, 20);
    return QStringLiteral("-");
}

} // namespace

QString printedList(const QStringList& entries) {
    return Probe::list(entries);
}

QString runAskTest(const QString& folder, const QString& question,
                   const std::function<void(const QString&)>& print) {
    Q_UNUSED(folder); // the data folder already points there
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Fixtures::populate(now);
    Fixtures::populateNotes(now);

    const QList<Item> picked = AskRetrieval::select(Store::loadAll(), question, now);
    QStringList labels;
    QSet<QString> ids;
    for (const Item& item : picked) {
        labels << label(item);
        ids.insert(item.id);
    }
    print(QStringLiteral("selected %1: ").arg(picked.size()) + printedList(labels));
    if (picked.isEmpty())
        return Ask::noMatchText();

    // This encoding is used only to measure the body and check it for images; send builds the body
    // again from the same inputs.
    const QByteArray bytes = Json::Encoder{false, false, true}.encode(Ask::requestBody(question, picked));
    print(QStringLiteral("body %1 bytes, noImage=%2")
              .arg(bytes.size())
              .arg(Digest::bodyHasNoImage(bytes) ? QStringLiteral("true") : QStringLiteral("false")));

    // Both values are shared pointers so the callback can write them after this frame's locals
    // would be gone; the result starts as the error text.
    auto result = std::make_shared<QString>(Ask::errorText());
    auto done = std::make_shared<bool>(false);
    ClaudeAPI::send(Ask::requestBody(question, picked), QStringLiteral("ask-test"),
                    [result, done, ids](const std::optional<QString>& text, const QString& stop) {
                        // Only ids of the picked items are passed to the parse step, and an absent
                        // reply or a failed parse gives the "failed" line with the raw text, or
                        // "nil".
                        const auto answer = text ? Ask::parse(*text, ids) : std::nullopt;
                        if (answer)
                            *result = QStringLiteral("stop=") + stop + QStringLiteral("\nanswer: ") +
                                      Ask::numbered(*answer) + QStringLiteral("\ncited: ") +
                                      printedList(answer->cited);
                        else
                            *result = QStringLiteral("failed stop=") + stop + QStringLiteral(" raw=") +
                                      text.value_or(QStringLiteral("nil"));
                        *done = true;
                    });
    // The client's own time limit ends an exchange that gets no answer.
    while (!*done)
        Dispatch::runLoopFor(0.1);
    return *result;
}
