#pragma once
// The outcome of each memo's own e-mail: the memo marked as sent on delivery, or a pending entry in the
// application state that the mail tick sends again once its back-off has passed.

#include "mail/EmailMessage.h"
#include "mail/MailResult.h"

#include <QDateTime>
#include <QString>

#include <functional>

namespace ImmediateMailQueue {

using Send = std::function<void(const EmailMessage&, std::function<void(const MailResult&)>)>;

void record(const MailResult& result, const QString& itemId, const QDateTime& at);
// Drops the entries that will not be sent any more, sends the due ones again through `send` and calls
// `done` once the last of them has been recorded (at once when nothing was sent). Answers how many it sent.
qint64 retryDue(const QDateTime& now, bool networkOK, bool enabled, const Send& send,
                std::function<void()> done = {});

} // namespace ImmediateMailQueue
