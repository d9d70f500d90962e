#include "capture/DesktopScreenshotMover.h"
#include "capture/FolderWatcher.h"
#include "capture/ScreenshotWatch.h"
#include "foundation/Dates.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "small_disk.h"
#include "store_fixture.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <thread>

namespace {

void writeFile(const QString& path, const QByteArray& bytes = QByteArray(100, 'x')) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Log lines written since the mark.
QString logSince(qsizetype mark) {
    return logText().mid(mark);
}

// Holds a watcher's queue for the ten seconds the settling of a vanished file takes: a screenshot is saved,
// and removed once its settling has begun. Its name.
QString holdQueue(const QString& folder) {
    const qsizetype mark = logText().size();
    const QString held = folder + "/Screenshot held.png";
    writeFile(held);
    if (!Dispatch::runLoopUntil(
            [&] { return logText().mid(mark).contains("watcher: new file Screenshot held.png"); }, 8))
        return {};
    QFile::remove(held);
    return held;
}

// Saves a screenshot as many tools do: written under another name, then renamed to its own.
void saveScreenshot(const QString& path) {
    const QString partial = QFileInfo(path).absolutePath() + "/.partial";
    writeFile(partial, QByteArray(2000, 's'));
    QVERIFY(QFile::rename(partial, path));
}

struct Reports {
    QStringList files;
    QList<QDateTime> seen;
    auto handler() {
        return [this](const QString& file, const QDateTime& when) {
            QVERIFY(Dispatch::isMainThread());
            files.append(file);
            seen.append(when);
        };
    }
    bool waitFor(const QString& file, double seconds = 8) {
        return Dispatch::runLoopUntil([&] { return files.contains(file); }, seconds);
    }
};

// The record a watch on `path` leaves once it has stopped, as read back.
std::optional<QJsonObject> recordAt(const QString& path) {
    const auto bytes = FileRead::whole(path);
    return bytes ? Json::parseObject(*bytes) : std::nullopt;
}

// A file's entry in the record's list of screenshots taken in.
QJsonArray takenEntry(const QString& file) {
    struct stat st {};
    if (::lstat(QFile::encodeName(file).constData(), &st) != 0)
        return {};
    return QJsonArray{QString::number(st.st_dev), QString::number(st.st_ino),
                      QString::number(qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec),
                      QString::number(st.st_size)};
}

} // namespace

class TestWatch : public QObject {
    Q_OBJECT
private slots:
    void stableAfterGrowthStops() {
        QTemporaryDir dir;
        const QString path = dir.filePath("growing.png");
        writeFile(path, {});
        std::thread grower([path] {
            for (int i = 0; i < 6; ++i) {
                QFile file(path);
                file.open(QIODevice::Append);
                file.write(QByteArray(1000, 'x'));
                file.close();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        QElapsedTimer clock;
        clock.start();
        const bool stable = waitForStableSize(path, 0.5, 0.05, 5);
        const qint64 elapsed = clock.elapsed();
        grower.join();
        QVERIFY(stable);
        QVERIFY2(elapsed >= 750 && elapsed < 3000, QByteArray::number(elapsed));
        QCOMPARE(QFileInfo(path).size(), 6000);
    }

    void missingFileTimesOut() {
        QTemporaryDir dir;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!waitForStableSize(dir.filePath("nothing.png"), 0.2, 0.05, 0.5));
        QVERIFY(clock.elapsed() >= 500);
        clock.restart();
        QVERIFY(!waitForStableSize(dir.filePath("nothing.png"), 0.2, 0.05, 0));
        QVERIFY(clock.elapsed() < 100);
        // An empty file is a real size and settles.
        writeFile(dir.filePath("empty.png"), {});
        QVERIFY(waitForStableSize(dir.filePath("empty.png"), 0.1, 0.02, 2));
    }

    void watcherReportsNewScreenshotsOnce() {
        QTemporaryDir dir;
        const QString folder = dir.path();
        writeFile(folder + "/Screenshot 2026-10-15 at 12.40.11.png"); // already there at start
        const qsizetype mark = logText().size();

        auto watcher = std::make_shared<FolderWatcher>(folder);
        Reports reports;
        watcher->onScreenshot = reports.handler();
        const QDateTime before = QDateTime::currentDateTimeUtc();
        watcher->start();
        QVERIFY(logSince(mark).contains("watcher: watching " + folder + " (1 existing files)"));

        // Other names and hidden files never show up, not even in the log.
        writeFile(folder + "/photo.png");
        writeFile(folder + "/.스크린샷 2026-10-15 오후 12.40.11.png");
        // An old screenshot moved in with its old date is skipped.
        QTemporaryDir elsewhere;
        const QString oldFile = elsewhere.filePath("Screenshot 2020-01-01 at 1.00.00.png");
        writeFile(oldFile);
        const utimbuf old{time(nullptr) - 300, time(nullptr) - 300};
        QCOMPARE(::utime(QFile::encodeName(oldFile).constData(), &old), 0);
        QVERIFY(QFile::rename(oldFile, folder + "/Screenshot 2020-01-01 at 1.00.00.png"));
        // A Korean name arriving decomposed is still recognised.
        const QString korean =
            folder + "/" +
            QString("스크린샷 2026-10-15 오후 12.40.12.png").normalized(QString::NormalizationForm_D);
        writeFile(korean);
        QVERIFY(reports.waitFor(korean));

        const QString fresh = folder + "/스크린샷 2026-10-15 오후 12.40.13.png";
        writeFile(fresh);
        QVERIFY(reports.waitFor(fresh));
        QCOMPARE(reports.files, (QStringList{korean, fresh}));
        QVERIFY(reports.seen[0] >= before.addMSecs(-1000) &&
                reports.seen[0] <= QDateTime::currentDateTimeUtc());

        const QString lines = logSince(mark);
        QVERIFY(lines.contains("watcher: skip old file Screenshot 2020-01-01 at 1.00.00.png"));
        QVERIFY(lines.contains("watcher: new file 스크린샷 2026-10-15 오후 12.40.13.png"));
        QVERIFY(lines.contains(
            QRegularExpression("watcher: stable 스크린샷 2026-10-15 오후 12.40.13.png after \\d+ms")));
        QVERIFY(!lines.contains("photo.png"));
        QVERIFY(!lines.contains(".스크린샷"));
        QVERIFY(!lines.contains("12.40.11"));

        // Removed, listed without it, and added again: fresh again.
        QVERIFY(QFile::remove(fresh));
        QVERIFY(Dispatch::runLoopUntil(
            [&] { return !watcher->knownNames().contains(QFileInfo(fresh).fileName()); }, 5));
        writeFile(fresh);
        QVERIFY(Dispatch::runLoopUntil([&] { return reports.files.count(fresh) == 2; }, 8));
        QCOMPARE(reports.files.size(), 3);
        watcher->stop();
    }

    void vanishedFileIsDropped() {
        QTemporaryDir dir;
        auto watcher = std::make_shared<FolderWatcher>(dir.path());
        Reports reports;
        watcher->onScreenshot = reports.handler();
        watcher->start();
        const qsizetype mark = logText().size();
        const QString gone = dir.path() + "/Screenshot gone.png";
        writeFile(gone);
        QVERIFY(QFile::remove(gone));
        const QString sentinel = dir.path() + "/Screenshot after.png";
        writeFile(sentinel);
        // When the vanished file was seen, its wait runs out the whole 10 seconds first.
        QVERIFY(reports.waitFor(sentinel, 20));
        QCOMPARE(reports.files, QStringList{sentinel});
        const QString lines = logSince(mark);
        // Either never listed, or listed and then found gone.
        QVERIFY(!lines.contains("watcher: new file Screenshot gone.png") ||
                lines.contains("watcher: Screenshot gone.png never settled or vanished"));
        watcher->stop();
    }

    // A burst of entries while the watcher's queue is busy is one listing, not one per batch of events read.
    void burstWhileBusyIsListedOnce() {
        QTemporaryDir dir;
        auto watcher = std::make_shared<FolderWatcher>(dir.path());
        Reports reports;
        watcher->onScreenshot = reports.handler();
        watcher->start();
        const qsizetype mark = logText().size();
        // A screenshot gone once seen holds the queue in its settle step for the whole 10 seconds.
        const QString held = dir.path() + "/Screenshot held.png";
        writeFile(held);
        QVERIFY(Dispatch::runLoopUntil(
            [&] { return logSince(mark).contains("watcher: new file Screenshot held.png"); }, 5));
        QVERIFY(QFile::remove(held));
        const int listed = watcher->listingCount();
        // Batches apart in time, so that the events are read in many reads.
        for (int batch = 0; batch < 20; ++batch) {
            for (int i = 0; i < 25; ++i)
                writeFile(dir.path() + QStringLiteral("/file-%1-%2.dat").arg(batch).arg(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const QString after = dir.path() + "/Screenshot after.png";
        writeFile(after);
        QVERIFY(reports.waitFor(after, 30));
        QVERIFY2(watcher->listingCount() - listed <= 2,
                 qPrintable(QString::number(watcher->listingCount() - listed)));
        QCOMPARE(reports.files, QStringList{after});
        QCOMPARE(watcher->knownNames().size(), 20 * 25 + 1);
        watcher->stop();
    }

    // Each new screenshot is told as soon as the folder tells of it, with its own time, though its settling
    // waits behind another's: a series saved while the queue settles a file is told before any of it
    // settles, and each is handed on later with the time it was told.
    void aSeriesIsToldBeforeItsTurnToSettle() {
        QTemporaryDir dir;
        auto watcher = std::make_shared<FolderWatcher>(dir.path());
        Reports seen, settled;
        watcher->onSeen = seen.handler();
        watcher->onScreenshot = settled.handler();
        watcher->start();
        const QString held = holdQueue(dir.path());
        QVERIFY(!held.isEmpty());
        QStringList series;
        QList<QDateTime> saved;
        for (int i = 0; i < 6; ++i) {
            series << dir.path() + QStringLiteral("/Screenshot 2026-12-15 at 10.00.0%1.png").arg(i);
            saved << QDateTime::currentDateTimeUtc();
            saveScreenshot(series.last());
            Dispatch::runLoopFor(0.1);
        }
        QVERIFY(Dispatch::runLoopUntil([&] { return seen.files.size() == 7; }, 8));
        QVERIFY(settled.files.isEmpty());
        QVERIFY(Dispatch::runLoopUntil([&] { return settled.files.size() == 6; }, 30));
        // Settled in no particular order, each with the time it was told.
        QMap<QString, QDateTime> toldAt, settledAt;
        for (int i = 0; i < 6; ++i) {
            toldAt.insert(seen.files[i + 1], seen.seen[i + 1]);
            settledAt.insert(settled.files[i], settled.seen[i]);
        }
        QCOMPARE(settledAt, toldAt);
        for (int i = 0; i < 6; ++i) {
            const QDateTime told = seen.seen[i + 1];
            QCOMPARE(seen.files[i + 1], series[i]);
            QVERIFY2(told >= saved[i] && told < saved[i].addMSecs(1000),
                     qPrintable(QString::number(saved[i].msecsTo(told))));
        }
        watcher->stop();
    }

    // A screenshot told as seen that the watcher then drops (gone before it settled, a link put in its place)
    // is told as dropped; what is never told (a FIFO, an old file) is not.
    void dropsOfWhatWasToldAreTold() {
        QTemporaryDir dir, elsewhere;
        auto watcher = std::make_shared<FolderWatcher>(dir.path());
        Reports seen, settled;
        QStringList dropped;
        watcher->onSeen = seen.handler();
        watcher->onScreenshot = settled.handler();
        watcher->onDropped = [&](const QString& file) { dropped << file; };
        watcher->start();
        const QString held = holdQueue(dir.path());
        QVERIFY(!held.isEmpty());
        const QString linked = dir.path() + "/Screenshot linked.png";
        const QString gone = dir.path() + "/Screenshot gone.png";
        const QString fifo = dir.path() + "/Screenshot fifo.png";
        const QString old = dir.path() + "/Screenshot old.png";
        writeFile(elsewhere.filePath("secret.txt"));
        saveScreenshot(linked);
        saveScreenshot(gone);
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        writeFile(elsewhere.filePath("old.png"));
        const utimbuf stamp{time(nullptr) - 300, time(nullptr) - 300};
        QCOMPARE(::utime(QFile::encodeName(elsewhere.filePath("old.png")).constData(), &stamp), 0);
        QVERIFY(QFile::rename(elsewhere.filePath("old.png"), old));
        QVERIFY(seen.waitFor(linked) && seen.waitFor(gone));
        QVERIFY(QFile::remove(linked));
        QVERIFY(QFile::link(elsewhere.filePath("secret.txt"), linked));
        QVERIFY(QFile::remove(gone));
        const QString after = dir.path() + "/Screenshot after.png";
        saveScreenshot(after);
        QVERIFY(settled.waitFor(after, 40));
        QCOMPARE(settled.files, QStringList{after});
        QCOMPARE(QSet<QString>(seen.files.begin(), seen.files.end()),
                 (QSet<QString>{held, linked, gone, after}));
        QVERIFY(Dispatch::runLoopUntil([&] { return dropped.size() == 3; }, 15));
        QCOMPARE(QSet<QString>(dropped.begin(), dropped.end()), (QSet<QString>{held, linked, gone}));
        watcher->stop();
    }

    // A watched folder removed (or moved away) and made again is watched again as soon as it is there; a
    // screenshot saved into it before its watch began is handed on too. Where its parent went as well, the
    // next refresh does it.
    void aFolderMadeAgainIsWatchedAgain_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("removed") << "removed";
        QTest::newRow("moved away") << "moved away";
        QTest::newRow("parent removed") << "parent removed";
    }
    void aFolderMadeAgainIsWatchedAgain() {
        QFETCH(QString, how);
        QTemporaryDir dir;
        const QString parent = dir.path() + "/Pictures", shots = parent + "/Screenshots";
        QVERIFY(QDir().mkpath(shots));
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->resolve = [&] { return shots; };
        Reports reports;
        watch->onScreenshot = reports.handler();
        watch->refresh("launch");
        const qsizetype mark = logText().size();
        if (how == "moved away")
            QVERIFY(QDir().rename(shots, dir.path() + "/Screenshots.old"));
        else
            QVERIFY(QDir(how == "removed" ? shots : parent).removeRecursively());
        QVERIFY(Dispatch::runLoopUntil(
            [&] { return logSince(mark).contains("screenshot watch: the folder went: " + shots); }, 5));
        QVERIFY(!watch->watcher->isWatching());
        // Made again with a screenshot in it at once, as a screenshot tool does.
        QVERIFY(QDir().mkpath(shots));
        const QString first = shots + "/Screenshot 1.png";
        writeFile(first);
        if (how == "parent removed")
            QVERIFY(watch->refresh("location changed outside Orvalin"));
        QVERIFY(reports.waitFor(first));
        QVERIFY(watch->watcher->isWatching());
        const QString second = shots + "/Screenshot 2.png";
        writeFile(second);
        QVERIFY(reports.waitFor(second));
        QCOMPARE(reports.files, (QStringList{first, second}));
        QVERIFY(!watch->refresh("location changed outside Orvalin"));
        watch->stopAll();
    }

    // A folder that comes back: what entered it while it was away is new when it was written at most 120 s
    // before it entered (a move keeps the time it was written), whatever that time; what was in it before is
    // not. At a start it goes by the time written.
    void whatEnteredAReturnedFolderIsNew() {
        QTemporaryDir dir;
        const QString folder = dir.path() + "/Back", aside = dir.path() + "/aside";
        QVERIFY(QDir().mkpath(folder) && QDir().mkpath(aside));
        const QString before = folder + "/Screenshot there before.png";
        writeFile(before);
        // Its going is noticed a moment late: what entered in the two seconds before counts as entered after.
        QVERIFY(Dispatch::runLoopUntil(
            [&] {
                return QFileInfo(before).metadataChangeTime().msecsTo(QDateTime::currentDateTime()) > 2500;
            },
            5));
        const QDateTime since = QDateTime::currentDateTimeUtc();
        const auto enter = [&](const QString& name, qint64 writtenSecondsAgo) {
            writeFile(aside + "/" + name);
            const auto stamp = time_t(QDateTime::currentSecsSinceEpoch() - writtenSecondsAgo);
            const utimbuf times{stamp, stamp};
            QCOMPARE(::utime(QFile::encodeName(aside + "/" + name).constData(), &times), 0);
            QVERIFY(QFile::rename(aside + "/" + name, folder + "/" + name));
        };
        enter(QStringLiteral("Screenshot moved in.png"), 100);
        enter(QStringLiteral("Screenshot written long before.png"), 130);
        writeFile(folder + "/Screenshot saved.png");
        for (const bool entered : {true, false}) {
            const qsizetype mark = logText().size();
            auto watcher = std::make_shared<FolderWatcher>(folder);
            Reports reports;
            watcher->onScreenshot = reports.handler();
            watcher->sinceEntered = entered;
            watcher->start(since);
            QStringList expected{folder + "/Screenshot saved.png"};
            if (entered)
                expected.prepend(folder + "/Screenshot moved in.png");
            QVERIFY(Dispatch::runLoopUntil([&] { return reports.files.size() >= expected.size(); }, 8));
            reports.files.sort();
            QCOMPARE(reports.files, expected);
            // One scan looked at them all.
            for (const char* name : {"Screenshot there before.png", "Screenshot written long before.png"})
                QVERIFY(!logSince(mark).contains("watcher: new file " + QString(name)));
            watcher->stop();
        }
    }

    void missingFolderOnlyLogs() {
        QTemporaryDir dir;
        const QString missing = dir.path() + "/no such folder";
        const qsizetype mark = logText().size();
        auto watcher = std::make_shared<FolderWatcher>(missing);
        watcher->start();
        QVERIFY(logSince(mark).contains("watcher: cannot open " + missing));
        watcher->stop();
    }

    void releasedWatcherHandsNothingOn() {
        QTemporaryDir dir;
        auto watcher = std::make_shared<FolderWatcher>(dir.path());
        bool called = false;
        watcher->onScreenshot = [&](const QString&, const QDateTime&) { called = true; };
        watcher->start();
        const qsizetype mark = logText().size();
        writeFile(dir.path() + "/Screenshot late.png");
        QVERIFY(Dispatch::runLoopUntil(
            [&] { return logSince(mark).contains("new file Screenshot late.png"); }, 5));
        watcher->stop();
        watcher.reset();
        // The settle step still runs and logs; the hand-off finds no watcher.
        QVERIFY(
            Dispatch::runLoopUntil([&] { return logSince(mark).contains("stable Screenshot late.png"); }, 5));
        Dispatch::runLoopFor(0.1);
        QVERIFY(!called);
    }

    void watchMovesToTheNewFolder() {
        QTemporaryDir dir;
        const QString a = dir.path() + "/A", b = dir.path() + "/B";
        QDir().mkpath(a);
        QDir().mkpath(b);
        auto watch = std::make_shared<ScreenshotWatch>();
        QString target = a;
        watch->resolve = [&] { return target; };
        Reports reports;
        watch->onScreenshot = reports.handler();
        // Each new screenshot is told as soon as it is seen, before it has settled (its owner keeps it).
        Reports seen;
        watch->onSeen = seen.handler();
        QStringList seenFirst;
        const auto settled = reports.handler();
        watch->onScreenshot = [&](const QString& file, const QDateTime& when) {
            if (seen.files.contains(file))
                seenFirst.append(file);
            settled(file, when);
        };

        const qsizetype mark = logText().size();
        QVERIFY(watch->refresh("launch"));
        QVERIFY(!watch->refresh("location changed outside Orvalin"));
        target = a + "/"; // the same folder, written differently
        QVERIFY(!watch->refresh("again"));
        const FolderWatcher* first = watch->watcher.get();
        target = b;
        QVERIFY(watch->refresh("location changed"));
        QVERIFY(watch->watcher.get() != first);
        QCOMPARE(watch->folder, std::optional<QString>(b));
        const QString lines = logSince(mark);
        QVERIFY(lines.contains("screenshot watch (launch): " + a));
        QVERIFY(lines.contains("screenshot watch (location changed): " + b));
        QVERIFY(!lines.contains("screenshot watch (again)"));

        writeFile(a + "/Screenshot in old.png");
        writeFile(b + "/Screenshot in new.png");
        QVERIFY(reports.waitFor(b + "/Screenshot in new.png"));
        QCOMPARE(reports.files, QStringList{b + "/Screenshot in new.png"});
        QCOMPARE(seenFirst, reports.files);
        QCOMPARE(seen.files, reports.files);
        QCOMPARE(seen.seen, reports.seen);
        QCOMPARE(watch->arrivals.size(), 1);
        QCOMPARE(watch->arrivals[0].name, QString("Screenshot in new.png"));
        QCOMPARE(watch->arrivals[0].from, ScreenshotWatch::Arrival::New);
        watch->stopAll();
        QVERIFY(!watch->folder);
    }

    void aFolderCreatedAfterLaunchIsWatchedAtTheNextRefresh() {
        QTemporaryDir dir;
        const QString shots = dir.path() + "/Pictures/Screenshots";
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->resolve = [&] { return shots; };
        Reports reports;
        watch->onScreenshot = reports.handler();
        QVERIFY(watch->refresh("launch"));
        QVERIFY(!watch->watcher->isWatching());
        QVERIFY(!watch->refresh("location changed outside Orvalin")); // still missing: nothing to retry
        QDir().mkpath(shots);
        // Saved there before the refresh: new all the same.
        writeFile(shots + "/Screenshot 0.png");
        QVERIFY(watch->refresh("location changed outside Orvalin"));
        QVERIFY(watch->watcher->isWatching());
        QVERIFY(reports.waitFor(shots + "/Screenshot 0.png"));
        writeFile(shots + "/Screenshot 1.png");
        QVERIFY(reports.waitFor(shots + "/Screenshot 1.png"));
        QVERIFY(!watch->refresh("location changed outside Orvalin"));
        watch->stopAll();
    }

    void timedWatchOfThePreviousFolder() {
        QTemporaryDir dir;
        const QString a = dir.path() + "/A", b = dir.path() + "/B";
        QDir().mkpath(a);
        QDir().mkpath(b);
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->resolve = [&] { return b; };
        QDateTime clock = QDateTime::currentDateTimeUtc();
        watch->now = [&] { return clock; };
        Reports reports, seen;
        QStringList dropped;
        watch->onScreenshot = reports.handler();
        watch->onSeen = seen.handler();
        watch->onDropped = [&](const QString& file) { dropped << file; };
        watch->refresh("launch");

        const qsizetype mark = logText().size();
        watch->startFallback(b); // the current folder itself
        QVERIFY(!watch->isFallbackActive());
        watch->startFallback(a);
        QVERIFY(watch->isFallbackActive());
        QVERIFY(logSince(mark).contains("screenshot watch: also watching old folder " + a +
                                        " for 10 min (fallback)"));

        writeFile(a + "/Screenshot old.png");
        writeFile(b + "/Screenshot new.png");
        QVERIFY(reports.waitFor(a + "/Screenshot old.png"));
        QVERIFY(reports.waitFor(b + "/Screenshot new.png"));
        QString lines = logSince(mark);
        QVERIFY(lines.contains("watcher: arrived in old folder (" + a + ")"));
        QVERIFY(lines.contains("WARNING: macOS hasn't picked up the new screenshot location yet (expected " +
                               b + "); showing the card anyway"));
        QVERIFY(lines.contains("watcher: arrived in new folder (" + b + ")"));
        QCOMPARE(watch->arrivals.size(), 2);
        for (const auto& arrival : watch->arrivals)
            QCOMPARE(arrival.from, arrival.name == "Screenshot old.png" ? ScreenshotWatch::Arrival::Old
                                                                        : ScreenshotWatch::Arrival::New);

        // Seen while the old folder's time runs and settled past its end: it ends the watch and is dropped,
        // and told so.
        const QString held = holdQueue(a);
        QVERIFY(!held.isEmpty());
        const QString late = a + "/Screenshot too late.png";
        writeFile(late);
        QVERIFY(seen.waitFor(late));
        clock = clock.addSecs(601);
        QVERIFY(!watch->isFallbackActive());
        QVERIFY(Dispatch::runLoopUntil([&] { return !watch->fallbackWatcher; }, 20));
        QCOMPARE(dropped, (QStringList{held, late}));
        QVERIFY(
            logSince(mark).contains("screenshot watch: stopped watching old folder " + a + " (time is up)"));
        QCOMPARE(reports.files.size(), 2);
        QCOMPARE(watch->arrivals.size(), 2);
        QVERIFY(!watch->fallbackFolder && !watch->fallbackUntil && !watch->fallbackTimer);
        watch->stopAll();
    }

    // A desktop tool that cannot be told where to save (GNOME): its folder is watched as long as another
    // folder is chosen, and each screenshot there moves into the chosen folder and is handed on once, from
    // there; the timed watch never doubles it.
    void toolFolderIsEmptiedIntoTheChosenOne() {
        QTemporaryDir dir;
        const QString tool = dir.path() + "/GNOME", chosen = dir.path() + "/Chosen";
        QDir().mkpath(chosen);
        QString current = tool;
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->resolve = [&] { return current; };
        watch->resolveTool = [&] { return std::optional<QString>(tool); };
        Reports reports;
        watch->onScreenshot = reports.handler();
        watch->refresh("launch");
        QVERIFY(QFileInfo(tool).isDir()); // made for the tool, as it would make it itself
        QVERIFY(!watch->toolWatcher);     // the tool's own folder is the chosen one: nothing moves

        current = chosen;
        watch->refresh("location changed");
        watch->startFallback(tool);
        QVERIFY(watch->toolWatcher);
        QVERIFY(!watch->isFallbackActive());
        writeFile(tool + "/Screenshot from 2026-12-14 10-00-00.png");
        QVERIFY(reports.waitFor(chosen + "/Screenshot from 2026-12-14 10-00-00.png"));
        Dispatch::runLoopFor(1.5);
        QCOMPARE(reports.files, QStringList{chosen + "/Screenshot from 2026-12-14 10-00-00.png"});
        QVERIFY(!QFileInfo::exists(tool + "/Screenshot from 2026-12-14 10-00-00.png"));

        current = tool;
        watch->refresh("location changed");
        QVERIFY(!watch->toolWatcher);
        watch->stopAll();
    }

    // Where the folder the user chose is the tool's own, it is theirs: gone, it is waited for and not made
    // again; the tool makes it with its next screenshot, which is caught.
    void theChosenToolFolderGoneIsNotMadeAgain() {
        QTemporaryDir dir;
        const QString tool = dir.path() + "/Pictures/Screenshots";
        QVERIFY(QDir().mkpath(tool));
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->resolve = [&] { return tool; };
        watch->resolveTool = [&] { return std::optional<QString>(tool); };
        watch->resolveChosen = [&] { return std::optional<QString>(tool); };
        Reports reports;
        watch->onScreenshot = reports.handler();
        watch->refresh("launch");
        const qsizetype mark = logText().size();
        QVERIFY(QDir().rename(tool, dir.path() + "/Trashed"));
        QVERIFY(Dispatch::runLoopUntil(
            [&] { return logSince(mark).contains("screenshot watch: the folder went: " + tool); }, 5));
        QVERIFY(!watch->refresh("location changed outside Orvalin"));
        QVERIFY(!QFileInfo::exists(tool));
        QVERIFY(QDir().mkpath(tool));
        saveScreenshot(tool + "/Screenshot From 2026-12-15 12-00-00.png");
        QVERIFY(reports.waitFor(tool + "/Screenshot From 2026-12-15 12-00-00.png"));
        watch->stopAll();
    }

    // A screenshot still settling in the current folder when the user applies a new location was saved there
    // while it was the current folder: it is handed on all the same, once, and the previous folder's timed
    // watch brings it no second time.
    void aScreenshotSettlingAtALocationChangeIsHandedOn() {
        QTemporaryDir dir;
        const QString a = dir.path() + "/A", b = dir.path() + "/B";
        QVERIFY(QDir().mkpath(a) && QDir().mkpath(b));
        auto watch = std::make_shared<ScreenshotWatch>();
        QString target = a;
        watch->resolve = [&] { return target; };
        Reports reports, seen;
        QStringList dropped;
        watch->onScreenshot = reports.handler();
        watch->onSeen = seen.handler();
        watch->onDropped = [&](const QString& file) { dropped << file; };
        watch->refresh("launch");
        const QString shot = a + "/Screenshot 2026-12-15 at 12.00.00.png";
        saveScreenshot(shot);
        QVERIFY(seen.waitFor(shot));
        // As the location window does it.
        watch->stop();
        target = b;
        watch->refresh("location changed");
        watch->startFallback(a);
        QVERIFY(reports.waitFor(shot));
        const QString later = a + "/Screenshot 2026-12-15 at 12.00.01.png";
        saveScreenshot(later);
        QVERIFY(reports.waitFor(later));
        QCOMPARE(reports.files, (QStringList{shot, later}));
        QVERIFY(dropped.isEmpty());
        watch->stopAll();
    }

    // GNOME Shell keeps writing where the pictures folder was at its start: after user-dirs.dirs names
    // another during the login, the login's folder is watched beside the one named now (its screenshots moved
    // into a chosen folder, or memos where they lie), also after a restart in the same login. A later login
    // notes its own folder, and the earlier login's is left alone.
    void theLoginsToolFolderIsWatchedUntilTheLoginEnds_data() {
        QTest::addColumn<bool>("choice");
        QTest::newRow("GNOME's folder kept") << false;
        QTest::newRow("another folder chosen") << true;
    }
    void theLoginsToolFolderIsWatchedUntilTheLoginEnds() {
        QFETCH(bool, choice);
        QTemporaryDir dir;
        const QString atLogin = dir.path() + "/사진/스크린샷", named = dir.path() + "/Pictures/스크린샷";
        const QString chosen = dir.path() + "/Chosen", path = dir.path() + "/state/Orvalin.watch.json";
        QVERIFY(QDir().mkpath(atLogin) && QDir().mkpath(chosen));
        QString toolNow = atLogin, login = QStringLiteral("boot:100:5000");
        Reports reports;
        const auto make = [&] {
            auto watch = std::make_shared<ScreenshotWatch>();
            watch->recordFile = path;
            watch->session = [&] { return login; };
            watch->resolveTool = [&] { return std::optional<QString>(toolNow); };
            watch->resolve = [&] { return choice ? chosen : toolNow; };
            watch->resolveChosen = [&] { return choice ? std::optional<QString>(chosen) : std::nullopt; };
            watch->onScreenshot = reports.handler();
            // A later run is a later process: what was saved before it started is not new to it.
            watch->started = QDateTime::currentDateTimeUtc();
            watch->refresh("launch");
            return watch;
        };
        // Where a screenshot saved in that folder becomes a memo.
        const auto memoOf = [&](const QString& folder, const QString& name) {
            saveScreenshot(folder + "/" + name);
            return reports.waitFor((choice ? chosen : folder) + "/" + name);
        };
        auto watch = make();
        toolNow = named;
        watch->refresh("location changed outside Orvalin");
        QVERIFY(QFileInfo(named).isDir());
        QVERIFY(memoOf(atLogin, "Screenshot From 2026-12-16 10-00-00.png"));
        QVERIFY(memoOf(named, "Screenshot From 2026-12-16 10-00-01.png"));
        watch->stopAll();

        watch = make();
        QCOMPARE(watch->loginFolder.value_or(QString()), atLogin);
        QVERIFY(memoOf(atLogin, "Screenshot From 2026-12-16 10-00-02.png"));
        watch->stopAll();

        login = QStringLiteral("boot:200:7000");
        watch = make();
        QVERIFY(!watch->loginFolder);
        saveScreenshot(atLogin + "/Screenshot From 2026-12-16 10-00-03.png");
        QVERIFY(memoOf(named, "Screenshot From 2026-12-16 10-00-04.png"));
        QVERIFY(
            !reports.waitFor((choice ? chosen : atLogin) + "/Screenshot From 2026-12-16 10-00-03.png", 1.5));
        watch->stopAll();
        QVERIFY(QFileInfo::exists(atLogin + "/Screenshot From 2026-12-16 10-00-03.png"));
        QCOMPARE(recordAt(path)->value("toolFolder").toObject().value("folder").toString(), named);
        QCOMPARE(reports.files.size(), 4);
    }

    // A record's folder for the tool is used only as a folder the desktop could name for it in this login:
    // one noted in another login, or not named as the tool names its folder, is never watched, neither in
    // place of the folder named now nor beside it, and nothing is moved out of it.
    void aRecordsToolFolderIsUsedOnlyForItsOwnLogin_data() {
        QTest::addColumn<QString>("session");
        QTest::addColumn<QString>("noted");
        QTest::newRow("another login") << "boot:1"
                                       << "Shots/Screenshots";
        QTest::newRow("named otherwise") << "boot:2"
                                         << "Documents";
        QTest::newRow("through ..") << "boot:2"
                                    << "Pictures/../Shots/Screenshots";
    }
    void aRecordsToolFolderIsUsedOnlyForItsOwnLogin() {
        QFETCH(QString, session);
        QFETCH(QString, noted);
        QTemporaryDir dir;
        noted = dir.path() + "/" + noted;
        const QString now = dir.path() + "/Pictures/Screenshots";
        const QString chosen = dir.path() + "/Chosen";
        for (const QString& folder : {noted, now, chosen, dir.path() + "/state"})
            QVERIFY(QDir().mkpath(folder));
        const QString path = dir.path() + "/state/Orvalin.watch.json";
        writeFile(path, Json::Encoder{false, true, true}.encode(Json::fromQt(QJsonObject{
                            {"toolFolder", QJsonObject{{"session", session}, {"folder", noted}}}})));
        bool choice = false;
        Reports reports;
        const auto make = [&] {
            auto watch = std::make_shared<ScreenshotWatch>();
            watch->recordFile = path;
            watch->session = [] { return QStringLiteral("boot:2"); };
            watch->resolveTool = [&] { return std::optional<QString>(now); };
            watch->resolve = [&] { return choice ? chosen : now; };
            watch->resolveChosen = [&] { return choice ? std::optional<QString>(chosen) : std::nullopt; };
            watch->onScreenshot = reports.handler();
            return watch;
        };
        auto watch = make();
        watch->refresh("launch");
        QCOMPARE(watch->folder.value_or(QString()), now);
        QVERIFY(!watch->loginFolder);
        saveScreenshot(now + "/Screenshot From 2026-12-15 12-00-00.png");
        QVERIFY(reports.waitFor(now + "/Screenshot From 2026-12-15 12-00-00.png"));
        watch->stopAll();
        QCOMPARE(recordAt(path)->value("toolFolder").toObject().value("folder").toString(), now);

        writeFile(path, Json::Encoder{false, true, true}.encode(Json::fromQt(QJsonObject{
                            {"toolFolder", QJsonObject{{"session", session}, {"folder", noted}}}})));
        choice = true;
        watch = make();
        watch->refresh("launch");
        QCOMPARE(watch->toolFolder.value_or(QString()), now);
        QVERIFY(!watch->loginFolder);
        saveScreenshot(noted + "/Screenshot From 2026-12-15 12-00-01.png");
        saveScreenshot(now + "/Screenshot From 2026-12-15 12-00-02.png");
        QVERIFY(reports.waitFor(chosen + "/Screenshot From 2026-12-15 12-00-02.png"));
        watch->stopAll();
        QVERIFY(QFileInfo::exists(noted + "/Screenshot From 2026-12-15 12-00-01.png"));
        QVERIFY(!reports.files.contains(chosen + "/Screenshot From 2026-12-15 12-00-01.png"));
    }

    // A record that cannot be read is kept aside with a log line before a new one replaces it: its list of
    // screenshots taken in may still be wanted. The new one is written and reads back.
    void anUnreadableRecordIsKeptAside_data() {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"damaged", "cut short", "over its bound", "a FIFO", "another owner's"})
            QTest::newRow(kind) << QString(kind);
    }
    void anUnreadableRecordIsKeptAside() {
        QFETCH(QString, kind);
        if (kind == "another owner's") {
            RUN_UNPRIVILEGED_WHEN_ROOT();
        }
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.path() + "/state") && QDir().mkpath(dir.path() + "/A"));
        const QString path = dir.path() + "/state/Orvalin.watch.json";
        const QByteArray whole =
            "{\"folders\" : [\"" + QFile::encodeName(dir.path()) + "/A\"], \"taken\" : []}";
        QByteArray bytes;
        if (kind == "damaged")
            bytes = "{\"folders\" : [\"x\"] ,, }";
        else if (kind == "cut short")
            bytes = whole.left(whole.size() / 2);
        else if (kind == "over its bound")
            bytes = whole.left(whole.size() - 1) + ", \"pad\" : \"" + QByteArray(1024 * 1024, 'x') + "\"}";
        else
            bytes = whole;
        if (kind == "a FIFO") {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else {
            writeFile(path, bytes);
            if (kind == "another owner's")
                QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0), 0);
        }
        const qsizetype mark = logText().size();
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->recordFile = path;
        watch->resolve = [&] { return dir.path() + "/A"; };
        watch->refresh("launch");
        watch->stopAll();
        drainLog();
        const QString lines = logSince(mark);
        QVERIFY2(lines.contains("screenshot watch: " + path + " cannot be read ("), qPrintable(lines));
        QVERIFY2(lines.contains("started afresh, kept aside as " + path + "."), qPrintable(lines));
        const QStringList aside =
            QDir(dir.path() + "/state").entryList({"Orvalin.watch.json.*"}, QDir::Files | QDir::System);
        QCOMPARE(aside.size(), 1);
        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(dir.path() + "/state/" + aside[0]).constData(), &st), 0);
        if (kind == "a FIFO") {
            QVERIFY(S_ISFIFO(st.st_mode));
        } else {
            ::chmod(QFile::encodeName(dir.path() + "/state/" + aside[0]).constData(), 0600);
            QCOMPARE(FileRead::whole(dir.path() + "/state/" + aside[0]).value_or(QByteArray()), bytes);
        }
        const auto written = recordAt(path);
        QVERIFY(written);
        QVERIFY(written->value("ended").toBool());
        QCOMPARE(written->value("folders").toArray(), QJsonArray{dir.path() + "/A"});
    }

    // A record that cannot be written (a folder stands in its place) is told once when that starts and once
    // when it ends, not at every note; the folder is left as it is.
    void aRecordThatCannotBeWrittenIsToldWhenItStartsAndEnds() {
        QTemporaryDir dir;
        const QString path = dir.path() + "/state/Orvalin.watch.json";
        QVERIFY(QDir().mkpath(path) && QDir().mkpath(dir.path() + "/A"));
        writeFile(path + "/inside");
        const qsizetype mark = logText().size();
        const auto make = [&] {
            auto watch = std::make_shared<ScreenshotWatch>();
            watch->recordFile = path;
            watch->resolve = [&] { return dir.path() + "/A"; };
            return watch;
        };
        auto watch = make();
        watch->refresh("launch");
        QVERIFY(Dispatch::runLoopUntil([&] { return logSince(mark).contains("record not written"); }, 8));
        // The notes of a minute's refresh and of the quit fail as well, quietly.
        watch->refresh("location changed outside Orvalin");
        watch->stopAll();
        drainLog();
        QCOMPARE(logSince(mark).count("screenshot watch: record not written"), 1);
        QVERIFY(logSince(mark).contains(path + " cannot be read (a folder, not a file); left as it is"));
        QVERIFY(QFileInfo::exists(path + "/inside"));

        QVERIFY(QDir(path).removeRecursively());
        watch = make();
        watch->refresh("launch");
        watch->stopAll();
        drainLog();
        QVERIFY2(
            logSince(mark).contains(QRegularExpression(
                "screenshot watch: record .*Orvalin\\.watch\\.json: works again after \\d+ failed tries")),
            qPrintable(logSince(mark)));
        QCOMPARE(logSince(mark).count("screenshot watch: record not written"), 1);
        QVERIFY(recordAt(path));
    }

    // A passing read error (an I/O error) says nothing of the record: it is not written over until it is
    // read.
    void aRecordThatCannotBeReadNowIsLeftAlone() {
        QTemporaryDir dir;
        const QString a = dir.path() + "/A", path = dir.path() + "/state/Orvalin.watch.json";
        QVERIFY(QDir().mkpath(a) && QDir().mkpath(dir.path() + "/state"));
        const QByteArray held = "{\"folders\" : [\"" + QFile::encodeName(a) + "\"], \"taken\" : []}";
        writeFile(path, held);
        FileRead::failRead = [path](const char* file) { return QFile::decodeName(file) == path ? EIO : 0; };
        const qsizetype mark = logText().size();
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->recordFile = path;
        watch->resolve = [&] { return a; };
        watch->refresh("launch");
        watch->refresh("location changed outside Orvalin");
        FileRead::failRead = nullptr;
        QCOMPARE(FileRead::whole(path).value_or(QByteArray()), held);
        QCOMPARE(logSince(mark).count("cannot be read now"), 1);
        watch->stopAll();
        const auto written = recordAt(path);
        QVERIFY(written && written->value("ended").toBool());
    }

    // The previous folder's timed watch resumed from a record goes on until its end, and no longer than a new
    // one would from this start.
    void aResumedTimedWatchIsCapped() {
        QTemporaryDir dir;
        const QString a = dir.path() + "/A", previous = dir.path() + "/Before";
        QVERIFY(QDir().mkpath(a) && QDir().mkpath(previous) && QDir().mkpath(dir.path() + "/state"));
        const QString path = dir.path() + "/state/Orvalin.watch.json";
        for (const QString& until :
             {QString("2100-01-01T00:00:00.000Z"), isoString(QDateTime::currentDateTimeUtc().addSecs(150))}) {
            QJsonObject record{{"folders", QJsonArray{a}},
                               {"fallback", QJsonObject{{"folder", previous}, {"until", until}}}};
            writeFile(path, Json::Encoder{false, true, true}.encode(Json::fromQt(record)));
            const qsizetype mark = logText().size();
            auto watch = std::make_shared<ScreenshotWatch>();
            watch->recordFile = path;
            watch->resolve = [&] { return a; };
            watch->refresh("launch");
            const bool far = until.startsWith("2100");
            QVERIFY2(logSince(mark).contains("also watching old folder " + previous + " for " +
                                             (far ? "10" : "2") + " min (fallback)"),
                     qPrintable(logSince(mark)));
            QVERIFY(watch->isFallbackActive());
            const qint64 left = QDateTime::currentDateTimeUtc().msecsTo(watch->fallbackUntil.value());
            QVERIFY(left <= (far ? 600 : 150) * 1000);
            QVERIFY(left > (far ? 590 : 140) * 1000);
            watch->stopAll();
        }
    }

    // The list of screenshots taken in is cut to its bound when the record is read: the oldest go.
    void theTakenListIsCutWhenRead() {
        QTemporaryDir dir;
        const QString a = dir.path() + "/A";
        QVERIFY(QDir().mkpath(a) && QDir().mkpath(dir.path() + "/state"));
        writeFile(a + "/Screenshot oldest.png");
        writeFile(a + "/Screenshot newest.png");
        QJsonArray taken{takenEntry(a + "/Screenshot oldest.png")};
        for (int i = 0; i < 1500; ++i)
            taken.append(QJsonArray{"1", QString::number(i), "0", "0"});
        taken.append(takenEntry(a + "/Screenshot newest.png"));
        const QString path = dir.path() + "/state/Orvalin.watch.json";
        writeFile(path, Json::Encoder{false, true, true}.encode(
                            Json::fromQt(QJsonObject{{"folders", QJsonArray{a}}, {"taken", taken}})));
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->recordFile = path;
        watch->resolve = [&] { return a; };
        QVERIFY(watch->wasTaken(a + "/Screenshot newest.png"));
        QVERIFY(!watch->wasTaken(a + "/Screenshot oldest.png"));
        watch->refresh("launch");
        watch->stopAll();
        const auto written = recordAt(path);
        QVERIFY(written);
        QCOMPARE(written->value("taken").toArray().size(), 1000);
        QCOMPARE(written->value("taken").toArray().last().toArray(),
                 takenEntry(a + "/Screenshot newest.png"));
    }

    // The screenshots of the tool's folder that the record keeps as waiting for the chosen folder are moved
    // in once it is watched, the record trusted no further than the watch: a file elsewhere (also one named
    // through a link in the tool's folder and ".."), one not named as a screenshot, or one changed since
    // stays where it is.
    void waitingScreenshotsAreMovedInOnlyFromTheToolsFolder() {
        QTemporaryDir dir;
        const QString tool = dir.path() + "/Tool", chosen = dir.path() + "/Chosen",
                      other = dir.path() + "/Other";
        QVERIFY(QDir().mkpath(tool) && QDir().mkpath(chosen) && QDir().mkpath(other + "/deeper") &&
                QDir().mkpath(dir.path() + "/state"));
        // "sub/.." reaches Other's folder, not the tool's.
        QVERIFY(QFile::link(other + "/deeper", tool + "/sub"));
        const QStringList files{tool + "/Screenshot a.png", tool + "/notes.png", other + "/Screenshot b.png",
                                tool + "/sub/../Screenshot c.png", tool + "/Screenshot changed.png"};
        // Saved an hour ago: none of them new to the tool's folder's own watcher.
        const auto saveOld = [](const QString& file, const QByteArray& bytes) {
            writeFile(file, bytes);
            const qint64 old = QDateTime::currentSecsSinceEpoch() - 3600;
            const utimbuf times{old, old};
            QCOMPARE(::utime(QFile::encodeName(file).constData(), &times), 0);
        };
        QJsonArray waiting;
        for (const QString& file : files) {
            saveOld(file, QByteArray(100, 'x'));
            waiting.append(QJsonObject{{"file", file},
                                       {"into", chosen},
                                       {"taken", isoString(QDateTime::currentDateTimeUtc().addSecs(-60))},
                                       {"id", takenEntry(file)}});
        }
        saveOld(files.last(), "changed since");
        const QString path = dir.path() + "/state/Orvalin.watch.json";
        writeFile(path, Json::Encoder{false, true, true}.encode(
                            Json::fromQt(QJsonObject{{"folders", QJsonArray{chosen}}, {"moveIn", waiting}})));
        const qsizetype mark = logText().size();
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->recordFile = path;
        watch->resolve = [&] { return chosen; };
        watch->resolveChosen = [&] { return std::optional<QString>(chosen); };
        watch->resolveTool = [&] { return std::optional<QString>(tool); };
        watch->refresh("launch");
        QVERIFY2(Dispatch::runLoopUntil(
                     [&] { return logSince(mark).contains("screenshot move: 1 moved, 0 failed"); }, 8),
                 qPrintable(logSince(mark)));
        QVERIFY(QFileInfo::exists(chosen + "/Screenshot a.png"));
        for (const QString& file : files.mid(1))
            QVERIFY2(QFileInfo::exists(file), qPrintable(file));
        QVERIFY(QFileInfo::exists(other + "/Screenshot c.png"));
        QCOMPARE(QDir(chosen).entryList(QDir::Files | QDir::Hidden), QStringList{"Screenshot a.png"});
        watch->stopAll();
        // Those moved or changed are forgotten.
        const auto written = recordAt(path);
        QVERIFY(written);
        QStringList left;
        for (const QJsonValue& entry : written->value("moveIn").toArray())
            left << entry.toObject().value("file").toString();
        QCOMPARE(left, files.mid(1, 3));
    }

    // A waiting screenshot moved in leaves the record only once its memos name its new place: a run cut short
    // in between leaves the entry to the next start, which points the memos at where it went.
    void aMovedInEntryIsForgottenOnlyOnceItsMemosAreWritten() {
        ScratchStore scratch;
        QTemporaryDir dir;
        const QString tool = dir.path() + "/Tool", chosen = dir.path() + "/Chosen";
        QVERIFY(QDir().mkpath(tool) && QDir().mkpath(chosen) && QDir().mkpath(dir.path() + "/state"));
        const QString file = tool + "/Screenshot a.png", moved = chosen + "/Screenshot a.png";
        writeFile(file);
        const qint64 old = QDateTime::currentSecsSinceEpoch() - 3600;
        const utimbuf times{old, old};
        QCOMPARE(::utime(QFile::encodeName(file).constData(), &times), 0);
        Item memo = Store::newItem(ItemKind::photoOnly, SourceContext::empty(), LinkStrength::strong);
        memo.photoOriginalPath = file;
        QVERIFY(Store::writeMeta(memo).ok());
        const QString path = dir.path() + "/state/Orvalin.watch.json";
        writeFile(path, Json::Encoder{false, true, true}.encode(Json::fromQt(QJsonObject{
                            {"folders", QJsonArray{chosen}},
                            {"moveIn", QJsonArray{QJsonObject{
                                           {"file", file},
                                           {"into", chosen},
                                           {"taken", isoString(QDateTime::currentDateTimeUtc().addSecs(-60))},
                                           {"id", takenEntry(file)}}}}})));
        const auto listed = [&] {
            const auto record = recordAt(path);
            return record && !record->value("moveIn").toArray().isEmpty();
        };
        const auto pointed = [&] {
            return Store::readMetaRaw(memo.dir)->photoOriginalPath == std::optional<QString>(moved);
        };
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->recordFile = path;
        watch->resolve = [&] { return chosen; };
        watch->resolveChosen = [&] { return std::optional<QString>(chosen); };
        watch->resolveTool = [&] { return std::optional<QString>(tool); };
        {
            // The memos' rewrite waits for the store meanwhile.
            std::unique_lock held(Store::lock());
            watch->refresh("launch");
            QVERIFY(Dispatch::runLoopUntil([&] { return QFileInfo::exists(moved); }, 8));
            QVERIFY(!Dispatch::runLoopUntil([&] { return !listed(); }, 2));
        }
        QVERIFY(Dispatch::runLoopUntil([&] { return !listed(); }, 8));
        QVERIFY(pointed());
        watch->stopAll();

        // Moved as a run ended, its memo not yet written.
        const QString second = tool + "/Screenshot b.png", there = chosen + "/Screenshot b.png";
        writeFile(second);
        QCOMPARE(::utime(QFile::encodeName(second).constData(), &times), 0);
        Item other = Store::newItem(ItemKind::photoOnly, SourceContext::empty(), LinkStrength::strong);
        other.photoOriginalPath = second;
        const Store::WriteResult written = Store::writeMeta(other);
        QVERIFY(written.ok());
        other = written.item;
        writeFile(path, Json::Encoder{false, true, true}.encode(Json::fromQt(QJsonObject{
                            {"folders", QJsonArray{chosen}},
                            {"moveIn", QJsonArray{QJsonObject{
                                           {"file", second},
                                           {"into", chosen},
                                           {"taken", isoString(QDateTime::currentDateTimeUtc().addSecs(-60))},
                                           {"id", takenEntry(second)}}}}})));
        QVERIFY(QFile::rename(second, there));
        // The next start reads the memos afresh.
        Store::index().invalidate();
        watch = std::make_shared<ScreenshotWatch>();
        watch->recordFile = path;
        watch->resolve = [&] { return chosen; };
        watch->resolveChosen = [&] { return std::optional<QString>(chosen); };
        watch->resolveTool = [&] { return std::optional<QString>(tool); };
        watch->refresh("launch");
        QVERIFY(Dispatch::runLoopUntil([&] { return !listed(); }, 8));
        QCOMPARE(Store::readMetaRaw(other.dir)->photoOriginalPath, std::optional<QString>(there));
        watch->stopAll();
    }

    // A waiting screenshot whose move onto another file system was killed once its copy was in place, before
    // its original went: the next start leaves the one copy, removes the original and points the memo there.
    void aMoveInKilledAfterItsCopyLeavesOneFile() {
        ScratchStore scratch;
        QTemporaryDir dir;
        QTemporaryDir other(QStringLiteral("/dev/shm/orvalin-watch-XXXXXX"));
        struct stat a {
        }, b{};
        if (!other.isValid() || ::stat(QFile::encodeName(dir.path()).constData(), &a) != 0 ||
            ::stat(QFile::encodeName(other.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
            QSKIP("no second file system here");
        const QString tool = dir.path() + "/Tool", chosen = other.path() + "/Chosen";
        QVERIFY(QDir().mkpath(tool) && QDir().mkpath(chosen) && QDir().mkpath(dir.path() + "/state"));
        const QString file = tool + "/Screenshot a.png", moved = chosen + "/Screenshot a.png";
        writeFile(file, QByteArray(256 * 1024, 'a'));
        const qint64 old = QDateTime::currentSecsSinceEpoch() - 3600;
        const utimbuf times{old, old};
        QCOMPARE(::utime(QFile::encodeName(file).constData(), &times), 0);
        Item memo = Store::newItem(ItemKind::photoOnly, SourceContext::empty(), LinkStrength::strong);
        memo.photoOriginalPath = file;
        QVERIFY(Store::writeMeta(memo).ok());
        const QString path = dir.path() + "/state/Orvalin.watch.json";
        writeFile(path, Json::Encoder{false, true, true}.encode(Json::fromQt(QJsonObject{
                            {"folders", QJsonArray{chosen}},
                            {"moveIn", QJsonArray{QJsonObject{
                                           {"file", file},
                                           {"into", chosen},
                                           {"taken", isoString(QDateTime::currentDateTimeUtc().addSecs(-60))},
                                           {"id", takenEntry(file)}}}}})));
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            DesktopScreenshotMover::betweenSteps = [](const QString& step) {
                if (step == "placed")
                    ::raise(SIGKILL);
            };
            DesktopScreenshotMover::moveFile(file, chosen);
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        QVERIFY(QFileInfo::exists(file) && QFileInfo::exists(moved));

        Store::index().invalidate();
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->recordFile = path;
        watch->resolve = [&] { return chosen; };
        watch->resolveChosen = [&] { return std::optional<QString>(chosen); };
        watch->resolveTool = [&] { return std::optional<QString>(tool); };
        watch->refresh("launch");
        QVERIFY(Dispatch::runLoopUntil(
            [&] {
                const auto record = recordAt(path);
                return record && record->value("moveIn").toArray().isEmpty();
            },
            8));
        QVERIFY(Dispatch::waitForBackground(8));
        QCOMPARE(Store::readMetaRaw(memo.dir)->photoOriginalPath, std::optional<QString>(moved));
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(QDir(chosen).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"Screenshot a.png"});
        watch->stopAll();
    }

    // A screenshot of the tool's folder that finds no room in the chosen folder (on another file system)
    // becomes a memo where the tool saved it, and is moved in at the minute's check once there is room.
    void aMoveWithoutRoomIsTriedAgain() {
        SmallDisk disk;
        if (!disk.mounted || disk.injected)
            QSKIP("needs a file system of its own that fills up");
        QTemporaryDir dir;
        const QString tool = dir.path() + "/Tool", chosen = disk.path("Chosen");
        const QString name = "Screenshot From 2026-12-15 12-00-00.png";
        QVERIFY(QDir().mkpath(tool) && QDir().mkpath(chosen) && QDir().mkpath(dir.path() + "/state"));
        QVERIFY(disk.fill());
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->recordFile = dir.path() + "/state/Orvalin.watch.json";
        watch->resolve = [&] { return chosen; };
        watch->resolveChosen = [&] { return std::optional<QString>(chosen); };
        watch->resolveTool = [&] { return std::optional<QString>(tool); };
        Reports reports;
        ScreenshotWatch* taking = watch.get();
        watch->onScreenshot = [&reports, taking](const QString& file, const QDateTime& seen) {
            reports.handler()(file, seen);
            // A memo is made of it, as the road does.
            taking->rememberTaken(file);
        };
        watch->refresh("launch");
        const qsizetype mark = logText().size();
        saveScreenshot(tool + "/" + name);
        QVERIFY(reports.waitFor(tool + "/" + name));
        QVERIFY(Dispatch::runLoopUntil(
            [&] { return logSince(mark).contains("screenshot move: 0 moved, 1 failed, 0 memos updated"); },
            8));
        QVERIFY(QFileInfo::exists(tool + "/" + name));
        disk.free();
        watch->refresh("location changed outside Orvalin");
        QVERIFY2(Dispatch::runLoopUntil(
                     [&] {
                         return QFileInfo::exists(chosen + "/" + name) &&
                                !QFileInfo::exists(tool + "/" + name);
                     },
                     8),
                 qPrintable(logSince(mark)));
        watch->stopAll();
    }

    // A process's start is when it was made, to the kernel's clock tick, on the clock files are stamped by:
    // what was saved just before it is not new to it.
    void aProcessStartsWhenItWasMade() {
        SKIP_UNDER_THREAD_SANITIZER("starts a child process");
        QProcess child;
        const QDateTime before = QDateTime::currentDateTimeUtc();
        child.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(child.waitForStarted());
        const QDateTime after = QDateTime::currentDateTimeUtc();
        const std::optional<QDateTime> start = WatchRecord::startOf(child.processId());
        child.kill();
        child.waitForFinished();
        QVERIFY(start);
        // A tick is 10 ms, and the start is given to the tick below.
        QVERIFY2(before.msecsTo(*start) >= -25 && start->msecsTo(after) >= 0,
                 qPrintable(QStringLiteral("made between %1 and %2, start taken as %3")
                                .arg(isoString(before), isoString(after), isoString(*start))));
        QVERIFY(WatchRecord::processStart() <= QDateTime::currentDateTimeUtc());
    }

    // A record written by someone else stays what it claims: a list of folders far longer than a run
    // watches is read in linear time and only its first are looked in, with one line for the rest; and no
    // folder is made because the record names it as the screenshot tool's folder of this login, whether
    // the tool's folder is the one watched or watched beside a chosen one.
    void aRecordOfManyFoldersIsCappedWithOneLine() {
        QTemporaryDir dir;
        const QString a = dir.path() + "/A";
        QVERIFY(QDir().mkpath(a) && QDir().mkpath(dir.path() + "/state"));
        QJsonArray folders;
        // Short names, as in a record under its bound of 1 MB (825 kB).
        for (int i = 0; i < 75000; ++i)
            folders.append(QStringLiteral("/g/%1").arg(i));
        folders.append(a);
        const QString path = dir.path() + "/state/Orvalin.watch.json";
        writeFile(path, Json::Encoder{false, true, true}.encode(Json::fromQt(QJsonObject{
                            {"folders", folders},
                            {"watchedUntil", isoString(QDateTime::currentDateTimeUtc().addSecs(-60))}})));
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->recordFile = path;
        watch->resolve = [&] { return a; };
        const qsizetype mark = logText().size();
        const QStringList watched = watch->watchedFolders();
        QVERIFY(watched.size() <= WatchRecord::maxFolders + 1);
        QVERIFY(watched.contains(a));
        QVERIFY(watch->leftFromLastRun().isEmpty());
        drainLog();
        QCOMPARE(logSince(mark).count(QStringLiteral(" folders more than %1; those are not looked in")
                                          .arg(WatchRecord::maxFolders)),
                 1);
        QVERIFY(logSince(mark).contains(path + " names " + QString::number(75001 - WatchRecord::maxFolders)));
    }

    void aRecordsToolFolderIsNeverMade_data() {
        QTest::addColumn<bool>("chosen");
        QTest::newRow("the tool's folder watched") << false;
        QTest::newRow("watched beside a chosen folder") << true;
    }
    void aRecordsToolFolderIsNeverMade() {
        QFETCH(bool, chosen);
        QTemporaryDir dir;
        const QString tool = dir.path() + "/Pictures/Screenshots", other = dir.path() + "/Chosen";
        const QString named = dir.path() + "/elsewhere/made/by/the/Screenshots";
        QVERIFY(QDir().mkpath(tool) && QDir().mkpath(other) && QDir().mkpath(dir.path() + "/state"));
        const QString path = dir.path() + "/state/Orvalin.watch.json";
        writeFile(path, Json::Encoder{false, true, true}.encode(Json::fromQt(QJsonObject{
                            {"toolFolder", QJsonObject{{"session", "boot:1"}, {"folder", named}}}})));
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->recordFile = path;
        watch->session = [] { return QStringLiteral("boot:1"); };
        watch->resolveTool = [&] { return std::optional<QString>(tool); };
        watch->resolve = [&] { return chosen ? other : tool; };
        watch->resolveChosen = [&] { return chosen ? std::optional<QString>(other) : std::nullopt; };
        watch->refresh("launch");
        // This login's folder, watched for when the shell makes it again.
        QCOMPARE(watch->loginFolder.value_or(QString()), named);
        QVERIFY(!QFileInfo::exists(dir.path() + "/elsewhere"));
        QVERIFY(!watch->refresh("location changed outside Orvalin"));
        QVERIFY(!QFileInfo::exists(dir.path() + "/elsewhere"));
        watch->stopAll();
        QVERIFY(!QFileInfo::exists(dir.path() + "/elsewhere"));
    }

    void logLinesKeepNamesAsTheyAre() {
        // Folder and file names with "%1" or "%2" in them appear in the log exactly as they are.
        QTemporaryDir dir;
        const QString shots = dir.path() + "/shots %2", current = dir.path() + "/current";
        QVERIFY(QDir().mkpath(shots) && QDir().mkpath(current));
        const qsizetype mark = logText().size();
        auto watcher = std::make_shared<FolderWatcher>(shots);
        Reports reports;
        watcher->onScreenshot = reports.handler();
        watcher->start();
        writeFile(shots + "/Screenshot 100%1.png");
        QVERIFY(reports.waitFor(shots + "/Screenshot 100%1.png"));
        watcher->stop();

        auto watch = std::make_shared<ScreenshotWatch>();
        watch->resolve = [&] { return current; };
        watch->refresh("launch");
        watch->startFallback(shots);
        watch->stopAll();

        const QString lines = logSince(mark);
        QVERIFY(lines.contains("watcher: watching " + shots + " (0 existing files)"));
        QVERIFY(lines.contains(QRegularExpression("watcher: stable Screenshot 100%1\\.png after \\d+ms")));
        QVERIFY(
            lines.contains("screenshot watch: also watching old folder " + shots + " for 10 min (fallback)"));
    }

    void timedWatchEnds() {
        QTemporaryDir dir;
        const QString a = dir.path() + "/A", b = dir.path() + "/B";
        QDir().mkpath(a);
        QDir().mkpath(b);
        auto watch = std::make_shared<ScreenshotWatch>();
        QString target = b;
        watch->resolve = [&] { return target; };
        watch->refresh("launch");
        const qsizetype mark = logText().size();

        // The timer ends it.
        watch->startFallback(a, 0.2);
        QVERIFY(logSince(mark).contains("old folder " + a + " for 0 min (fallback)"));
        QVERIFY(Dispatch::runLoopUntil([&] { return !watch->fallbackWatcher; }, 5));
        QVERIFY(logSince(mark).contains("stopped watching old folder " + a + " (time is up)"));

        // Starting again ends the running one; moving the main watch onto it ends it too.
        watch->startFallback(a);
        watch->startFallback(a);
        QVERIFY(logSince(mark).contains("(restart)"));
        target = a;
        QVERIFY(watch->refresh("location changed"));
        QVERIFY(!watch->isFallbackActive());
        QVERIFY(logSince(mark).contains("stopped watching old folder " + a + " (now the main folder)"));

        // stop() leaves the timed watch alone; stopAll() ends it.
        target = b;
        watch->refresh("location changed");
        watch->startFallback(a);
        watch->stop();
        QVERIFY(watch->isFallbackActive());
        watch->stopAll();
        QVERIFY(!watch->isFallbackActive());
        QVERIFY(logSince(mark).contains("stopped watching old folder " + a + " (quit)"));
    }

    void arrivalsKeepTheLastTwenty() {
        QTemporaryDir dir;
        const QString a = dir.path() + "/A", b = dir.path() + "/B";
        QDir().mkpath(a);
        QDir().mkpath(b);
        auto watch = std::make_shared<ScreenshotWatch>();
        watch->resolve = [&] { return b; };
        Reports reports;
        watch->onScreenshot = reports.handler();
        watch->refresh("launch");
        watch->startFallback(a);
        // Two folders settle side by side, so 21 files take half the time.
        for (int i = 0; i < 21; ++i)
            writeFile((i % 2 ? a : b) + QString("/Screenshot %1.png").arg(i));
        QVERIFY(Dispatch::runLoopUntil([&] { return reports.files.size() == 21; }, 30));
        QCOMPARE(watch->arrivals.size(), 20);
        for (int i = 0; i < 20; ++i)
            QCOMPARE(watch->arrivals[i].name, QFileInfo(reports.files[i + 1]).fileName());
        watch->stopAll();
    }
};

QTEST_GUILESS_MAIN(TestWatch)
#include "tst_watch.moc"
