// The Stickies folder watch and the background sync.

#include "foundation/Dates.h"
#include "foundation/Store.h"
#include "imports/RtfWriter.h"
#include "imports/StickiesImporter.h"
#include "imports/StickiesSync.h"
#include "platform/AtomicFile.h"
#include "platform/Dispatch.h"
#include "stickies_fixture.h"
#include "store_fixture.h"

#include <QTest>

#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QDateTime past = QDateTime::currentDateTimeUtc().addDays(-2);

// Waits until the counter moves (at most 8 s), then 2.5 s more for any call that should not come.
void settle(const int& counter) {
    Dispatch::runLoopUntil([&] { return counter > 0; }, 8.0);
    Dispatch::runLoopFor(2.5);
}

void enableSync(const QString& folder) {
    StickiesConfig::folderOverride = folder;
    Store::updateState([](Store::State& s) { s.stickiesLastSync = isoString(past); });
}

// Rewrites the text file inside a package, as the Stickies application does when a sticky is edited.
void editInPlace(const QString& package, const QString& text) {
    QFile file(package + "/TXT.rtf");
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(Rtf::write(text.toStdString())));
}

// Writes a file at a path given as bytes, which need not be valid UTF-8.
bool writeRawBytes(const QByteArray& path, const std::string& bytes) {
    const int fd = ::open(path.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(fd);
    return written;
}

} // namespace

class TestStickiesSync : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { StickiesConfig::folderOverride.reset(); }

    void debounce() {
        const QDateTime d0 = QDateTime::fromSecsSinceEpoch(1000000, Qt::UTC);
        Debounce d(2.0);
        QVERIFY(!d.shouldFire(d0.addSecs(100))); // never signalled
        d.signal(d0);
        QVERIFY(!d.shouldFire(d0.addMSecs(1000)));
        d.signal(d0.addMSecs(1500));
        QVERIFY(!d.shouldFire(d0.addMSecs(3000)));
        QVERIFY(d.shouldFire(d0.addMSecs(3500)));
        QVERIFY(d.shouldFire(d0.addMSecs(3600)));
        d.fired();
        QVERIFY(!d.shouldFire(d0.addSecs(10)));
    }

    void burstOfNewPackagesGivesOneChange() {
        QTemporaryDir tmp;
        StickiesWatcher watcher;
        int changes = 0;
        watcher.onChange = [&] {
            QVERIFY(Dispatch::isMainThread());
            ++changes;
        };
        watcher.start(tmp.path());
        QVERIFY(watcher.isWatching());
        Dispatch::runLoopFor(0.3);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(StickiesParse::writeFixture(tmp.path() + QString("/w%1.rtfd").arg(i), "지켜보기"));
            Dispatch::runLoopFor(0.6);
        }
        settle(changes);
        QCOMPARE(changes, 1);
    }

    void editInsideAPackageGivesOneChange() {
        // The folder itself sees nothing when a package's text file is rewritten: the package is watched too.
        QTemporaryDir tmp;
        writeSticky(tmp.path() + "/a.rtfd", "처음", past);
        StickiesWatcher watcher;
        int changes = 0;
        watcher.onChange = [&] { ++changes; };
        watcher.start(tmp.path());
        Dispatch::runLoopFor(0.3);
        editInPlace(tmp.path() + "/a.rtfd", "고친 글");
        settle(changes);
        QCOMPARE(changes, 1);

        // A package made after the start is watched as well.
        writeSticky(tmp.path() + "/b.rtfd", "새것", past);
        changes = 0;
        settle(changes);
        QCOMPARE(changes, 1);
        changes = 0;
        editInPlace(tmp.path() + "/b.rtfd", "또 고침");
        settle(changes);
        QCOMPARE(changes, 1);
    }

    void linksAreNotWatchedOddNamesAre() {
        // A package that is a link points outside: nothing there is watched. A package whose name is not
        // valid UTF-8 is watched by its own bytes.
        QTemporaryDir tmp;
        const QString folder = tmp.path() + "/S";
        writeSticky(tmp.path() + "/outside.rtfd", "바깥", past);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::link(tmp.path() + "/outside.rtfd", folder + "/link.rtfd"));
        writeSticky(tmp.path() + "/made.rtfd", "낯선 이름", past);
        const QByteArray odd = QFile::encodeName(folder) + "/\xff.rtfd";
        QVERIFY(::rename(QFile::encodeName(tmp.path() + "/made.rtfd").constData(), odd.constData()) == 0);
        StickiesWatcher watcher;
        int changes = 0;
        watcher.onChange = [&] { ++changes; };
        watcher.start(folder);
        Dispatch::runLoopFor(0.3);
        editInPlace(tmp.path() + "/outside.rtfd", "바깥에서 고침");
        Dispatch::runLoopFor(3.0);
        QCOMPARE(changes, 0);
        QVERIFY(writeRawBytes(odd + "/TXT.rtf", Rtf::write("고친 글")));
        settle(changes);
        QCOMPARE(changes, 1);
    }

    void startStopAndRestart() {
        QTemporaryDir tmp;
        const qsizetype mark = logText().size();
        StickiesWatcher idle;
        idle.stop(); // never started: nothing happens

        StickiesWatcher watcher;
        int changes = 0;
        watcher.onChange = [&] { ++changes; };
        watcher.start(tmp.path() + "/missing");
        QVERIFY(!watcher.isWatching());
        watcher.start(tmp.path());
        watcher.start(tmp.path());
        QVERIFY(watcher.isWatching());
        QCOMPARE(watcher.folder, tmp.path());
        const QString lines = logText().mid(mark);
        QCOMPARE(lines.count("stickies watch: could not start"), 1);
        QCOMPARE(lines.count("stickies watch: on"), 2);

        // Events after stop, and a check already armed, call nothing.
        writeSticky(tmp.path() + "/a.rtfd", "a", past);
        Dispatch::runLoopFor(0.5);
        watcher.stop();
        Dispatch::runLoopFor(3.0);
        QCOMPARE(changes, 0);
    }

    void syncIsOffWithoutFirstImportOrWhenSwitchedOff() {
        ScratchStore store;
        writeSticky(store.path("S/a.rtfd"), "a", past);
        StickiesConfig::folderOverride = store.path("S");
        StickiesSync sync;
        for (const bool firstImportDone : {false, true}) {
            Store::updateState([&](Store::State& s) {
                s.stickiesLastSync = firstImportDone ? std::optional<QString>(isoString(past)) : std::nullopt;
                s.stickiesSync = firstImportDone ? std::optional<bool>(false) : std::nullopt;
            });
            QVERIFY(!StickiesSync::isEnabled());
            bool completed = false;
            sync.syncNow("test", [&] { completed = true; });
            QVERIFY(completed); // at once, before syncNow returns
            sync.watcher.start(store.path("S"));
            sync.startIfEnabled();
            QVERIFY(!sync.watcher.isWatching());
        }
        Dispatch::runLoopFor(0.3);
        QVERIFY(StickiesImporter::index().isEmpty());
    }

    void syncRunsInTheBackgroundAndRecordsItsTime() {
        ScratchStore store;
        writeSticky(store.path("S/a.rtfd"), "a", past);
        writeRawPackage(store.path("S/broken.rtfd"), "not rich text");
        enableSync(store.path("S"));
        const qsizetype mark = logText().size();
        StickiesSync sync;
        QStringList order;
        sync.onUpdated = [&] { order << (sync.isRunning() ? "updated while running" : "updated"); };
        const QDateTime before = QDateTime::currentDateTimeUtc();
        sync.syncNow("test", [&] { order << "completion"; });
        QVERIFY(sync.isRunning());
        bool second = false;
        sync.syncNow("test", [&] { second = true; });
        QVERIFY(second); // a run is under way: answered at once, nothing queued
        QVERIFY(Dispatch::runLoopUntil([&] { return order.size() == 2; }, 10));
        QCOMPARE(order, QStringList({"updated", "completion"}));
        const auto stamp = parseISO(Store::loadState().stickiesLastSync.value_or(QString()));
        QVERIFY(stamp && *stamp >= before && *stamp <= QDateTime::currentDateTimeUtc());
        QVERIFY(logText().mid(mark).contains("stickies sync (test): +1 new, 0 updated, 1 failed\n"));
        QCOMPARE(StickiesImporter::index().value("a.rtfd").importedInitial, false);

        // A failed run keeps the time of the last good one.
        const QString kept = *Store::loadState().stickiesLastSync;
        StickiesConfig::folderOverride = store.path("gone");
        bool done = false;
        sync.syncNow("again", [&] { done = true; });
        QVERIFY(Dispatch::runLoopUntil([&] { return done; }, 10));
        QCOMPARE(Store::loadState().stickiesLastSync, kept);
        QVERIFY(logText().mid(mark).contains("stickies sync (again): failed missing\n"));
    }

    // A sticky that could not be written (a full disk) is tried again by the sync itself, without waiting for
    // the folder to change; the failure is told when it starts and when it ends.
    void stickyNotWrittenIsTriedAgain() {
        ScratchStore store;
        const QString folder = store.path("S");
        writeSticky(folder + "/a.rtfd", "처음 글", past);
        QVERIFY(StickiesImporter::run(folder, true, past).ok());
        enableSync(folder);
        writeSticky(folder + "/a.rtfd", "고친 글", past.addSecs(60));
        const double delay = std::exchange(StickiesSync::retryDelay, 0.2);
        StickiesSync sync;
        int updates = 0;
        sync.onUpdated = [&] { ++updates; };
        failAtomicWrite = [](const QString& path) { return path.endsWith("/meta.json") ? ENOSPC : 0; };
        const qsizetype mark = logText().size();
        bool done = false;
        // The disk stays full for the first retry too; room is made before the second.
        sync.syncNow("folder changed", [&] { done = true; });
        QVERIFY(Dispatch::runLoopUntil([&] { return done; }, 10));
        QCOMPARE(StickiesImporter::index().value("a.rtfd").text, QString("처음 글"));
        QVERIFY(Dispatch::runLoopUntil([&] { return updates == 2; }, 10));
        failAtomicWrite = nullptr;
        QVERIFY(Dispatch::runLoopUntil([&] { return updates == 3; }, 10));
        StickiesSync::retryDelay = delay;
        QCOMPARE(StickiesImporter::index().value("a.rtfd").text, QString("고친 글"));
        Dispatch::runLoopFor(0.5); // no retry after it worked
        QCOMPARE(updates, 3);
        drainLog();
        const QString logged = logText().mid(mark);
        QCOMPARE(logged.count("stickies sync (folder changed): +0 new, 0 updated, 1 failed\n"), 1);
        QCOMPARE(logged.count("a.rtfd not updated, left as it was: meta.json: No space left on device\n"), 1);
        QCOMPARE(logged.count("stickies sync (retry): "), 1);
        QVERIFY2(logged.contains("stickies sync (retry): +0 new, 1 updated, 0 failed\n"), qPrintable(logged));
        QVERIFY(logged.contains("stickies sync: works again after 2 failed tries\n"));
    }

    void folderChangesKeepStickiesInSync() {
        // An edit in place and a new package each lead to exactly one sync.
        ScratchStore store;
        const QString folder = store.path("S");
        writeSticky(folder + "/a.rtfd", "처음 글", past);
        QVERIFY(StickiesImporter::run(folder, true, past).ok());
        enableSync(folder);
        StickiesSync sync;
        int updates = 0;
        sync.onUpdated = [&] { ++updates; };
        sync.startIfEnabled();
        QVERIFY(sync.watcher.isWatching());
        Dispatch::runLoopFor(0.3);

        editInPlace(folder + "/a.rtfd", "고친 글");
        settle(updates);
        QCOMPARE(updates, 1);
        QCOMPARE(StickiesImporter::index().value("a.rtfd").text, QString("고친 글"));

        updates = 0;
        writeSticky(folder + "/b.rtfd", "새 스티커", QDateTime::currentDateTimeUtc());
        settle(updates);
        QCOMPARE(updates, 1);
        QCOMPARE(StickiesImporter::index().size(), 2);
    }
};

QTEST_MAIN(TestStickiesSync)
#include "tst_stickies_sync.moc"
