#include "mail/DigestRun.h"

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Store.h"
#include "mail/MailRetry.h"
#include "mail/Mailer.h"
#include "mail/ThumbMaker.h"

namespace {

void compose(const QList<Item>& items, const QDateTime& day, std::optional<Digest::Result> result,
             const DigestRun::Send& send, const DigestRun::Completion& completion) {
    const bool grouped = result.has_value();
    if (result)
        result = Digest::fill(*result, items);
    QMap<QString, QString> thumbs;
    for (const Item& memo : items)
        if (const auto uri = ThumbMaker::dataURI(memo.photoURL(), 240, 0.7))
            thumbs.insert(memo.id, *uri);
    const EmailMessage message{
        Digest::subject(day), Digest::html(result, items, day, thumbs), Digest::plainText(result, items), {}};
    send(message, [items, grouped, completion](const MailResult& sent) {
        DigestRun::record(sent, items, QDateTime::currentDateTimeUtc());
        if (completion)
            completion(sent, grouped);
    });
}

} // namespace

void DigestRun::run(const QList<Item>& items, const QDateTime& day, const Group& group, const Send& send,
                    Completion completion) {
    if (!group) {
        compose(items, day, std::nullopt, send, completion);
        return;
    }
    group(items,
          [items, day, send, completion](const std::optional<Digest::Result>& result, const QString& reason) {
              if (!result)
                  log(QStringLiteral("digest: Claude grouping failed (") + reason +
                      ") — sending the ungrouped list instead");
              compose(items, day, result, send, completion);
          });
}

void DigestRun::record(const MailResult& result, const QList<Item>& items, const QDateTime& at) {
    const QString t = isoString(at);
    if (!result.delivered) {
        Store::updateState([&](Store::State& state) {
            const MailPending pending = MailRetry::failed(state.digestPending, result, at);
            log(QStringLiteral("digest: send FAILED (") + result.failure.value_or(QStringLiteral("?")) +
                ") — kept in outbox as " + result.parkedFile.value_or(QStringLiteral("-")) + ", " +
                QString::number(items.size()) + " memos NOT marked; retry in ≥" +
                QString::number(MailRetry::backoffMinutes(pending.attempts)) + " min when online (attempt " +
                QString::number(pending.attempts) + ")");
            state.digestPending = pending;
        });
        return;
    }
    for (const Item& memo : items)
        Store::modify(memo, [&](Item& stored) {
            if (stored.removedAt)
                return false;
            stored.digestedAt = t;
            return true;
        });
    Store::updateState([&](Store::State& state) {
        if (state.digestPending)
            log(QStringLiteral("digest: delivered after ") + QString::number(state.digestPending->attempts) +
                " failed attempt(s) — pending cleared");
        log(QStringLiteral("digest: sent via ") + Mailer::toString(result.provider) +
            " items=" + QString::number(items.size()));
        state.lastDigestAt = t;
        state.digestPending.reset();
    });
}
