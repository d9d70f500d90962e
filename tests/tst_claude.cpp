// The language-model client against a loopback stand-in for the model service, and the image guard.

#include "foundation/Config.h"
#include "loopback_server.h"
#include "mail/ClaudeAPI.h"
#include "mail/Digest.h"
#include "platform/Dispatch.h"
#include "test_support.h"

#include <cmath>
#include <limits>

namespace {

// The test key, which is searched for in logs and failure text and must never appear there.
const QString key = QStringLiteral("sk-test-secret-key");

// Records what the completion received; calls lets tests check that it fires exactly once.
struct Outcome {
    int calls = 0;
    std::optional<QString> text;
    QString reason;
};

// The field order model, max_tokens, messages is what requestCarriesTheEnvelope expects byte for
// byte in the sent body.
Json::Object body(const QString& content = QStringLiteral("hello")) {
    return {{"model", claudeModel()},
            {"max_tokens", 100},
            {"messages", Json::Array{Json::Object{{"role", "user"}, {"content", content}}}}};
}

} // namespace

class TestClaude : public QObject {
    Q_OBJECT

    LoopbackServer* server = nullptr;

    // Sends and, unless the client refused at once, waits for the completion.
    std::shared_ptr<Outcome> send(const Json::Object& b, bool demo = false, bool* synchronous = nullptr) {
        // Shared ownership keeps the record alive for the callback even if the completion runs
        // after this helper has returned.
        auto outcome = std::make_shared<Outcome>();
        ClaudeAPI::send(
            b, "digest",
            [outcome](const std::optional<QString>& text, const QString& reason) {
                ++outcome->calls;
                outcome->text = text;
                outcome->reason = reason;
            },
            demo);
        // True only if the callback already ran inside ClaudeAPI::send, which is how a refusal is
        // told apart from a network reply.
        if (synchronous)
            *synchronous = outcome->calls == 1;
        // Generous: an endless reply runs up to its cap first, which takes long in an instrumented build.
        Dispatch::runLoopUntil([&] { return outcome->calls > 0; }, 60);
        return outcome;
    }

private slots:
    void init() {
        // A fresh server per test, so received holds only this test's requests.
        server = new LoopbackServer;
        Http::setTestOrigin(server->origin());
        // The second Config field is the model key, as the field order in tst_config's
        // saveIsOwnerOnlyAndRoundTrips shows.
        Config::override = Config{{}, key, {}, {}, {}};
        // Reset each time because failuresWithoutAnswer lowers it to 0.3.
        ClaudeAPI::timeout = 120;
    }
    void cleanup() {
        Http::setTestOrigin({});
        Config::override.reset();
        delete server;
    }

    void allowedOnlyOutsideTheDemo() {
        QVERIFY(!ClaudeAPI::allowed(true));
        QVERIFY(ClaudeAPI::allowed(false));
    }

    // Every refusal answers before send returns and nothing reaches the network.
    void refusalsSendNothing_data() {
        QTest::addColumn<bool>("demo");
        QTest::addColumn<std::optional<QString>>("configKey");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("logLine");
        // An empty logLine means that row checks no particular log line.
        QTest::newRow("demo") << true << std::optional(key) << "hi"
                              << "demo"
                              << "digest: demo build, no API call";
        QTest::newRow("no key") << false << std::optional<QString>() << "hi"
                                << "no ANTHROPIC key in config.json"
                                << "";
        QTest::newRow("empty key") << false << std::optional(QString()) << "hi"
                                   << "no ANTHROPIC key in config.json"
                                   << "";
        // A carriage return and line feed followed by a header line: the key counts as missing,
        // and only the key's name is logged.
        QTest::newRow("key with a header after a line break")
            << false << std::optional(key + "\r\nX-Injected: yes") << "hi"
            << "no ANTHROPIC key in config.json"
            << "config.json: anthropicApiKey holds control characters, not used";
        QTest::newRow("key with a NUL") << false << std::optional(key + QChar(0) + "x") << "hi"
                                        << "no ANTHROPIC key in config.json"
                                        << "";
        // The key is usable here; it is the content that trips the image guard.
        QTest::newRow("image") << false << std::optional(key) << "see data:image/png;base64,AAAA"
                               << "image guard"
                               << "digest: request body contains image data, refusing to send";
    }
    void refusalsSendNothing() {
        QFETCH(bool, demo);
        QFETCH(std::optional<QString>, configKey);
        QFETCH(QString, content);
        QFETCH(QString, reason);
        QFETCH(QString, logLine);
        Config::override = Config{{}, configKey, {}, {}, {}};
        bool synchronous = false;
        const auto outcome = send(body(content), demo, &synchronous);
        QVERIFY(synchronous);
        QCOMPARE(outcome->calls, 1);
        QVERIFY(!outcome->text);
        QCOMPARE(outcome->reason, reason);
        if (!logLine.isEmpty())
            QVERIFY(logText().contains(logLine));
        // A tenth of a second of event loop gives any stray request time to reach the server
        // before received is checked.
        Dispatch::runLoopFor(0.1);
        QVERIFY(server->received.isEmpty());
    }

    void unencodableBodyIsRefused() {
        Json::Object b = body();
        // NaN has no JSON form, so encoding fails and the call is refused with reason "encode"
        // before any network use.
        b.emplace_back("temperature", std::numeric_limits<double>::quiet_NaN());
        bool synchronous = false;
        const auto outcome = send(b, false, &synchronous);
        QVERIFY(synchronous);
        QCOMPARE(outcome->reason, QString("encode"));
        QVERIFY(server->received.isEmpty());
    }

    void requestCarriesTheEnvelope() {
        server->answer = [](const LoopbackServer::Received&) {
            return LoopbackServer::reply(
                200, "{\"stop_reason\":\"end_turn\",\"content\":[{\"type\":\"text\",\"text\":\"ok\"}],"
                     "\"usage\":{\"input_tokens\":12,\"output_tokens\":3}}");
        };
        // The content holds a slash, quotes and Hangul. The expected body shows the slash sent as
        // \/, the quotes as \", and the Hangul as plain UTF-8.
        const auto outcome = send(body("a/b \"q\" 한글"));
        QCOMPARE(outcome->text, std::optional<QString>("ok"));
        QCOMPARE(outcome->reason, QString("end_turn"));
        QCOMPARE(server->received.size(), 1);
        const auto& got = server->received[0];
        QCOMPARE(got.method, QByteArray("POST"));
        QCOMPARE(got.path, QByteArray("/v1/messages"));
        // Each required header must appear exactly once, not merely be present.
        for (const char* name : {"x-api-key", "anthropic-version", "content-type"})
            QCOMPARE(got.count(name), 1);
        QCOMPARE(got.header("x-api-key"), key.toUtf8());
        QCOMPARE(got.header("anthropic-version"), QByteArray("2023-06-01"));
        QCOMPARE(got.header("content-type"), QByteArray("application/json"));
        QCOMPARE(got.body, QByteArray("{\"model\":\"") + claudeModel().toUtf8() +
                               QByteArray("\",\"max_tokens\":100,\"messages\":[{\"role\":\"user\","
                                          "\"content\":\"a\\/b \\\"q\\\" 한글\"}]}"));
        const QString log = logText();
        // The byte count in the log equals the size of the body the server received.
        QVERIFY(log.contains(QString("digest: calling %1 %2 bytes").arg(claudeModel()).arg(got.body.size())));
        QVERIFY(log.contains("digest: claude ok stop=end_turn in=12 out=3"));
        QVERIFY(!log.contains(key));
    }

    // Blanks and line breaks around the key stay out of its header.
    void keyIsSentTrimmed() {
        // Leading blanks and a trailing line feed around the key.
        Config::override = Config{{}, "  " + key + "\n", {}, {}, {}};
        QCOMPARE(send(body())->calls, 1);
        QCOMPARE(server->received.size(), 1);
        QCOMPARE(server->received[0].header("x-api-key"), key.toUtf8());
    }

    // On a 200 reply, the reason is stop_reason or "?". On any other status, it is "http", the
    // status, two spaces, then the start of the body.
    void replies_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<QString>("reason");
        // Only blocks of type text that carry a text field count: "a" + "b" = "ab". The tool_use
        // block and the text block without text are skipped.
        QTest::newRow("text blocks joined")
            << 200
            << QByteArray("{\"stop_reason\":\"end_turn\",\"content\":[{\"type\":\"text\",\"text\":\"a\"},"
                          "{\"type\":\"tool_use\",\"text\":\"x\"},{\"type\":\"text\"},{\"type\":\"text\","
                          "\"text\":\"b\"}]}")
            << std::optional<QString>("ab") << "end_turn";
        QTest::newRow("no blocks") << 200 << QByteArray("{\"stop_reason\":\"max_tokens\"}")
                                   << std::optional<QString>("") << "max_tokens";
        QTest::newRow("refusal")
            << 200
            << QByteArray("{\"stop_reason\":\"refusal\",\"content\":[{\"type\":\"text\",\"text\":\"no\"}]}")
            << std::optional<QString>() << "refusal";
        // A 200 reply that is not JSON still counts as success, with empty text and an unknown
        // stop "?".
        QTest::newRow("not json") << 200 << QByteArray("<html>") << std::optional<QString>("") << "?";
        // Only 200 succeeds; 201 is reported as a failure.
        QTest::newRow("201") << 201 << QByteArray("{}") << std::optional<QString>() << "http 201  {}";
        QTest::newRow("500") << 500 << QByteArray("overloaded") << std::optional<QString>()
                             << "http 500  overloaded";
        // 299 x's plus a three-byte Hangul character is 302 bytes. The cut at 300 keeps one byte
        // of the character, which decodes to a single U+FFFD.
        QTest::newRow("cut at 300 bytes") << 529 << (QByteArray(299, 'x') + "한") << std::optional<QString>()
                                          << "http 529  " + QString(299, 'x') + QChar(0xFFFD);
    }
    void replies() {
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        QFETCH(std::optional<QString>, text);
        QFETCH(QString, reason);
        // Capturing by reference is fine because send waits for the completion.
        server->answer = [&](const LoopbackServer::Received&) {
            return LoopbackServer::reply(status, reply);
        };
        const auto outcome = send(body());
        QCOMPARE(outcome->calls, 1);
        QCOMPARE(outcome->text, text);
        QCOMPARE(outcome->reason, reason);
    }

    // A reply that never ends is cut off and fails, rather than growing without bound.
    void endlessReplyFails() {
        // The server keeps streaming without end; the client stops at its cap and reports the
        // reply as too large.
        server->endless = [](const LoopbackServer::Received&) { return true; };
        const auto outcome = send(body());
        QCOMPARE(outcome->calls, 1);
        QVERIFY(!outcome->text);
        QVERIFY2(outcome->reason.contains("too large"), qPrintable(outcome->reason));
    }

    void notJsonLogsZeroTokens() {
        server->answer = [](const LoopbackServer::Received&) { return LoopbackServer::reply(200, "nope"); };
        send(body());
        // A reply that is not JSON is logged as a success with stop "?" and zero tokens on both
        // sides.
        QVERIFY(logText().contains("digest: claude ok stop=? in=0 out=0"));
    }

    // A server that echoes the key in its error body never gets it into the failure text or the log.
    void keyNeverEchoed() {
        server->answer = [](const LoopbackServer::Received& r) {
            // The error body echoes the header the server received; the reason shows it replaced
            // by [key].
            return LoopbackServer::reply(401, "invalid x-api-key: " + r.header("x-api-key"));
        };
        const auto outcome = send(body());
        QCOMPARE(outcome->reason, QString("http 401  invalid x-api-key: [key]"));
        QVERIFY(!logText().contains(key));
    }

    void failuresWithoutAnswer() {
        // A stall past the time limit.
        ClaudeAPI::timeout = 0.3;
        // An empty answer sends nothing back, so the 0.3-second limit runs out.
        server->answer = [](const LoopbackServer::Received&) { return QByteArray(); };
        auto outcome = send(body());
        QCOMPARE(outcome->calls, 1);
        QCOMPARE(outcome->reason, QString("http 0 timeout "));
        QVERIFY(logText().contains("digest: claude failed http 0 timeout "));

        // Nobody listens.
        ClaudeAPI::timeout = 120;
        quint16 port;
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost);
            port = probe.serverPort();
        }
        Http::setTestOrigin(QUrl(QString("http://127.0.0.1:%1").arg(port)));
        outcome = send(body());
        // 1 is QNetworkReply::ConnectionRefusedError.
        QCOMPARE(outcome->reason, QString("http 0 network error 1 "));
        QVERIFY(!outcome->text);
    }

    // Rows that pass are plain text and a path whose slashes are escaped as \/. Rows that are
    // refused are an image block, a base64 data address in any case, photo file names, the items
    // and notes roots, and a body of bodyLimit bytes; bodyLimit − 1 bytes still passes, so the
    // limit is exclusive.
    void imageGuard_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("passes");
        QTest::newRow("ordinary") << QByteArray(
                                         "{\"model\":\"m\",\"messages\":[{\"content\":\"카페 이름\"}]}")
                                  << true;
        QTest::newRow("image block") << QByteArray("{\"type\":\"image\",\"source\":{}}") << false;
        QTest::newRow("data address") << QByteArray("x data:image/png;base64,AAAA") << false;
        QTest::newRow("capitals") << QByteArray("BASE64") << false;
        QTest::newRow("legacy photo") << QByteArray("a/photo.HEIC") << false;
        QTest::newRow("readable photo") << QByteArray("사진.jpg") << false;
        QTest::newRow("items root") << QByteArray("/data/items/x") << false;
        QTest::newRow("notes root") << QByteArray("/d/애플 메모/f") << false;
        QTest::newRow("escaped path passes") << QByteArray("\\/items\\/x") << true;
        QTest::newRow("just under the limit") << QByteArray(Digest::bodyLimit - 1, 'a') << true;
        QTest::newRow("at the limit") << QByteArray(Digest::bodyLimit, 'a') << false;
    }
    void imageGuard() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, passes);
        QCOMPARE(Digest::bodyHasNoImage(bytes), passes);
    }
};

QTEST_GUILESS_MAIN(TestClaude)
#include "tst_claude.moc"
