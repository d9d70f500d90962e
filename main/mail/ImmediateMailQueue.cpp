#include "mail/ImmediateMailQueue.h"

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Store.h"
#include "mail/MailRender.h"
#include "mail/MailRetry.h"
#include "mail/Mailer.h"

#include <memory>

namespace {

std::optional<Item> ownMemo(const QString& id) {
    for (const Item& memo : Store::loadAll(false, false))
        if (memo.id == id)
            return memo;
    return std::nullopt;
}

void storeList(Store::State& state, const QList<ImmediatePending>& list) {
    if (list.isEmpty())
        state.immediatePending.reset();
    else
        state.immediatePending = list;
}

} // namespace

void ImmediateMailQueue::record(const MailResult& result, const QString& itemId, const QDateTime& at) {
    // The memo is marked before the state is taken up, never under the state lock: the store lock comes
    // first wherever both are held. Marked and not yet cleared from the list, it is dropped as already sent.
    if (result.delivered)
        if (const auto memo = ownMemo(itemId))
            Store::modify(*memo, [&](Item& stored) {
                stored.immediateEmailSentAt = isoString(at);
                return true;
            });
    Store::updateState([&](Store::State& state) {
        QList<ImmediatePending> list = state.immediatePending.value_or(QList<ImmediatePending>());
        std::optional<MailPending> previous;
        for (const ImmediatePending& entry : list)
            if (entry.itemId == itemId) {
                previous = entry.pending;
                break;
            }
        list.removeIf([&](const ImmediatePending& entry) { return entry.itemId == itemId; });
        if (!result.delivered) {
            const MailPending pending = MailRetry::failed(previous, result, at);
            list.append(ImmediatePending{itemId, pending});
            log(QStringLiteral("item ") + itemId + ": immediate email FAILED (" +
                result.failure.value_or(QStringLiteral("?")) + ") — kept in outbox as " +
                result.parkedFile.value_or(QStringLiteral("-")) + ", not marked sent; retry in ≥" +
                QString::number(MailRetry::backoffMinutes(pending.attempts)) + " min (attempt " +
                QString::number(pending.attempts) + ")");
        } else {
            log(QStringLiteral("item ") + itemId + ": immediate email sent via " +
                Mailer::toString(result.provider) +
                (previous ? " (after " + QString::number(previous->attempts) + " failed attempt(s))"
                          : QString()));
        }
        storeList(state, list);
    });
}

QList<ImmediateMailQueue::Retry> ImmediateMailQueue::takeDue(const QDateTime& now, bool networkOK,
                                                             bool enabled) {
    const Store::State state = Store::loadState();
    if (!state.immediatePending || state.immediatePending->isEmpty())
        return {};
    const QString dropReason =
        enabled ? QStringLiteral("memo gone or already sent") : QStringLiteral("immediate email is off");
    QList<ImmediatePending> dropped;
    QList<Retry> due;
    for (const ImmediatePending& entry : *state.immediatePending) {
        std::optional<Item> memo;
        if (enabled)
            if (auto own = ownMemo(entry.itemId); own && !own->immediateEmailSentAt)
                memo = std::move(own);
        // A memo gets no message exactly when it is gone. Only a due entry's message is built, and it tells;
        // for the others that is asked of the store without building one.
        std::optional<EmailMessage> message;
        if (memo && MailRetry::due(entry.pending, now, networkOK)) {
            if (beforeBuilding)
                beforeBuilding(entry.itemId);
            message = MailRender::immediateMessage(*memo, true);
            if (!message)
                memo.reset();
        } else if (memo && Store::isGone(*memo)) {
            memo.reset();
        }
        if (!memo) {
            log(QStringLiteral("item ") + entry.itemId + ": immediate email retry dropped (" + dropReason +
                ")");
            dropped.append(entry);
            continue;
        }
        if (message)
            due.append(Retry{entry.itemId, entry.pending.outboxFile, std::move(*message)});
    }
    // Saved before anything is sent: the records of the results build on it. Only the dropped entries are
    // taken out of the list as it stands now, so that an entry another writer recorded meanwhile stays.
    Store::updateState([&](Store::State& s) {
        QList<ImmediatePending> list = s.immediatePending.value_or(QList<ImmediatePending>());
        list.removeIf([&](const ImmediatePending& entry) { return dropped.contains(entry); });
        storeList(s, list);
    });
    return due;
}

qint64 ImmediateMailQueue::sendDue(const QList<Retry>& due, const Send& send, std::function<void()> done) {
    if (due.isEmpty()) {
        if (done)
            done();
        return 0;
    }
    auto left = std::make_shared<qint64>(due.size());
    for (const Retry& retry : due) {
        const QString id = retry.itemId;
        log(QStringLiteral("item ") + id + ": immediate email retry");
        // A retry that fails again writes over its own parked copy.
        Mailer::ParkInto park(retry.outboxFile);
        send(retry.message, [id, left, done](const MailResult& result) {
            record(result, id, QDateTime::currentDateTimeUtc());
            if (--*left == 0 && done)
                done();
        });
    }
    return due.size();
}

qint64 ImmediateMailQueue::retryDue(const QDateTime& now, bool networkOK, bool enabled, const Send& send,
                                    std::function<void()> done) {
    return sendDue(takeDue(now, networkOK, enabled), send, std::move(done));
}
