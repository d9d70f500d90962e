// Headless update runs of the built program against a loopback feed: exit statuses, log lines, and a real
// swap of a scratch app folder that the relaunched copy proves by its probe line.

#include "foundation/Settings.h"
#include "loopback_server.h"
#include "platform/BundleInfo.h"
#include "platform/Dispatch.h"
#include "test_support.h"
#include "update/Updater.h"
#include "update_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

namespace {

const QString builtApp = QStringLiteral(ORVALIN_APP_DIR);

// An app folder of its own whose program is the built one (hard-linked), so that no other test's run of
// the built program counts as this copy running.
QString scratchApp(const QString& parent, const QString& version = {}) {
    const QString app = parent + "/Orvalin.app";
    QDir().mkpath(app + "/Contents/MacOS");
    QDir().mkpath(app + "/Contents/Resources");
    QByteArray info = readAll(builtApp + "/Contents/Info.plist");
    if (!version.isEmpty())
        info = QString::fromUtf8(info)
                   .replace(QRegularExpression("(<key>CFBundleShortVersionString</key>\\s*<string>)[^<]*"),
                            "\\1" + version)
                   .toUtf8();
    writeBytes(app + "/Contents/Info.plist", info);
    const QByteArray from = QFile::encodeName(builtApp + "/Contents/MacOS/Orvalin");
    const QByteArray to = QFile::encodeName(app + "/Contents/MacOS/Orvalin");
    if (::link(from.constData(), to.constData()) != 0)
        QFile::copy(builtApp + "/Contents/MacOS/Orvalin", app + "/Contents/MacOS/Orvalin");
    return app;
}

// Feed texts written with single quotes.
QByteArray json(const char* text) {
    return QByteArray(text).replace('\'', '"');
}

QByteArray feedWith(const QString& version, const QString& archive, const QString& sha256) {
    return QString::fromUtf8(
               json("{'mac':{'version':'%1','url':'%2','sha256':'%3','notes':'n'},'windows':{}}"))
        .arg(version, archive, sha256)
        .toUtf8();
}

struct Outcome {
    int status = -1;
    QString log;
};

// What a run left in its temporary folder: paths relative to it, the attempt folders' names shortened to
// "Orvalin-update-*".
QStringList leftovers(const QString& tmp) {
    QStringList paths;
    QDirIterator it(tmp, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    static const QRegularExpression attempt("^Orvalin-update-[0-9A-F-]{36}");
    while (it.hasNext())
        paths << QDir(tmp).relativeFilePath(it.next()).replace(attempt, "Orvalin-update-*");
    paths.sort();
    return paths;
}

// The largest resident size any finished child of this process reached, in bytes.
qint64 childrenPeakBytes() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

} // namespace

class TestUpdateRuns : public QObject {
    Q_OBJECT

    // Starts the scratch copy's program; the loopback server keeps answering while it runs. Unless told
    // otherwise, its temporary folder (where an installation makes its attempt's folder) is one beside the
    // scratch copy, so that it goes with it.
    QProcess* start(const QString& app, const QStringList& args, const QString& feed, const QString& data,
                    const QMap<QString, QString>& extra = {}) {
        auto* process = new QProcess(this);
        auto environment = QProcessEnvironment::systemEnvironment();
        const QString tmp = QFileInfo(app).absolutePath() + "/tmp";
        QDir().mkpath(tmp);
        environment.insert("TMPDIR", tmp);
        environment.insert("ORVALIN_DATA_DIR", data);
        if (!feed.isEmpty())
            environment.insert(Updater::feedEnvKey, feed);
        for (auto it = extra.begin(); it != extra.end(); ++it)
            environment.insert(it.key(), it.value());
        process->setProcessEnvironment(environment);
        process->start(app + "/Contents/MacOS/Orvalin", args + QStringList{"--lang", "en"});
        return process;
    }

    Outcome run(const QString& app, const QStringList& args, const QString& feed,
                const QMap<QString, QString>& extra = {}) {
        const QString data = QFileInfo(app).absolutePath() + "/data";
        QProcess* process = start(app, args, feed, data, extra);
        Dispatch::runLoopUntil([&] { return process->state() == QProcess::NotRunning; }, 60);
        Outcome outcome;
        if (process->state() == QProcess::NotRunning && process->exitStatus() == QProcess::NormalExit)
            outcome.status = process->exitCode();
        else
            process->kill();
        outcome.log = QString::fromUtf8(readAll(data + "/Orvalin.log"));
        process->deleteLater();
        return outcome;
    }

private slots:
    void checkAndInstallOutcomes_data() {
        QTest::addColumn<QString>("switch_");
        QTest::addColumn<int>("feedStatus");
        QTest::addColumn<QByteArray>("feed");    // "%ARCHIVE%" stands for the archive's address
        QTest::addColumn<QByteArray>("archive"); // served at /u.zip; empty: 404
        QTest::addColumn<int>("exitStatus");
        QTest::addColumn<QString>("lastLine"); // a regular expression for the log's last line

        const QString id = bundleID();
        const QByteArray program("#!/bin/sh\n");
        const QByteArray good =
            UpdateFixture::zip(UpdateFixture::appItems("Orvalin.app", id, "9.9.9", program));
        const QByteArray otherId =
            UpdateFixture::zip(UpdateFixture::appItems("Orvalin.app", "com.example.x", "9.9.9", program));
        auto leaving = UpdateFixture::appItems("Orvalin.app", id, "9.9.9", program);
        leaving.append(UpdateFixture::ZipItem{"../../outside", "x"});
        const QByteArray leavingZip = UpdateFixture::zip(leaving);
        auto feedFor = [](const QByteArray& archive, const QString& version = "9.9.9") {
            return feedWith(version, "%ARCHIVE%", Updater::sha256Hex(archive));
        };
        const QString upToDate = QRegularExpression::escape("You’re up to date (0.1.0).");
        const QString failed =
            QRegularExpression::escape("Couldn’t check for updates. Please try again later.");

        QTest::newRow("check: newer")
            << "--update-check" << 200 << feedFor(good) << good << 0
            << "update \\(headless, no window\\): 9.9.9 is available, not installing";
        QTest::newRow("check: version forging a log line")
            << "--update-check" << 200 << feedWith("9.9.9\\nupdate install failed: forged", "%ARCHIVE%", "x")
            << good << 0
            << "update \\(headless, no window\\): 9\\.9\\.9\\\\nupdate install failed: forged is available, "
               "not installing";
        QTest::newRow("check: up to date") << "--update-check" << 200 << feedFor(good, "0.1.0") << good << 0
                                           << "update \\(headless, no alert\\): " + upToDate;
        QTest::newRow("check: 404") << "--update-check" << 404 << QByteArray("gone") << good << 1
                                    << "update \\(headless, no alert\\): " + failed;
        QTest::newRow("check: junk") << "--update-check" << 200 << QByteArray("<html>") << good << 1
                                     << "update \\(headless, no alert\\): " + failed;
        QTest::newRow("check: notice only")
            << "--update-check" << 200 << json("{'notice':{'id':'n1','title':'t','text':''}}") << good << 1
            << "update \\(headless, no alert\\): " + failed;
        QTest::newRow("install: notice only")
            << "--update-now" << 200 << json("{'notice':{'id':'n1','title':'t','text':''}}") << good << 1
            << "update check remote=- local=0.1.0 notice=n1";
        QTest::newRow("install: up to date") << "--update-now" << 200 << feedFor(good, "0.0.9") << good << 0
                                             << "update check remote=0.0.9 local=0.1.0";
        QTest::newRow("install: archive 404") << "--update-now" << 200 << feedFor(good) << QByteArray() << 2
                                              << "update install failed: download";
        QTest::newRow("install: wrong digest")
            << "--update-now" << 200 << feedWith("9.9.9", "%ARCHIVE%", QString(64, 'a')) << good << 2
            << "update install failed: sha256 mismatch " + Updater::sha256Hex(good);
        QTest::newRow("install: other identifier") << "--update-now" << 200 << feedFor(otherId) << otherId
                                                   << 2 << "update install failed: unzip/version";
        QTest::newRow("install: other version") << "--update-now" << 200 << feedFor(good, "9.9.8") << good
                                                << 2 << "update install failed: unzip/version";
        QTest::newRow("install: leaves its folder")
            << "--update-now" << 200 << feedFor(leavingZip) << leavingZip << 2
            << "update install failed: unzip/version";
    }
    void checkAndInstallOutcomes() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(QString, switch_);
        QFETCH(int, feedStatus);
        QFETCH(QByteArray, feed);
        QFETCH(QByteArray, archive);
        QFETCH(int, exitStatus);
        QFETCH(QString, lastLine);
        LoopbackServer server;
        feed.replace("%ARCHIVE%", server.url("/u.zip").toString().toUtf8());
        server.answer = [&](const LoopbackServer::Received& request) {
            if (request.path == "/version.json")
                return LoopbackServer::reply(feedStatus, feed);
            if (request.path == "/u.zip" && !archive.isEmpty())
                return LoopbackServer::reply(200, archive);
            return LoopbackServer::reply(404, "none");
        };
        QTemporaryDir dir;
        const QString app = scratchApp(dir.path());
        QTemporaryDir tmp;
        const Outcome outcome =
            run(app, {switch_}, server.url("/version.json").toString(), {{"TMPDIR", tmp.path()}});
        QCOMPARE(outcome.status, exitStatus);
        // A refused archive leaves at most itself, in its attempt's folder; an earlier failure leaves
        // nothing.
        const QStringList left = leftovers(tmp.path());
        QVERIFY2(left.isEmpty() || left == QStringList({"Orvalin-update-*", "Orvalin-update-*/update.zip"}),
                 qPrintable(left.join(", ")));
        const QStringList lines = outcome.log.split('\n', Qt::SkipEmptyParts);
        QVERIFY2(!lines.isEmpty() && QRegularExpression(" " + lastLine + "$").match(lines.last()).hasMatch(),
                 qPrintable(outcome.log));
        QVERIFY(outcome.log.contains(QStringLiteral("update-now: headless %1 0.1.0 at %2")
                                         .arg(switch_ == "--update-now" ? "install" : "check only", app)));
        QCOMPARE(server.received.value(0).header("user-agent"), QByteArray("Orvalin/0.1.0"));
        QCOMPARE(readAll(app + "/Contents/MacOS/Orvalin").size(),
                 QFileInfo(builtApp + "/Contents/MacOS/Orvalin").size());
        QVERIFY(!QFile::exists(QDir::tempPath() + "/../outside"));
    }

    void failedChecksLogTheirCause() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QTemporaryDir dir;
        const QString app = scratchApp(dir.path());
        LoopbackServer server;
        server.answer = [](const LoopbackServer::Received&) { return LoopbackServer::reply(404, "gone"); };
        Outcome outcome = run(app, {"--update-check"}, server.url("/version.json").toString());
        QCOMPARE(outcome.status, 1);
        QVERIFY2(outcome.log.contains("update check failed code=404 err=-\n"), qPrintable(outcome.log));

        // Nothing listens there.
        QTemporaryDir other;
        const QString app2 = scratchApp(other.path());
        outcome = run(app2, {"--update-check"}, "http://127.0.0.1:1/version.json");
        QCOMPARE(outcome.status, 1);
        QVERIFY2(outcome.log.contains("update check failed code=0 err=Connection refused\n"),
                 qPrintable(outcome.log));
    }

    // A feed or an archive that never ends is a failure like any other, and the program's memory stays small
    // while it comes in: the feed is capped, the archive goes to disk and is capped too.
    void endlessAnswersEndBounded_data() {
        QTest::addColumn<QString>("switch_");
        QTest::addColumn<QByteArray>("endlessPath");
        QTest::addColumn<int>("exitStatus");
        QTest::addColumn<QString>("lastLine"); // a regular expression for the log's last line
        QTest::addColumn<bool>("chunked");
        const QString checkFailed =
            "update \\(headless, no alert\\): " +
            QRegularExpression::escape("Couldn’t check for updates. Please try again later.");
        QTest::newRow("check: endless feed")
            << "--update-check" << QByteArray("/version.json") << 1 << checkFailed << false;
        QTest::newRow("check: endless chunked feed")
            << "--update-check" << QByteArray("/version.json") << 1 << checkFailed << true;
        QTest::newRow("install: endless feed") << "--update-now" << QByteArray("/version.json") << 1
                                               << "update check failed code=200 err=\\S.*" << false;
        QTest::newRow("install: endless archive")
            << "--update-now" << QByteArray("/u.zip") << 2 << "update install failed: download" << false;
    }
    void endlessAnswersEndBounded() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(QString, switch_);
        QFETCH(QByteArray, endlessPath);
        QFETCH(int, exitStatus);
        QFETCH(QString, lastLine);
        QFETCH(bool, chunked);
        LoopbackServer server;
        server.chunked = chunked;
        server.endless = [&](const LoopbackServer::Received& request) { return request.path == endlessPath; };
        server.answer = [&](const LoopbackServer::Received&) {
            return LoopbackServer::reply(
                200, feedWith("9.9.9", server.url("/u.zip").toString(), QString(64, 'a')));
        };
        QTemporaryDir dir;
        QTemporaryDir tmp;
        const Outcome outcome = run(scratchApp(dir.path()), {switch_}, server.url("/version.json").toString(),
                                    {{"TMPDIR", tmp.path()}});
        QCOMPARE(outcome.status, exitStatus);
        const QStringList lines = outcome.log.split('\n', Qt::SkipEmptyParts);
        QVERIFY2(!lines.isEmpty() && QRegularExpression(" " + lastLine + "$").match(lines.last()).hasMatch(),
                 qPrintable(outcome.log));
#ifndef ORVALIN_SANITIZED // the sanitizer's shadow memory is what a peak would measure there
        QVERIFY2(childrenPeakBytes() < 200 * 1024 * 1024, qPrintable(QString::number(childrenPeakBytes())));
#endif
        QCOMPARE(leftovers(tmp.path()), QStringList());
    }

    // An allowed archive address that sends the download on to another host is refused before that host is
    // asked for anything.
    void redirectedArchiveIsRefused() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        LoopbackServer server;
        const QString elsewhere = QStringLiteral("http://localhost:%1/u.zip").arg(server.origin().port());
        const QByteArray archive = UpdateFixture::zip(
            UpdateFixture::appItems("Orvalin.app", bundleID(), "9.9.9", QByteArray("#!/bin/sh\n")));
        server.answer = [&](const LoopbackServer::Received& request) {
            if (request.path == "/version.json")
                return LoopbackServer::reply(
                    200, feedWith("9.9.9", server.url("/u.zip").toString(), Updater::sha256Hex(archive)));
            if (request.header("host").startsWith("localhost"))
                return LoopbackServer::reply(200, archive);
            return LoopbackServer::reply(302, "", {"Location: " + elsewhere.toUtf8()});
        };
        QTemporaryDir dir;
        QTemporaryDir tmp;
        const Outcome outcome = run(scratchApp(dir.path()), {"--update-now"},
                                    server.url("/version.json").toString(), {{"TMPDIR", tmp.path()}});
        QCOMPARE(outcome.status, 2);
        QVERIFY2(outcome.log.contains(
                     " update: archive address refused, neither https nor the test feed's own: " + elsewhere +
                     "\n") &&
                     outcome.log.endsWith(" update install failed: download\n"),
                 qPrintable(outcome.log));
        QCOMPARE(server.received.size(), 2); // the feed and the first address, never the other host
        QCOMPARE(leftovers(tmp.path()), QStringList());
    }

    void demoWithoutFeedAndArchiveOverPlainHttp() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QTemporaryDir dir;
        const QString app = scratchApp(dir.path());
        Outcome outcome = run(app, {"--update-now"}, {}, {{"ORVALIN_DEMO", "1"}});
        QCOMPARE(outcome.status, 1);
        QVERIFY(outcome.log.endsWith("update: no feed (demo without ORVALIN_UPDATE_URL)\n"));

        // An archive from another host over plain http is never fetched.
        LoopbackServer server;
        const QUrl elsewhere(QStringLiteral("http://localhost:%1/u.zip").arg(server.origin().port()));
        server.answer = [&](const LoopbackServer::Received& request) {
            return request.path == "/version.json"
                       ? LoopbackServer::reply(200, feedWith("9.9.9", elsewhere.toString(), QString(64, 'a')))
                       : LoopbackServer::reply(200, "zip");
        };
        QTemporaryDir other;
        outcome = run(scratchApp(other.path()), {"--update-now"}, server.url("/version.json").toString());
        QCOMPARE(outcome.status, 2);
        QVERIFY(outcome.log.endsWith("update install failed: download\n"));
        QCOMPARE(server.received.size(), 1);
    }

    void refusesWhileThisCopyRuns() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QTemporaryDir dir;
        const QString app = scratchApp(dir.path());
        LoopbackServer server;
        server.answer = [](const LoopbackServer::Received&) { return QByteArray(); }; // never answers
        QProcess* first =
            start(app, {"--update-check"}, server.url("/version.json").toString(), dir.path() + "/d1");
        QVERIFY(Dispatch::runLoopUntil([&] { return !server.received.isEmpty(); }, 20));
        const Outcome outcome = run(app, {"--update-now"}, server.url("/version.json").toString());
        QCOMPARE(outcome.status, 3);
        QVERIFY(outcome.log.endsWith("update-now: this copy is running (" + app + "); quit it first\n"));
        QCOMPARE(server.received.size(), 1); // the second run asked nothing

        // The first run's feed never answers: its 15-second time limit ends it.
        QVERIFY(Dispatch::runLoopUntil([&] { return first->state() == QProcess::NotRunning; }, 40));
        QCOMPARE(first->exitCode(), 1);
        QVERIFY(readAll(dir.path() + "/d1/Orvalin.log").contains("update check failed code=0 err=timeout\n"));
    }

    void swapsAndRelaunchesAScratchAppFolder() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
#ifdef ORVALIN_SANITIZED
        QSKIP("the instrumented program is larger than the update archive may be");
#endif
        QTemporaryDir dir;
        const QString app = scratchApp(dir.path());
        QTemporaryDir build;
        const QString fresh = scratchApp(build.path(), "9.9.9");
        const QByteArray archive = UpdateFixture::zip(UpdateFixture::treeItems(fresh, "Orvalin.app"));
        LoopbackServer server;
        server.answer = [&](const LoopbackServer::Received& request) {
            if (request.path == "/version.json")
                return LoopbackServer::reply(200, feedWith("9.9.9", server.url("/u.zip").toString(),
                                                           Updater::sha256Hex(archive).toUpper()));
            return LoopbackServer::reply(200, archive);
        };
        const QString probe = dir.path() + "/probe.log";
        const Outcome outcome =
            run(app, {"--update-now", "--relaunch-probe-log", probe}, server.url("/version.json").toString());
        QCOMPARE(outcome.status, 0);
        QVERIFY2(outcome.log.endsWith("update 0.1.0 -> 9.9.9 swapping\n"), qPrintable(outcome.log));
        // The swap runs once this process has ended; the new copy then writes its probe line.
        QVERIFY(Dispatch::runLoopUntil([&] { return !readAll(probe).isEmpty(); }, 30));
        const QString line = QString::fromUtf8(readAll(probe));
        QVERIFY2(line.contains(" relaunched " + bundleID() + " 9.9.9 build ") &&
                     line.contains(" at " + app + " pid "),
                 qPrintable(line));
        QVERIFY(QString::fromUtf8(readAll(dir.path() + "/data/Orvalin.log"))
                    .contains("swap.sh: replaced the app\n"));
        QVERIFY(BundleInfo::readPlist(app + "/Contents/Info.plist").value("CFBundleShortVersionString") ==
                "9.9.9");
        QCOMPARE(QDir(dir.path()).entryList({"Orvalin.app.old-*"}, QDir::AllEntries).size(), 0);
    }
};

QTEST_MAIN(TestUpdateRuns)
#include "tst_update_runs.moc"
