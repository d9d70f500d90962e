// The two mail commands of the built program: one summary at once and a test mail of the newest memo.

#include "store_fixture.h"

#include "foundation/Config.h"
#include "foundation/ItemNames.h"
#include "loopback_server.h"
#include "mail/MailCommands.h"
#include "platform/Http.h"
#include "thread_sanitizer.h"

#include <QDir>
#include <QTest>

// Each test runs the built program in a child process against a scratch store, except the
// imported-note test, which calls MailCommands in this process so that it can point the model at a
// local fake server.
class TestMailCommands : public QObject {
    Q_OBJECT

    static Run orvalin(const QStringList& args, const QString& data,
                       const QMap<QString, QString>& more = {}) {
        // The caller's extra variables are copied first, and then ORVALIN_DATA_DIR is inserted, so
        // the child always uses the scratch data folder even if `more` names that variable too.
        QMap<QString, QString> extra = more;
        extra.insert(QStringLiteral("ORVALIN_DATA_DIR"), data);
        // No desktop notification pops up from a test run.
        extra.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
        return runOrvalin(QStringLiteral(ORVALIN_APP_DIR), args, extra);
    }

    // The outbox files are listed sorted by name, so index 0 is the first by name; the tests use
    // the count to tell how many mails were parked.
    static QStringList outbox() { return QDir(Store::outboxDir()).entryList(QDir::Files, QDir::Name); }

private slots:
    void emptyStore() {
        // The test is skipped under the thread sanitizer because it starts child processes.
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        ScratchStore store;
        // With no memos stored, the summary command only prints its notice, and its exit status is
        // not checked here.
        QCOMPARE(orvalin({"--digest-now"}, dataDir()).out.trimmed(), QStringLiteral("no items to digest"));
        // The test-mail command with nothing stored exits with status 1 instead of parking an
        // empty mail.
        const Run run = orvalin({"--send-test", "x"}, dataDir());
        QCOMPARE(run.status, 1);
        QCOMPARE(run.out.trimmed(), QStringLiteral("no items"));
    }

    // Without a way out the mail is parked; nothing is marked and the summary state stays as it was.
    void parkedWithoutProvider() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        ScratchStore store;
        // Two memos an hour apart, so the test mail can be shown to take only the newer one while
        // the summary takes both.
        Item first = Store::newItem(utc(2026, 10, 17, 0, 0), ItemKind::text, SourceContext::empty(),
                                    LinkStrength::none);
        first.text = QStringLiteral("첫 메모");
        Store::writeMeta(first);
        Item newest = Store::newItem(utc(2026, 10, 17, 1, 0), ItemKind::text, SourceContext::empty(),
                                     LinkStrength::none);
        newest.text = QStringLiteral("새 메모");
        Store::writeMeta(newest);
        // The config has only a recipient and no keys, so the summary text falls back and the mail
        // has no delivery route.
        Config::save(Config{{}, {}, "me@example.com", {}, {}});

        // Both commands run in one process, and the expected output has the summary's fallback
        // line first.
        Run run = orvalin({"--digest-now", "--send-test", "x"}, dataDir());
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out,
                 QStringLiteral("claude: fallback (no ANTHROPIC key in config.json)\nsent via outbox\n"));
        // The combined run leaves a single parked file, and that file is the summary holding both
        // memos.
        QCOMPARE(outbox().size(), 1);
        const QByteArray summary = readAll(Store::outboxDir() + "/" + outbox()[0]);
        QVERIFY(summary.contains("<!-- to: me@example.com · reason: no provider · kind: mail -->"));
        QVERIFY(summary.contains("첫 메모") && summary.contains("새 메모"));

        // ORVALIN_DRY_RUN makes the test mail park with reason dry-run instead of trying delivery.
        run = orvalin({"--send-test", "x"}, dataDir(), {{"ORVALIN_DRY_RUN", "1"}});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out, QStringLiteral("sent via outbox\n"));
        QCOMPARE(outbox().size(), 2);
        // The test mail is picked out from the two outbox files by a word in its file name.
        QString test;
        for (const QString& name : outbox())
            if (name.contains(QStringLiteral("시험")))
                test = QString::fromUtf8(readAll(Store::outboxDir() + "/" + name));
        QVERIFY(test.contains("reason: dry-run · kind: mail"));
        QVERIFY(test.contains("새 메모") && !test.contains("첫 메모"));

        // The in-process index is dropped, so loadAll reads the memo files as the child runs left
        // them.
        Store::index().invalidate();
        // Parking counts as not sent, so no memo gets a digest or immediate-mail mark.
        for (const Item& memo : Store::loadAll())
            QVERIFY(!memo.digestedAt && !memo.immediateEmailSentAt);
        // For the same reason, the summary state gains neither a pending flag nor a last-summary
        // time.
        QVERIFY(!Store::loadState().digestPending && !Store::loadState().lastDigestAt);
    }

    // An imported note longer than the preview the store keeps of it goes to the model whole.
    void digestNowSendsImportedNotesWhole() {
        // This test calls MailCommands directly and starts no child, so it needs no sanitizer
        // skip.
        ScratchStore store;
        Item note = Store::newItem(utc(2026, 10, 16, 9, 0), ItemKind::note, SourceContext::empty(),
                                   LinkStrength::none);
        note.id = QStringLiteral("n-longnote000001");
        note.notesId = QStringLiteral("x-coredata://note/1");
        note.noteTitle = QStringLiteral("긴 노트");
        // The note is 450 characters plus a closing phrase, and the stored preview ends before
        // that phrase, as the next checks prove.
        note.text = QString(450, u'가') + QStringLiteral(" 노트의 끝");
        note.dir = ItemNames::folder(note);
        Store::writeMeta(note);
        QCOMPARE(Store::loadAll().size(), 1);
        QVERIFY(!Store::loadAll()[0].text->contains(QStringLiteral("노트의 끝")));

        LoopbackServer model;
        // The fake model answers 500 to every request, which makes the summary fall back to its
        // own text after the first try.
        model.answer = [](const LoopbackServer::Received&) { return LoopbackServer::reply(500, "busy"); };
        Http::setTestOrigin(model.origin());
        // The model key in the second field makes the command ask the model at all.
        Config::override = Config{{}, QStringLiteral("sk-test"), QStringLiteral("me@example.com"), {}, {}};
        QStringList printed;
        const int status = MailCommands::runDigestNow([&printed](const QString& line) { printed << line; });
        // The global overrides are reset before any QCOMPARE, because a failing compare returns
        // from the test and would leave them set.
        Http::setTestOrigin({});
        Config::override.reset();
        QCOMPARE(status, 0);
        // Exactly one request is made, so a 500 answer is not retried.
        QCOMPARE(model.received.size(), 1);
        // The request body carries the note's full text, including the part that is missing from
        // the stored preview.
        QVERIFY(model.received[0].body.contains("노트의 끝"));
        QVERIFY(printed.value(0).startsWith(QStringLiteral("claude: fallback")));
    }
};

QTEST_MAIN(TestMailCommands)
#include "tst_mail_commands.moc"
