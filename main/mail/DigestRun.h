#pragma once
// One daily summary: grouped by the language model when a grouping step is given, composed, handed to a
// sender, and recorded. Memos are marked as summarised only after the mail was delivered; a failed summary
// leaves them as they were and keeps a pending record for the retry.

#include "mail/Digest.h"
#include "mail/EmailMessage.h"
#include "mail/MailResult.h"

#include <QDateTime>
#include <QList>

#include <functional>
#include <optional>

namespace DigestRun {

using GroupReply = std::function<void(const std::optional<Digest::Result>&, const QString& reason)>;
using Group = std::function<void(const QList<Item>&, GroupReply)>;
using Send = std::function<void(const EmailMessage&, std::function<void(const MailResult&)>)>;
using Completion = std::function<void(const MailResult&, bool grouped)>;

// Composes on the calling thread: without a grouping step the mail is handed to send before run returns.
void run(const QList<Item>& items, const QDateTime& day, const Group& group, const Send& send,
         Completion completion);
// The same summary for the running application, whose window's thread must not wait on it: the grouping
// step is called on the main thread; the filling in, the thumbnails, subject, HTML and plain text are made on
// the background pool, and send is called back on the main thread; the record's writes are made on the pool
// too, and completion runs on the main thread once they are written. Returns at once. A quit while the mail
// is being composed drops it: nothing is sent and nothing recorded; a quit once it is sent waits for the
// route's answer (a bounded time) and then for the whole record.
void start(const QList<Item>& items, const QDateTime& day, const Group& group, const Send& send,
           Completion completion);
void record(const MailResult& result, const QList<Item>& items, const QDateTime& at);

// Test seam: called before each memo of a delivered summary is marked, with its place in the list.
inline std::function<void(qsizetype)> beforeMarking;

} // namespace DigestRun
