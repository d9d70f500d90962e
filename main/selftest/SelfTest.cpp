#include "selftest/SelfTest.h"

#include "foundation/Config.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/FileTree.h"
#include "selftest/Stages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace SelfTest {

const std::vector<Stage>& stages() {
    // The one ordered list. The later groups follow in this order: the previous-folder watch and location
    // window; mail failure, retry and repair; folder names with the two storage-migration scenarios;
    // configuration keys, route, menu and Ask row; names, update rule and feed; skips, notices, preferences
    // and images; the update and notice windows.
    static const std::vector<Stage> list{
        Stages::screenshotNamesAndAttachRule,
        Stages::storeJournalAndEditor,
        Stages::immediateMailAndSummaryRequest,
        Stages::summaryReplyAndMail,
        Stages::summarySchedule,
        Stages::memoListDaysAndLengths,
        Stages::deleteLegacyAndImmediateSetting,
        Stages::savedCardDetailHeaderAndPins,
        Stages::searchAndEdits,
        Stages::mainMenuBrowserAndHotKeys,
        Stages::appleNotes,
        Stages::askRetrievalRequestAndAnswer,
        Stages::demoEdition,
        Stages::detailLayoutAndShowInList,
        Stages::importWindowNotesReReadAndIndex,
        Stages::inlineEditing,
        Stages::stickiesReadingAndImport,
        Stages::stickiesSyncSummaryListAndTombstone,
        Stages::stickiesWatchAndSidebar,
        Stages::sourceTagsAndStickyDetail,
        Stages::inputMethodComposition,
        Stages::allList,
        Stages::screenshotLocation,
        Stages::desktopMoverPhotoSaveAndWatch,
        Stages::previousFolderWatchAndLocationWindow,
        Stages::mailFailureRetryAndRepair,
        Stages::folderNamesAndMigration,
        Stages::configurationRouteMenusAndAskRow,
        Stages::namesUpdateRulesAndFeed,
        Stages::skipsNoticesPrefsAndImages,
        Stages::updateAndNoticeWindows,
    };
    return list;
}

namespace {

// Mail and Ask are on with these keys; no request reaches a real service, since every stage that sends
// installs a fake transport first.
Config testConfig() {
    Config config;
    config.resendApiKey = QStringLiteral("probe-run-fake-tok");
    config.anthropicApiKey = QStringLiteral("probe-run-fake-tok");
    config.mailTo = QStringLiteral("selftest@example.com");
    return config;
}

// A folder of this user's own, not reached through a link.
bool isOwnFolder(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::getuid();
}

void setUp(Run& run) {
    run.tmp = QDir::cleanPath(QDir::tempPath()) + "/orvalin-selftest-" +
              QString::number(QCoreApplication::applicationPid());
    removeTree(run.tmp);
    QDir().mkpath(QFileInfo(run.tmp).absolutePath());
    ::mkdir(QFile::encodeName(run.tmp).constData(), 0700);
    if (!isOwnFolder(run.tmp)) {
        // The shared temporary folder holds another user's folder under this name: never write into it.
        QByteArray pattern = QFile::encodeName(run.tmp) + "-XXXXXX";
        ::mkdtemp(pattern.data());
        run.tmp = QFile::decodeName(pattern);
    }

    const QString savedDataDir = dataDir();
    const QString savedLogURL = logURL();
    setDataDir(run.tmp);
    setLogURL(run.tmp + "/test.log");
    run.onCleanUp([tmp = run.tmp, savedDataDir, savedLogURL] {
        // Lines still queued belong to the scratch log, not to the user's.
        drainLog();
        setLogURL(savedLogURL);
        setDataDir(savedDataDir);
        removeTree(tmp);
    });

    const std::optional<Config> savedConfig = Config::override;
    Config::override = testConfig();
    run.onCleanUp([savedConfig] { Config::override = savedConfig; });
}

} // namespace

int run(const std::vector<Stage>& stages, const Printer& print) {
    Run run(print);
    try {
        setUp(run);
        for (const Stage& stage : stages) {
            stage(run);
            if (run.endedEarly())
                break;
        }
        if (!run.endedEarly())
            run.runBeforeSummary();
    } catch (...) {
        // Put back what the run changed before the fault goes on.
        run.cleanUp();
        throw;
    }
    run.print(run.failures() == 0 ? QStringLiteral("ALL PASS")
                                  : QString::number(run.failures()) + QStringLiteral(" FAILED"));
    const int status = run.failures() == 0 && !run.endedEarly() ? 0 : 1;
    run.cleanUp();
    return status;
}

} // namespace SelfTest

int selftest() {
    return SelfTest::run(SelfTest::stages(), [](const QString& line) {
        std::fputs(line.toUtf8().constData(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
}
