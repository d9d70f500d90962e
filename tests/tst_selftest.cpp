// The built-in self-test: the program's own run, and the frame around the checks (line format, summary,
// exit status, early end, putting back what the run changed).

#include "foundation/Config.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "imports/NotesFixtureSource.h"
#include "imports/StickiesParse.h"
#include "platform/Dispatch.h"
#include "selftest/Projections.h"
#include "selftest/SelfTest.h"
#include "selftest/Stages.h"
#include "test_support.h"
#include "update/Updater.h"
#include "platform/PrefsStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QTest>

using SelfTest::Stage;

namespace {

// Status starts at -1 and is set from SelfTest::run's return value; lines are the reported lines
// in the order they came.
struct Outcome {
    int status = -1;
    QStringList lines;
};

Outcome runStages(const std::vector<Stage>& stages) {
    Outcome outcome;
    // The callback appends to outcome by reference, so every line is in place by the time run
    // returns its status.
    outcome.status = SelfTest::run(stages, [&](const QString& line) { outcome.lines << line; });
    return outcome;
}

// Every file under a folder with its bytes.
QMap<QString, QByteArray> snapshot(const QString& folder) {
    // Keys are paths relative to the folder, so two snapshots of the same folder compare equal;
    // hidden files in subfolders are included, but folders themselves are not.
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), readAll(path));
    }
    return files;
}

QString scratchFolder() {
    // The self-test run is expected to use this exact path as its scratch folder; cleanPath makes
    // the text comparable with run.tmp.
    return QDir::cleanPath(QDir::tempPath()) + "/orvalin-selftest-" +
           QString::number(QCoreApplication::applicationPid());
}

} // namespace

class TestSelfTest : public QObject {
    Q_OBJECT
private slots:
    // An empty edition map runs the child with no extra environment variables.
    void programPassesAndLeavesNoTrace() { passesAndLeavesNoTrace({}); }

    // The demo edition runs its own variants of the key-dependent checks.
    void demoProgramPassesAndLeavesNoTrace() { passesAndLeavesNoTrace({{"ORVALIN_DEMO", "1"}}); }

    void brokenCheckFailsTheRunWhichGoesOn() {
        // A line that is not a memo, put into the journal before the store checks: the line-count check
        // fails with its count, every other check still runs and passes.
        // Only the first two groups, so later groups that read the journal do not change the count.
        const std::vector<Stage>& all = SelfTest::stages();
        const std::vector<Stage> stages{
            all[0], [](SelfTest::Run&) { QVERIFY(writeBytes(Store::jsonlURL(), "not a memo\n")); }, all[1]};
        const Outcome outcome = runStages(stages);

        // Any failed check makes the status 1 and the last line "<count> FAILED".
        QCOMPARE(outcome.status, 1);
        QCOMPARE(outcome.lines.last(), QStringLiteral("1 FAILED"));
        // The text after the arrow is the failing check's detail: here the line count it found.
        QCOMPARE(outcome.lines.filter(QRegularExpression("^FAIL ")),
                 QStringList{QStringLiteral("FAIL jsonl: 항목마다 한 줄(여러 줄 메모 포함)  → 4")});
        QVERIFY(outcome.lines.contains(QStringLiteral("PASS 편집 창: 긴 한 줄은 줄넘김으로 줄 수가 는다")));
    }

    // The detail function is called only for a failing check; a failing check without one ends its
    // line with the arrow and nothing after it.
    void linesAndDetailOnlyOnFailure() {
        int detailsWorkedOut = 0;
        const Outcome outcome = runStages({[&](SelfTest::Run& run) {
            run.check(QStringLiteral("통과"), true, [&] {
                ++detailsWorkedOut;
                return QStringLiteral("never");
            });
            run.check(QStringLiteral("빈 설명"), false);
            run.check(QStringLiteral("설명"), false, [&] {
                ++detailsWorkedOut;
                return QStringLiteral("x=1");
            });
        }});
        QCOMPARE(outcome.lines,
                 (QStringList{QStringLiteral("PASS 통과"), QStringLiteral("FAIL 빈 설명  → "),
                              QStringLiteral("FAIL 설명  → x=1"), QStringLiteral("2 FAILED")}));
        QCOMPARE(outcome.status, 1);
        // One call: the detail of the passing check is never worked out.
        QCOMPARE(detailsWorkedOut, 1);
    }

    void updaterStoreIsInMemoryDuringTheRunAndPutBackBeforeTheSummary() {
        const auto before = std::make_shared<MemoryPrefs>();
        // A known store is installed before the run so the test can tell whether the run swapped
        // it and put it back.
        Updater::setDefaults(before);
        std::shared_ptr<PrefsStore> duringRun;
        bool backAtSummary = false;
        const Outcome outcome = runStages({
            SelfTest::Stages::namesUpdateRulesAndFeed,
            [&](SelfTest::Run& run) {
                duringRun = Updater::installedDefaults();
                // Hooks registered with beforeSummary run in the order they were added, just
                // before the summary line.
                run.beforeSummary([&] { backAtSummary = Updater::installedDefaults() == before; });
            },
        });
        QVERIFY(!outcome.lines.isEmpty());
        QVERIFY(duringRun && duringRun != before);
        // The restore was registered first, so it ran before the step above looked.
        QVERIFY(backAtSummary);
        QCOMPARE(Updater::installedDefaults(), std::static_pointer_cast<PrefsStore>(before));
        // The run wrote nothing into the store that was in place before it.
        QVERIFY(before->values().isEmpty());
        // Cleared so the installed store does not carry over into later tests.
        Updater::setDefaults(nullptr);
    }

    void setUpMovesEverythingIntoScratchAndEarlyEndPutsItBack() {
        const QString dataBefore = dataDir();
        const QString logBefore = logURL();
        const std::optional<Config> configBefore = Config::override;
        QStringList events;
        const Outcome outcome = runStages({
            [&](SelfTest::Run& run) {
                // The run starts with the data folder and log moved into an empty scratch folder,
                // with a config under which the mail and ask features are on.
                QCOMPARE(run.tmp, scratchFolder());
                QCOMPARE(dataDir(), run.tmp);
                QCOMPARE(logURL(), run.tmp + "/test.log");
                QVERIFY(Features::mail(Config::load(false), false, false));
                QVERIFY(Features::ask(Config::load(false), false));
                QCOMPARE(QDir(run.tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
                // Clean-up hooks run in reverse order of install, as the expected events show; the
                // beforeSummary hook is skipped when the run ends early.
                run.onCleanUp([&] { events << "first installed"; });
                run.onCleanUp([&] { events << "second installed"; });
                run.beforeSummary([&] { events << "before summary"; });
                log("a line of the run");
            },
            [&](SelfTest::Run& run) {
                // check returns whether it passed, so a stage can stop on a failed guard.
                if (!run.check(QStringLiteral("준비"), false)) {
                    // endEarly skips the rest of this stage and every later stage, but clean-up
                    // still runs.
                    run.endEarly();
                    return;
                }
                events << "checks after the guard";
            },
            [&](SelfTest::Run&) { events << "later stage"; },
        });
        QCOMPARE(outcome.status, 1);
        QCOMPARE(outcome.lines, (QStringList{QStringLiteral("FAIL 준비  → "), QStringLiteral("1 FAILED")}));
        QCOMPARE(events, (QStringList{"second installed", "first installed"}));
        QCOMPARE(dataDir(), dataBefore);
        QCOMPARE(logURL(), logBefore);
        QVERIFY(Config::override == configBefore);
        QVERIFY(!QFileInfo::exists(scratchFolder()));
        // The log line went to the scratch log, which is deleted with the scratch folder, so the
        // real log never sees it.
        QVERIFY(!logText().contains("a line of the run"));
    }

    void missingNoteToReReadEndsTheRunAtOnce() {
        const QString dataBefore = dataDir();
        const QString logBefore = logURL();
        bool laterStageRan = false;
        const Outcome outcome = runStages({
            [](SelfTest::Run& run) {
                // The clock is fixed once for the run so the sample source and the checks agree on
                // the current time.
                run.now = QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch(), Qt::UTC);
                // The sample source without the note the re-read checks edit.
                run.reReadSource = [](const QDateTime& now) {
                    auto source = FixtureNotesSource::sample(now);
                    for (QList<NoteRecord>& records : source->records)
                        records.removeIf(
                            [](const NoteRecord& r) { return r.id == QStringLiteral("x-coredata://N/ICNote/p201"); });
                    return source;
                };
            },
            SelfTest::Stages::importWindowNotesReReadAndIndex,
            [&](SelfTest::Run&) { laterStageRan = true; },
        });
        QCOMPARE(outcome.status, 1);
        QCOMPARE(outcome.lines.mid(outcome.lines.size() - 2),
                 (QStringList{QStringLiteral("FAIL 다시 읽기: 준비  → "), QStringLiteral("1 FAILED")}));
        // The import window and list title checks before the guard ran and passed.
        QCOMPARE(outcome.lines.filter(QRegularExpression("^PASS ")).size(), 5);
        QVERIFY(!laterStageRan);
        QCOMPARE(dataDir(), dataBefore);
        QCOMPARE(logURL(), logBefore);
        // Overrides set during the run are cleared again once it ends.
        QVERIFY(!Config::override);
        QVERIFY(!StickiesConfig::folderOverride);
        QVERIFY(!QFileInfo::exists(scratchFolder()));
    }

    void faultInAStagePutsEverythingBack() {
        const QString dataBefore = dataDir();
        // The exception leaves run, yet the data folder, config override and scratch folder are
        // still put back.
        QVERIFY_THROWS_EXCEPTION(
            std::runtime_error, runStages({[](SelfTest::Run&) { throw std::runtime_error("stage fault"); }}));
        QCOMPARE(dataDir(), dataBefore);
        QVERIFY(!Config::override);
        QVERIFY(!QFileInfo::exists(scratchFolder()));
    }

    void scratchLeftBehindAsALinkIsRemovedNotFollowed() {
        QTemporaryDir elsewhere;
        QVERIFY(writeBytes(elsewhere.filePath("keep.txt"), "kept"));
        // A link sits where the scratch folder goes; the run must delete the link and make a real
        // folder rather than work inside its target.
        QVERIFY(QFile::link(elsewhere.path(), scratchFolder()));
        const Outcome outcome = runStages({[](SelfTest::Run& run) {
            run.check("폴더", QFileInfo(run.tmp).isDir() && !QFileInfo(run.tmp).isSymLink());
        }});
        QCOMPARE(outcome.lines.last(), QStringLiteral("ALL PASS"));
        QCOMPARE(readAll(elsewhere.filePath("keep.txt")), QByteArray("kept"));
        QVERIFY(!QFileInfo(scratchFolder()).isSymLink() && !QFileInfo::exists(scratchFolder()));
    }

    void awaitCompletionTakesTheReportOrGivesUp() {
        const auto reportAfter = [](double seconds) {
            return [seconds](std::function<void(int)> done) {
                Dispatch::onMainAfter(seconds, [done] { done(7); });
            };
        };
        // awaitCompletion returns the reported value if the report arrives within the time limit
        // in the second argument, and nullopt otherwise.
        QCOMPARE(SelfTest::Run::awaitCompletion<int>(reportAfter(0.05), 2, 0.02), std::optional(7));
        QCOMPARE(SelfTest::Run::awaitCompletion<int>(reportAfter(0.3), 0.1, 0.02), std::nullopt);
        // The late report lands in the dropped slot, not in memory that is gone.
        SelfTest::Run::spinFor(0.4);
    }

    void journalProjections_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("ids");
        // Blank lines and the final line feed give no lines; arrays, numbers and broken JSON give
        // no object; a non-string id gives no id, shown as "-".
        QTest::newRow("blank lines and final line feed")
            << QString("{\"id\":\"A\"}\n\n{\"id\":\"B\"}\n") << QStringList{"A", "B"};
        QTest::newRow("array, number, broken")
            << QString("[1]\n7\n{\"id\":\n{\"id\":\"C\"}") << QStringList{"C"};
        QTest::newRow("id not a text") << QString("{\"id\":5}\n{\"id\":\"D\"}") << QStringList{"-", "D"};
    }
    void journalProjections() {
        QFETCH(QString, text);
        QFETCH(QStringList, ids);
        QStringList got;
        for (const QString& line : SelfTest::journalLines(text))
            if (const auto object = SelfTest::journalLineObject(line))
                got << SelfTest::journalLineID(*object).value_or("-");
        QCOMPARE(got, ids);
    }

private:
    void passesAndLeavesNoTrace(const QMap<QString, QString>& edition) {
        // Skipped under the thread sanitizer, as the program runs in a child process.
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        // The user's own data folder, log and preferences, which the run must not touch.
        const QString data = qEnvironmentVariable("XDG_DATA_HOME") + "/Orvalin";
        const QString log = qEnvironmentVariable("XDG_STATE_HOME") + "/Orvalin.log";
        const QString prefs = qEnvironmentVariable("XDG_CONFIG_HOME");
        // Known files are put in place so the snapshots below can prove the run left them byte for
        // byte.
        QVERIFY(writeBytes(data + "/config.json", R"({"mailTo":"me@example.org"})"));
        QVERIFY(writeBytes(data + "/state.json", "{}"));
        QVERIFY(writeBytes(log, "2026-10-15T09:00:00.000+09:00 earlier line\n"));
        const auto before = snapshot(data);
        const auto prefsBefore = snapshot(prefs);
        QTemporaryDir scratchParent;
        QMap<QString, QString> environment = edition;
        // TMPDIR is pointed at a throwaway parent so the run's scratch folder lands there and its
        // removal can be checked.
        environment.insert("TMPDIR", scratchParent.path());

        const Run run = runOrvalin(ORVALIN_APP_DIR, {"--selftest", "--lang", "ko"}, environment);

        const QStringList lines = run.out.split(u'\n', Qt::SkipEmptyParts);
        // On failure the child's whole output is shown.
        QVERIFY2(run.status == 0, qPrintable(run.out));
        QCOMPARE(lines.last(), QStringLiteral("ALL PASS"));
        // More than 40 lines, so a run that reports success after running only a few checks does
        // not pass.
        QVERIFY(lines.size() > 40);
        QCOMPARE(snapshot(data), before);
        QCOMPARE(snapshot(prefs), prefsBefore);
        QCOMPARE(readAll(log), QByteArray("2026-10-15T09:00:00.000+09:00 earlier line\n"));
        QCOMPARE(QDir(scratchParent.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
    }
};

QTEST_MAIN(TestSelfTest)
#include "tst_selftest.moc"
