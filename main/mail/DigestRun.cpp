/*
 * Turns a list of memos into one summary mail and records its outcome. run works on the caller's
 * thread from start to end. start keeps a shared Composing job alive across several hops: the
 * grouping reply, then chunks of thumbnails on the background pool, then the mail handed to send
 * on the main thread, then the record written on the pool and completion on the main thread. Both
 * paths fill in the grouping result before the mail is built, and both end in record, which marks
 * memos only for a delivered mail.
 */
#include "mail/DigestRun.h"

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Store.h"
#include "mail/MailRetry.h"
#include "mail/Mailer.h"
#include "mail/ThumbMaker.h"
#include "platform/Dispatch.h"
#include "platform/Memory.h"

#include <algorithm>
#include <memory>

namespace {

// Answers none when no thumbnail can be made; that memo then gets no entry in the thumbs map.
std::optional<QString> thumbnail(const Item& memo) {
    return ThumbMaker::dataURI(memo.photoURL(), 240, 0.7);
}

EmailMessage message(const QList<Item>& items, const QDateTime& day,
                     const std::optional<Digest::Result>& filled, const QMap<QString, QString>& thumbs) {
    return {
        Digest::subject(day), Digest::html(filled, items, day, thumbs), Digest::plainText(filled, items), {}};
}

// grouped is read before fill, so it reports whether the grouping step answered, not whether the
// filled result has groups. A missing result stays missing, and the mail is built ungrouped.
void compose(const QList<Item>& items, const QDateTime& day, std::optional<Digest::Result> result,
             const DigestRun::Send& send, const DigestRun::Completion& completion) {
    const bool grouped = result.has_value();
    if (result)
        result = Digest::fill(*result, items);
    QMap<QString, QString> thumbs;
    for (const Item& memo : items)
        if (const auto uri = thumbnail(memo))
            thumbs.insert(memo.id, *uri);
    // The record's time is taken when send answers, not when compose ran.
    send(message(items, day, result, thumbs), [items, grouped, completion](const MailResult& sent) {
        DigestRun::record(sent, items, QDateTime::currentDateTimeUtc());
        if (completion)
            completion(sent, grouped);
    });
}

// A summary being composed on the pool. Each job makes a few thumbnails and queues the next, so that the
// pool's other work (a new screenshot's card, the memo list's pictures) takes its turn in between and a quit
// stops it after the thumbnail at hand.
struct Composing {
    QList<Item> items;
    QDateTime day;
    std::optional<Digest::Result> result;
    bool grouped = false;
    DigestRun::Send send;
    DigestRun::Completion completion;
    QMap<QString, QString> thumbs;
    // Index of the first memo whose thumbnail has not been tried yet. It only grows, and one pool
    // job at a time reads and advances it, since each job queues the next only when its own chunk
    // is done.
    qsizetype next = 0;
};

constexpr qsizetype thumbsPerJob = 4;

void sendOnMain(const std::shared_ptr<Composing>& job, const EmailMessage& mail) {
    job->send(mail, [items = job->items, grouped = job->grouped,
                     completion = job->completion](const MailResult& sent) {
        // Taken when the route answers and before the hop to the pool, so the memos and
        // lastDigestAt carry the delivery time rather than the time of the writes.
        const QDateTime at = QDateTime::currentDateTimeUtc();
        // Every memo's "meta.json" is rewritten: that many files are not written on the window's thread. The
        // mail is out, so a quit waits for the whole record: a memo left unmarked would be mailed again.
        Dispatch::recordInBackground(
            [sent, items, at] {
                DigestRun::record(sent, items, at);
                // The thumbnails were made from photos decoded at full size on the pool's threads.
                Memory::giveBack();
            },
            [sent, grouped, completion] {
                if (completion)
                    completion(sent, grouped);
            });
    });
}

void composeOnPool(const std::shared_ptr<Composing>& job) {
    // With 10 memos the jobs cover 0 to 3, 4 to 7 and 8 to 9; only the third job goes on to build
    // the mail.
    const qsizetype end = std::min(job->items.size(), job->next + thumbsPerJob);
    for (; job->next < end; ++job->next) {
        // Quitting: the mail is dropped before anything of it is sent or recorded; its memos wait for the
        // next summary.
        if (Dispatch::stopRequested())
            return;
        const Item& memo = job->items.at(job->next);
        if (const auto uri = thumbnail(memo))
            job->thumbs.insert(memo.id, *uri);
    }
    if (job->next < job->items.size()) {
        Dispatch::inBackground([job] { composeOnPool(job); });
        return;
    }
    if (job->result)
        job->result = Digest::fill(*job->result, job->items);
    EmailMessage mail = message(job->items, job->day, job->result, job->thumbs);
    // A quit that came while the mail was being built still drops it, because nothing has been
    // handed to send yet.
    if (Dispatch::stopRequested())
        return;
    // The mail already holds what it needs of the thumbnails, and the job stays alive in the
    // main-thread call below, so the job's copy is dropped here.
    job->thumbs.clear();
    Dispatch::onMain([job, mail = std::move(mail)] { sendOnMain(job, mail); });
}

} // namespace

void DigestRun::run(const QList<Item>& items, const QDateTime& day, const Group& group, const Send& send,
                    Completion completion) {
    // Without a grouping step the mail goes out with no result and grouped false.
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

void DigestRun::start(const QList<Item>& items, const QDateTime& day, const Group& group, const Send& send,
                      Completion completion) {
    auto job = std::make_shared<Composing>();
    job->items = items;
    job->day = day;
    job->send = send;
    job->completion = std::move(completion);
    if (!group) {
        Dispatch::inBackground([job] { composeOnPool(job); });
        return;
    }
    group(items, [job](const std::optional<Digest::Result>& result, const QString& reason) {
        if (!result)
            log(QStringLiteral("digest: Claude grouping failed (") + reason +
                ") — sending the ungrouped list instead");
        job->result = result;
        job->grouped = result.has_value();
        Dispatch::inBackground([job] { composeOnPool(job); });
    });
}

void DigestRun::record(const MailResult& result, const QList<Item>& items, const QDateTime& at) {
    const QString t = isoString(at);
    // A failed send leaves every memo unmarked and lastDigestAt as it was. MailRetry::failed
    // builds the new pending record from the previous one, and the log reports its attempt count.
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
    // Every memo of a delivered summary gets the same stamp t; a memo removed since the list was
    // taken is not stamped.
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (beforeMarking)
            beforeMarking(i);
        Store::modify(items.at(i), [&](Item& stored) {
            if (stored.removedAt)
                return false;
            stored.digestedAt = t;
            return true;
        });
    }
    // The state is written only after all memos are marked, and it clears any pending record so
    // the retry path does not send the summary again.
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
