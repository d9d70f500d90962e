// The running application's mail: the summary run with its record and retries, each memo's own e-mail with
// its retry queue, the wait for the syncs, and the per-memo switch.

#include "loopback_server.h"
#include "store_fixture.h"

#include "foundation/Config.h"
#include "foundation/Dates.h"
#include "mail/DigestRun.h"
#include "mail/ImmediateEmail.h"
#include "mail/ImmediateMailQueue.h"
#include "mail/MailActions.h"
#include "mail/Mailer.h"
#include "mail/NetworkWatch.h"
#include "platform/Dispatch.h"
#include "platform/Http.h"
#include "platform/ScriptRunner.h"
#include "shell/AppDelegate.h"
#include "shell/TerminationSignals.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The Resend service as the tests need it: each request is counted and answered with the next scripted
// status (0: never answered, so the request times out).
struct FakeResend {
    LoopbackServer server;
    QList<int> statuses;
    FakeResend() {
        server.answer = [this](const LoopbackServer::Received&) {
            const int status = statuses.isEmpty() ? 200 : statuses.takeFirst();
            return status ? LoopbackServer::reply(status, "{\"id\":\"x\"}") : QByteArray();
        };
        Http::setTestOrigin(server.origin());
    }
    ~FakeResend() { Http::setTestOrigin({}); }
    int requests() const { return int(server.received.size()); }
};

QStringList outboxFiles() {
    return QDir(Store::outboxDir()).entryList(QDir::Files, QDir::Name);
}

} // namespace

class TestMailActions : public QObject {
    Q_OBJECT

    static Item memo(const QString& text) {
        Item item = Store::newItem(ItemKind::text, SourceContext::empty(), LinkStrength::none);
        item.text = text;
        return Store::writeMeta(item);
    }

    static void mailOn(bool on) {
        Config::override = on ? Config{"re_key", {}, "me@example.com", {}, {}} : Config{};
    }

    // Screenshot memos of a day, each with a photo of real size (one picture linked into every folder).
    static QList<Item> photoMemos(const ScratchStore& store, int count) {
        const QString photo = store.path("photo.png");
        if (!writePhoto(photo))
            return {};
        QList<Item> memos;
        const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-3600);
        for (int i = 0; i < count; ++i) {
            Item item = Store::newItem(at.addSecs(i), ItemKind::photoOnly, SourceContext::empty(),
                                       LinkStrength::none);
            if (!Store::attachPhoto(item, photo))
                return {};
            memos << Store::writeMeta(item).item;
        }
        return memos;
    }

private slots:
    void init() {
        Mailer::resendTimeout = 30;
        Mailer::resendTransport = nullptr;
        ImmediateEmail::set(false);
    }
    void cleanup() {
        Config::override.reset();
        Mailer::providerOverride.reset();
        Dispatch::clearStop();
    }

    void mailOffSendsNothing() {
        ScratchStore store;
        FakeResend resend;
        mailOn(false);
        Store::updateState([](Store::State& s) { s.lastDigestAt = isoString(utc(2020, 1, 1, 0, 0)); });
        const Item saved = memo("hello");
        ImmediateEmail::set(true);
        bool inFlight = false;
        MailActions mail(inFlight);
        for (int i = 0; i < 3; ++i)
            mail.checkDigestDue();
        mail.emailImmediate(saved);
        Dispatch::runLoopFor(0.3);
        QCOMPARE(resend.requests(), 0);
        QVERIFY(outboxFiles().isEmpty());
        QVERIFY(!inFlight);
        mail.sendDigestNow();
        QVERIFY(logText().contains("digest: no mail address in config.json, skipped"));
    }

    // Offline, then a server error, then delivery: memos are marked only at the end, the pending record
    // counts the attempts, the back-off holds the retry back, and one parked copy serves every failure.
    void summaryFailsThenRetriesUntilDelivered() {
        ScratchStore store;
        FakeResend resend;
        mailOn(true);
        const QString anchor = isoString(QDateTime::currentDateTimeUtc().addDays(-2));
        Store::updateState([&](Store::State& s) { s.lastDigestAt = anchor; });
        const Item a = memo("첫째"), b = memo("둘째"), c = memo("셋째");
        bool inFlight = false;
        MailActions mail(inFlight);
        QDateTime clock = QDateTime::currentDateTimeUtc();
        mail.now = [&] { return clock; };

        // Offline: the service is never reached.
        Mailer::resendTransport = [](const Http::Request&, Http::Completion done) {
            Http::Response offline;
            offline.failure = QStringLiteral("offline");
            done(offline);
        };
        mail.checkDigestDue();
        QVERIFY(Dispatch::runLoopUntil([&] { return !inFlight; }, 5));
        Mailer::resendTransport = nullptr;
        Store::State state = Store::loadState();
        QVERIFY(state.digestPending);
        const MailPending first = *state.digestPending;
        QCOMPARE(first.attempts, qint64(1));
        QCOMPARE(first.reason, std::optional<QString>("offline"));
        QCOMPARE(state.lastDigestAt, std::optional<QString>(anchor));
        QCOMPARE(outboxFiles(), QStringList{*first.outboxFile});
        QVERIFY(readAll(Store::outboxDir() + "/" + *first.outboxFile)
                    .contains("reason: resend failed · kind: digest"));
        for (const Item& m : {a, b, c})
            QVERIFY(!Store::readMeta(m.dir)->digestedAt);
        QVERIFY(logText().contains("digest: send FAILED (offline) — kept in outbox as " + *first.outboxFile +
                                   ", 3 memos NOT marked; retry in ≥10 min when online (attempt 1)"));

        // Before the gap, or while offline, nothing is tried; a due summary waits for its retry.
        clock = clock.addSecs(9 * 60);
        mail.checkDigestDue();
        clock = clock.addSecs(60 * 60);
        mail.net->isSatisfied = false;
        mail.checkDigestDue();
        Dispatch::runLoopFor(0.1);
        QCOMPARE(resend.requests(), 0);
        QCOMPARE(Store::loadState().digestPending->attempts, qint64(1));

        // Back online: the retry gets a server error and writes over its own parked copy.
        mail.net->isSatisfied = true;
        resend.statuses = {500};
        mail.retryMailIfDue(QStringLiteral("network back"));
        QVERIFY(inFlight);
        QVERIFY(Dispatch::runLoopUntil([&] { return !inFlight; }, 5));
        state = Store::loadState();
        QCOMPARE(resend.requests(), 1);
        QCOMPARE(state.digestPending->attempts, qint64(2));
        QCOMPARE(state.digestPending->since, first.since);
        QCOMPARE(state.digestPending->reason, std::optional<QString>("http 500"));
        QCOMPARE(outboxFiles(), QStringList{*first.outboxFile});
        QVERIFY(logText().contains("digest: retrying the failed summary (network back, attempt 2)"));
        QVERIFY(logText().contains("retry in ≥20 min when online (attempt 2)"));
        const QByteArray sent = resend.server.received[0].body;
        QVERIFY(sent.contains("\"to\":[\"me@example.com\"]"));
        QCOMPARE(resend.server.received[0].header("authorization"), QByteArray("Bearer re_key"));

        // A memo removed between composing and delivery is not marked; the others are, at the delivery time.
        clock = clock.addSecs(20 * 60);
        resend.statuses = {202};
        Mailer::resendTransport = [&](const Http::Request& request, Http::Completion done) {
            Store::trash(c, QDateTime::currentDateTimeUtc(), [](const QString&) { return std::nullopt; });
            Http::send(request, std::move(done));
        };
        mail.checkDigestDue();
        QVERIFY(Dispatch::runLoopUntil([&] { return !inFlight; }, 5));
        Mailer::resendTransport = nullptr;
        state = Store::loadState();
        QVERIFY(!state.digestPending);
        QVERIFY(state.lastDigestAt != anchor);
        QCOMPARE(Store::readMeta(a.dir)->digestedAt, state.lastDigestAt);
        QCOMPARE(Store::readMeta(b.dir)->digestedAt, state.lastDigestAt);
        QVERIFY(!Store::readMeta(c.dir)->digestedAt);
        const QString log = logText();
        QVERIFY(log.indexOf("digest: delivered after 2 failed attempt(s) — pending cleared") <
                log.indexOf("digest: sent via resend items=3"));
        QVERIFY(log.contains("digest: done via resend items=3 grouped=false"));
    }

    void summaryTimeOut() {
        ScratchStore store;
        FakeResend resend;
        mailOn(true);
        memo("memo");
        Mailer::resendTimeout = 0.3;
        resend.statuses = {0};
        bool inFlight = false;
        MailActions mail(inFlight);
        mail.sendDigestNow();
        QVERIFY(Dispatch::runLoopUntil([&] { return !inFlight; }, 10));
        QCOMPARE(Store::loadState().digestPending->reason, std::optional<QString>("timeout"));
    }

    // A sync that never answers holds the summary only up to the time limit; a second start meanwhile is
    // turned away.
    void syncWaitHasATimeLimit() {
        ScratchStore store;
        FakeResend resend;
        mailOn(true);
        memo("memo");
        bool inFlight = false;
        MailActions mail(inFlight);
        mail.syncTimeLimit = 0.2;
        QStringList asked;
        mail.notesSync = [&](const QString& reason, std::function<void()>) { asked << "notes " + reason; };
        mail.stickiesSync = [&](const QString& reason, std::function<void()> done) {
            asked << "stickies " + reason;
            done();
        };
        mail.sendDigestNow();
        mail.sendDigestNow();
        QVERIFY(logText().contains("digest: already in flight"));
        QVERIFY(Dispatch::runLoopUntil([&] { return !inFlight; }, 5));
        QCOMPARE(asked, (QStringList{"notes before summary", "stickies before summary"}));
        QCOMPARE(resend.requests(), 1);
        QVERIFY(logText().contains("digest: Notes sync still running after 0.2 s, going on without it"));
    }

    // The summary of a day of screenshot memos is made off the window's thread: the window's thread handles
    // its events while the mail is being composed, and the mail, the outbox file, the records and the log
    // are the ones the summary run makes on one thread.
    void summaryIsComposedOffTheWindowThread() {
        ScratchStore store;
        mailOn(true);
        Mailer::providerOverride = Mailer::Provider::outbox;
        const QList<Item> memos = photoMemos(store, 40);
        QCOMPARE(memos.size(), 40);
        const QDateTime day = QDateTime::currentDateTimeUtc();
        std::optional<EmailMessage> expected;
        DigestRun::run(
            Digest::wholeCandidates(), day, {},
            [&](const EmailMessage& message, std::function<void(const MailResult&)>) { expected = message; },
            {});
        QVERIFY(expected && expected->html.count("data:image/jpeg;base64,") == 40);
        bool inFlight = false;
        MailActions mail(inFlight);
        mail.now = [day] { return day; };
        QVERIFY(Dispatch::waitForBackground(10));

        // Work on the pool with nothing sent yet is this summary being composed.
        int handledWhileComposing = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, [&] {
            if (!Dispatch::waitForBackground(0) && outboxFiles().isEmpty())
                ++handledWhileComposing;
        });
        tick.start(5);
        mail.sendDigestNow();
        QVERIFY(Dispatch::runLoopUntil([&] { return handledWhileComposing >= 3 || !inFlight; }, 60));
        QVERIFY(handledWhileComposing >= 3);
        mail.sendDigestNow();
        QVERIFY(logText().contains("digest: already in flight"));
        QVERIFY(Dispatch::runLoopUntil([&] { return !inFlight; }, 120));

        const QStringList parked = outboxFiles();
        QCOMPARE(parked.size(), 1);
        const QByteArray file = readAll(Store::outboxDir() + "/" + parked.first());
        QVERIFY(file.contains(expected->html.toUtf8()));
        QVERIFY(file.contains(expected->subject.toUtf8()));
        const Store::State state = Store::loadState();
        QVERIFY(state.lastDigestAt && !state.digestPending);
        for (const Item& memo : memos)
            QCOMPARE(Store::readMeta(memo.dir)->digestedAt, state.lastDigestAt);
        const QString log = logText();
        const qsizetype grouping = log.indexOf("digest: Claude grouping failed (");
        const qsizetype wrote = log.indexOf("mail outbox wrote ");
        const qsizetype sent = log.indexOf("digest: sent via outbox items=40\n");
        const qsizetype done = log.indexOf("digest: done via outbox items=40 grouped=false\n");
        QVERIFY(grouping >= 0 && grouping < wrote && wrote < sent && sent < done);
    }

    // A quit while the summary is being composed ends within the quit's wait for background work, and
    // leaves nothing of the summary: no outbox file, no memo marked, the state as it was.
    void quitWhileComposingLeavesNothing() {
        ScratchStore store;
        mailOn(true);
        Mailer::providerOverride = Mailer::Provider::outbox;
        const QList<Item> memos = photoMemos(store, 40);
        QCOMPARE(memos.size(), 40);
        const QString anchor = isoString(QDateTime::currentDateTimeUtc().addDays(-2));
        Store::updateState([&](Store::State& s) { s.lastDigestAt = anchor; });
        const QByteArray stateBefore = readAll(Store::stateURL());
        bool inFlight = false;
        MailActions mail(inFlight);
        QVERIFY(Dispatch::waitForBackground(10));

        const qsizetype logged = logText().size();
        mail.sendDigestNow();
        QVERIFY(inFlight);
        QVERIFY(outboxFiles().isEmpty());
        Dispatch::requestStop();
        QVERIFY(Dispatch::waitForBackground(1.0));
        // Whatever the summary handed to the window's thread has been handled once this has.
        bool flushed = false;
        Dispatch::onMain([&] { flushed = true; });
        QVERIFY(Dispatch::runLoopUntil([&] { return flushed; }, 5));
        QVERIFY(outboxFiles().isEmpty());
        QCOMPARE(readAll(Store::stateURL()), stateBefore);
        for (const Item& memo : memos)
            QVERIFY(!Store::readMeta(memo.dir)->digestedAt);
        QVERIFY(!logText().mid(logged).contains("digest: sent via"));
    }

    // A quit once the summary is mailed waits for its whole record, however long the record takes, where
    // other background work gets a bounded wait: every memo marked and the summary's time moved, so the next
    // summary mails none of them again; the run's completion still logs its line during the quit.
    void quitWhileRecordingWaitsForTheWholeRecord_data() {
        QTest::addColumn<int>("quitAt");
        QTest::newRow("before the first memo") << 0;
        QTest::newRow("halfway") << 60;
        QTest::newRow("at the last memo") << 119;
    }
    void quitWhileRecordingWaitsForTheWholeRecord() {
        QFETCH(int, quitAt);
        ScratchStore store;
        mailOn(true);
        Mailer::providerOverride = Mailer::Provider::outbox;
        QList<Item> memos;
        for (int i = 0; i < 120; ++i)
            memos << memo(QStringLiteral("memo %1").arg(i));
        const QString anchor = isoString(QDateTime::currentDateTimeUtc().addDays(-2));
        Store::updateState([&](Store::State& s) { s.lastDigestAt = anchor; });
        bool inFlight = false;
        MailActions mail(inFlight);
        QVERIFY(Dispatch::waitForBackground(10));

        // The record is held at that memo until the quit has begun.
        std::atomic<bool> held{false};
        DigestRun::beforeMarking = [&](qsizetype at) {
            if (at != quitAt)
                return;
            held = true;
            while (!Dispatch::stopRequested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        const auto unhold = qScopeGuard([] { DigestRun::beforeMarking = {}; });
        const qsizetype logged = logText().size();
        mail.sendDigestNow();
        QVERIFY(Dispatch::runLoopUntil([&] { return held.load(); }, 60));
        QCOMPARE(outboxFiles().size(), 1);

        // The quit, as the application's end makes it, its bounded wait for other work spent.
        Dispatch::requestStop();
        QVERIFY(Dispatch::waitForRecords(60));
        const Store::State state = Store::loadState();
        QVERIFY(state.lastDigestAt && *state.lastDigestAt != anchor);
        for (const Item& memo : memos)
            QCOMPARE(Store::readMeta(memo.dir)->digestedAt, state.lastDigestAt);
        QVERIFY(!inFlight);
        QVERIFY(logText().mid(logged).contains("digest: done via outbox items=120 grouped=false\n"));

        // The next start's summary has nothing left to mail.
        Dispatch::clearStop();
        mail.sendDigestNow();
        QVERIFY(Dispatch::runLoopUntil([&] { return !inFlight; }, 60));
        QVERIFY(logText().mid(logged).contains("digest: nothing to send"));
        QCOMPARE(outboxFiles().size(), 1);
    }

    // A quit that comes while a mail is out waits for the route's answer, up to its bound, and records what
    // the answer says: a summary the service took has its memos marked and the next start mails none of them
    // again; a memo's own mail is marked sent. An answer that does not come within the bound leaves the mail
    // as not sent, its memos unmarked and a retry pending: it may go twice, but it is never lost.
    void aMailOutIsRecordedThroughAQuit_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("summary");       // else a memo's own mail
        QTest::addColumn<double>("answerAfter"); // seconds into the quit; below 0: never
        QTest::newRow("summary, answered 0.5 s into the quit") << "resend" << true << 0.5;
        QTest::newRow("summary, answered 3 s into the quit") << "resend" << true << 3.0;
        QTest::newRow("memo's mail, answered 0.5 s into the quit") << "resend" << false << 0.5;
        QTest::newRow("summary by the mail application, 3 s") << "mail.app" << true << 3.0;
        QTest::newRow("memo's mail by the mail application, 0.5 s") << "mail.app" << false << 0.5;
        QTest::newRow("summary, no answer within the wait") << "resend" << true << -1.0;
        QTest::newRow("memo's mail, no answer within the wait") << "resend" << false << -1.0;
    }
    void aMailOutIsRecordedThroughAQuit() {
        QFETCH(QString, route);
        QFETCH(bool, summary);
        QFETCH(double, answerAfter);
        ScratchStore store;
        ThreadedLoopbackServer service;
        Http::setTestOrigin(service.origin());
        const auto restore = qScopeGuard([] {
            Http::setTestOrigin({});
            TerminationSignals::answerWait = 10;
            ScriptRunner::runnerPath.clear();
            Mailer::mailAppAccounts.reset();
        });
        mailOn(true);
        // The mail application's stand-in notes each send it is given, and sends once it is let go.
        QTemporaryDir scratch;
        const QString started = scratch.filePath("started"), letGo = scratch.filePath("let-go");
        if (route == "mail.app") {
            const QString runner = scratch.filePath("osascript");
            QVERIFY(writeBytes(runner, ("#!/bin/sh\necho >> '" + started + "'\nwhile [ ! -e '" + letGo +
                                        "' ]; do sleep 0.02; done\n")
                                           .toUtf8()));
            QVERIFY(QFile::setPermissions(runner, QFile::ReadOwner | QFile::ExeOwner));
            ScriptRunner::runnerPath = runner;
            Mailer::providerOverride = Mailer::Provider::mailApp;
        }
        const auto sends = [&] {
            return route == "resend" ? service.requests() : int(readAll(started).count('\n'));
        };
        const QString anchor = isoString(QDateTime::currentDateTimeUtc().addDays(-2));
        Store::updateState([&](Store::State& s) { s.lastDigestAt = anchor; });
        QList<Item> memos;
        for (int i = 0; i < (summary ? 30 : 1); ++i)
            memos << memo(QStringLiteral("memo %1").arg(i));
        bool inFlight = false;
        MailActions mail(inFlight);
        QVERIFY(Dispatch::waitForBackground(10));
        if (summary) {
            mail.sendDigestNow();
        } else {
            ImmediateEmail::set(true);
            mail.emailImmediate(memos.first());
        }
        QVERIFY(Dispatch::runLoopUntil([&] { return sends() == 1; }, 60));

        // The quit, as the application's end makes it: the event loop is over.
        const qsizetype logged = logText().size();
        if (answerAfter < 0)
            TerminationSignals::answerWait = 1;
        Dispatch::requestStop();
        const auto quitAt = ThreadedLoopbackServer::Clock::now();
        const auto answerAt = quitAt + std::chrono::milliseconds(int(answerAfter * 1000));
        std::thread mailApp;
        if (answerAfter >= 0) {
            service.answerAt(answerAt, LoopbackServer::reply(200, "{\"id\":\"x\"}"));
            if (route == "mail.app")
                mailApp = std::thread([&] {
                    std::this_thread::sleep_until(answerAt);
                    writeBytes(letGo, {});
                });
        }
        TerminationSignals::waitAtQuit();
        if (mailApp.joinable())
            mailApp.join();
        const QString quitLog = logText().mid(logged);
        QVERIFY2(quitLog.contains(QStringLiteral("quit: waiting up to %1 s for the answer to the mail \"")
                                      .arg(TerminationSignals::answerWait)),
                 qPrintable(quitLog));
        QVERIFY(quitLog.contains("\" via " + route + "\n"));
        QVERIFY2(!inFlight, qPrintable(quitLog));
        const Store::State state = Store::loadState();
        if (answerAfter >= 0) {
            QVERIFY(!quitLog.contains("outcome is unknown"));
            QVERIFY(!state.digestPending);
            QVERIFY(!state.immediatePending);
            for (const Item& memo : memos) {
                const Item stored = *Store::readMeta(memo.dir);
                if (summary)
                    QVERIFY(stored.digestedAt && stored.digestedAt == state.lastDigestAt);
                else
                    QVERIFY(stored.immediateEmailSentAt);
            }
            if (summary)
                QVERIFY(quitLog.contains("digest: sent via " + route + " items=30\n"));
        } else {
            QVERIFY2(quitLog.contains("; its outcome is unknown: kept as not sent"), qPrintable(quitLog));
            const std::optional<MailPending> pending =
                summary ? state.digestPending
                        : (state.immediatePending && state.immediatePending->size() == 1
                               ? std::optional(state.immediatePending->first().pending)
                               : std::nullopt);
            QVERIFY(pending);
            QCOMPARE(pending->reason.value_or(QString()), QStringLiteral("outcome unknown"));
            QCOMPARE(pending->attempts, qint64(1));
            QVERIFY(pending->outboxFile && outboxFiles().contains(*pending->outboxFile));
            QCOMPARE(state.lastDigestAt.value_or(QString()), anchor);
            for (const Item& memo : memos) {
                QVERIFY(!Store::readMeta(memo.dir)->digestedAt);
                QVERIFY(!Store::readMeta(memo.dir)->immediateEmailSentAt);
            }
        }

        // The next start: nothing is sent at once; what was taken is not sent again, and what is unknown
        // waits for its retry.
        Dispatch::clearStop();
        mail.retryMailIfDue(QStringLiteral("launch"));
        if (summary)
            mail.checkDigestDue();
        if (summary && answerAfter >= 0) {
            mail.sendDigestNow();
            QVERIFY(logText().mid(logged).contains("digest: nothing to send"));
        }
        QVERIFY(Dispatch::answersAwaited().isEmpty());
        QVERIFY(Dispatch::waitForBackground(10));
        QCOMPARE(sends(), 1);
    }

    // A memo's own mail is made in the background. A quit that comes while it is being made still hands it
    // to the service and waits for the answer, as for any mail out: the memo is marked sent.
    void aMemosMailBeingMadeGoesOutThroughAQuit() {
        ScratchStore store;
        ThreadedLoopbackServer service;
        Http::setTestOrigin(service.origin());
        const double backgroundWait = TerminationSignals::backgroundWait;
        const auto restore = qScopeGuard([backgroundWait] {
            Http::setTestOrigin({});
            TerminationSignals::backgroundWait = backgroundWait;
        });
        // However slow the machine, the making ends within the quit's wait for background work.
        TerminationSignals::backgroundWait = 60;
        service.answerAt(ThreadedLoopbackServer::Clock::now(), LoopbackServer::reply(200, "{\"id\":\"x\"}"));
        mailOn(true);
        ImmediateEmail::set(true);
        const QList<Item> memos = photoMemos(store, 1);
        QCOMPARE(memos.size(), 1);
        bool inFlight = false;
        MailActions mail(inFlight);
        QVERIFY(Dispatch::waitForBackground(10));
        // The quit as the application's end makes it, right after the save: the event loop is over.
        mail.emailImmediate(memos.first());
        Dispatch::requestStop();
        TerminationSignals::waitAtQuit();
        QCOMPARE(service.requests(), 1);
        QVERIFY(Store::readMeta(memos.first().dir)->immediateEmailSentAt);
        QVERIFY(!Store::loadState().immediatePending);
    }

    void nothingToSendMovesTheAnchor() {
        ScratchStore store;
        mailOn(true);
        Store::updateState([](Store::State& s) {
            s.lastDigestAt = isoString(utc(2020, 1, 1, 0, 0));
            s.digestPending = MailPending{"x", "x", 3, {}, {}};
        });
        bool inFlight = false;
        MailActions mail(inFlight);
        mail.sendDigestNow();
        QVERIFY(!inFlight);
        const Store::State state = Store::loadState();
        QVERIFY(!state.digestPending);
        QVERIFY(parseISO(*state.lastDigestAt)->secsTo(QDateTime::currentDateTimeUtc()) < 60);
        QVERIFY(logText().contains("digest: nothing to send"));
    }

    void immediateMailRetriedThenDropped() {
        ScratchStore store;
        FakeResend resend;
        mailOn(true);
        bool inFlight = false;
        MailActions mail(inFlight);
        const Item saved = memo("바로 보낼 메모");

        // Off: the memo stays for the summary.
        mail.emailImmediate(saved);
        QVERIFY(logText().contains("item " + saved.id +
                                   ": immediate email is off (menu); it stays in the daily summary"));
        QCOMPARE(resend.requests(), 0);

        int menus = 0;
        mail.fillMenu = [&] { ++menus; };
        mail.toggleImmediateEmail();
        QVERIFY(ImmediateEmail::isOn());
        Mailer::resendTimeout = 0.3;
        resend.statuses = {0};
        mail.emailImmediate(saved);
        QVERIFY(Dispatch::runLoopUntil([&] { return Store::loadState().immediatePending.has_value(); }, 10));
        ImmediatePending entry = Store::loadState().immediatePending->first();
        QCOMPARE(entry.itemId, saved.id);
        QCOMPARE(entry.pending.attempts, qint64(1));
        QCOMPARE(entry.pending.reason, std::optional<QString>("timeout"));
        QVERIFY(!Store::readMeta(saved.dir)->immediateEmailSentAt);

        // Not yet due, then due and delivered: stamped at the result, entry gone.
        Mailer::resendTimeout = 30;
        const auto sender = [](const EmailMessage& m, std::function<void(const MailResult&)> done) {
            Mailer::send(m, QStringLiteral("immediate"), std::move(done));
        };
        const QDateTime start = QDateTime::currentDateTimeUtc();
        QCOMPARE(ImmediateMailQueue::retryDue(start.addSecs(9 * 60), true, true, sender), qint64(0));
        QCOMPARE(ImmediateMailQueue::retryDue(start.addSecs(11 * 60), false, true, sender), qint64(0));
        bool done = false;
        QCOMPARE(
            ImmediateMailQueue::retryDue(start.addSecs(11 * 60), true, true, sender, [&] { done = true; }),
            qint64(1));
        QVERIFY(Dispatch::runLoopUntil([&] { return done; }, 5));
        QVERIFY(!Store::loadState().immediatePending);
        QVERIFY(Store::readMeta(saved.dir)->immediateEmailSentAt);
        QVERIFY(logText().contains("item " + saved.id +
                                   ": immediate email sent via resend (after 1 failed attempt(s))"));
        // Both failures and the retry wrote one parked copy only.
        QCOMPARE(outboxFiles().size(), 1);

        // Failing again, then the switch turned off: dropped without sending.
        const Item other = memo("두 번째");
        ImmediateMailQueue::record(MailResult{false, Mailer::Provider::outbox, {}, "offline"}, other.id,
                                   start);
        mail.toggleImmediateEmail();
        QCOMPARE(menus, 2);
        QVERIFY(logText().contains("immediate email on") && logText().contains("immediate email off"));
        bool reached = false;
        QCOMPARE(ImmediateMailQueue::retryDue(
                     start.addSecs(3600), true, false,
                     [&](const EmailMessage&, std::function<void(const MailResult&)>) { reached = true; }),
                 qint64(0));
        QVERIFY(!reached);
        QVERIFY(!Store::loadState().immediatePending);
        QVERIFY(logText().contains("item " + other.id +
                                   ": immediate email retry dropped (immediate email is off)"));
    }

    // The mail tick reads the store and builds each due mail off the window's thread, and builds no mail for
    // an entry that is not due or is dropped; the result of each retry is recorded as before. An entry that
    // another writer records while the tick is at work stays in the list.
    void aRetryBuildsOnlyTheDueMails_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("delivered") << 200;
        QTest::newRow("fails again") << 500;
    }
    void aRetryBuildsOnlyTheDueMails() {
        QFETCH(int, status);
        ScratchStore store;
        FakeResend resend;
        resend.statuses = {status};
        mailOn(true);
        ImmediateEmail::set(true);
        const QList<Item> photos = photoMemos(store, 4);
        QCOMPARE(photos.size(), 4);
        const Item &due = photos[0], &notDue = photos[1], &gone = photos[2], &sent = photos[3];
        const Item meanwhile = memo("그사이 실패한 메모");
        QVERIFY(
            Store::trash(gone, QDateTime::currentDateTimeUtc(), [](const QString&) { return std::nullopt; }));
        QVERIFY(Store::modify(sent, [](Item& stored) {
            stored.immediateEmailSentAt = isoString(QDateTime::currentDateTimeUtc());
            return true;
        }));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const auto failedAgo = [&](const Item& item, int minutes) {
            return ImmediatePending{item.id, MailPending::first(now.addSecs(-60 * minutes), std::nullopt,
                                                                QStringLiteral("offline"))};
        };
        const ImmediatePending waiting = failedAgo(notDue, 5);
        Store::updateState([&](Store::State& s) {
            s.immediatePending = QList<ImmediatePending>{failedAgo(gone, 11), failedAgo(due, 11), waiting,
                                                         failedAgo(sent, 11)};
        });

        QStringList built;
        bool onMain = false;
        ImmediateMailQueue::beforeBuilding = [&](const QString& id) {
            built << id;
            onMain = onMain || Dispatch::isMainThread();
            // Another writer, while the tick is at work.
            ImmediateMailQueue::record(MailResult{false, Mailer::Provider::outbox, {}, "offline"},
                                       meanwhile.id, now);
        };
        const auto restore = qScopeGuard([] { ImmediateMailQueue::beforeBuilding = nullptr; });
        bool inFlight = false;
        MailActions mail(inFlight);
        mail.now = [&] { return now; };
        const qsizetype logged = logText().size();
        mail.checkDigestDue();
        const QString gotLine = status == 200 ? "item " + due.id + ": immediate email sent via resend"
                                              : "item " + due.id + ": immediate email FAILED (http 500)";
        QVERIFY2(Dispatch::runLoopUntil([&] { return logText().mid(logged).contains(gotLine); }, 20),
                 qPrintable(logText().mid(logged)));

        QCOMPARE(built, QStringList{due.id});
        QVERIFY(!onMain);
        QCOMPARE(resend.requests(), 1);
        const QString log = logText().mid(logged);
        for (const Item& dropped : {gone, sent})
            QVERIFY2(log.contains("item " + dropped.id +
                                  ": immediate email retry dropped (memo gone or already sent)"),
                     qPrintable(log));
        const qsizetype retried = log.indexOf("item " + due.id + ": immediate email retry\n");
        QVERIFY(retried >= 0 && retried < log.indexOf(gotLine));
        const QList<ImmediatePending> left =
            Store::loadState().immediatePending.value_or(QList<ImmediatePending>());
        if (status == 200) {
            QVERIFY(Store::readMeta(due.dir)->immediateEmailSentAt);
            QCOMPARE(left.size(), 2);
        } else {
            QVERIFY(!Store::readMeta(due.dir)->immediateEmailSentAt);
            QCOMPARE(left.size(), 3);
            // Failed again: behind the others, one attempt more.
            QCOMPARE(left.last().itemId, due.id);
            QCOMPARE(left.last().pending.attempts, qint64(2));
            QCOMPARE(left.last().pending.reason, std::optional<QString>("http 500"));
        }
        QCOMPARE(left.at(0), waiting);
        QCOMPARE(left.at(1).itemId, meanwhile.id);
    }

    // The store lock and the state lock are taken in one order: a removal records its tombstone in the state
    // under the store lock, a delivered mail marks its memo outside the state lock. Only the ThreadSanitizer
    // build catches a wrong order here, as a lock-order inversion: on one thread the plain build takes both
    // locks in either order and passes.
    void storeAndStateLocksInOneOrder() {
        ScratchStore store;
        Item note = Store::newItem(ItemKind::note, SourceContext::empty(), LinkStrength::none);
        note.notesId = QStringLiteral("x-coredata://N/ICNote/p1");
        note.text = QStringLiteral("노트");
        note = Store::writeMeta(note);
        QVERIFY(
            Store::trash(note, QDateTime::currentDateTimeUtc(), [](const QString&) { return std::nullopt; }));
        QCOMPARE(Store::loadState().notesRemoved, std::optional<QStringList>(QStringList{*note.notesId}));

        const Item sent = memo("보낸 메모");
        const QDateTime at = QDateTime::currentDateTimeUtc();
        ImmediateMailQueue::record(MailResult{false, Mailer::Provider::outbox, {}, "offline"}, sent.id, at);
        ImmediateMailQueue::record(MailResult{true, Mailer::Provider::resend, {}, {}}, sent.id, at);
        QCOMPARE(Store::readMeta(sent.dir)->immediateEmailSentAt, std::optional<QString>(isoString(at)));
        QVERIFY(!Store::loadState().immediatePending);
        QVERIFY(logText().contains("item " + sent.id +
                                   ": immediate email sent via resend (after 1 failed "
                                   "attempt(s))"));
    }

    // The application delegate reaches all of this through its hooks: the menu's summary row runs the syncs
    // first and sends; the per-memo row's check mark follows the switch.
    void delegateWiring() {
        ScratchStore store;
        FakeResend resend;
        mailOn(true);
        memo("메모");
        AppDelegate delegate;
        QStringList asked;
        std::function<void()> stickiesDone;
        delegate.services.notesSyncIfEnabled = [&](const QString& reason, std::function<void()> done) {
            asked << "notes " + reason;
            done();
        };
        delegate.services.stickiesSyncNow = [&](const QString& reason, std::function<void()> done) {
            asked << "stickies " + reason;
            stickiesDone = done;
        };
        delegate.sendDigestNow();
        QVERIFY(Dispatch::runLoopUntil([&] { return bool(stickiesDone); }, 5));
        QVERIFY(delegate.digestInFlight);
        QCOMPARE(resend.requests(), 0);
        stickiesDone();
        QVERIFY(Dispatch::runLoopUntil([&] { return !delegate.digestInFlight; }, 5));
        QCOMPARE(asked, (QStringList{"notes before summary", "stickies before summary"}));
        QCOMPARE(resend.requests(), 1);
        QVERIFY(Store::loadAll().first().digestedAt);

        const auto eachMemoRow = [&]() -> QAction* {
            delegate.fillMenu();
            for (QAction* action : delegate.menu->actions())
                if (action->text() == T("남길 때마다 메일 받기", "Email Each Memo"))
                    return action;
            return nullptr;
        };
        QVERIFY(eachMemoRow() && !eachMemoRow()->isChecked());
        delegate.toggleImmediateEmail();
        QVERIFY(eachMemoRow()->isChecked());
        delegate.toggleImmediateEmail();
        QVERIFY(!eachMemoRow()->isChecked());
    }
};

QTEST_MAIN(TestMailActions)
#include "tst_mail_actions.moc"
