// Pending-mail records and their back-off, the network watch, and the repair of old failed summaries.

#include "store_fixture.h"

#include "foundation/Dates.h"
#include "foundation/Text.h"
#include "mail/MailRepair.h"
#include "mail/MailRetry.h"
#include "mail/NetworkWatch.h"
#include "platform/Dispatch.h"

#include <QJsonDocument>
#include <QTest>

// Tests the retry back-off and due times, the pending-mail record, the network watch's logs and
// callback, and the repair of parked failed summaries.
class TestMailRetry : public QObject {
    Q_OBJECT

    static Item markedMemo(const QString& text, const std::optional<QDateTime>& digested,
                           ItemKind kind = ItemKind::text) {
        // Every memo gets the same creation time; digestedAt is set only when a time is given and
        // is stored as an ISO string.
        Item item = Store::newItem(utc(2026, 10, 17, 1, 0), kind, SourceContext::empty(), LinkStrength::none);
        item.text = text;
        if (digested)
            item.digestedAt = isoString(*digested);
        return Store::writeMeta(item);
    }

    // Writes a minimal parked file whose header comment has the "to · reason · kind" form Mailer
    // writes, and returns its path.
    static QString outboxFile(const QString& name, const QString& comment) {
        const QString path = Store::outboxDir() + "/" + name;
        writeBytes(path, ("<!doctype html><meta charset=\"utf-8\"><title>x</title>\n<!-- " + comment +
                          " -->\n<h3>x</h3>\n<p>body</p>")
                             .toUtf8());
        return path;
    }

private slots:
    void backoffGaps() {
        QList<qint64> minutes;
        // The gap doubles from 10 minutes per attempt and stops at 60: 10, 20, 40, then 60 from
        // the fourth attempt on.
        for (qint64 n = 1; n <= 5; ++n)
            minutes << MailRetry::backoffMinutes(n);
        QCOMPARE(minutes, (QList<qint64>{10, 20, 40, 60, 60}));
        // backoff is in seconds; zero or negative attempts are treated like the first (600 s), and
        // the largest qint64 gives the 3600 s cap instead of overflowing.
        QCOMPARE(MailRetry::backoff(0), 600.0);
        QCOMPARE(MailRetry::backoff(-3), 600.0);
        QCOMPARE(MailRetry::backoff(std::numeric_limits<qint64>::max()), 3600.0);
    }

    void dueOnlyAfterGapAndOnline() {
        const QDateTime last = utc(2026, 10, 17, 0, 0);
        // The fields are since, last attempt, attempts, outbox file and reason, in that order.
        MailPending p{isoString(last), isoString(last), 1, {}, {}};
        // After one attempt a mail is due once 600 s have passed since the last attempt, so 599 s
        // is too early.
        QVERIFY(!MailRetry::due(p, last.addSecs(599), true));
        QVERIFY(MailRetry::due(p, last.addSecs(600), true));
        // Offline, a mail is never due, however long ago the last attempt was.
        QVERIFY(!MailRetry::due(p, last.addDays(30), false));
        // A clock earlier than the last attempt is not due.
        QVERIFY(!MailRetry::due(p, last.addSecs(-60), true));
        p.attempts = 2;
        QVERIFY(!MailRetry::due(p, last.addSecs(1199), true));
        QVERIFY(MailRetry::due(p, last.addSecs(1200), true));
        // A last attempt that cannot be read as a time is never due.
        p.lastAttempt = QStringLiteral("yesterday");
        QVERIFY(!MailRetry::due(p, last.addDays(30), true));
    }

    // failed starts a record at attempt 1 when there is none; after that it keeps since, moves
    // lastAttempt, adds one to attempts, keeps the old file when the new result has none, and
    // takes the reason from the newest result even when it is empty.
    void failedAdvancesRecord() {
        const QDateTime t1 = utc(2026, 10, 17, 0, 0);
        const QDateTime t2 = t1.addSecs(700);
        const MailPending first = MailRetry::failed(
            std::nullopt, MailResult{false, Mailer::Provider::outbox, "a.html", "offline"}, t1);
        QCOMPARE(first, (MailPending{isoString(t1), isoString(t1), 1, "a.html", "offline"}));
        const MailPending second =
            MailRetry::failed(first, MailResult{false, Mailer::Provider::outbox, {}, "timeout"}, t2);
        QCOMPARE(second, (MailPending{isoString(t1), isoString(t2), 2, "a.html", "timeout"}));
        const MailPending third =
            MailRetry::failed(second, MailResult{false, Mailer::Provider::outbox, "b.html", {}}, t2);
        QCOMPARE(third.outboxFile, std::optional<QString>("b.html"));
        QVERIFY(!third.reason);
        QCOMPARE(third.attempts, qint64(3));
        // Without file and reason only the three required keys are written.
        const QByteArray json = Store::lineEncoder.encode(MailPending{"s", "l", 1, {}, {}}.toJson());
        QCOMPARE(json, QByteArray(R"({"attempts":1,"lastAttempt":"l","since":"s"})"));
    }

    // The watch logs only changes between online and offline, and it calls onBecameSatisfied on
    // each return online.
    void networkWatchTransitions() {
        ScratchStore store;
        NetworkWatch watch;
        int calls = 0;
        const auto feed = [&](std::initializer_list<bool> reports) {
            for (bool r : reports)
                watch.report(r);
            // Gives the watch's queued work time to run before the log is counted.
            Dispatch::runLoopFor(0.05);
        };
        const auto count = [](const QString& line) { return logText().count(line); };
        // Starting online and staying online logs nothing.
        feed({true, true});
        QCOMPARE(count("network: "), 0);
        watch.onBecameSatisfied = [&] { ++calls; };
        // Two offline reports in a row log offline once, and the return online calls the callback
        // once.
        feed({false, false, true});
        QCOMPARE(count("network: offline"), 1);
        QCOMPARE(count("network: back online"), 1);
        QCOMPARE(calls, 1);
        QVERIFY(watch.isSatisfied);
        // Without a callback coming back only logs.
        watch.onBecameSatisfied = nullptr;
        feed({false, true});
        QCOMPARE(count("network: back online"), 2);
        // A report that arrives after the watch is gone does nothing.
        auto* gone = new NetworkWatch;
        gone->onBecameSatisfied = [&] { ++calls; };
        // The offline report is made just before the delete, and the unchanged count of 2 shows it
        // was never logged.
        gone->report(false);
        delete gone;
        Dispatch::runLoopFor(0.05);
        QCOMPARE(count("network: offline"), 2);
    }

    void repairClearsMarksInWindowOnce() {
        ScratchStore store;
        // 12:00:00 Korea time is 03:00:00 UTC.
        const QDateTime at = utc(2026, 10, 17, 3, 0, 0);
        // Marks from half a second before up to five seconds after that time are counted as part
        // of the summary, while marks two seconds before or six seconds after are left alone.
        const Item early = markedMemo("early", at.addMSecs(-500));
        const Item exact = markedMemo("exact", at);
        const Item late = markedMemo("late", at.addSecs(5));
        const Item tooEarly = markedMemo("too early", at.addSecs(-2));
        const Item tooLate = markedMemo("too late", at.addSecs(6));
        const Item never = markedMemo("never", std::nullopt);
        // The file system may hand back the name decomposed.
        const QString failed = nfd("20261017-120000--오발린--10월-17일-정리본.html");
        outboxFile(failed, "to: a@b.c · reason: resend failed");
        outboxFile("20261017-120000--오발린--10월-17일-정리본-2.html",
                   "to: a@b.c · reason: resend failed · kind: digest");
        // A dry-run park is not a failed summary, so it is not re-queued.
        outboxFile("20261017-120001--오발린--10월-17일-정리본.html", "to: a@b.c · reason: dry-run");
        // A parked immediate mail is not a summary, so it is not re-queued.
        outboxFile("20261017-120002--오발린--메모.html", "to: a@b.c · reason: mail.app failed");
        // A name without the timestamp is not re-queued.
        outboxFile("garbage-정리본.html", "to: a@b.c · reason: resend failed");
        // An earlier entry in the re-queued list must survive, with the new file appended after
        // it.
        Store::updateState(
            [](Store::State& s) { s.requeuedOutboxFiles = QStringList{"19990101-000000-old.html"}; });

        const auto result = MailRepair::requeueFailedDigests();
        QCOMPARE(result.size(), 1);
        QCOMPARE(result[0].file, failed);
        QStringList expected{early.id, exact.id, late.id};
        QStringList ids = result[0].itemIds;
        std::sort(ids.begin(), ids.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(ids, expected);
        for (const Item& memo : {early, exact, late})
            QVERIFY(!Store::readMeta(memo.dir)->digestedAt);
        for (const Item& memo : {tooEarly, tooLate})
            QVERIFY(Store::readMeta(memo.dir)->digestedAt);
        QVERIFY(!Store::readMeta(never.dir)->digestedAt);
        QCOMPARE(*Store::loadState().requeuedOutboxFiles, (QStringList{"19990101-000000-old.html", failed}));
        // The log line names the file and the count of memos it re-queued, here 3.
        QVERIFY(logText().contains("mail repair: " + failed +
                                   " was a FAILED summary marked as sent — re-queued 3 memo(s) for the next "
                                   "summary [\""));

        // Marked again by a later summary: the same file is not handled twice, and nothing is written.
        Store::modify(early, [&](Item& i) {
            i.digestedAt = isoString(at);
            return true;
        });
        const QByteArray before = readAll(Store::stateURL());
        QVERIFY(MailRepair::requeueFailedDigests().isEmpty());
        QVERIFY(Store::readMeta(early.dir)->digestedAt);
        // The state file stays byte for byte the same, so nothing was written.
        QCOMPARE(readAll(Store::stateURL()), before);
    }

    void repairWithoutOutbox() {
        ScratchStore store;
        // Without an outbox folder the repair finds nothing and does not create the state file.
        QVERIFY(MailRepair::requeueFailedDigests().isEmpty());
        QVERIFY(!QFile::exists(Store::stateURL()));
    }
};

QTEST_MAIN(TestMailRetry)
#include "tst_mail_retry.moc"
