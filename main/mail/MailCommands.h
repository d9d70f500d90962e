#pragma once
// The two mail commands of the command line: one summary sent at once, and a test mail of the newest memo.
// Neither marks a memo or touches the summary state.

#include <QString>

#include <functional>

namespace MailCommands {

using Print = std::function<void(const QString&)>;

// "--digest-now": 1 when there is nothing to summarise, else 0 whatever the delivery's outcome.
int runDigestNow(const Print& print);
// "--send-test": 1 when there are no memos, else 0 whatever the delivery's outcome.
int sendTestMail(const Print& print);

} // namespace MailCommands
