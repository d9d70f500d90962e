/*
 * Computes the retry spacing for failed mail and builds the pending record that counts the
 * attempts.
 */
#include "mail/MailRetry.h"

#include "foundation/Dates.h"

#include <algorithm>
#include <cmath>

// Example: 1 attempt waits 600 s, 2 wait 1200 and 3 wait 2400. For 4 the result would be 4800,
// which is capped to 3600. Zero or fewer attempts count as one.
double MailRetry::backoff(qint64 attempts) {
    // Floating point throughout: a huge count overflows to infinity and the cap still holds.
    const double power = std::pow(2.0, double(std::max<qint64>(attempts - 1, 0)));
    return std::min(minGap * power, maxGap);
}

// Truncates, so 600 s gives 10.
qint64 MailRetry::backoffMinutes(qint64 attempts) {
    return qint64(backoff(attempts) / 60.0);
}

bool MailRetry::due(const MailPending& pending, const QDateTime& now, bool networkOK) {
    if (!networkOK)
        return false;
    const auto last = parseISO(pending.lastAttempt);
    // An unreadable last-attempt time is never due.
    if (!last)
        return false;
    const double elapsed = double(last->msecsTo(now)) / 1000.0;
    return elapsed >= backoff(pending.attempts);
}

MailPending MailRetry::failed(const std::optional<MailPending>& previous, const MailResult& result,
                              const QDateTime& at) {
    if (previous)
        return previous->failedAgain(at, result.parkedFile, result.failure);
    return MailPending::first(at, result.parkedFile, result.failure);
}
