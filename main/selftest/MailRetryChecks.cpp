// Mail that cannot be delivered: a summary parked while offline and kept pending without marking its
// memos, the back-off of its retries, a server error, the later success, a summary sent ungrouped when the
// grouping failed, a per-memo mail that timed out and its retry, per-memo mail turned off, and the start-up
// repair of memos an old failed summary marked. Every mail goes through a fake transport.

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Store.h"
#include "mail/Digest.h"
#include "mail/DigestRun.h"
#include "mail/ImmediateMailQueue.h"
#include "mail/MailRender.h"
#include "mail/MailRepair.h"
#include "mail/MailRetry.h"
#include "mail/Mailer.h"
#include "platform/Dispatch.h"
#include "selftest/Builders.h"
#include "selftest/Stages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>

#include <atomic>
#include <mutex>

namespace SelfTest::Stages {

namespace {

// The mail service's reply, as the fake transport hands it back: a body, an HTTP status (0 for none) and a
// transport error code (0 for none) standing for the system's URL error.
struct Reply {
    // The raw bytes the transport returns as the response body. They are copied into the response
    // even when status is 0, so a URL error can still carry a body.
    QByteArray body;
    int status = 0;
    int errorCode = 0;
};

// Shared between the test and the transport closure. sendCount counts every transport call, and a
// later check expects exactly 3. lock guards reply between set() and the transport, which copies
// reply under the lock before handing the copy to a background task.
struct FakeResend {
    std::atomic<int> sendCount{0};
    std::mutex lock;
    Reply reply;

    // Every send after this call receives this reply, until the next set.
    void set(const Reply& next) {
        std::lock_guard<std::mutex> guard(lock);
        reply = next;
    }
};

// A reply of the service's "/emails" endpoint with the given status.
Http::Response http(int status, const QByteArray& body) {
    Http::Response response;
    response.status = status;
    response.body = body;
    // The final URL points at Mailer::resendHost plus "/emails", as a real reply from that
    // endpoint would.
    response.finalUrl = QUrl(QStringLiteral("https://") + Mailer::resendHost + QStringLiteral("/emails"));
    return response;
}

// A transport failure with only its error code, as the system reports a URL error with no further detail.
Reply urlError(QNetworkReply::NetworkError code) {
    // An empty body and status 0, so the transport builds a default response that carries only
    // this error code.
    return Reply{{}, 0, int(code)};
}

using DigestOutcome = std::pair<MailResult, bool>;

// Runs one digest over the items at the current UTC time with the given grouping step, sending
// through Mailer::send tagged "digest". It blocks in Run::awaitCompletion until the completion
// fires. The pair holds the mail result and whether the digest went out grouped. The result is
// nullopt when awaitCompletion yields no outcome.
std::optional<DigestOutcome> runDigest(const QList<Item>& items, const DigestRun::Group& group) {
    return Run::awaitCompletion<DigestOutcome>(
        [&](std::function<void(DigestOutcome)> done) {
            DigestRun::run(
                items, QDateTime::currentDateTimeUtc(), group,
                [](const EmailMessage& message, std::function<void(const MailResult&)> sent) {
                    Mailer::send(message, QStringLiteral("digest"), std::move(sent));
                },
                [done](const MailResult& result, bool grouped) {
                    // Packs the result and the grouped flag into the one value awaitCompletion
                    // waits for.
                    done({result, grouped});
                });
        },
        5, 0.02);
}

QString optionalText(const std::optional<QString>& value) {
    // Renders a present value as Optional("text") and an absent one as nil. Only the failure
    // details use it.
    return value ? QStringLiteral("Optional(\"%1\")").arg(*value) : QStringLiteral("nil");
}

QString dump(const MailResult& result) {
    return QStringLiteral("MailResult(delivered: %1, provider: %2, parkedFile: %3, failure: %4)")
        .arg(result.delivered ? QStringLiteral("true") : QStringLiteral("false"),
             Mailer::toString(result.provider), optionalText(result.parkedFile),
             optionalText(result.failure));
}

QString dump(const std::optional<DigestOutcome>& outcome) {
    return outcome ? dump(outcome->first) : QStringLiteral("nil");
}

QString dump(const MailPending& pending) {
    return QStringLiteral(
               "MailPending(since: \"%1\", lastAttempt: \"%2\", attempts: %3, outboxFile: %4, reason: %5)")
        .arg(pending.since, pending.lastAttempt, QString::number(pending.attempts),
             optionalText(pending.outboxFile), optionalText(pending.reason));
}

QString dump(const std::optional<MailPending>& pending) {
    return pending ? dump(*pending) : QStringLiteral("nil");
}

QString dump(const std::optional<QList<ImmediatePending>>& list) {
    if (!list)
        return QStringLiteral("nil");
    QStringList parts;
    for (const ImmediatePending& entry : *list)
        parts << QStringLiteral("ImmediatePending(itemId: \"%1\", pending: %2)")
                     .arg(entry.itemId, dump(entry.pending));
    return "[" + parts.join(", ") + "]";
}

QString dump(const QList<MailRepair::Requeued>& list) {
    QStringList parts;
    for (const MailRepair::Requeued& entry : list)
        parts << QStringLiteral("Requeued(file: \"%1\", itemIds: %2)")
                     .arg(entry.file, quotedList(entry.itemIds));
    return "[" + parts.join(", ") + "]";
}

// Reads the memo's meta back from disk, so the check sees what the digest run wrote rather than
// this in-memory copy. It is nullopt when the meta can't be read or digestedAt is unset.
std::optional<QString> stamp(const Item& memo) {
    const std::optional<Item> stored = Store::readMeta(memo.dirURL());
    return stored ? stored->digestedAt : std::nullopt;
}

// Same as stamp, but for the per-memo mail's sent time.
std::optional<QString> sentStamp(const Item& memo) {
    const std::optional<Item> stored = Store::readMeta(memo.dirURL());
    return stored ? stored->immediateEmailSentAt : std::nullopt;
}

QString readText(const QString& path) {
    QFile file(path);
    // An unreadable file yields an empty string, so the contains() checks on it fail instead of
    // erroring.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Pumps the run loop in 0.02-second slices until flag turns true or limit seconds pass. flag is a
// reference, so a callback that sets it during the loop ends the wait. With limit 5, end is now +
// 5000 ms.
void spinUntil(const bool& flag, double limit) {
    const qint64 end = QDateTime::currentMSecsSinceEpoch() + qint64(limit * 1000.0);
    while (!flag && QDateTime::currentMSecsSinceEpoch() < end)
        Dispatch::runLoopFor(0.02);
}

// Outbox names whose leading stamp is parsed with nameFormat further down. The first gets a
// "resend failed" marker and the second a "dry-run" marker.
const QString failedDigestFile = QStringLiteral("20261017-084630--오발린--10월-17일-정리본.html");
const QString dryRunFile = QStringLiteral("20261015-084500--오발린--10월-15일-정리본.html");

} // namespace

void mailFailureRetryAndRepair(Run& run) {
    auto fake = std::make_shared<FakeResend>();
    // The first reply is a session failure, so the first digest run cannot deliver.
    fake->set(urlError(QNetworkReply::NetworkSessionFailedError));
    // Forcing the resend provider and a config with a key and recipient makes Mailer send through
    // resendTransport rather than a real service.
    Mailer::providerOverride = Mailer::Provider::resend;
    Config config;
    config.resendApiKey = QStringLiteral("probe-run-fake-tok");
    config.mailTo = QStringLiteral("selftest@example.com");
    Mailer::configOverride = config;
    // Counts the call and copies the current reply under the lock. It then completes from a
    // background task, so callers get their result asynchronously, as with a real request.
    Mailer::resendTransport = [fake](const Http::Request&, Http::Completion done) {
        ++fake->sendCount;
        Reply reply;
        {
            std::lock_guard<std::mutex> guard(fake->lock);
            reply = fake->reply;
        }
        Dispatch::inBackground([reply, done] {
            // With status 0 the response stays default (no status, no final URL). The body and
            // errorCode are copied in either case.
            Http::Response response = reply.status ? http(reply.status, reply.body) : Http::Response{};
            response.body = reply.body;
            response.errorCode = reply.errorCode;
            done(response);
        });
    };

    // Clearing both pending records makes the first failure count as attempt 1, and leaves the
    // per-memo queue holding only entries from this stage.
    Store::State state = Store::loadState();
    state.digestPending.reset();
    state.immediatePending.reset();
    Store::saveState(state);
    // The digest anchor before any send, used to prove that a failed send leaves it unchanged.
    const std::optional<QString> anchor = Store::loadState().lastDigestAt;

    // groupOK answers with an empty Digest::Result. groupFailed answers with no result and the
    // text "http 0 offline", which the later log check looks for.
    const DigestRun::Group groupOK = [](const QList<Item>&, DigestRun::GroupReply reply) {
        reply(Digest::Result{}, QStringLiteral("ok"));
    };
    const DigestRun::Group groupFailed = [](const QList<Item>&, DigestRun::GroupReply reply) {
        reply(std::nullopt, QStringLiteral("http 0 offline"));
    };

    const Item m1 = mkMemo(run, QStringLiteral("정리본 실패 시험 하나"), false, ItemKind::text, 2030);
    const Item m2 = mkMemo(run, QStringLiteral("정리본 실패 시험 둘"), false, ItemKind::text, 2031);
    // Runs against the offline reply set above.
    const std::optional<DigestOutcome> r = runDigest({m1, m2}, groupOK);
    const std::optional<QString> parkedName = r ? r->first.parkedFile : std::nullopt;
    const std::optional<MailPending> p = Store::loadState().digestPending;

    // Expects the session failure to surface as failure "offline", with neither memo stamped and
    // lastDigestAt equal to anchor.
    run.check(QStringLiteral("오프라인: 보내기 실패 → 메모에 정리함 표시 안 함 · 기준점 그대로"),
              r && !r->first.delivered && r->first.failure == QStringLiteral("offline") && !stamp(m1) &&
                  !stamp(m2) && Store::loadState().lastDigestAt == anchor,
              [&] { return dump(r); });

    // The parked copy must exist in the outbox with the "resend failed · kind: digest" marker. The
    // pending record must be at attempt 1 and name that same file.
    run.check(QStringLiteral("오프라인: outbox에 사본(꼬리표 digest) · 대기(시도 1)"),
              parkedName && QFileInfo::exists(Store::outboxDir() + "/" + *parkedName) &&
                  readText(Store::outboxDir() + "/" + *parkedName)
                      .contains(QStringLiteral("reason: resend failed · kind: digest")) &&
                  p && p->attempts == 1 && p->outboxFile == parkedName);

    // If lastAttempt is missing or unparseable, the check records a plain failure instead of
    // dereferencing.
    const std::optional<QDateTime> last = p ? parseISO(p->lastAttempt) : std::nullopt;
    if (!last)
        run.check(QStringLiteral("다시 보내기 때: 대기 기록"), false);
    else
        run.check(QStringLiteral(
                      "다시 보내기 때: 10분 전엔 안 함 · 오프라인이면 안 함 · 10분 지나고 온라인이면 함"),
                  !MailRetry::due(*p, last->addSecs(300), true) &&
                      !MailRetry::due(*p, last->addSecs(660), false) &&
                      MailRetry::due(*p, last->addSecs(660), true));

    // backoff(n) is in seconds; dividing by 60 and truncating gives minutes. The expected sequence
    // for attempts 1–5 is 10, 20, 40, 60, 60.
    bool gaps = true;
    const QList<qint64> minutes{10, 20, 40, 60, 60};
    for (int n = 1; n <= 5; ++n)
        gaps = gaps && qint64(MailRetry::backoff(n) / 60.0) == minutes[n - 1];
    run.check(QStringLiteral("다시 보내기 간격: 10 → 20 → 40 → 60 → 60분"), gaps);

    // A 500 reply makes the second attempt. since must keep the first failure's value, attempts
    // must become 2, and backoff(2) must be 1200 s (20 minutes).
    fake->set(Reply{QByteArray("{\"message\":\"server error\"}"), 500, 0});
    const std::optional<DigestOutcome> r2 = runDigest({m1, m2}, groupOK);
    const std::optional<MailPending> p2 = Store::loadState().digestPending;
    run.check(QStringLiteral("Resend 500: 표시 안 함 · 대기 시도 2 · 다음은 20분 뒤"),
              r2 && !r2->first.delivered && r2->first.failure == QStringLiteral("http 500") && !stamp(m1) &&
                  p2 && p2->attempts == 2 && p && p2->since == p->since &&
                  MailRetry::backoff(p2->attempts) == 1200,
              [&] { return dump(r2) + " " + dump(p2); });

    // Success: both memos carry the same stamp, and that stamp becomes lastDigestAt while the
    // pending record is cleared. sendCount 3 means exactly offline + 500 + this send, with no
    // hidden extra request.
    fake->set(Reply{QByteArray("{\"id\":\"x\"}"), 200, 0});
    const std::optional<DigestOutcome> r3 = runDigest({m1, m2}, groupOK);
    const std::optional<QString> s1 = stamp(m1);
    const Store::State afterSuccess = Store::loadState();
    run.check(QStringLiteral("다시 보내기 성공: 그때 메모에 정리함 표시 · 기준점 · 대기 지움"),
              r3 && r3->first.delivered && r3->first.provider == Mailer::Provider::resend && s1 &&
                  stamp(m2) == s1 && afterSuccess.lastDigestAt == s1 && !afterSuccess.digestPending &&
                  fake->sendCount == 3);

    const Item m3 = mkMemo(run, QStringLiteral("묶기 실패 시험"), false, ItemKind::text, 2032);
    // The grouping step fails but mail succeeds. The check expects delivery with second == false
    // (ungrouped), m3 stamped, and the grouping failure in the log. The log is drained before the
    // file is read.
    const std::optional<DigestOutcome> r4 = runDigest({m3}, groupFailed);
    drainLog();
    const QString log = readText(logURL());
    run.check(QStringLiteral("Claude 묶기 실패 + 메일 성공: 묶지 않은 목록을 보내고 표시 · 로그"),
              r4 && r4->first.delivered && !r4->second && stamp(m3) &&
                  log.contains(QStringLiteral("digest: Claude grouping failed (http 0 offline)")));

    // A timeout for the per-memo mail. If immediateMessage yields nothing, no send happens and
    // spinUntil waits the full 5 s before the check fails.
    fake->set(urlError(QNetworkReply::TimeoutError));
    bool done = false;
    if (const std::optional<EmailMessage> message = MailRender::immediateMessage(m3, true)) {
        const QString id = m3.id;
        // id is captured by value. done is captured by reference, which stays valid because
        // spinUntil keeps this scope alive until it returns.
        Mailer::send(*message, QStringLiteral("immediate"), [id, &done](const MailResult& result) {
            ImmediateMailQueue::record(result, id, QDateTime::currentDateTimeUtc());
            done = true;
        });
    }
    spinUntil(done, 5);
    // Expects exactly one pending entry, for m3, with reason "timeout", and m3 not marked as sent.
    const std::optional<QList<ImmediatePending>> pending = Store::loadState().immediatePending;
    run.check(QStringLiteral("즉시 메일 시간 초과: 보냄 표시 안 함 · 대기"),
              !sentStamp(m3) && pending && pending->size() == 1 && pending->first().itemId == m3.id &&
                  pending->first().pending.reason == QStringLiteral("timeout"),
              [&] { return dump(Store::loadState().immediatePending); });

    fake->set(Reply{QByteArray("{}"), 200, 0});
    const ImmediateMailQueue::Send sender = [](const EmailMessage& message,
                                               std::function<void(const MailResult&)> sent) {
        Mailer::send(message, QStringLiteral("immediate"), std::move(sent));
    };
    // Asked 60 s ahead, the entry is inside its 10-minute gap, so early must be 0. Asked 660 s
    // ahead it is due, so later must be 1. The completion callback sets retried once the send
    // finishes.
    const qint64 early =
        ImmediateMailQueue::retryDue(QDateTime::currentDateTimeUtc().addSecs(60), true, true, sender);
    bool retried = false;
    const qint64 later = ImmediateMailQueue::retryDue(QDateTime::currentDateTimeUtc().addSecs(660), true,
                                                      true, sender, [&retried] { retried = true; });
    spinUntil(retried, 5);
    run.check(QStringLiteral("즉시 메일 다시 보내기: 10분 전엔 안 함 → 지나면 보내고 그때 표시 · 대기 지움"),
              early == 0 && later == 1 && sentStamp(m3) && !Store::loadState().immediatePending);

    // Injects a pending per-memo entry for m1 by hand: since and lastAttempt now, attempt 1, no
    // outbox file, reason "offline".
    state = Store::loadState();
    const QString nowText = isoString(QDateTime::currentDateTimeUtc());
    state.immediatePending = QList<ImmediatePending>{
        ImmediatePending{m1.id, MailPending{nowText, nowText, 1, std::nullopt, QStringLiteral("offline")}}};
    Store::saveState(state);
    // The only changed argument is the third, false. The sender here does nothing, so the check
    // proves the entry is dropped from the queue without a send.
    ImmediateMailQueue::retryDue(QDateTime::currentDateTimeUtc().addSecs(660), true, false,
                                 [](const EmailMessage&, std::function<void(const MailResult&)>) {});
    run.check(QStringLiteral("즉시 메일을 껐으면 다시 보내지 않고 대기에서 뺀다"),
              !Store::loadState().immediatePending);

    // nameFormat matches the leading stamp of the outbox names, so t1 and t2 are the times of the
    // failed and dry-run copies. t1.isValid() and t2.isValid() are checked below.
    const QString nameFormat = QStringLiteral("yyyyMMdd-HHmmss");
    const QDateTime t1 = QDateTime::fromString(QStringLiteral("20261017-084630"), nameFormat);
    const QDateTime t2 = QDateTime::fromString(QStringLiteral("20261015-084500"), nameFormat);
    // Makes sure the outbox folder exists before the two copies are written into it.
    QDir().mkpath(Store::outboxDir());
    Store::writeAtomically(
        Store::outboxDir() + "/" + failedDigestFile,
        QStringLiteral("<!doctype html><meta charset=\"utf-8\"><title>[오발린] 10월 17일 "
                       "정리본</title>\n<!-- to: x · reason: resend failed -->\n<h3>…</h3>")
            .toUtf8());
    Store::writeAtomically(
        Store::outboxDir() + "/" + dryRunFile,
        QStringLiteral("<!doctype html><title>x</title>\n<!-- to: x · reason: dry-run -->\n").toUtf8());
    // Creates a memo, sets digestedAt to the given time, and returns the item as stored.
    auto stamped = [&](const QString& text, double at, const QDateTime& time) {
        Item memo = mkMemo(run, text, false, ItemKind::text, at);
        memo.digestedAt = isoString(time);
        return Store::writeMeta(memo).item;
    };
    // a is stamped 619 ms after t1, inside the failed copy's second. b is stamped an hour later. c
    // falls in the dry-run copy's second. Only a is expected back.
    const Item a = stamped(QStringLiteral("실패 정리본에 들어갔던 메모"), 2040, t1.addMSecs(619));
    const Item b = stamped(QStringLiteral("다른 날 정리된 메모"), 2041, t1.addSecs(3600));
    const Item c = stamped(QStringLiteral("dry-run 정리본 메모"), 2042, t2.addMSecs(300));
    const QList<MailRepair::Requeued> requeued = MailRepair::requeueFailedDigests();
    // Finds the requeue entry for a file name. An absent name (no parked file) always gives
    // nullopt.
    auto entryFor = [&](const std::optional<QString>& file) -> std::optional<MailRepair::Requeued> {
        for (const MailRepair::Requeued& entry : requeued)
            if (file && entry.file == *file)
                return entry;
        return std::nullopt;
    };
    const std::optional<MailRepair::Requeued> failedEntry = entryFor(failedDigestFile);
    // Only a's id is listed, and a's stamp is cleared. b and c keep their stamps. The dry-run copy
    // and the copy parked earlier in this stage get no entry.
    run.check(
        QStringLiteral(
            "고치기: 실패 정리본 시각과 같은 메모만 되돌린다(다른 때·dry-run 사본·새 판 사본은 그대로)"),
        t1.isValid() && t2.isValid() && failedEntry && failedEntry->itemIds == QStringList{a.id} &&
            !stamp(a) && stamp(b) == b.digestedAt && stamp(c) == c.digestedAt && !entryFor(dryRunFile) &&
            !entryFor(parkedName),
        [&] { return dump(requeued); });

    bool candidate = false;
    // a must be a digest candidate again. A second requeue pass must return nothing, so each
    // failed copy is handled once.
    for (const Item& item : Digest::candidates(Store::loadAll()))
        candidate = candidate || item.id == a.id;
    run.check(QStringLiteral("고치기: 되돌린 메모는 다음 정리본 후보 · 파일마다 한 번만"),
              candidate && MailRepair::requeueFailedDigests().isEmpty());
}

} // namespace SelfTest::Stages
