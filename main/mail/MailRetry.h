#pragma once
// When a mail that failed is tried again: a gap that doubles from 10 minutes up to an hour, counted from the
// last failed attempt, and only while the network is usable.

#include "foundation/MailPending.h"
#include "mail/MailResult.h"

#include <QDateTime>

#include <optional>

namespace MailRetry {

inline constexpr double minGap = 600.0;
inline constexpr double maxGap = 3600.0;

// Seconds to wait after the given number of failed attempts.
double backoff(qint64 attempts);
// The same in whole minutes, as the log lines state it.
qint64 backoffMinutes(qint64 attempts);
bool due(const MailPending& pending, const QDateTime& now, bool networkOK);
// The record after the attempt at `at` failed with `result`.
MailPending failed(const std::optional<MailPending>& previous, const MailResult& result, const QDateTime& at);

} // namespace MailRetry
