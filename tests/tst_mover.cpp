#include "capture/DesktopScreenshotMover.h"
#include "foundation/Log.h"
#include "store_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

void writeAll(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QStringList names(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

const QString korean = QStringLiteral("스크린샷 2026-10-14 오후 3.12.05.png");

// A Desktop with three screenshots among things that must stay.
void makeDesktop(const QString& desktop) {
    writeAll(desktop + "/Screen Shot 2021-01-02 at 3.04.05 PM.png", "a");
    writeAll(desktop + "/Screenshot 2026-10-15 at 12.40.11.jpg", "b");
    // Listed decomposed, as some file systems hand Korean names back.
    writeAll(desktop + "/" + korean.normalized(QString::NormalizationForm_D), "c");
    writeAll(desktop + "/.Screenshot hidden.png", "h");
    writeAll(desktop + "/notes.txt", "t");
    writeAll(desktop + "/photo.png", "p");
    QDir().mkpath(desktop + "/Screenshot folder.png");
    QFile::link(desktop + "/photo.png", desktop + "/Screenshot link.png");
}

} // namespace

class TestMover : public QObject {
    Q_OBJECT
    // Whether the two folders are on file systems of their own (shared memory beside the test's disk).
    static bool onAnotherFileSystem(const QTemporaryDir& dir, const QTemporaryDir& other) {
        struct stat a {
        }, b{};
        return other.isValid() && ::stat(QFile::encodeName(dir.path()).constData(), &a) == 0 &&
               ::stat(QFile::encodeName(other.path()).constData(), &b) == 0 && a.st_dev != b.st_dev;
    }

private slots:
    void candidatesAreRegularScreenshots() {
        QTemporaryDir dir;
        const QString desktop = dir.path() + "/Desktop";
        makeDesktop(desktop);
        const QStringList found = DesktopScreenshotMover::candidates(desktop);
        QCOMPARE(found, (QStringList{desktop + "/Screen Shot 2021-01-02 at 3.04.05 PM.png",
                                     desktop + "/Screenshot 2026-10-15 at 12.40.11.jpg",
                                     desktop + "/" + korean.normalized(QString::NormalizationForm_D)}));
        QCOMPARE(DesktopScreenshotMover::count(desktop), 3);
        QCOMPARE(DesktopScreenshotMover::count(dir.path() + "/missing"), 0);
    }

    void uniqueNames_data() {
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << QStringList{} << "a.png"
                              << "a.png";
        QTest::newRow("taken") << QStringList{"a.png"} << "a.png"
                               << "a 2.png";
        QTest::newRow("2 taken too") << QStringList{"a.png", "a 2.png"} << "a.png"
                                     << "a 3.png";
        QTest::newRow("no extension") << QStringList{"Screenshot"} << "Screenshot"
                                      << "Screenshot 2";
        QTest::newRow("decomposed twin") << QStringList{korean.normalized(QString::NormalizationForm_D)}
                                         << korean << "스크린샷 2026-10-14 오후 3.12.05 2.png";
        QTest::newRow("last extension only") << QStringList{"a.b.png"} << "a.b.png"
                                             << "a.b 2.png";
    }
    void uniqueNames() {
        QFETCH(QStringList, taken);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        for (const QString& file : taken)
            writeAll(dir.filePath(file), "x");
        QCOMPARE(DesktopScreenshotMover::uniqueDestination(name, dir.path()), dir.filePath(expected));
    }

    void moveNeverOverwrites() {
        QTemporaryDir dir;
        const QString desktop = dir.path() + "/Desktop";
        const QString target = dir.path() + "/Pictures/Screenshots";
        makeDesktop(desktop);
        writeAll(target + "/" + korean, "existing 1");
        writeAll(target + "/스크린샷 2026-10-14 오후 3.12.05 2.png", "existing 2");

        const qsizetype mark = logText().size();
        const auto result = DesktopScreenshotMover::move(desktop, target);
        QCOMPARE(result.moved.size(), 3);
        QCOMPARE(result.failed, 0);
        QCOMPARE(result.moved[2].from, desktop + "/" + korean.normalized(QString::NormalizationForm_D));
        QCOMPARE(result.moved[2].to, target + "/스크린샷 2026-10-14 오후 3.12.05 3.png");
        QCOMPARE(readAll(target + "/" + korean), QByteArray("existing 1"));
        QCOMPARE(readAll(target + "/스크린샷 2026-10-14 오후 3.12.05 2.png"), QByteArray("existing 2"));
        QCOMPARE(readAll(result.moved[2].to), QByteArray("c"));
        QCOMPARE(names(target).size(), 5);
        QCOMPARE(names(desktop), (QStringList{".Screenshot hidden.png", "Screenshot folder.png",
                                              "Screenshot link.png", "notes.txt", "photo.png"}));
        QVERIFY(
            logText().mid(mark).contains("screenshot move: 3 moved, 0 failed, 0 memos updated → " + target));
    }

    void sameFolderMovesNothing() {
        QTemporaryDir dir;
        makeDesktop(dir.path());
        const qsizetype mark = logText().size();
        const auto result = DesktopScreenshotMover::move(dir.path(), dir.path() + "/.");
        QVERIFY(result.moved.isEmpty());
        QCOMPARE(result.failed, 0);
        QVERIFY(!logText().mid(mark).contains("screenshot move:"));
    }

    void failuresAreCounted() {
        QTemporaryDir dir;
        const QString desktop = dir.path() + "/Desktop";
        makeDesktop(desktop);
        const QString target = dir.path() + "/not a folder";
        writeAll(target, "file");
        const qsizetype mark = logText().size();
        const auto result = DesktopScreenshotMover::move(desktop, target);
        QCOMPARE(result.moved.size(), 0);
        QCOMPARE(result.failed, 3);
        QCOMPARE(DesktopScreenshotMover::count(desktop), 3);
        QCOMPARE(readAll(target), QByteArray("file"));
        const QString lines = logText().mid(mark);
        QVERIFY(
            lines.contains("screenshot move: failed Screenshot 2026-10-15 at 12.40.11.jpg: Not a directory"));
        QVERIFY(lines.contains("screenshot move: 0 moved, 3 failed, 0 memos updated → " + target));
    }

    // One screenshot moved on its own (out of the screenshot tool's folder) never makes the folder it goes
    // to: a folder the user moved away stays away, and the file stays where it was.
    void oneFileIntoAMissingFolderStays() {
        QTemporaryDir dir;
        const QString file = dir.path() + "/Screenshot one.png";
        writeAll(file, "one");
        const qsizetype mark = logText().size();
        QCOMPARE(DesktopScreenshotMover::moveFile(file, dir.path() + "/Chosen"), std::nullopt);
        QVERIFY(!QFileInfo::exists(dir.path() + "/Chosen"));
        QCOMPARE(readAll(file), QByteArray("one"));
        QVERIFY(logText().mid(mark).contains(
            "screenshot move: failed Screenshot one.png: No such file or directory"));
    }

    void acrossFileSystems() {
        QTemporaryDir dir;
        QTemporaryDir other(QStringLiteral("/dev/shm/orvalin-mover-XXXXXX"));
        if (!onAnotherFileSystem(dir, other))
            QSKIP("no second file system here");
        const QString desktop = dir.path() + "/Desktop";
        writeAll(desktop + "/Screenshot one.png", "new");
        writeAll(other.path() + "/Screenshot one.png", "old");
        const auto result = DesktopScreenshotMover::move(desktop, other.path());
        QCOMPARE(result.failed, 0);
        QCOMPARE(result.moved.size(), 1);
        QCOMPARE(result.moved[0].to, other.path() + "/Screenshot one 2.png");
        QCOMPARE(readAll(other.path() + "/Screenshot one.png"), QByteArray("old"));
        QCOMPARE(readAll(other.path() + "/Screenshot one 2.png"), QByteArray("new"));
        QVERIFY(!QFile::exists(desktop + "/Screenshot one.png"));
    }

    // A copy across file systems takes only a regular file: a FIFO put in the screenshot's place (which would
    // hold the copy for good) or a link (whose target it would copy) is not copied, and nothing is left in
    // the folder.
    void aCopyTakesOnlyARegularFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a FIFO") << "fifo";
        QTest::newRow("a link to a file elsewhere") << "link";
    }
    void aCopyTakesOnlyARegularFile() {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QTemporaryDir other(QStringLiteral("/dev/shm/orvalin-mover-XXXXXX"));
        if (!onAnotherFileSystem(dir, other))
            QSKIP("no second file system here");
        const QString source = dir.path() + "/Screenshot swapped.png", secret = dir.path() + "/secret.png";
        writeAll(secret, "secret");
        if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(source).constData(), 0600), 0);
        else
            QVERIFY(QFile::link(secret, source));
        std::atomic<bool> done{false};
        std::optional<QString> moved;
        std::thread mover([&] {
            moved = DesktopScreenshotMover::moveFile(source, other.path());
            done = true;
        });
        QElapsedTimer clock;
        clock.start();
        while (!done && clock.elapsed() < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool returned = done;
        // A copy waiting for a writer is let go.
        if (!returned && kind == "fifo")
            ::close(::open(QFile::encodeName(source).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        mover.join();
        QVERIFY(returned);
        QCOMPARE(moved, std::nullopt);
        QCOMPARE(names(other.path()), QStringList());
        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(source).constData(), &st), 0);
        QCOMPARE(readAll(secret), QByteArray("secret"));
    }

    // A copy across file systems is written under a hidden name, held locked while it runs, and put in place
    // whole. What a kill left is removed at a start; a copy still running, a link or anything else is not.
    void copiesCutShortAreRemovedUnlessHeld() {
        QTemporaryDir dir;
        QTemporaryDir other(QStringLiteral("/dev/shm/orvalin-mover-XXXXXX"));
        if (!onAnotherFileSystem(dir, other))
            QSKIP("no second file system here");
        const QString target = dir.path() + "/Chosen", outside = dir.path() + "/outside.png";
        QVERIFY(QDir().mkpath(target));
        writeAll(outside, "outside");
        // As a kill leaves them: written a while ago (one just made is not yet locked by its copy).
        const auto writeOld = [](const QString& path, const QByteArray& bytes) {
            writeAll(path, bytes);
            const qint64 old = QDateTime::currentSecsSinceEpoch() - 60;
            const utimbuf times{old, old};
            QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
        };
        writeOld(target + "/.orvalin-move-left01", QByteArray(100000, 'a'));
        writeOld(target + "/.orvalin-move-held01", QByteArray(100000, 'b'));
        writeOld(target + "/.orvalin-move-new01", QByteArray());
        QCOMPARE(::utime(QFile::encodeName(target + "/.orvalin-move-new01").constData(), nullptr), 0);
        writeAll(target + "/Screenshot stays.png", "stays");
        QVERIFY(QFile::link(outside, target + "/.orvalin-move-link01"));
        QCOMPARE(::mkfifo(QFile::encodeName(target + "/.orvalin-move-fifo01").constData(), 0600), 0);
        // A copy of another running process.
        const int held = ::open(QFile::encodeName(target + "/.orvalin-move-held01").constData(), O_RDONLY);
        QVERIFY(held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0);
        QCOMPARE(DesktopScreenshotMover::removeCopiesCutShort(target), 1);
        ::close(held);
        QCOMPARE(names(target),
                 (QStringList{".orvalin-move-fifo01", ".orvalin-move-held01", ".orvalin-move-link01",
                              ".orvalin-move-new01", "Screenshot stays.png"}));
        QCOMPARE(readAll(outside), QByteArray("outside"));

        // A copy under way holds its hidden file: it is not removed, and arrives whole.
        const QString source = other.path() + "/Screenshot large.png";
        const QByteArray large(64 * 1024 * 1024, 'L');
        writeAll(source, large);
        std::atomic<bool> done{false};
        std::optional<QString> moved;
        std::thread mover([&] {
            moved = DesktopScreenshotMover::moveFile(source, target);
            done = true;
        });
        const QStringList planted{".orvalin-move-fifo01", ".orvalin-move-held01", ".orvalin-move-link01",
                                  ".orvalin-move-new01"};
        const auto copying = [&] {
            for (const QString& name : names(target))
                if (name.startsWith(".orvalin-move-") && !planted.contains(name))
                    return true;
            return false;
        };
        bool seen = false;
        int removedDuring = 0;
        while (!done && !seen) {
            if ((seen = copying()))
                removedDuring = DesktopScreenshotMover::removeCopiesCutShort(target);
        }
        mover.join();
        QVERIFY(seen);
        // The one left unlocked beside it (the earlier "held" one, now let go) is the only one removed.
        QCOMPARE(removedDuring, 1);
        QCOMPARE(moved, std::optional<QString>(target + "/Screenshot large.png"));
        QCOMPARE(QFileInfo(*moved).size(), large.size());
        QVERIFY(!QFileInfo::exists(source));
    }

    void memosFollowTheirFiles() {
        ScratchStore scratch;
        const QString desktop = scratch.path("Desktop");
        const QString target = scratch.path("Pictures/Screenshots");
        makeDesktop(desktop);
        writeAll(target + "/Screenshot 2026-10-15 at 12.40.11.jpg", "existing");

        const auto memo = [](const QString& original) {
            Item item = Store::newItem(ItemKind::photoOnly, SourceContext::empty(), LinkStrength::none);
            item.photoOriginalPath = original;
            return Store::writeMeta(item).item;
        };
        const Item direct = memo(desktop + "/Screen Shot 2021-01-02 at 3.04.05 PM.png");
        const Item dotted = memo(desktop + "/./../Desktop/Screenshot 2026-10-15 at 12.40.11.jpg");
        const Item stays = memo(desktop + "/photo.png");
        const Item composed = memo(desktop + "/" + korean); // listed decomposed on the Desktop
        Item removed = memo(desktop + "/" + korean);
        removed.removedAt = QString("2026-10-15T03:00:00.000Z");
        QVERIFY(Store::writeMeta(removed).ok());
        // Pinned meanwhile: the rewrite keeps it.
        QVERIFY(Store::setPinned(direct, true));

        const qsizetype mark = logText().size();
        const auto result = DesktopScreenshotMover::move(desktop, target);
        QCOMPARE(result.moved.size(), 3);
        QCOMPARE(result.memosUpdated, 3);
        QVERIFY(
            logText().mid(mark).contains("screenshot move: 3 moved, 0 failed, 3 memos updated → " + target));

        const auto reread = [](const Item& item) { return *Store::readMeta(item.dir); };
        QCOMPARE(reread(direct).photoOriginalPath,
                 std::optional<QString>(target + "/Screen Shot 2021-01-02 at 3.04.05 PM.png"));
        QVERIFY(reread(direct).isPinned());
        QCOMPARE(reread(dotted).photoOriginalPath,
                 std::optional<QString>(target + "/Screenshot 2026-10-15 at 12.40.11 2.jpg"));
        QCOMPARE(reread(stays).photoOriginalPath, std::optional<QString>(desktop + "/photo.png"));
        QCOMPARE(reread(composed).photoOriginalPath, std::optional<QString>(target + "/" + korean));
        QCOMPARE(reread(removed).photoOriginalPath, std::optional<QString>(desktop + "/" + korean));
    }
};

QTEST_GUILESS_MAIN(TestMover)
#include "tst_mover.moc"
