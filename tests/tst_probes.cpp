// The value formats every probe prints in.

#include "tooling/Probe.h"

#include <QTest>

#include <cmath>

class TestProbes : public QObject {
    Q_OBJECT

private slots:
    void doubles_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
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
        QCOMPARE(Probe::ident(std::nullopt), QStringLiteral("-"));
        QCOMPARE(Probe::ident(QString()), QStringLiteral("-"));
        QCOMPARE(Probe::ident(QStringLiteral("org.example.App")), QStringLiteral("org.example.App"));
    }
};

QTEST_GUILESS_MAIN(TestProbes)
#include "tst_probes.moc"
