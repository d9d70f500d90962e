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

qint64 ImmediateMailQueue::retryDue(const QDateTime& now, bool networkOK, bool enabled, const Send& send,
                                    std::function<void()> done) {
    const Store::State state = Store::loadState();
    if (!state.immediatePending || state.immediatePending->isEmpty()) {
        if (done)
            done();
        return 0;
    }
    const QString dropReason =
        enabled ? QStringLiteral("memo gone or already sent") : QStringLiteral("immediate email is off");
    struct Due {
        ImmediatePending entry;
        EmailMessage message;
    };
    QList<ImmediatePending> kept;
    QList<Due> due;
    for (const ImmediatePending& entry : *state.immediatePending) {
        std::optional<EmailMessage> message;
        if (enabled)
            if (const auto memo = ownMemo(entry.itemId); memo && !memo->immediateEmailSentAt)
                message = MailRender::immediateMessage(*memo, true);
        if (!message) {
            log(QStringLiteral("item ") + entry.itemId + ": immediate email retry dropped (" + dropReason +
                ")");
            continue;
        }
        kept.append(entry);
        if (MailRetry::due(entry.pending, now, networkOK))
            due.append(Due{entry, *message});
    }
    // Saved before anything is sent: the records of the results build on it.
    Store::updateState([&](Store::State& s) { storeList(s, kept); });
    if (due.isEmpty()) {
        if (done)
            done();
        return 0;
    }
    auto left = std::make_shared<qint64>(due.size());
    for (const Due& d : due) {
        const QString id = d.entry.itemId;
        log(QStringLiteral("item ") + id + ": immediate email retry");
        // A retry that fails again writes over its own parked copy.
        Mailer::ParkInto park(d.entry.pending.outboxFile);
        send(d.message, [id, left, done](const MailResult& result) {
            record(result, id, QDateTime::currentDateTimeUtc());
            if (--*left == 0 && done)
                done();
        });
    }
    return due.size();
}
