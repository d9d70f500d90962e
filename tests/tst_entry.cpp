// The executable, started from its application folders the way a user or the updater starts it.

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// Each test launches the built program in a child process from an application folder through
// runOrvalin from the test support header, then checks the exit status and what the program wrote
// or printed.
class TestEntry : public QObject {
    Q_OBJECT
private slots:
    // The same probe file goes to both runs: the full folder's run creates it and the demo
    // folder's run, with a language switch in front of the probe switch, adds a second line after
    // it.
    void relaunchProbeCreatesThenAppends() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("probe.log"));
        QCOMPARE(runOrvalin(ORVALIN_APP_DIR, {"--relaunch-probe", path}).status, 0);
        QCOMPARE(runOrvalin(ORVALIN_DEMO_APP_DIR, {"--lang", "ko", "--relaunch-probe", path}).status, 0);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        // Splitting on line feeds gives three pieces: the full run's line, the demo run's line and
        // the empty rest after the final line feed.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[2].isEmpty());
        // Capture 1 is the stamp's offset, capture 2 the bundle identifier and capture 3 the
        // application folder the program reports.
        const QRegularExpression shape(QStringLiteral(
            R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\+\d\d:\d\d|Z) relaunched (\S+) 0\.1\.0 build 1 at (.+) pid \d+$)"));
        const auto full = shape.match(lines[0]);
        const auto demo = shape.match(lines[1]);
        QVERIFY2(full.hasMatch(), qPrintable(lines[0]));
        QVERIFY2(demo.hasMatch(), qPrintable(lines[1]));
        // The demo folder's identifier is the full one with ".demo" appended.
        QCOMPARE(demo.captured(2), full.captured(2) + ".demo");
        QCOMPARE(full.captured(3), QDir(ORVALIN_APP_DIR).absolutePath());
        QCOMPARE(demo.captured(3), QDir(ORVALIN_DEMO_APP_DIR).absolutePath());
    }

    void switchWithoutValueFallsThroughToNormalStart() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        // "--relaunch-probe" standing last does not match; the normal start then needs a display.
        const Run run = runOrvalin(ORVALIN_APP_DIR, {"--relaunch-probe"}, {},
                               {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
        // Exit status 1 with the graphical-session message shows that the lone switch was not
        // taken as a probe.
        QCOMPARE(run.status, 1);
        QVERIFY2(run.out.contains("needs a graphical session"), qPrintable(run.out));
    }
};

QTEST_GUILESS_MAIN(TestEntry)
#include "tst_entry.moc"
