/*
 * Builds the retry records for failed mail and converts them to and from the JSON kept in the
 * application state. first starts a record, failedAgain derives the next one from a copy, and
 * toJson and fromJson mirror each other: absent optionals are left out when written and read back
 * as empty. ImmediatePending pairs one record with an item id and nests it under "pending".
 */
#include "foundation/MailPending.h"

#include "foundation/Dates.h"

MailPending MailPending::first(const QDateTime& at, const std::optional<QString>& outboxFile,
                               const std::optional<QString>& reason) {
    const QString when = isoString(at);
    // On a first failure both times hold the same string and attempts starts at 1.
    return {when, when, 1, outboxFile, reason};
}

MailPending MailPending::failedAgain(const QDateTime& at, const std::optional<QString>& newOutboxFile,
                                     const std::optional<QString>& newReason) const {
    MailPending next = *this;
    next.lastAttempt = isoString(at);
    next.attempts = attempts + 1;
    if (newOutboxFile)
        next.outboxFile = newOutboxFile;
    // Unlike outboxFile, reason is always replaced, so an empty newReason clears the earlier
    // reason.
    next.reason = newReason;
    return next;
}

Json::Value MailPending::toJson() const {
    Json::Object o;
    o.emplace_back(QStringLiteral("since"), since);
    o.emplace_back(QStringLiteral("lastAttempt"), lastAttempt);
    o.emplace_back(QStringLiteral("attempts"), attempts);
    Json::putIf(o, QStringLiteral("outboxFile"), outboxFile);
    Json::putIf(o, QStringLiteral("reason"), reason);
    return Json::Value(std::move(o));
}

std::optional<MailPending> MailPending::fromJson(const QJsonObject& object) {
    Json::Reader r(object);
    MailPending p;
    p.since = r.string(QStringLiteral("since"));
    p.lastAttempt = r.string(QStringLiteral("lastAttempt"));
    p.attempts = r.integer(QStringLiteral("attempts"));
    p.outboxFile = r.optString(QStringLiteral("outboxFile"));
    p.reason = r.optString(QStringLiteral("reason"));
    // One check after all reads is enough: the Reader keeps its first error, so a missing required
    // key or a wrong type anywhere rejects the whole record.
    if (!r.ok())
        return std::nullopt;
    return p;
}

Json::Value ImmediatePending::toJson() const {
    Json::Object o;
    o.emplace_back(QStringLiteral("itemId"), itemId);
    o.emplace_back(QStringLiteral("pending"), pending.toJson());
    return Json::Value(std::move(o));
}

std::optional<ImmediatePending> ImmediatePending::fromJson(const QJsonObject& object) {
    Json::Reader r(object);
    ImmediatePending p;
    p.itemId = r.string(QStringLiteral("itemId"));
    const QJsonObject pending = r.object(QStringLiteral("pending"));
    if (!r.ok())
        return std::nullopt;
    // The nested record is decoded only once the outer keys passed, and a bad inner record rejects
    // the whole entry.
    auto inner = MailPending::fromJson(pending);
    if (!inner)
        return std::nullopt;
    p.pending = *inner;
    return p;
}
