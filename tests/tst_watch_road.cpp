// Every screenshot becomes exactly one memo whatever happens to the folders the watch keeps (the chosen
// one, the screenshot tool's, the previous one), and whenever it is saved: while the application starts, runs
// or quits.

#include "shell_fixture.h"

#include "capture/FolderWatcher.h"
#include "platform/Dispatch.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace {

// How many memos were made of each screenshot, by its file name: a screenshot moved with its folder or out
// of the tool's folder is the same screenshot.
QMap<QString, int> memosByName() {
    QMap<QString, int> memos;
    for (const Item& item : Store::loadAll(true, true))
        if (item.photoOriginalPath)
            ++memos[QFileInfo(*item.photoOriginalPath).fileName()];
    return memos;
}

bool waitForMemos(const QStringList& names, double seconds = 20) {
    return Dispatch::runLoopUntil(
        [&] {
            const QMap<QString, int> memos = memosByName();
            for (const QString& name : names)
                if (!memos.contains(name))
                    return false;
            return true;
        },
        seconds);
}

bool waitForLog(const QString& line, double seconds = 8) {
    return Dispatch::runLoopUntil([&] { return logText().contains(line); }, seconds);
}

// Saves a screenshot as a tool does: written aside, then put in the folder whole.
class Saver {
public:
    explicit Saver(QString aside) : aside(std::move(aside)) { QDir().mkpath(this->aside); }
    QString save(const QString& folder) {
        const QString name =
            QStringLiteral("Screenshot 2026-12-15 at 11.00.%1.png").arg(count++, 2, 10, QChar('0'));
        writePNG(aside + "/" + name);
        if (!QFile::rename(aside + "/" + name, folder + "/" + name))
            return {};
        return name;
    }

private:
    QString aside;
    int count = 0;
};

} // namespace

class TestWatchRoad : public QObject {
    Q_OBJECT
    int number = 0;

private slots:
    void initTestCase() {
        qunsetenv("DISPLAY");
        setIsKorean(true);
    }

    // The chosen folder, the screenshot tool's (each screenshot there moved into the chosen one) and the
    // previous one (watched for a while after a change): a folder that comes back brings nothing twice, one
    // made anew is watched again at once (also after the minute's check fell back to the Desktop), nothing is
    // taken in through a link put in its place, and what settles while its folder is moved away becomes a
    // memo where it went. The card of a screenshot is never replaced by its own second memo.
    void folderEventsLeaveEachScreenshotOneMemo_data() {
        QTest::addColumn<QString>("watch");
        QTest::addColumn<QString>("event");
        for (const char* watch : {"chosen", "tool", "previous"})
            for (const char* event :
                 {"moved away and back", "made anew at once", "made anew after the minute", "parent removed",
                  "replaced by a link", "moved away after a series"})
                QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(watch, event)))
                    << QString(watch) << QString(event);
    }
    void folderEventsLeaveEachScreenshotOneMemo() {
        QFETCH(QString, watch);
        QFETCH(QString, event);
        ShellApp app(++number);
        const QString home = app.store.path(QStringLiteral("home"));
        const QString desktop = home + "/Desktop", chosen = home + "/Pictures/Shots", other = home + "/Other";
        const QString folder = watch == "chosen" ? chosen
                               : watch == "tool" ? home + "/Tool/Screenshots"
                                                 : home + "/Before/Screenshots";
        for (const QString& dir : {desktop, chosen, other, folder})
            QVERIFY(QDir().mkpath(dir));
        Saver saver(app.store.path(QStringLiteral("aside")));
        ScreenshotWatch& w = *app->screenshotWatch;
        // As the setting resolves: the Desktop while the chosen folder is not there.
        w.resolve = [=] { return QFileInfo(chosen).isDir() ? chosen : desktop; };
        w.resolveChosen = [=] { return std::optional<QString>(chosen); };
        w.resolveTool = [=]() -> std::optional<QString> {
            return watch == "tool" ? std::optional<QString>(folder) : std::nullopt;
        };
        app->firstRunLocationDelay = 3600;
        const qsizetype launched = logText().size();
        app->applicationDidFinishLaunching();
        if (watch == "previous")
            w.startFallback(folder);

        const QString first = saver.save(folder);
        QVERIFY(waitForMemos({first}));
        QVERIFY(app->card->isVisible());
        const QString shownFor = app->pendingItem->id;
        QStringList names{first};
        QStringList never;
        const qsizetype mark = logText().size();
        const auto went = [&] {
            return Dispatch::runLoopUntil(
                [&] { return logText().mid(mark).contains("folder went: " + folder); }, 8);
        };

        if (event == "moved away and back") {
            QVERIFY(QDir().rename(folder, folder + ".away"));
            QVERIFY(went());
            QVERIFY(QDir().rename(folder + ".away", folder));
        } else if (event == "made anew at once") {
            QVERIFY(QDir(folder).removeRecursively());
            QVERIFY(QDir().mkpath(folder));
        } else if (event == "made anew after the minute" || event == "parent removed") {
            QVERIFY(QDir(event == "parent removed" ? QFileInfo(folder).absolutePath() : folder)
                        .removeRecursively());
            QVERIFY(went());
            w.refresh(QStringLiteral("location changed outside Orvalin"));
            if (watch == "chosen")
                QCOMPARE(w.folder.value_or(QString()), desktop);
            QVERIFY(QDir().mkpath(folder));
        } else if (event == "replaced by a link") {
            // A screenshot that only ever lay in the other folder, before and while the link stands.
            never << saver.save(other);
            QVERIFY(QDir(folder).removeRecursively());
            QVERIFY(went());
            QVERIFY(QFile::link(other, folder));
            w.refresh(QStringLiteral("location changed outside Orvalin"));
            never << saver.save(other);
            QVERIFY(!Dispatch::runLoopUntil(
                [&] {
                    const QMap<QString, int> memos = memosByName();
                    return memos.contains(never[0]) || memos.contains(never[1]);
                },
                3));
            QVERIFY(QFile::remove(folder));
            QVERIFY(QDir().mkpath(folder));
        } else if (event == "moved away after a series") {
            for (int i = 0; i < 10; ++i) {
                names << saver.save(folder);
                Dispatch::runLoopFor(0.05);
            }
            Dispatch::runLoopFor(0.1);
            QVERIFY(QDir().rename(folder, folder + ".old"));
            QVERIFY(QDir().mkpath(folder));
        }
        // Still the first screenshot's card: nothing was taken in again.
        if (event != "moved away after a series")
            QCOMPARE(app->pendingItem ? app->pendingItem->id : QString(), shownFor);
        // Saved into the folder as soon as it is there again: a memo. Settled after anything the folder
        // brought again, so by then every second memo would have been made.
        const QString after = saver.save(folder);
        QVERIFY(!after.isEmpty());
        names << after;
        const bool made = waitForMemos(names, 40);
        drainLog();
        QVERIFY2(made, qPrintable(logText().mid(launched)));
        const QMap<QString, int> memos = memosByName();
        for (const QString& name : std::as_const(names))
            QVERIFY2(memos.value(name) == 1, qPrintable(name + ": " + QString::number(memos.value(name))));
        for (const QString& name : std::as_const(never))
            QVERIFY2(!memos.contains(name), qPrintable(name));
        QCOMPARE(memos.size(), names.size());
        if (event == "moved away after a series")
            QVERIFY(!logText().mid(mark).contains("never settled or vanished"));
        if (watch == "chosen" && event != "moved away after a series")
            QVERIFY(app->card->isVisible());
        app->applicationWillTerminate();
    }

    // Screenshots saved while the application starts (before its first listing) or after it stopped watching
    // at quit are new: each becomes one memo at the start, and what was a memo already stays one memo.
    void screenshotsDuringStartAndQuitBecomeMemos() {
        ShellApp app(++number);
        const QString watched = app.store.path(QStringLiteral("watched"));
        QVERIFY(QDir().mkpath(watched));
        Saver saver(app.store.path(QStringLiteral("aside")));
        app.launch();
        const QString during = saver.save(watched);
        QVERIFY(waitForMemos({during}));
        app->card->escape();
        app->applicationWillTerminate();
        // Saved between the end of the watch and the end of the process, and while the next start begins.
        const QStringList late{saver.save(watched), saver.save(watched)};
        // Put there meanwhile with an old date: not one that arrived since.
        const QString old = saver.save(watched);
        const QDateTime hourAgo = QDateTime::currentDateTimeUtc().addSecs(-3600);
        QFile file(watched + "/" + old);
        QVERIFY(file.open(QIODevice::ReadWrite) &&
                file.setFileTime(hourAgo, QFileDevice::FileModificationTime));
        file.close();
        app.renew();
        const QStringList starting{saver.save(watched), saver.save(watched)};
        app.launch();
        QVERIFY(waitForMemos(late + starting));
        const QMap<QString, int> memos = memosByName();
        for (const QString& name : late + starting + QStringList{during})
            QCOMPARE(memos.value(name), 1);
        QVERIFY(!memos.contains(old));
        app->applicationWillTerminate();

        // A kill leaves a record of a little while before: what was a memo by then is not made again.
        app.renew();
        const QString killed = saver.save(watched);
        app.launch();
        QVERIFY(waitForMemos({killed}));
        app.renew();
        app.launch();
        QVERIFY(!Dispatch::runLoopUntil([&] { return memosByName().value(killed) > 1; }, 3));
        QCOMPARE(memosByName().value(during), 1);
    }

    // A screenshot kept from the last run in a folder that run watched besides the chosen one (the previous
    // folder, the screenshot tool's) is taken in at the next start.
    void keptScreenshotsInTheOtherWatchedFoldersAreTakenIn() {
        ShellApp app(++number);
        const QString watched = app.store.path(QStringLiteral("watched"));
        const QString previous = app.store.path(QStringLiteral("previous"));
        QVERIFY(QDir().mkpath(watched) && QDir().mkpath(previous));
        app.launch();
        app->screenshotWatch->startFallback(previous);
        app->applicationWillTerminate();
        // Seen in the previous folder as the last run ended, and kept for the next start.
        Saver saver(app.store.path(QStringLiteral("aside")));
        const QString name = saver.save(previous);
        const QDateTime at = QDateTime::currentDateTimeUtc();
        Recovery::Contents kept;
        kept.screenshots.append({previous + "/" + name, at, at, {}});
        QCOMPARE(Recovery::save(kept), QString());
        app.renew();
        app.launch();
        QCOMPARE(memosByName().value(name), 1);
        QVERIFY(logText().contains(name + " taken in from the last run"));
        QVERIFY(!Dispatch::runLoopUntil([&] { return memosByName().value(name) > 1; }, 3));
    }
};

QTEST_MAIN(TestWatchRoad)
#include "tst_watch_road.moc"
