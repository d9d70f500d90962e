// The value formats every probe prints in, and the benchmark's data, rounding and output.

#include "thread_sanitizer.h"
#include "tooling/Bench.h"
#include "tooling/Probe.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <cmath>

// Checks the probe output formats and the benchmark's helpers one by one, then runs the built
// program with --bench to check the lines it prints.
class TestProbes : public QObject {
    Q_OBJECT

private slots:
    void doubles_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        // Each double prints as its shortest text that reads back to the same value, so 0.1 + 0.2
        // shows all seventeen digits, and whole values keep a ".0".
        QTest::newRow("fraction") << 1.5 << "1.5";
        QTest::newRow("zero") << 0.0 << "0.0";
        QTest::newRow("negative whole") << -1.0 << "-1.0";
        QTest::newRow("quarter steps") << 4.75 << "4.75";
        QTest::newRow("shortest round trip") << 0.1 + 0.2 << "0.30000000000000004";
    }
    void doubles() {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(Probe::doubleText(value), text);
    }

    void lists_data() {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QStringList{} << "[]";
        // Entries are quoted, escaped and joined with ", " inside brackets; no entries give "[]".
        QTest::newRow("plain") << QStringList{"a", "b c"} << "[\"a\", \"b c\"]";
        QTest::newRow("escapes") << QStringList{"첫 줄\n둘째", "say \"hi\"", "back\\slash"}
                                 << "[\"첫 줄\\n둘째\", \"say \\\"hi\\\"\", \"back\\\\slash\"]";
        // An entry that is itself a quoted literal is escaped once more.
        QTest::newRow("nested") << QStringList{"text(" + Probe::quoted("a\nb") + ")"}
                                << "[\"text(\\\"a\\\\nb\\\")\"]";
    }
    void lists() {
        QFETCH(QStringList, entries);
        QFETCH(QString, text);
        QCOMPARE(Probe::list(entries), text);
    }

    void identifiers() {
        // A missing identifier and a null string both print as "-".
        QCOMPARE(Probe::ident(std::nullopt), QStringLiteral("-"));
        QCOMPARE(Probe::ident(QString()), QStringLiteral("-"));
        QCOMPARE(Probe::ident(QStringLiteral("org.example.App")), QStringLiteral("org.example.App"));
    }

    void benchBodiesReachTheirLength() {
        for (int target : {0, 1, 80, 1200, 340000}) {
            const qsizetype bytes = Bench::body(target).toUtf8().size();
            // The UTF-8 size may run up to three bytes over the target but never under it, even
            // for a target of 0.
            QVERIFY2(bytes >= target && bytes <= target + 3, qPrintable(QString::number(bytes)));
        }
    }

    void benchRoundingAndMedian() {
        // Seconds become milliseconds rounded to one decimal: 0.01234 s is 12.34 ms, which prints
        // as 12.3.
        QCOMPARE(Bench::roundedMs(0.01234), 12.3);
        QCOMPARE(Bench::roundedMs(0.00005), 0.1); // half away from zero
        QCOMPARE(Bench::roundedMs(0.0), 0.0);
        // An empty sample gives -1.0.
        QCOMPARE(Bench::median({}), -1.0);
        QCOMPARE(Bench::median({3.0, 1.0, 2.0}), 2.0);
        // With an even count the sorted list 1, 2, 3, 4 gives its upper middle, 3.
        QCOMPARE(Bench::median({4.0, 1.0, 3.0, 2.0}), 3.0); // the upper middle
    }

    void benchPrintsItsThreeLines() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QProcess process;
        process.start(QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin",
                      {QStringLiteral("--bench")});
        // The whole benchmark run gets up to two minutes before the test fails.
        QVERIFY(process.waitForFinished(120000));
        QCOMPARE(process.exitCode(), 0);
        const QStringList lines =
            QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], QStringLiteral("bench folder key found=true"));
        // The "-?" lets a -1.0 median still match here, so the check at the end rejects it
        // separately.
        const QString ms = QStringLiteral("-?\\d+\\.\\dms");
        QVERIFY2(QRegularExpression("^bench items=(\\d+) loadAll cold=" + ms + " warm=" + ms + "$")
                     .match(lines[1])
                     .hasMatch(),
                 qPrintable(lines[1]));
        // The nine sample memos and the 409 notes.
        QCOMPARE(lines[1].section(' ', 1, 1), QStringLiteral("items=418"));
        QVERIFY2(QRegularExpression("^bench archive reload=" + ms + " folder list\\(407\\)=" + ms +
                                    " detail open\\(typical\\)=" + ms + " detail open\\(340KB\\)=" + ms +
                                    " search=" + ms + "$")
                     .match(lines[2])
                     .hasMatch(),
                 qPrintable(lines[2]));
        // Any "=-1.0ms" means a timing had no samples.
        QVERIFY2(!lines[2].contains(QStringLiteral("=-1.0ms")), qPrintable(lines[2]));
    }
};

QTEST_GUILESS_MAIN(TestProbes)
#include "tst_probes.moc"
