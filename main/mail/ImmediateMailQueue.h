#pragma once
// The outcome of each memo's own e-mail: the memo marked as sent on delivery, or a pending entry in the
// application state that the mail tick sends again once its back-off has passed.

#include "mail/EmailMessage.h"
#include "mail/MailResult.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace ImmediateMailQueue {

using Send = std::function<void(const EmailMessage&, std::function<void(const MailResult&)>)>;

void record(const MailResult& result, const QString& itemId, const QDateTime& at);
// Drops the entries that will not be sent any more, sends the due ones again through `send` and calls
// `done` once the last of them has been recorded (at once when nothing was sent). Answers how many it sent.
// It is takeDue followed by sendDue on the calling thread.
qint64 retryDue(const QDateTime& now, bool networkOK, bool enabled, const Send& send,
                std::function<void()> done = {});

// One due mail, its message built anew from the memo's stored copy.
struct Retry {
    QString itemId;
    std::optional<QString> outboxFile; // the copy its last failure parked, written over by a new one
    EmailMessage message;
};
// The first half of a retry, which reads the store and builds the messages (a thumbnail each, made from the
// full picture): drops the entries that will not be sent any more, saves the list before anything is sent,
// and answers the due entries with their messages. Only a due entry's message is built. On any thread.
QList<Retry> takeDue(const QDateTime& now, bool networkOK, bool enabled);
// The second half: sends each, in order, and records each result as it comes; `done` as for retryDue.
qint64 sendDue(const QList<Retry>& due, const Send& send, std::function<void()> done = {});

// Told the id of each memo whose message is about to be built for a retry (tests).
inline std::function<void(const QString& itemId)> beforeBuilding;

} // namespace ImmediateMailQueue
