// The whole application, quitting: whatever stands where its own files belong (a FIFO, a link to
// /dev/zero), the launch completes and SIGTERM ends it within seconds; and SIGTERM in the middle of a launch
// sync that renames many sticky folders ends it within seconds too, the next launch finishing the sync.

#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "imports/StickiesImporter.h"
#include "imports/StickiesParse.h"
#include "platform/Paths.h"
#include "stickies_fixture.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>

namespace {

const QString app = QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin";

QString logPath() {
    return Paths::stateHome() + "/Orvalin.log";
}

QString appLog() {
    return QString::fromUtf8(readAll(logPath()));
}

QString data() {
    return Paths::dataHome() + "/Orvalin";
}

} // namespace

class TestX11Quit : public QObject {
    Q_OBJECT
    QProcess orvalin;

    void launch() {
        orvalin.setProcessChannelMode(QProcess::ForwardedChannels);
        // The automatic update check must not leave the machine.
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVALIN_UPDATE_URL", "http://127.0.0.1:9/version.json");
        orvalin.setProcessEnvironment(environment);
        orvalin.start(app, {});
        QVERIFY(orvalin.waitForStarted(10000));
    }

    // SIGTERM ends it within five seconds, as a clean exit.
    void terminateWithinSeconds() {
        QElapsedTimer clock;
        clock.start();
        orvalin.terminate();
        QVERIFY2(orvalin.waitForFinished(5000), qPrintable(appLog().right(2000)));
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(orvalin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(orvalin.exitCode(), 0);
    }

private slots:
    void cleanup() {
        if (orvalin.state() != QProcess::NotRunning) {
            orvalin.kill();
            orvalin.waitForFinished();
        }
        QDir(data()).removeRecursively();
        QFile::remove(logPath());
        QDir(StickiesConfig::realFolder()).removeRecursively();
    }

    void launchesAndQuitsWhateverStandsForItsFiles_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("told");
        QTest::newRow("state.json a FIFO") << "state.json"
                                           << "fifo"
                                           << "storage: state.json cannot be read (";
        QTest::newRow("config.json a FIFO") << "config.json"
                                            << "fifo"
                                            << "config.json not used: ";
        QTest::newRow("state.json a link to /dev/zero") << "state.json"
                                                        << "zero"
                                                        << "storage: state.json cannot be read (";
    }
    void launchesAndQuitsWhateverStandsForItsFiles() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, told);
        QVERIFY(QDir().mkpath(data()));
        const QByteArray path = QFile::encodeName(data() + "/" + name);
        if (kind == "fifo")
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        else
            QCOMPARE(::symlink("/dev/zero", path.constData()), 0);
        launch();
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("hotkeys: open="); }, 20000),
                 qPrintable(appLog()));
        QVERIFY2(appLog().contains(told), qPrintable(appLog()));
        terminateWithinSeconds();
    }

    // By hand, ORVALIN_TEST_STICKIES=2000 ORVALIN_TEST_TERM_AFTER_MS=3000 measure the full-size case.
    void quitInTheMiddleOfASyncThenTheNextLaunchFinishesIt() {
        const int count = qEnvironmentVariableIntValue("ORVALIN_TEST_STICKIES") > 0
                              ? qEnvironmentVariableIntValue("ORVALIN_TEST_STICKIES")
                              : 600;
        const int termAfter = qEnvironmentVariableIntValue("ORVALIN_TEST_TERM_AFTER_MS");
        const QString folder = StickiesConfig::realFolder();
        const QDateTime t0 = QDateTime::currentDateTimeUtc().addSecs(-7200);
        const auto package = [&](int i) { return folder + QString("/%1.rtfd").arg(i, 4, 10, QChar('0')); };
        for (int i = 0; i < count; ++i)
            writeSticky(package(i), QString("스티커 %1\n둘째 줄").arg(i), t0);
        // Imported once, as the import window does; then every sticky gets a new first line.
        const QString previous = dataDir();
        setDataDir(data());
        QCOMPARE(StickiesImporter::run(folder, true, t0).value->new_, count);
        Store::updateState([&](Store::State& s) { s.stickiesLastSync = isoString(t0); });
        setDataDir(previous);
        for (int i = 0; i < count; ++i)
            writeSticky(package(i), QString("새 제목 %1\n둘째 줄").arg(i), t0.addSecs(60));

        launch();
        QVERIFY2(QTest::qWaitFor([] { return appLog().count("storage: renamed") >= 20; }, 30000),
                 qPrintable(appLog().right(2000)));
        if (termAfter > 0)
            QTest::qWait(termAfter);
        QElapsedTimer ended;
        ended.start();
        terminateWithinSeconds();
        qInfo("%d stickies: ended %lld ms after SIGTERM, %lld folders renamed by then", count,
              ended.elapsed(), qint64(appLog().count("storage: renamed")));
        QVERIFY(!appLog().contains("stickies sync (launch): +"));

        // A clean launch finishes the sync.
        QElapsedTimer clean;
        clean.start();
        launch();
        QVERIFY2(QTest::qWaitFor([] { return appLog().contains("stickies sync (launch): +"); }, 120000),
                 qPrintable(appLog().right(2000)));
        qInfo("clean launch finished the sync in %lld ms", clean.elapsed());
        terminateWithinSeconds();
        setDataDir(data());
        Store::index().invalidate();
        const QMap<QString, Item> memos = StickiesImporter::index();
        setDataDir(previous);
        QCOMPARE(memos.size(), count);
        for (const Item& memo : memos)
            QVERIFY2(memo.text->startsWith("새 제목"), qPrintable(*memo.text));
    }
};

QTEST_GUILESS_MAIN(TestX11Quit)
#include "tst_x11_quit.moc"
