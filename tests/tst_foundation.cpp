/*
 * Tests the foundation helpers: language and flag rules read from arguments and environment, the
 * application's identity and folders, the log writer, repeating-failure reporting, date parsing
 * and formatting in Korea and machine time, short identifiers and text helpers. Log tests point
 * logURL at a temporary file, call drainLog to wait for queued writes, and put the previous URL
 * back afterwards. Values that are computed once per process are tested by starting this same test
 * binary again as a child with ORVALIN_CHILD set. The child runs only the named test function and
 * prints what the parent compares.
 */
#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/RepeatingFailure.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "platform/Dispatch.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

class TestFoundation : public QObject {
    Q_OBJECT
private slots:
    void language_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("system");
        QTest::addColumn<bool>("korean");
        // Each row gives the arguments, the system language and whether Korean is expected.
        QTest::newRow("ko on English") << QStringList{"app", "--lang", "ko"} << "en-US" << true;
        QTest::newRow("ko-KR") << QStringList{"app", "--lang", "ko-KR"} << "en" << true;
        QTest::newRow("kor") << QStringList{"app", "--lang", "kor"} << "en" << true;
        // Uppercase "KO" is not taken as Korean, and it overrides a Korean system.
        QTest::newRow("KO is not Korean") << QStringList{"app", "--lang", "KO"} << "ko" << false;
        QTest::newRow("en-US on Korean") << QStringList{"app", "--lang", "en-US"} << "ko-KR" << false;
        // A "--lang" with no value after it is ignored, so the system's "ko-KR" decides.
        QTest::newRow("last falls back") << QStringList{"app", "--lang"} << "ko-KR" << true;
        QTest::newRow("none, English") << QStringList{"app"} << "en" << false;
    }
    void language() {
        QFETCH(QStringList, args);
        QFETCH(QString, system);
        QFETCH(bool, korean);
        QCOMPARE(SettingsRules::koreanFrom(args, system), korean);
        // In these rows tooling is on exactly when anything follows the program name.
        QVERIFY(SettingsRules::toolingFrom(args) == (args.size() > 1));
    }

    void flags_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("unset");
        QTest::addColumn<bool>("counts");
        // Any non-empty value other than "0" turns a flag on, "false" included. An empty or
        // missing variable leaves it off.
        QTest::newRow("1") << "1" << false << true;
        QTest::newRow("yes") << "yes" << false << true;
        QTest::newRow("false") << "false" << false << true;
        QTest::newRow("0") << "0" << false << false;
        QTest::newRow("empty") << "" << false << false;
        QTest::newRow("missing") << "" << true << false;
    }
    void flags() {
        QFETCH(QString, value);
        QFETCH(bool, unset);
        QFETCH(bool, counts);
        QHash<QString, QString> environment;
        if (!unset) {
            environment.insert(QStringLiteral("ORVALIN_DEMO"), value);
            environment.insert(QStringLiteral("ORVALIN_DRY_RUN"), value);
        }
        QCOMPARE(SettingsRules::flagCounts(environment, QStringLiteral("ORVALIN_DRY_RUN")), counts);
        // With the full bundle identifier the demo edition follows the variable the same way a
        // flag does.
        QCOMPARE(SettingsRules::demoFrom(environment, bundleID()), counts);
        // The demo bundle is the demo edition whatever the variable says.
        QVERIFY(SettingsRules::demoFrom(environment, demoBundleID()));
    }

    void identityAndFolders() {
        QCOMPARE(demoBundleID(), bundleID() + ".demo"); // a test runs outside any app folder
        QCOMPARE(appVersion(), QStringLiteral("0.1.0"));
        QVERIFY(!isDemo());
        QCOMPARE(dataDir(), qEnvironmentVariable("XDG_DATA_HOME") + "/Orvalin");
        QCOMPARE(realAppSupport(), qEnvironmentVariable("XDG_DATA_HOME") + "/Orvalin");
        QCOMPARE(logURL(), qEnvironmentVariable("XDG_STATE_HOME") + "/Orvalin.log");
        // The language is saved and put back so later tests keep what was set before. T returns
        // its first text when Korean is on and its second otherwise.
        const bool before = isKorean();
        setIsKorean(true);
        QCOMPARE(T("메모", "Memo"), QStringLiteral("메모"));
        setIsKorean(false);
        QCOMPARE(T("메모", "Memo"), QStringLiteral("Memo"));
        setIsKorean(before);
    }

    void dataFolderFromEnvironment_data() {
        QTest::addColumn<QString>("dataVar");
        QTest::addColumn<QString>("demoVar");
        QTest::addColumn<QString>("expected");
        // Expected is "data folder|log path". The parent replaces DATA, STATE and CWD with the XDG
        // folders and the child's working folder before comparing.
        QTest::newRow("set, full") << "/tmp/scratch"
                                   << ""
                                   << "/tmp/scratch|/tmp/scratch/Orvalin.log";
        // A set folder wins even in the demo edition, and the log then sits inside it.
        QTest::newRow("set, demo") << "/tmp/scratch"
                                   << "1"
                                   << "/tmp/scratch|/tmp/scratch/Orvalin.log";
        // An empty folder variable is not used; the demo edition gets its own "Orvalin Demo" names
        // under the XDG folders.
        QTest::newRow("empty, demo") << ""
                                     << "1"
                                     << "DATA/Orvalin Demo|STATE/Orvalin Demo.log";
        // "0" is a relative folder, so it resolves against the child's working folder.
        QTest::newRow("0 is a folder") << "0"
                                       << ""
                                       << "CWD/0|CWD/0/Orvalin.log";
    }
    void dataFolderFromEnvironment() {
        SKIP_UNDER_THREAD_SANITIZER("runs itself again in a child process");
        // First values are computed once per process, so each case runs in a child process.
        QFETCH(QString, dataVar);
        QFETCH(QString, demoVar);
        QFETCH(QString, expected);
        // In the child, the function only prints the two values and returns; all checks happen in
        // the parent.
        if (qEnvironmentVariableIsSet("ORVALIN_CHILD")) {
            printf("%s|%s\n", qPrintable(dataDir()), qPrintable(logURL()));
            return;
        }
        QProcess child;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ORVALIN_CHILD"), QStringLiteral("1"));
        environment.insert(QStringLiteral("ORVALIN_DATA_DIR"), dataVar);
        environment.insert(QStringLiteral("ORVALIN_DEMO"), demoVar);
        child.setProcessEnvironment(environment);
        QTemporaryDir cwd;
        child.setWorkingDirectory(cwd.path());
        // The "function:tag" argument makes QTest run only this row in the child, and -silent
        // keeps the printed line easy to find in its output.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("dataFolderFromEnvironment:") + QTest::currentDataTag(), "-silent"});
        QVERIFY(child.waitForFinished(30000));
        QString want = expected;
        want.replace("DATA", qEnvironmentVariable("XDG_DATA_HOME"));
        want.replace("STATE", qEnvironmentVariable("XDG_STATE_HOME"));
        want.replace("CWD", cwd.path());
        QVERIFY2(QString::fromUtf8(child.readAllStandardOutput()).contains(want), qPrintable(want));
    }

    void logRotatesAtExactlyTheLimit() {
        QTemporaryDir dir;
        const QString previous = logURL();
        // Both folders on the path are missing, so the first write has to create them.
        const QString path = dir.filePath(QStringLiteral("logs/deeper/Orvalin.log"));
        setLogURL(path);
        log(QStringLiteral("first"));
        drainLog(); // a missing folder is created by the first line
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray first = file.readAll();
        file.close();
        QVERIFY(first.endsWith(" first\n"));
        // 2025-03-01T14:00:00.000+09:00 : the stamp has the extended offset
        QVERIFY2(QRegularExpression(
                     "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\+\\d\\d:\\d\\d|Z) first\\n$")
                     .match(QString::fromUtf8(first))
                     .hasMatch(),
                 first.constData());

        // One byte short of the limit: appended to.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // A file one byte under maxLogBytes is not rotated: "second" is appended, the file grows
        // past the limit, and no ".1" file appears.
        file.write(QByteArray(maxLogBytes - 1, 'x'));
        file.close();
        log(QStringLiteral("second"));
        drainLog();
        QVERIFY(QFileInfo(path).size() > maxLogBytes);
        QVERIFY(!QFile::exists(path + ".1"));

        // Exactly the limit: rotated before the line.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // A file of exactly maxLogBytes is moved to ".1" before "third" is written. ".1" therefore
        // keeps exactly maxLogBytes bytes, and the new file holds "third" and the 50 numbered
        // lines.
        file.write(QByteArray(maxLogBytes, 'y'));
        file.close();
        log(QStringLiteral("third"));
        for (int i = 0; i < 50; ++i)
            log(QStringLiteral("line %1").arg(i));
        drainLog();
        // The size check shows that the rotated file took none of the new lines.
        QCOMPARE(QFileInfo(path + ".1").size(), maxLogBytes);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        file.close();
        QCOMPARE(lines.size(), 52); // 51 lines and the empty rest after the last line feed
        QVERIFY(lines[0].endsWith(" third"));
        for (int i = 0; i < 50; ++i)
            QVERIFY(lines[i + 1].endsWith(QStringLiteral(" line %1").arg(i).toUtf8()));
        setLogURL(previous);
    }

    // Whatever stands where the log belongs, a line never waits on it nor goes through it: a FIFO or a link
    // gives way to a new log file, and what a link pointed at stays as it was.
    void logNeverWritesThroughWhatIsNoFile_data() {
        // "zero" plants a link to /dev/zero and "link" plants a link to a sibling file named
        // "other".
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("link to /dev/zero") << "zero";
        QTest::newRow("link to a file") << "link";
    }
    void logNeverWritesThroughWhatIsNoFile() {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString previous = logURL();
        const QString path = dir.filePath(QStringLiteral("Orvalin.log"));
        if (kind == "link")
            QVERIFY(writeBytes(dir.filePath("other"), "other\n"));
        // plantNonFile from the test support puts the FIFO or link where the log file belongs
        // before the log is pointed there.
        QVERIFY(plantNonFile(path, kind, dir.filePath("other")));
        setLogURL(path);
        log(QStringLiteral("a line"));
        // The drain is bounded, so a write that blocked on the FIFO fails the test instead of
        // hanging it. Its result is checked only after the old URL is back, because a failing
        // QVERIFY returns at once.
        const bool drained = drainLog(10.0);
        setLogURL(previous);
        QVERIFY(drained);
        // The planted FIFO or link has been replaced by a regular file.
        QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
        QVERIFY(readAll(path).endsWith(" a line\n"));
        if (kind == "link")
            QCOMPARE(readAll(dir.filePath("other")), QByteArray("other\n"));
    }

    // A line that does not fit whole (a full disk, here a file size limit that cuts the write short inside a
    // character) leaves nothing of itself, and the next line that fits starts on a line of its own.
    void logLineIsWholeOrNothing() {
        QTemporaryDir dir;
        const QString previous = logURL();
        const QString path = dir.filePath(QStringLiteral("Orvalin.log"));
        setLogURL(path);
        log(QStringLiteral("first"));
        drainLog();
        // Size after the first whole line; every later check measures against it.
        const qint64 size = QFileInfo(path).size();
        rlimit before{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
        // SIGXFSZ is ignored so that writing past the size limit comes back as a short write
        // instead of ending the process.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // The soft limit leaves only 40 bytes beyond the first line, too few for either of the
        // next two lines to fit whole.
        const rlimit small{rlim_t(size + 40), before.rlim_max};
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        log(QStringLiteral("한글 ").repeated(40)); // cut short after the stamp, inside a character
        drainLog();
        // The size is unchanged, so the part of the cut line that did get written was taken back.
        QCOMPARE(QFileInfo(path).size(), size);
        log(QStringLiteral("second, longer than the room left")); // cut short between characters
        drainLog();
        // The old limit and handler return before "third", so that line fits.
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &before), 0);
        std::signal(SIGXFSZ, oldHandler);
        log(QStringLiteral("third"));
        drainLog();
        setLogURL(previous);

        const QByteArray text = readAll(path);
        // Decoding and encoding again give the same bytes only if no character was left
        // half-written.
        QVERIFY(QString::fromUtf8(text).toUtf8() == text); // valid UTF-8 throughout
        const QList<QByteArray> lines = text.split('\n');
        QCOMPARE(lines.size(), 3); // two lines and what follows the last line feed
        QVERIFY2(lines[0].endsWith(" first") && lines[1].endsWith(" third") && lines[2].isEmpty(),
                 text.constData());
    }

    // A try that keeps failing is told when its failure starts, with what it logged, and when it ends; the
    // tries in between are quiet. Each key counts on its own.
    void repeatingFailureIsToldWhenItStartsAndEnds() {
        // Only what is logged after this mark is checked, so lines from earlier tests do not
        // count.
        const qsizetype mark = logText().size();
        RepeatingFailure retries;
        int tries = 0;
        // tries counts across both keys, so each log line carries its global try number.
        const auto tryOnce = [&](const QString& key, bool works) {
            return retries.attempt(key, [&] {
                ++tries;
                log(key + " try " + QString::number(tries) + (works ? " worked" : " failed"));
                return works;
            });
        };
        // Trace: try 1 works and is logged; try 2 starts a's failure and is logged; try 3 is
        // quiet. Try 4 is b's own first failure and is logged. Try 5 is quiet. Try 6 works, is
        // logged and adds the summary counting tries 2, 3 and 5. Try 7 starts a new failure and is
        // logged.
        QVERIFY(tryOnce("a", true));
        QVERIFY(!tryOnce("a", false));
        QVERIFY(!tryOnce("a", false));
        QVERIFY(!tryOnce("b", false));
        QVERIFY(!tryOnce("a", false));
        QVERIFY(retries.isFailing("a"));
        QVERIFY(tryOnce("a", true));
        QVERIFY(!retries.isFailing("a"));
        QVERIFY(!tryOnce("a", false));
        // What the try logs on another thread is not its own: it is written as always.
        retries.attempt("a", [] {
            std::thread([] { log(QStringLiteral("from another thread")); }).join();
            return false;
        });
        drainLog();
        const QString logged = logText().mid(mark);
        QStringList told;
        for (const QString& line : logged.split(u'\n', Qt::SkipEmptyParts))
            told << line.section(u' ', 1);
        QCOMPARE(told, QStringList({"a try 1 worked", "a try 2 failed", "b try 4 failed", "a try 6 worked",
                                    "a: works again after 3 failed tries", "a try 7 failed",
                                    "from another thread"}));
    }

    // Quitting never waits on a log that cannot be written: the bounded drain gives up in its time, and the
    // lines come through once the log moves again.
    void drainingTheLogHasATimeBound() {
        std::mutex gate;
        // The gate stays locked, so the task queued next on the log queue blocks, and every log
        // line queued after it waits.
        std::unique_lock held(gate);
        logQueue().async([&gate] { std::lock_guard pass(gate); });
        log(QStringLiteral("after the stuck write"));
        QElapsedTimer clock;
        clock.start();
        // The 0.2-second drain must report failure, and it must return well within 5 seconds.
        QVERIFY(!drainLog(0.2));
        QVERIFY(clock.elapsed() < 5000);
        held.unlock();
        // Once the gate opens, the queue moves on and the waiting line is written.
        QVERIFY(drainLog(30.0));
        QVERIFY(logText().contains(" after the stuck write\n"));
    }

    // A value from outside can never start a log line of its own, whatever line break or control character it
    // carries.
    void logLinesHoldTheirBreaksEscaped_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("written");
        // Each row gives the logged value and how it must appear inside the line.
        QTest::newRow("line feed") << "9.9.9\nupdate install failed: x"
                                   << "9.9.9\\nupdate install failed: x";
        QTest::newRow("carriage return and line feed") << "a\r\nb"
                                                       << "a\\r\\nb";
        QTest::newRow("next line") << "a\u0085b"
                                   << "a\\u0085b";
        QTest::newRow("line and paragraph separators") << "a\u2028b\u2029c"
                                                       << "a\\u2028b\\u2029c";
        QTest::newRow("vertical tab and form feed") << "a\vb\fc"
                                                    << "a\\u000bb\\u000cc";
        QTest::newRow("tab") << "탭\t그대로"
                             << "탭\\t그대로";
        // A sticky's name with an escape sequence must not reach the terminal that shows the log.
        QTest::newRow("escape, NUL, delete")
            << QString::fromUtf16(u"a\u001b[2Jb\u0000c\u007fd", 10) << "a\\u001b[2Jb\\u0000c\\u007fd";
        QTest::newRow("C1 control") << QString::fromUtf16(u"a\u009bb") << "a\\u009bb";
        // A window class with an override would make the rest of the line read backwards.
        QTest::newRow("direction controls")
            << QString::fromUtf16(u"Hostile\u202eClass \u202a\u202c\u2066\u2069")
            << "Hostile\\u202eClass \\u202a\\u202c\\u2066\\u2069";
        // A literal backslash and n, and the left-to-right mark U+200E, are not escaped.
        QTest::newRow("plain text stays") << "메모 \\n \u200e text"
                                          << "메모 \\n \u200e text";
    }
    void logLinesHoldTheirBreaksEscaped() {
        QFETCH(QString, value);
        QFETCH(QString, written);
        QTemporaryDir dir;
        const QString previous = logURL();
        setLogURL(dir.filePath(QStringLiteral("Orvalin.log")));
        log(QStringLiteral("value=") + value + QStringLiteral(" end"));
        drainLog();
        setLogURL(previous);
        QFile file(dir.filePath(QStringLiteral("Orvalin.log")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        // Only the line's own final line feed may be in the file.
        QCOMPARE(text.count(u'\n'), 1);
        QVERIFY2(text.endsWith(QStringLiteral(" value=") + written + QStringLiteral(" end\n")),
                 qPrintable(text));
    }

    // Texts from outside are shown without direction overrides and isolates; nothing else changes.
    void shownTextsLoseDirectionControls_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // Embeddings and overrides U+202A to U+202E and isolates U+2066 to U+2069 are removed.
        QTest::newRow("right-to-left override") << QString::fromUtf16(u"\u202Eexe.live") << "exe.live";
        QTest::newRow("every embedding and override")
            << QString::fromUtf16(u"a\u202Ab\u202Bc\u202Cd\u202De\u202Ef") << "abcdef";
        QTest::newRow("every isolate") << QString::fromUtf16(u"\u2066a\u2067b\u2068c\u2069") << "abc";
        // The direction marks U+200E and U+200F, the joiner U+200D and line feeds are kept.
        QTest::newRow("marks and joiners stay")
            << QString::fromUtf16(u"a\u200Eb\u200Fc\u200Dd") << QString::fromUtf16(u"a\u200Eb\u200Fc\u200Dd");
        QTest::newRow("plain text stays") << "릴리스 노트\n- 고침"
                                          << "릴리스 노트\n- 고침";
    }
    void shownTextsLoseDirectionControls() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(shownText(text), shown);
    }

    void isoRoundTrip() {
        const auto withMs = parseISO(QStringLiteral("2025-03-01T05:12:33.123Z"));
        const auto plain = parseISO(QStringLiteral("2025-03-01T05:12:33Z"));
        QVERIFY(withMs && plain);
        // Milliseconds are kept: the two instants differ by 123.
        QCOMPARE(withMs->toMSecsSinceEpoch() - plain->toMSecsSinceEpoch(), 123);
        QCOMPARE(isoString(*withMs), QStringLiteral("2025-03-01T05:12:33.123Z"));
        // "+09:00" at 14:12 is the same instant as 05:12 UTC.
        QCOMPARE(parseISO(QStringLiteral("2025-03-01T14:12:33+09:00"))->toMSecsSinceEpoch(),
                 plain->toMSecsSinceEpoch());
        // Rejected: empty text, a date alone, 30 February, a space in place of "T", and text that
        // is no date.
        for (const char* bad : {"", "2025-03-01", "2025-02-30T00:00:00Z", "2025-03-01 05:12:33Z", "garbage"})
            QVERIFY2(!parseISO(QString::fromLatin1(bad)), bad);
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch(), Qt::UTC);
        // An instant with milliseconds makes the round trip through isoString and parseISO
        // unchanged.
        QCOMPARE(parseISO(isoString(now))->toMSecsSinceEpoch(), now.toMSecsSinceEpoch());
    }

    // The shapes an internet date-time may take and the near misses, read alike with and without the memo.
    void isoShapes() {
        const qint64 base = parseISO(QStringLiteral("2025-03-01T05:12:33Z"))->toMSecsSinceEpoch();
        // Fractions are cut to milliseconds: ".5" gives 500, ".04" gives 40 and ".123456" gives
        // 123. One trailing line feed is accepted but two are not. Lowercase "z" or "t", an offset
        // without a colon, +24:00, second 60, hour 24, month 13, year 0000, spaces around the text
        // and non-ASCII digits are all rejected.
        const QList<std::pair<const char*, std::optional<qint64>>> cases = {
            {"2025-03-01T05:12:33.5Z", base + 500},     {"2025-03-01T05:12:33.123456Z", base + 123},
            {"2025-03-01T05:12:33.04Z", base + 40},     {"2025-03-01T05:12:33Z\n", base},
            {"2025-03-01T00:12:33-05:00", base},        {"2025-03-01T05:12:33.Z", std::nullopt},
            {"2025-03-01T05:12:33z", std::nullopt},     {"2025-03-01t05:12:33Z", std::nullopt},
            {"2025-03-01T05:12:33+0900", std::nullopt}, {"2025-03-01T05:12:33+24:00", std::nullopt},
            {"2025-03-01T05:12:60Z", std::nullopt},     {"2025-03-01T24:00:00Z", std::nullopt},
            {"2025-13-01T05:12:33Z", std::nullopt},     {"0000-03-01T05:12:33Z", std::nullopt},
            {"2025-03-01T05:12:33Z ", std::nullopt},    {"2025-03-01T05:12:33Z\n\n", std::nullopt},
            {" 2025-03-01T05:12:33Z", std::nullopt},    {"२०२५-03-01T05:12:33Z", std::nullopt},
        };
        for (const auto& [text, expected] : cases)
            for (const auto& parse : {parseISO, parseISOOnce}) {
                const auto date = parse(QString::fromUtf8(text));
                QVERIFY2(date.has_value() == expected.has_value(), text);
                if (date)
                    QVERIFY2(date->toMSecsSinceEpoch() == *expected, text);
            }
    }

    void isoMemoIsBounded() {
        // Each step moves 61 seconds, so every text is new and adds one entry. The loop stops once
        // the count reaches 200001.
        for (int i = 0; isoMemoCount() <= 200000; ++i)
            parseISO(QDateTime::fromSecsSinceEpoch(qint64(i) * 61, Qt::UTC).toString(Qt::ISODate));
        QCOMPARE(isoMemoCount(), 200001);
        // One more new text empties the memo, which then holds only this entry.
        parseISO(QStringLiteral("1999-01-01T00:00:00Z"));
        QCOMPARE(isoMemoCount(), 1);
    }

    void koreaDays() {
        // Under TZ=UTC the Korea day moves on while the local day stays.
        const auto date = *parseISO(QStringLiteral("2025-03-01T16:00:00Z"));
        // 16:00 UTC is 01:00 on the next day in Korea, which is nine hours ahead.
        QCOMPARE(kstDayKey(date), QStringLiteral("2025-03-02"));
        // 06:04 UTC is 15:04 in Korea, written as an afternoon time with the weekday.
        QCOMPARE(kstTimeText(*parseISO(QStringLiteral("2025-03-01T06:04:00Z"))),
                 QStringLiteral("3월 1일 (토) 오후 3:04"));
        QCOMPARE(kstDayText(date), QStringLiteral("3월 2일"));
        QCOMPARE(kstString(date, QStringLiteral("M월 d일 EEEE")), QStringLiteral("3월 2일 일요일"));
        QCOMPARE(cachedFormatter(QStringLiteral("MMMM d, EEEE"), QStringLiteral("en_US")).format(date),
                 QStringLiteral("March 2, Sunday"));
        // The same format and locale give back the very same cached formatter object.
        QCOMPARE(&cachedFormatter(QStringLiteral("yyyy"), QStringLiteral("en_US_POSIX")),
                 &cachedFormatter(QStringLiteral("yyyy"), QStringLiteral("en_US_POSIX")));
        // Korea midnight of 2 March is 15:00 UTC on 1 March. kstStartOfDay with -1 gives the start
        // of the Korea day before date's Korea day, 1 March, which is 28 February 15:00 UTC.
        QCOMPARE(kstDate(2025, 3, 2), *parseISO(QStringLiteral("2025-03-01T15:00:00Z")));
        QCOMPARE(kstStartOfDay(date, -1), *parseISO(QStringLiteral("2025-02-28T15:00:00Z")));
    }

    void localDayFollowsTheMachine() {
        SKIP_UNDER_THREAD_SANITIZER("runs itself again in a child process");
        if (qEnvironmentVariableIsSet("ORVALIN_CHILD")) {
            printf("%s\n", qPrintable(localDayKey(*parseISO(QStringLiteral("2025-03-01T16:00:00Z")))));
            return;
        }
        // The same instant falls on 1 March in UTC, on 2 March in Seoul, and at 11:00 on 1 March
        // in New York.
        for (const auto& [zone, day] : {std::pair{"UTC", "2025-03-01"}, std::pair{"Asia/Seoul", "2025-03-02"},
                                        std::pair{"America/New_York", "2025-03-01"}}) {
            QProcess child;
            auto environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("ORVALIN_CHILD"), QStringLiteral("1"));
            environment.insert(QStringLiteral("TZ"), QString::fromLatin1(zone));
            child.setProcessEnvironment(environment);
            child.start(QCoreApplication::applicationFilePath(), {"localDayFollowsTheMachine", "-silent"});
            QVERIFY(child.waitForFinished(30000));
            QVERIFY2(child.readAllStandardOutput().contains(day), zone);
        }
    }

    void localZoneFollowsAChangeWhileRunning() {
        // The zone is changed under the running process: by the variable, and by pointing the zone file's
        // link elsewhere, as a zone setting tool does with the machine's own link.
        const QByteArray before = qgetenv("TZ");
        QTemporaryDir folder;
        const QString link = folder.filePath(QStringLiteral("localtime"));
        // Replaces the link in the temporary folder so that it points at another zone file.
        const auto pointAt = [&link](const char* zone) {
            QFile::remove(link);
            return QFile::link(QStringLiteral("/usr/share/zoneinfo/") + zone, link);
        };
        const auto instant = *parseISO(QStringLiteral("2025-03-01T16:00:00Z"));
        QVERIFY(pointAt("Europe/Berlin"));
        // A step gives the TZ value to set, an optional new link target, and the expected zone
        // identifier, local day and hour.
        struct Step {
            QByteArray tz;
            const char* relink;
            const char* zone;
            const char* day;
            const char* hour;
        };
        // A ":" followed by a path makes TZ read that file. The fourth step changes only the
        // link's target, to Tokyo, and expects the new zone, 01:00 on 2 March.
        const Step steps[] = {
            {"UTC", nullptr, "UTC", "2025-03-01", "16.00"},
            {"America/New_York", nullptr, "America/New_York", "2025-03-01", "11.00"},
            {":" + link.toUtf8(), nullptr, "Europe/Berlin", "2025-03-01", "17.00"},
            {":" + link.toUtf8(), "Asia/Tokyo", "Asia/Tokyo", "2025-03-02", "01.00"},
            {"Asia/Seoul", nullptr, "Asia/Seoul", "2025-03-02", "01.00"},
        };
        for (const Step& step : steps) {
            qputenv("TZ", step.tz);
            if (step.relink)
                QVERIFY(pointAt(step.relink));
            QCOMPARE(localZoneID(), QString::fromLatin1(step.zone));
            QCOMPARE(localDayKey(instant), QString::fromLatin1(step.day));
            QCOMPARE(cachedFormatter(QStringLiteral("HH.mm"), QStringLiteral("en_US_POSIX"), localZoneID())
                         .format(instant),
                     QString::fromLatin1(step.hour));
        }
        // TZ is put back, and the zone identifier must then read back the restored value.
        qputenv("TZ", before);
        QCOMPARE(localZoneID(), QString::fromUtf8(before));
    }

    void shortIds() {
        for (int i = 0; i < 500; ++i) {
            const QString id = shortID();
            // Each identifier is 6 characters from an alphabet without i, l, o, 0 and 1.
            QCOMPARE(id.size(), 6);
            for (QChar c : id)
                QVERIFY(QStringLiteral("abcdefghjkmnpqrstuvwxyz23456789").contains(c));
        }
    }

    void textHelpers() {
        // Ampersand, angle brackets and double quotes are escaped, but the single quote is not. An
        // existing "&amp;" is escaped again.
        QCOMPARE(htmlEscaped(QStringLiteral("a & <b> \"q\" 'x' &amp;")),
                 QStringLiteral("a &amp; &lt;b&gt; &quot;q&quot; 'x' &amp;amp;"));
        QCOMPARE(prefixChars(QStringLiteral("가나다라"), 3), QStringLiteral("가나다"));
        QCOMPARE(prefixChars(QStringLiteral("ab"), 3), QStringLiteral("ab"));
        // A decomposed syllable and a flag are one character each.
        const QString decomposed = QStringLiteral("\u1100\u1161\u11A8x");
        QCOMPARE(prefixChars(decomposed, 1), QStringLiteral("\u1100\u1161\u11A8"));
        QCOMPARE(prefixChars(QStringLiteral("🇰🇷🇯🇵"), 1), QStringLiteral("🇰🇷"));
        // Whitespace at both ends is removed, the ideographic space U+3000 included, while the
        // inner line feed stays.
        QCOMPARE(trimmed(QStringLiteral(" \n\u3000a\nb \t\n")), QStringLiteral("a\nb"));
        QCOMPARE(nfc(decomposed), QStringLiteral("각x"));
        QCOMPARE(nfd(QStringLiteral("각")), QStringLiteral("\u1100\u1161\u11A8"));
        // Cut texts end in "…"; a surrogate pair is never split.
        QCOMPARE(cutToLength(QStringLiteral("abc"), 3), QStringLiteral("abc"));
        QCOMPARE(cutToLength(QStringLiteral("abcd"), 3), QStringLiteral("abc…"));
        // The thumbs-up is a surrogate pair that a 2-unit cut would split, so only "a" is kept
        // before the ellipsis.
        QCOMPARE(cutToLength(QStringLiteral("a👍b"), 2), QStringLiteral("a…"));
        // 5,000,000 characters cut to 20000 plus the ellipsis gives 20001.
        QCOMPARE(cutToLength(QString(5000000, u'x'), 20000).size(), 20001);
    }
};

// The test runs under a QCoreApplication, without any GUI application object.
QTEST_GUILESS_MAIN(TestFoundation)
#include "tst_foundation.moc"
