// Source context: the browser sets, their scripts, the reading of a browser's reply, and the background
// exchange through the script runner (absent, answering, refusing).

#include "capture/SourceContext.h"
#include "foundation/Log.h"
#include "platform/Dispatch.h"
#include "platform/ScriptRunner.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using Reply = std::optional<QString>;
// Registers the optional string with Qt's meta-type system, so QTest::addColumn and QFETCH can
// carry it as a column of the parseReplies table.
Q_DECLARE_METATYPE(Reply)

namespace {

// Drains queued log lines before reading, so the file holds everything written so far; if the file
// cannot be opened it returns an empty string, and every contains() check then fails.
QString logText() {
    drainLog();
    QFile file(logURL());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Prepends a shell shebang and makes the file executable by its owner, so it can act as the script
// runner; a failed QVERIFY here returns only from this helper, and the calling test goes on.
void writeScript(const QString& path, const QByteArray& body) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body);
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

} // namespace

class TestContext : public QObject {
    Q_OBJECT
private slots:
    // Every queued log line reaches its file before the temporary folder is removed.
    void cleanupTestCase() { drainLog(); }

    // With DISPLAY unset, no X server can be reached; quickWithoutXIsEmpty depends on that.
    void initTestCase() { qunsetenv("DISPLAY"); }
    void init() {
        // Each test function gets a fresh numbered log file, so its contains() checks see only the
        // lines written during that test.
        setLogURL(dir.filePath(QStringLiteral("log-%1.log").arg(++logNumber)));
        // The runner path names a file that is never created, so by default no runner exists;
        // tests that need one overwrite this after init.
        ScriptRunner::runnerPath = dir.filePath(QStringLiteral("no-osascript"));
    }

    void parseReplies_data() {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<Reply>("url");
        QTest::addColumn<Reply>("title");
        // The empty optional stands both for a browser that gave no reply and for a field that was
        // not found.
        const Reply none;
        QTest::newRow("address and title")
            << Reply("https://example.com/a\nExample") << Reply("https://example.com/a") << Reply("Example");
        QTest::newRow("no reply") << none << none << none;
        QTest::newRow("empty") << Reply("") << none << none;
        QTest::newRow("blank lines") << Reply(" \n \n") << none << none;
        QTest::newRow("lone address") << Reply("https://example.com") << Reply("https://example.com") << none;
        QTest::newRow("browser page") << Reply("chrome://newtab\n새 탭") << none << Reply("새 탭");
        QTest::newRow("two-line title")
            << Reply("https://a.kr\n첫 줄\n둘째 줄") << Reply("https://a.kr") << Reply("첫 줄\n둘째 줄");
        QTest::newRow("http and padding")
            << Reply("  http://a.kr  \n  제목  ") << Reply("http://a.kr") << Reply("제목");
        QTest::newRow("scheme is case-sensitive") << Reply("HTTPS://A.KR\nT") << none << Reply("T");
        QTest::newRow("empty title") << Reply("https://a.kr\n   ") << Reply("https://a.kr") << none;
        QTest::newRow("long title cut") << Reply("https://a.kr\n" + QString(310, QChar(0xAC00)))
                                        << Reply("https://a.kr") << Reply(QString(300, QChar(0xAC00)));
    }
    void parseReplies() {
        QFETCH(Reply, reply);
        QFETCH(Reply, url);
        QFETCH(Reply, title);
        const auto [gotUrl, gotTitle] = parseBrowserResult(reply);
        QCOMPARE(gotUrl, url);
        QCOMPARE(gotTitle, title);
    }

    // Checks membership by bundle identifier and the exact script text for one Safari-family and
    // one Chromium-family browser: Safari asks for current tab and name, Chromium for active tab
    // and title.
    void browserSetsAndScripts() {
        QVERIFY(BrowserKind::isBrowser(QStringLiteral("com.google.Chrome")));
        QVERIFY(BrowserKind::isBrowser(QStringLiteral("com.naver.whale")));
        QVERIFY(BrowserKind::isBrowser(QStringLiteral("com.apple.SafariTechnologyPreview")));
        QVERIFY(!BrowserKind::isBrowser(QStringLiteral("com.apple.finder")));
        QVERIFY(!BrowserKind::isBrowser(std::nullopt));
        // These counts pin the sets at two Safari and eight Chromium identifiers, so any browser
        // added or removed must update them.
        QCOMPARE(BrowserKind::safari.size(), 2);
        QCOMPARE(BrowserKind::chromium.size(), 8);
        QVERIFY(!BrowserKind::script(QStringLiteral("com.apple.finder")));
        // A window's class name that merely looks like a script stays outside: only fixed identifiers count.
        QVERIFY(!BrowserKind::script(QStringLiteral("com.google.Chrome\" to quit")));

        QCOMPARE(*BrowserKind::script(QStringLiteral("com.apple.Safari")),
                 QStringLiteral("tell application id \"com.apple.Safari\"\n"
                                "  if (count of windows) is 0 then return \"\"\n"
                                "  set t to current tab of front window\n"
                                "  return (URL of t) & linefeed & (name of t)\n"
                                "end tell"));
        QCOMPARE(*BrowserKind::script(QStringLiteral("com.naver.whale")),
                 QStringLiteral("tell application id \"com.naver.whale\"\n"
                                "  if (count of windows) is 0 then return \"\"\n"
                                "  set t to active tab of front window\n"
                                "  return (URL of t) & linefeed & (title of t)\n"
                                "end tell"));
    }

    // With no identifier, or one that is not a browser, the callback runs before browserTab
    // returns: calls is checked without the event loop running.
    void noScriptAnswersAtOnce() {
        int calls = 0;
        ContextCapture::browserTab(std::nullopt, [&](Reply url, Reply title) {
            ++calls;
            QVERIFY(!url && !title);
        });
        ContextCapture::browserTab(QStringLiteral("com.apple.finder"), [&](Reply, Reply) { ++calls; });
        QCOMPARE(calls, 2);
    }

    // Chrome has a script but no runner exists, so the callback must come later, on the main
    // thread, with both values empty; the log records code 0 and "AppleScript unavailable".
    void withoutARunnerTheExchangeDegrades() {
        std::optional<std::pair<Reply, Reply>> got;
        bool onMain = false;
        ContextCapture::browserTab(QStringLiteral("com.google.Chrome"), [&](Reply url, Reply title) {
            got = {url, title};
            onMain = Dispatch::isMainThread();
        });
        // If the callback had run synchronously, got would already be set here.
        QVERIFY(!got); // later, not on the caller's stack
        // Spins the event loop until got is set, within a limit of 10.
        QVERIFY(Dispatch::runLoopUntil([&] { return got.has_value(); }, 10));
        QVERIFY(onMain);
        QVERIFY(!got->first && !got->second);
        QVERIFY(
            logText().contains("context: applescript com.google.Chrome failed 0 AppleScript unavailable\n"));
    }

    void aRunnerGetsTheScriptAsArguments() {
        const QString argsFile = dir.filePath(QStringLiteral("args.txt"));
        const QString runner = dir.filePath(QStringLiteral("osascript"));
        // The fake runner appends each argument on its own line to args.txt, then prints a url
        // line and a title line as a browser would.
        writeScript(runner, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + argsFile.toUtf8() +
                                "'; done\nprintf 'https://example.com/x\\n예시 제목\\n'\n");
        ScriptRunner::runnerPath = runner;
        std::optional<std::pair<Reply, Reply>> got;
        ContextCapture::browserTab(QStringLiteral("com.apple.Safari"), [&](Reply url, Reply title) {
            got = {url, title};
        });
        QVERIFY(Dispatch::runLoopUntil([&] { return got.has_value(); }, 10));
        QCOMPARE(got->first, Reply("https://example.com/x"));
        QCOMPARE(got->second, Reply("예시 제목"));
        QFile args(argsFile);
        QVERIFY(args.open(QIODevice::ReadOnly));
        QStringList expected;
        // Each script line is expected as "-e" followed by that line, so the five-line Safari
        // script gives ten arguments.
        for (const QString& line : BrowserKind::script(QStringLiteral("com.apple.Safari"))->split('\n'))
            expected << "-e" << line;
        QCOMPARE(QString::fromUtf8(args.readAll()), expected.join('\n') + '\n');
    }

    void refusedAutomationIsLogged() {
        const QString runner = dir.filePath(QStringLiteral("osascript-denied"));
        // The fake runner writes an error with code -1743 to standard error and exits 1; the log
        // must show the parsed code with the message, and a separate line saying capture goes on
        // without the url.
        writeScript(runner,
                    "echo '0:1: execution error: Not authorized to send Apple events to Google Chrome. "
                    "(-1743)' >&2\nexit 1\n");
        ScriptRunner::runnerPath = runner;
        std::optional<std::pair<Reply, Reply>> got;
        ContextCapture::browserTab(QStringLiteral("com.google.Chrome"), [&](Reply url, Reply title) {
            got = {url, title};
        });
        QVERIFY(Dispatch::runLoopUntil([&] { return got.has_value(); }, 10));
        QVERIFY(!got->first && !got->second);
        const QString text = logText();
        QVERIFY2(text.contains("context: applescript com.google.Chrome failed -1743 0:1: execution error:"),
                 qPrintable(text));
        QVERIFY(text.contains("context: automation denied for com.google.Chrome; continuing without url\n"));
    }

    // With no X display, quick() returns a default SourceContext and window 1 has no title.
    void quickWithoutXIsEmpty() {
        QCOMPARE(ContextCapture::quick(), SourceContext{});
        QVERIFY(!ContextCapture::windowTitle(1));
    }

private:
    // A single folder for the whole case holds every log and fake runner; cleanupTestCase drains
    // the log before the folder is removed.
    QTemporaryDir dir;
    int logNumber = 0;
};

// A GUI-less main still runs a QCoreApplication event loop, which the background exchange and its
// main-thread callback need.
QTEST_GUILESS_MAIN(TestContext)
#include "tst_context.moc"
