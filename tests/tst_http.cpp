// The shared HTTPS client against a loopback server, in a headless application as the command-line runs use
// it.

#include "loopback_server.h"
#include "platform/Dispatch.h"
#include "platform/Http.h"
#include "test_support.h"

#include <QNetworkReply>
#include <QTemporaryDir>
#include <QThread>

namespace {

// What run hands back: how many times the completion ran, whether it ran on the main thread, and
// the last response it got.
struct Outcome {
    int calls = 0;
    bool onMain = false;
    Http::Response response;
};

// Sends the request and waits until its completion ran (or the wait gives up).
Outcome run(const Http::Request& request, double wait = 10) {
    // The completion holds its own reference, so if the wait gives up and run returns, a late
    // completion still writes into a live Outcome.
    auto outcome = std::make_shared<Outcome>();
    Http::send(request, [outcome](const Http::Response& r) {
        ++outcome->calls;
        outcome->onMain = Dispatch::isMainThread();
        outcome->response = r;
    });
    // Runs the event loop for up to wait seconds. If the wait gives up, calls stays 0 in the copy
    // returned.
    Dispatch::runLoopUntil([&] { return outcome->calls > 0; }, wait);
    return *outcome;
}

} // namespace

class TestHttp : public QObject {
    Q_OBJECT

private slots:
    // Clears the test origin after each test, so the reroute set in testOriginReroutesServiceHosts
    // reaches no other test.
    void cleanup() { Http::setTestOrigin({}); }

    // The server records every request, so the check can see what was sent as well as what came
    // back.
    void postCarriesHeadersAndBodyAndReadsTheReply() {
        LoopbackServer server;
        server.answer = [](const LoopbackServer::Received&) {
            return LoopbackServer::reply(200, "{\"a\":1}", {"X-Thing: yes"});
        };
        Http::Request request;
        request.method = "POST";
        request.url = server.url("/v1/messages?q=1");
        request.headers = {{"x-api-key", "k"}, {"content-type", "application/json"}};
        request.body = "{\"b\":\"\\/\"}";
        const Outcome outcome = run(request);
        QCOMPARE(outcome.calls, 1);
        QVERIFY(outcome.onMain);
        QVERIFY(outcome.response.ok());
        QCOMPARE(outcome.response.status, 200);
        QCOMPARE(outcome.response.body, QByteArray("{\"a\":1}"));
        // The reply header is written X-Thing and looked up as x-thing, so header lookup ignores
        // case.
        QCOMPARE(outcome.response.header("x-thing"), QByteArray("yes"));
        QCOMPARE(server.received.size(), 1);
        const auto& got = server.received[0];
        QCOMPARE(got.method, QByteArray("POST"));
        QCOMPARE(got.path, QByteArray("/v1/messages?q=1"));
        QCOMPARE(got.header("x-api-key"), QByteArray("k"));
        // Exactly one content-type arrives, so the client adds no second one next to the caller's.
        QCOMPARE(got.count("content-type"), 1);
        // The body arrives byte for byte, escaped slash included.
        QCOMPARE(got.body, request.body);
    }

    // A status is an answer, not a transport failure: the caller judges it.
    void statusesAreReportedNotFailed_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("201") << 201;
        QTest::newRow("400") << 400;
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
        QTest::newRow("503") << 503;
    }
    // Each status arrives with its body and an empty failure.
    void statusesAreReportedNotFailed() {
        QFETCH(int, status);
        LoopbackServer server;
        server.answer = [status](const LoopbackServer::Received&) {
            return LoopbackServer::reply(status, "why");
        };
        const Outcome outcome = run({.url = server.url("/x")});
        QCOMPARE(outcome.response.status, status);
        QCOMPARE(outcome.response.failure, QString());
        QCOMPARE(outcome.response.body, QByteArray("why"));
    }

    // A stalled server ends at the request's time limit or at its idle limit, as "timeout", exactly once.
    void stalledServerTimesOut_data() {
        QTest::addColumn<double>("timeout");
        QTest::addColumn<double>("idle");
        QTest::newRow("time limit") << 0.3 << 0.0;
        QTest::newRow("idle limit") << 30.0 << 0.3;
    }
    // The server never answers. In the first row only the 0.3 s time limit can end the request
    // soon. In the second row the time limit is 30 s, so the 0.3 s idle limit must end it.
    void stalledServerTimesOut() {
        QFETCH(double, timeout);
        QFETCH(double, idle);
        LoopbackServer server;
        server.answer = [](const LoopbackServer::Received&) { return QByteArray(); };
        // Shared, so the completion still has live storage whenever it runs.
        auto calls = std::make_shared<int>(0);
        auto last = std::make_shared<Http::Response>();
        Http::send({.url = server.url("/slow"), .timeout = timeout, .idleTimeout = idle},
                   [calls, last](const Http::Response& r) {
                       ++*calls;
                       *last = r;
                   });
        QVERIFY(Dispatch::runLoopUntil([&] { return *calls > 0; }, 10));
        // Keeps the loop going 0.3 s past the first completion, so a second call, say from the
        // other limit, would show in the count.
        Dispatch::runLoopFor(0.3);
        QCOMPARE(*calls, 1);
        QCOMPARE(last->failure, QString("timeout"));
        // A timeout carries no status: 0.
        QCOMPARE(last->status, 0);
    }

    void transportFaults() {
        // Nothing listens: connection refused.
        quint16 port = 0;
        {
            // Listening on port 0 takes a free port. The probe closes when it goes out of scope,
            // so nothing listens there and the connect is refused.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost);
            port = probe.serverPort();
        }
        Outcome outcome = run({.url = QUrl(QString("http://127.0.0.1:%1/").arg(port))});
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.response.failure,
                 QString("network error %1").arg(int(QNetworkReply::ConnectionRefusedError)));
        QCOMPARE(outcome.response.status, 0);

        // The server hangs up without an answer.
        LoopbackServer server;
        // Drops every open connection of the server before any answer is sent, so the client sees
        // the remote close.
        server.answer = [&server](const LoopbackServer::Received&) {
            for (QTcpSocket* socket : server.findChildren<QTcpSocket*>())
                socket->disconnectFromHost();
            return QByteArray();
        };
        outcome = run({.url = server.url("/")});
        QCOMPARE(outcome.response.failure,
                 QString("network error %1").arg(int(QNetworkReply::RemoteHostClosedError)));
    }

    // failureText maps an error code and a message to a failure text. NoError gives an empty text.
    // Host, session and temporary failures read "offline", and timeout and cancel read "timeout".
    // The TLS and proxy rows read "network error" with the code, while protocol unknown reads
    // "error" with the message.
    void failureTable_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << int(QNetworkReply::NoError) << "";
        QTest::newRow("host") << int(QNetworkReply::HostNotFoundError) << "offline";
        QTest::newRow("session") << int(QNetworkReply::NetworkSessionFailedError) << "offline";
        QTest::newRow("temporary") << int(QNetworkReply::TemporaryNetworkFailureError) << "offline";
        QTest::newRow("timeout") << int(QNetworkReply::TimeoutError) << "timeout";
        QTest::newRow("canceled") << int(QNetworkReply::OperationCanceledError) << "timeout";
        QTest::newRow("tls") << int(QNetworkReply::SslHandshakeFailedError) << "network error 6";
        QTest::newRow("proxy") << int(QNetworkReply::ProxyConnectionRefusedError) << "network error 101";
        QTest::newRow("protocol") << int(QNetworkReply::ProtocolUnknownError) << "error what";
    }
    void failureTable() {
        QFETCH(int, error);
        QFETCH(QString, text);
        QCOMPARE(Http::failureText(error, "what"), text);
    }

    // The cap stops the transfer once passed; a body of exactly the cap is kept.
    void sizeCap() {
        // The server sends 1000 bytes, so a cap of 1000 keeps them all and a cap of 999 is passed
        // by one byte.
        LoopbackServer server;
        server.answer = [](const LoopbackServer::Received&) {
            return LoopbackServer::reply(200, QByteArray(1000, 'x'));
        };
        Outcome outcome = run({.url = server.url("/p"), .maxBytes = 1000});
        QVERIFY(outcome.response.ok());
        QCOMPARE(outcome.response.body.size(), 1000);
        outcome = run({.url = server.url("/p"), .maxBytes = 999});
        QVERIFY(outcome.response.tooLarge);
        QVERIFY(!outcome.response.ok());
        // The body may hold what arrived before the cut, but never more than the cap.
        QVERIFY(outcome.response.body.size() <= 999);
    }

    // A body that never ends is cut at its cap as it arrives, whether the caller set one or not (a body held
    // in memory then stops at 64 MiB); the network is read no faster than the body is counted.
    void endlessBodyIsCutAtTheCap_data() {
        // A cap of -1 means the caller sets none, so the 64 MiB limit for bodies held in memory
        // applies.
        QTest::addColumn<qint64>("cap");
        QTest::addColumn<bool>("chunked");
        QTest::newRow("feed cap, chunked") << qint64(1000000) << true;
        QTest::newRow("feed cap, until the close") << qint64(1000000) << false;
        QTest::newRow("no cap of its own, chunked") << qint64(-1) << true;
    }
    void endlessBodyIsCutAtTheCap() {
        QFETCH(qint64, cap);
        QFETCH(bool, chunked);
        LoopbackServer server;
        // Unchunked, the body has no length and runs until the server closes, which it never does.
        server.chunked = chunked;
        server.endless = [](const LoopbackServer::Received&) { return true; };
        // The 60 s time limit and 60 s wait leave room for the cap, 1,000,000 bytes or 64 MiB, to
        // be reached first.
        const Outcome outcome = run({.url = server.url("/feed.json"), .timeout = 60, .maxBytes = cap}, 60);
        QCOMPARE(outcome.calls, 1);
        QVERIFY(outcome.response.tooLarge);
        QCOMPARE(outcome.response.failure, QStringLiteral("error response too large"));
        // With cap -1 the bound is 64 << 20, that is 67,108,864 bytes. The body may also come back
        // empty.
        QVERIFY(outcome.response.body.isEmpty() ||
                outcome.response.body.size() <= (cap < 0 ? 64 << 20 : cap));
    }

    // The server sends /a on to /b with a 302, and the response reports the address that gave the
    // 200.
    void redirectsReportTheFinalAddress() {
        LoopbackServer server;
        server.answer = [&server](const LoopbackServer::Received& r) {
            if (r.path == "/a")
                return LoopbackServer::reply(302, "", {"Location: " + server.url("/b").toEncoded()});
            return LoopbackServer::reply(200, "b");
        };
        const Outcome outcome = run({.url = server.url("/a")});
        QCOMPARE(outcome.response.status, 200);
        QCOMPARE(outcome.response.body, QByteArray("b"));
        QCOMPARE(outcome.response.finalUrl, server.url("/b"));
    }

    // With a redirect rule, an address it refuses is never asked for anything; one it accepts is followed.
    void redirectsOnlyWhereTheRuleAllows() {
        LoopbackServer server;
        server.answer = [&server](const LoopbackServer::Received& r) {
            if (r.path == "/a")
                return LoopbackServer::reply(302, "", {"Location: " + server.url("/b").toEncoded()});
            return LoopbackServer::reply(200, "b");
        };
        QTemporaryDir dir;
        const QString path = dir.filePath("u.zip");
        QList<QUrl> asked;
        // The rule is asked once, with /b, and refuses, so the server sees only the first request.
        Outcome outcome =
            run({.url = server.url("/a"), .downloadTo = path, .allowRedirect = [&](const QUrl& to) {
                     asked << to;
                     return false;
                 }});
        QCOMPARE(outcome.response.failure, QStringLiteral("error redirect refused"));
        QCOMPARE(asked, QList<QUrl>{server.url("/b")});
        QCOMPARE(server.received.size(), 1);
        // A refused redirect writes nothing to downloadTo, so the folder stays empty.
        QVERIFY(QDir(dir.path()).isEmpty());

        // A rule that accepts every address is followed like a plain redirect.
        outcome = run({.url = server.url("/a"), .allowRedirect = [](const QUrl&) { return true; }});
        QVERIFY(outcome.response.ok());
        QCOMPARE(outcome.response.body, QByteArray("b"));
        QCOMPARE(outcome.response.finalUrl, server.url("/b"));
    }

    void downloadToFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath("update.zip");
        LoopbackServer server;
        server.answer = [](const LoopbackServer::Received&) {
            return LoopbackServer::reply(200, "archive bytes");
        };
        // Downloading to a file leaves the response body empty and puts the bytes in the file.
        Outcome outcome = run({.url = server.url("/u.zip"), .downloadTo = path});
        QVERIFY(outcome.response.ok());
        QVERIFY(outcome.response.body.isEmpty());
        QCOMPARE(readAll(path), QByteArray("archive bytes"));

        // A failed download leaves the earlier file as it was.
        outcome = run({.url = server.url("/u.zip"), .maxBytes = 3, .downloadTo = path});
        // 13 bytes against a cap of 3 fail as too large, and the file still holds the first
        // download's bytes.
        QVERIFY(outcome.response.tooLarge);
        QCOMPARE(readAll(path), QByteArray("archive bytes"));
    }

    // The seam sends a fixed service address to the loopback server with its path and query.
    void testOriginReroutesServiceHosts() {
        // With no answer set, the server is expected to reply 200.
        LoopbackServer server;
        Http::setTestOrigin(server.origin());
        // The .invalid name cannot resolve, so a 200 shows the request was rerouted.
        const Outcome outcome = run({.url = QUrl("https://api.example.invalid/v1/messages?x=1")});
        QCOMPARE(outcome.response.status, 200);
        QCOMPARE(server.received.value(0).path, QByteArray("/v1/messages?x=1"));
    }

    // Completions arrive on the GUI thread also when the request was started elsewhere.
    void sendFromAnotherThread() {
        LoopbackServer server;
        auto outcome = std::make_shared<Outcome>();
        // The thread only sends the request and ends, and the main thread's loop runs the
        // completion.
        QThread* thread = QThread::create([&] {
            Http::send({.url = server.url("/t")}, [outcome](const Http::Response& r) {
                ++outcome->calls;
                outcome->onMain = Dispatch::isMainThread();
                outcome->response = r;
            });
        });
        thread->start();
        QVERIFY(Dispatch::runLoopUntil([&] { return outcome->calls > 0; }, 10));
        // The thread captures server by reference, so it is joined before the test ends and
        // deleted only after it has finished.
        thread->wait();
        delete thread;
        QVERIFY(outcome->onMain);
        QCOMPARE(outcome->response.status, 200);
    }
};

// A core application, as in the headless command-line runs.
QTEST_GUILESS_MAIN(TestHttp)
#include "tst_http.moc"
