// Mail delivery: route choice, the outbox file, the Mail script and the Resend request.

#include "loopback_server.h"
#include "store_fixture.h"

#include "foundation/Text.h"
#include "mail/Mailer.h"
#include "platform/Dispatch.h"
#include "platform/Http.h"
#include "thread_sanitizer.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>

#include <cstdio>

class TestMailer : public QObject {
    Q_OBJECT

    static QStringList outboxFiles() { return QDir(Store::outboxDir()).entryList(QDir::Files, QDir::Name); }

private slots:
    // Runs before each test function and clears the static overrides that tests set, so no route
    // or account count carries over.
    void init() {
        Mailer::providerOverride.reset();
        Mailer::configOverride.reset();
        Mailer::mailAppAccounts.reset();
    }

    void outboxNames() {
        // 8:46:30 on 17 October 2026, Korea time.
        QCOMPARE(Mailer::outboxName("[오발린] 10월 17일 정리본", utc(2026, 10, 16, 23, 46, 30)),
                 QStringLiteral("20261017-084630--오발린--10월-17일-정리본.html"));
        // Sixty Hangul syllables are cut to 40 characters.
        QCOMPARE(graphemeCount(Mailer::slug(QString(60, QChar(0xAC00)))), 40);
        // Hyphens are not merged: six punctuation and space characters give six hyphens.
        QCOMPARE(Mailer::slug("!?.. ,"), QStringLiteral("------"));
        // Decomposed Hangul keeps its marks and counts by characters.
        QCOMPARE(nfc(Mailer::slug(nfd("정리본"))), QStringLiteral("정리본"));
    }

    void outboxContentHeader() {
        const QString content = QString::fromUtf8(
            Mailer::outboxContent("a \"b\" & <c>", "<p>hi</p>", "", "resend failed", "digest"));
        QCOMPARE(content,
                 QStringLiteral("<!doctype html><meta charset=\"utf-8\"><title>a &quot;b&quot; &amp; "
                                "&lt;c&gt;</title>\n<!-- to: - · reason: resend failed · kind: digest "
                                "-->\n<h3 style=\"font-family:-apple-system,sans-serif;color:#888;"
                                "font-weight:normal\">a &quot;b&quot; &amp; &lt;c&gt;</h3>\n<p>hi</p>"));
        // A recipient can never end the comment it is written into.
        const QString hostile = QString::fromUtf8(
            Mailer::outboxContent("s", "<p>x</p>", "a@b.c --><script>", "no provider", "mail"));
        // The ">" of the recipient is escaped, so only the closing "-->" of the header comment
        // itself remains.
        QCOMPARE(hostile.count("-->"), 1);
        QVERIFY(hostile.contains("<!-- to: a@b.c --&gt;<script&gt; · reason: no provider · kind: mail -->"));
    }

    void outboxWritesNeverCollide() {
        ScratchStore store;
        // The recipient in the header comes from configOverride, whose third field is the
        // recipient.
        Mailer::configOverride = Config{{}, {}, "me@example.com", {}, {}};
        QStringList names;
        for (int i = 0; i < 3; ++i)
            names << *Mailer::writeOutbox("같은 제목", QString("<p>%1</p>").arg(i), "resend failed",
                                          "immediate");
        // Three writes with the same subject in the same second still get three distinct names.
        QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), 3);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(names[i].endsWith(".html"));
            QVERIFY(
                readAll(Store::outboxDir() + "/" + names[i]).endsWith(QString("<p>%1</p>").arg(i).toUtf8()));
            QVERIFY(readAll(Store::outboxDir() + "/" + names[i]).contains("to: me@example.com · "));
        }
        // A retry writes its own earlier file again; a name that is gone or points elsewhere parks afresh.
        QCOMPARE(*Mailer::writeOutbox("같은 제목", "<p>again</p>", "resend failed", "immediate", names[0]),
                 names[0]);
        QVERIFY(readAll(Store::outboxDir() + "/" + names[0]).endsWith("<p>again</p>"));
        // A name that climbs out of the outbox is not reused, and a fresh file is written instead,
        // making four in all.
        const auto fresh = Mailer::writeOutbox("같은 제목", "<p>x</p>", "resend failed", "immediate",
                                               QStringLiteral("../state.json"));
        QVERIFY(fresh && !names.contains(*fresh));
        QCOMPARE(outboxFiles().size(), 4);
        QVERIFY(logText().contains("mail outbox wrote " + names[0] + " (resend failed)"));
    }

    void outboxWriteFailure() {
        ScratchStore store;
        QDir().mkpath(dataDir());
        // A plain file sits where the outbox folder should be, so the write fails, returns nothing
        // and logs the error.
        writeBytes(Store::outboxDir(), "a file where the folder belongs");
        QVERIFY(!Mailer::writeOutbox("s", "h", "no provider"));
        QVERIFY(logText().contains("outbox write failed: "));
    }

    void routeChoice() {
        ScratchStore store;
        const Config keyAndTo{"re_key", {}, "me@example.com", {}, {}};
        // A true second argument forces the outbox even with a Resend key and a recipient.
        QCOMPARE(Mailer::toString(Mailer::provider(keyAndTo, true)),
                 Mailer::toString(Mailer::Provider::outbox));
        // No recipient: the Mail application is not even asked.
        QCOMPARE(Mailer::toString(Mailer::provider(Config{"re_key", {}, "  ", {}, {}}, false)),
                 Mailer::toString(Mailer::Provider::outbox));
        // The recipient is only blank, so the route is decided before the Mail account count is
        // probed, and it stays unset.
        QVERIFY(!Mailer::mailAppAccounts);
        QCOMPARE(Mailer::toString(Mailer::provider(keyAndTo, false)),
                 Mailer::toString(Mailer::Provider::resend));
        // Without a key: Mail was never set up here, asked once per process.
        const Config toOnly{{}, {}, "me@example.com", {}, {}};
        // Without a key the Mail accounts are probed; none are found here, so the route is the
        // outbox.
        QCOMPARE(Mailer::toString(Mailer::provider(toOnly, false)),
                 Mailer::toString(Mailer::Provider::outbox));
        // An empty key counts as no key.
        QCOMPARE(Mailer::toString(Mailer::provider(Config{"", {}, "me@example.com", {}, {}}, false)),
                 Mailer::toString(Mailer::Provider::outbox));
        // The probe result is cached, so two calls log the skip once.
        QCOMPARE(logText().count("mail.app: never set up, skipping"), 1);
        // With a preset count of two accounts, the key-less route becomes the Mail application.
        Mailer::mailAppAccounts = 2;
        QCOMPARE(Mailer::toString(Mailer::provider(toOnly, false)),
                 Mailer::toString(Mailer::Provider::mailApp));
    }

    void mailAppScriptQuoting() {
        const QString script =
            Mailer::mailAppScript("say \"hi\" \\ now", "body", "me@example.com", {"/tmp/a \"b\".png"});
        // Quotes and backslashes are escaped for the script, the content gets a trailing newline,
        // and each attachment goes after the last paragraph as a POSIX file.
        QCOMPARE(script, QStringLiteral(
                             "tell application \"Mail\"\n  set msg to make new outgoing message with "
                             "properties {subject:\"say \\\"hi\\\" \\\\ now\", content:\"body\n\", "
                             "visible:false}\n  tell msg\n    make new to recipient at end of to "
                             "recipients with properties {address:\"me@example.com\"}\n    make new "
                             "attachment with properties {file name:(POSIX file \"/tmp/a \\\"b\\\".png\")} "
                             "at after the last paragraph\n  end tell\n  send msg\nend tell"));
    }

    void resendRequestParts() {
        const QJsonObject body =
            QJsonDocument::fromJson(
                Mailer::resendBody("Orvalin <m@o.app>", "me@example.com", "s", "<p/>", "t"))
                .object();
        // The body has exactly these five keys; QJsonObject lists keys sorted.
        QCOMPARE(body.keys(), (QStringList{"from", "html", "subject", "text", "to"}));
        // The recipient is sent as a one-element array.
        QCOMPARE(body["to"].toArray(), QJsonArray{"me@example.com"});
        QCOMPARE(body["html"].toString(), QStringLiteral("<p/>"));

        struct Case {
            int status;
            QString transport;
            std::optional<QString> failure;
        };
        // Any 2xx status is success and every other status is "http N", including 302; a transport
        // error wins over the status, so 200 with a timeout fails as timeout.
        for (const Case& c :
             {Case{202, "", std::nullopt}, Case{200, "", std::nullopt}, Case{500, "", "http 500"},
              Case{302, "", "http 302"}, Case{0, "offline", "offline"}, Case{200, "timeout", "timeout"}})
            QCOMPARE(Mailer::resendFailure(c.status, c.transport), c.failure);
    }
    // One delivery through the fake Resend service for each kind of answer.
    void resendOutcomes_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("delivered");
        QTest::addColumn<QString>("failure");
        QTest::newRow("accepted") << 202 << true << "";
        QTest::newRow("server error") << 500 << false << "http 500";
        QTest::newRow("no answer") << 0 << false << "timeout";
    }
    void resendOutcomes() {
        QFETCH(int, status);
        QFETCH(bool, delivered);
        QFETCH(QString, failure);
        ScratchStore store;
        LoopbackServer server;
        // An empty reply from the answer function means the server sends nothing, which gives the
        // no-answer row.
        server.answer = [&](const LoopbackServer::Received&) {
            return status ? LoopbackServer::reply(status, "{\"message\":\"server error\"}") : QByteArray();
        };
        Http::setTestOrigin(server.origin());
        Mailer::configOverride = Config{"re_key", {}, "me@example.com", {}, {}};
        // Only the row that never gets an answer waits out the time limit; the others answer however slow the
        // machine is.
        Mailer::resendTimeout = status ? 30 : 0.3;
        std::optional<MailResult> result;
        Mailer::send(EmailMessage{"[Orvalin] 10월 17일 정리본", "<p>x</p>", "x", {}},
                     QStringLiteral("digest"), [&](const MailResult& r) { result = r; });
        // The Resend route completes through the event loop, not inside send.
        QVERIFY(!result);
        QVERIFY(Dispatch::runLoopUntil([&] { return result.has_value(); }, 10));
        // The test origin and timeout are restored before the compares, because a failing compare
        // returns early.
        Http::setTestOrigin({});
        Mailer::resendTimeout = 30;
        // lastProvider records the route that was tried, while a failed result reports the outbox
        // it was parked in.
        QCOMPARE(Mailer::toString(Mailer::lastProvider), QStringLiteral("resend"));
        QCOMPARE(result->delivered, delivered);
        QCOMPARE(result->failure.value_or(QString()), failure);
        QCOMPARE(server.received.size(), 1);
        QCOMPARE(server.received[0].path, QByteArray("/emails"));
        // The key travels as a bearer token.
        QCOMPARE(server.received[0].header("authorization"), QByteArray("Bearer re_key"));
        if (delivered) {
            QCOMPARE(Mailer::toString(result->provider), QStringLiteral("resend"));
            QVERIFY(!result->parkedFile);
            QVERIFY(outboxFiles().isEmpty());
        } else {
            QCOMPARE(Mailer::toString(result->provider), QStringLiteral("outbox"));
            QCOMPARE(outboxFiles(), QStringList{*result->parkedFile});
            QVERIFY(readAll(Store::outboxDir() + "/" + *result->parkedFile)
                        .contains("reason: resend failed · kind: digest"));
        }
        // A 500 answer is logged with its status and the service's reply body.
        if (status == 500)
            QVERIFY(logText().contains("mail resend status=500 fail  {\"message\":\"server error\"}"));
    }

    // A reply that never ends is cut off: the mail is parked, as for any failed delivery.
    void endlessResendReplyParks() {
        ScratchStore store;
        LoopbackServer server;
        // The server keeps sending without end; the client stops reading and fails with a 200
        // status and "error response too large".
        server.endless = [](const LoopbackServer::Received&) { return true; };
        Http::setTestOrigin(server.origin());
        Mailer::configOverride = Config{"re_key", {}, "me@example.com", {}, {}};
        std::optional<MailResult> result;
        Mailer::send(EmailMessage{"s", "<p/>", "t", {}}, [&](const MailResult& r) { result = r; });
        QVERIFY(Dispatch::runLoopUntil([&] { return result.has_value(); }, 20));
        Http::setTestOrigin({});
        QVERIFY(!result->delivered);
        QCOMPARE(Mailer::toString(result->provider), QStringLiteral("outbox"));
        QVERIFY(logText().contains("mail resend status=200 fail error response too large"));
    }

    // The service's reply is logged without the key, even when it echoes the key back.
    void resendLogMasksTheKey() {
        ScratchStore store;
        LoopbackServer server;
        // The server puts the whole authorization header back into its error body.
        server.answer = [](const LoopbackServer::Received& request) {
            return LoopbackServer::reply(401,
                                         "{\"message\":\"bad " + request.header("authorization") + "\"}");
        };
        Http::setTestOrigin(server.origin());
        Mailer::configOverride = Config{"re_secret_key", {}, "me@example.com", {}, {}};
        std::optional<MailResult> result;
        Mailer::send(EmailMessage{"s", "<p/>", "t", {}}, [&](const MailResult& r) { result = r; });
        QVERIFY(Dispatch::runLoopUntil([&] { return result.has_value(); }, 10));
        Http::setTestOrigin({});
        QCOMPARE(result->failure, std::optional<QString>("http 401"));
        const QString text = logText();
        // In the log the key is replaced by "[key]", and the raw key never appears.
        QVERIFY2(text.contains("mail resend status=401 fail  {\"message\":\"bad Bearer [key]\"}\n"),
                 qPrintable(text));
        QVERIFY(!text.contains("re_secret_key"));
    }

    // A key that could add request headers sends nothing: the route is chosen as without a key, and even a
    // forced Resend route never hands it to a transport.
    void keyWithLineBreaksSendsNothing() {
        ScratchStore store;
        LoopbackServer server;
        Http::setTestOrigin(server.origin());
        // The key contains CR and LF followed by a header line.
        Mailer::configOverride = Config{"re_key\r\nX-Injected: yes", {}, "me@example.com", {}, {}};
        std::optional<MailResult> result;
        Mailer::send(EmailMessage{"s", "<p/>", "t", {}}, [&](const MailResult& r) { result = r; });
        QVERIFY(Dispatch::runLoopUntil([&] { return result.has_value(); }, 10));
        // The key is treated as missing, so the route falls to the outbox.
        QCOMPARE(Mailer::toString(Mailer::lastProvider), QStringLiteral("outbox"));

        int calls = 0;
        // The transport counts calls; the key never reaches it.
        Mailer::resendTransport = [&](const Http::Request&, Http::Completion) { ++calls; };
        Mailer::providerOverride = Mailer::Provider::resend;
        result.reset();
        Mailer::send(EmailMessage{"s", "<p/>", "t", {}}, [&](const MailResult& r) { result = r; });
        QVERIFY(Dispatch::runLoopUntil([&] { return result.has_value(); }, 10));
        Mailer::resendTransport = nullptr;
        // Gives any late queued call a moment to run before calls is checked.
        Dispatch::runLoopFor(0.1);
        Http::setTestOrigin({});
        QCOMPARE(calls, 0);
        // The forced route fails as if no key were set, parks the mail, and sends nothing to the
        // server.
        QCOMPARE(result->failure, std::optional<QString>("no resend key"));
        QVERIFY(result->parkedFile);
        QVERIFY(server.received.isEmpty());
        QVERIFY(!logText().contains("X-Injected"));
    }

    // A forced Resend route without a transport never reaches the service; with one, the transport gets it.
    void forcedRoutes() {
        ScratchStore store;
        Mailer::configOverride = Config{"re_key", {}, "me@example.com", {}, {}};
        Mailer::providerOverride = Mailer::Provider::resend;
        std::optional<MailResult> result;
        // With no transport installed, the forced Resend route parks at once with reason "no
        // provider" and reports the mail as delivered.
        Mailer::send(EmailMessage{"s", "<p/>", "t", {}}, [&](const MailResult& r) { result = r; });
        QVERIFY(result && result->delivered);
        QCOMPARE(Mailer::toString(Mailer::lastProvider), QStringLiteral("outbox"));
        QVERIFY(readAll(Store::outboxDir() + "/" + outboxFiles().value(0))
                    .contains("reason: no provider · kind: mail"));

        int calls = 0;
        // With a transport installed, the request goes to the real Resend address, since no test
        // origin is set in this test.
        Mailer::resendTransport = [&](const Http::Request& request, Http::Completion done) {
            ++calls;
            QCOMPARE(request.url.toString(), QStringLiteral("https://api.resend.com/emails"));
            Http::Response offline;
            // A temporary network failure is what the mailer reports as "offline".
            offline.errorCode = QNetworkReply::TemporaryNetworkFailureError;
            // Answered from another thread, as a real client may.
            Dispatch::inBackground([done, offline] { done(offline); });
        };
        result.reset();
        Mailer::send(EmailMessage{"s", "<p/>", "t", {}}, QStringLiteral("immediate"),
                     [&](const MailResult& r) { result = r; });
        QVERIFY(Dispatch::runLoopUntil([&] { return result.has_value(); }, 5));
        Mailer::resendTransport = nullptr;
        QCOMPARE(calls, 1);
        // The offline answer, which comes from a background thread, still reaches the completion,
        // and the mail is parked.
        QCOMPARE(result->failure, std::optional<QString>("offline"));
        QVERIFY(result->parkedFile);
    }

    // There is no Mail application here: its attempt fails and the mail is parked with that reason.
    void mailAppRouteFails() {
        ScratchStore store;
        Mailer::configOverride = Config{{}, {}, "me@example.com", {}, {}};
        Mailer::providerOverride = Mailer::Provider::mailApp;
        std::optional<MailResult> result;
        // The attachment path is never read, because the Mail application attempt fails first.
        Mailer::send(EmailMessage{"s", "<p/>", "t", {"/tmp/photo.png"}},
                     [&](const MailResult& r) { result = r; });
        QVERIFY(Dispatch::runLoopUntil([&] { return result.has_value(); }, 10));
        QCOMPARE(result->failure, std::optional<QString>("mail.app failed"));
        QVERIFY(!result->delivered);
        QVERIFY(readAll(Store::outboxDir() + "/" + *result->parkedFile)
                    .contains("reason: mail.app failed · kind: mail"));
        QVERIFY(logText().contains("mail.app send failed: "));
    }

    // The demo edition and a dry run park every mail with their reason and never make a request; each runs
    // in a child process, since the edition and the run mode are fixed for a process.
    void parkingModes_data() {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("reason");
        QTest::newRow("demo") << "ORVALIN_DEMO"
                              << "demo";
        QTest::newRow("dry run") << "ORVALIN_DRY_RUN"
                                 << "dry-run";
    }
    void parkingModes() {
        SKIP_UNDER_THREAD_SANITIZER("runs itself again in a child process");
        QFETCH(QString, variable);
        QFETCH(QString, reason);
        ScratchStore store;
        QProcess child;
        // The child gets the system environment plus the mode variable and its own data folder
        // inside the scratch store.
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(variable, "1");
        environment.insert("ORVALIN_DATA_DIR", store.path("child"));
        child.setProcessEnvironment(environment);
        // Runs this same test program with --park-child, which main sends to parkChild.
        child.start(QCoreApplication::applicationFilePath(), {"--park-child"});
        QVERIFY(child.waitForFinished(30000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        // A Resend key and a recipient are both set, yet the mail is delivered to the outbox with
        // no request made and the mode's name as the reason.
        QCOMPARE(out, "delivered=1 provider=outbox requests=0 reason=" + reason);
    }
};

// The child of parkingModes: one summary sent with a Resend key and a recipient, reported on one line.
static int parkChild(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The local server only counts requests; in these modes it should get none.
    LoopbackServer server;
    Http::setTestOrigin(server.origin());
    Mailer::configOverride = Config{"re_key", {}, "me@example.com", {}, {}};
    std::optional<MailResult> result;
    Mailer::send(EmailMessage{"[Orvalin] 정리본", "<p>x</p>", "x", {}}, QStringLiteral("digest"),
                 [&](const MailResult& r) { result = r; });
    // Waits a fixed 0.3 s instead of waiting for the result, so a mode that never calls back still
    // prints "none".
    Dispatch::runLoopFor(0.3);
    const QStringList files = QDir(Store::outboxDir()).entryList(QDir::Files);
    const QString head =
        files.isEmpty() ? QString() : QString::fromUtf8(readAll(Store::outboxDir() + "/" + files[0]));
    // The reason is cut from the header, so "… · reason: demo · kind: digest" gives "demo", and no
    // file gives an empty string.
    const QString reason = head.section(" · reason: ", 1).section(" · ", 0, 0);
    std::printf("delivered=%d provider=%s requests=%d reason=%s\n", result && result->delivered,
                result ? qPrintable(Mailer::toString(result->provider)) : "none", int(server.received.size()),
                qPrintable(reason));
    return 0;
}

int main(int argc, char** argv) {
    // The child argument is checked before any application object exists, so the child builds only
    // its own QCoreApplication.
    if (argc > 1 && QByteArray(argv[1]) == "--park-child")
        return parkChild(argc, argv);
    QApplication app(argc, argv);
    TestMailer test;
    // Sets the source path that QTest uses to find test data, as QTEST_MAIN would.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mailer.moc"
