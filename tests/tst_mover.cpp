/*
 * Tests DesktopScreenshotMover: which files in a folder count as screenshots, how a free name is
 * chosen with a " 2", " 3" suffix, and how a move never overwrites, copies whole across file
 * systems, and leaves no partial copy behind. Tests that need two file systems make their second
 * folder under /dev/shm and skip when it shares a device with the temporary folder. The static
 * hooks betweenSteps and namedCopiesOnly are process-wide state, so each test that sets one clears
 * it again. Log checks read only text written after a mark taken just before the call, so earlier
 * tests' lines cannot satisfy them.
 */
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
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Creates the parent folders first, because opening for writing does not create them, then creates
// or truncates the file and writes the bytes.
void writeAll(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Includes hidden and system entries such as links, dangling links and FIFOs, sorted by name, so
// leftover dot-named copies or special files show up in comparisons.
QStringList names(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// Used both as written here and in its decomposed form, to check that two spellings of one name
// are treated as the same file.
const QString korean = QStringLiteral("스크린샷 2026-10-14 오후 3.12.05.png");

// A Desktop with three screenshots among things that must stay.
void makeDesktop(const QString& desktop) {
    // Only the first three files are candidates; the hidden file, the other names, a folder named
    // like a screenshot and a link named like one must all be left alone.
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

    // What a start does before it watches: puts right what a move cut short left.
    static int startCleanup(const QString&) { return DesktopScreenshotMover::finishCopiesCutShort(); }
    // Sets a static flag that later calls read, so a test that turns it on must turn it off again.
    static void namedCopies(bool on) { DesktopScreenshotMover::namedCopiesOnly = on; }

private slots:
    // Candidates come back in name order and in the decomposed spelling found on disk; count
    // agrees with them, and a missing folder counts as 0.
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

    // The suffix goes before the last extension only and starts at 2, rising past every taken
    // name; a decomposed file already present takes the composed name, so "a.b.png" becomes "a.b
    // 2.png" and the Korean name gets " 2".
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

    // The target already holds the Korean name and its " 2" variant, so the third move must land
    // on " 3" while both existing files keep their bytes.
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
        // Two existing files plus three moved ones give five entries.
        QCOMPARE(names(target).size(), 5);
        QCOMPARE(names(desktop), (QStringList{".Screenshot hidden.png", "Screenshot folder.png",
                                              "Screenshot link.png", "notes.txt", "photo.png"}));
        // The summary line is logged once per move, with counts and the target.
        QVERIFY(
            logText().mid(mark).contains("screenshot move: 3 moved, 0 failed, 0 memos updated → " + target));
    }

    void sameFolderMovesNothing() {
        QTemporaryDir dir;
        makeDesktop(dir.path());
        const qsizetype mark = logText().size();
        // The target is the same folder spelled with "/.", so the paths must be compared in
        // resolved form; nothing moves and no summary is logged.
        const auto result = DesktopScreenshotMover::move(dir.path(), dir.path() + "/.");
        QVERIFY(result.moved.isEmpty());
        QCOMPARE(result.failed, 0);
        QVERIFY(!logText().mid(mark).contains("screenshot move:"));
    }

    void failuresAreCounted() {
        QTemporaryDir dir;
        const QString desktop = dir.path() + "/Desktop";
        makeDesktop(desktop);
        // A regular file stands where the target folder should be, so every move fails with the
        // error text for a path that is not a folder.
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
        // The summary is still logged when every move fails.
        QVERIFY(lines.contains("screenshot move: 0 moved, 3 failed, 0 memos updated → " + target));
    }

    // One screenshot moved on its own (out of the screenshot tool's folder) never makes the folder it goes
    // to: a folder the user moved away stays away, and the file stays where it was.
    void oneFileIntoAMissingFolderStays() {
        QTemporaryDir dir;
        const QString file = dir.path() + "/Screenshot one.png";
        writeAll(file, "one");
        const qsizetype mark = logText().size();
        // moveFile reports failure as an empty optional and does not create the missing target
        // folder.
        QCOMPARE(DesktopScreenshotMover::moveFile(file, dir.path() + "/Chosen"), std::nullopt);
        QVERIFY(!QFileInfo::exists(dir.path() + "/Chosen"));
        QCOMPARE(readAll(file), QByteArray("one"));
        QVERIFY(logText().mid(mark).contains(
            "screenshot move: failed Screenshot one.png: No such file or directory"));
    }

    // Across file systems the move becomes a copy followed by removal, and it must still pick " 2"
    // beside an existing file of the same name.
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

    // The window's move waits for no writer: a screenshot that changes while it is copied to another file
    // system is not moved (it stays whole where it was, and no copy of it is left), and the others move.
    void theWindowsMoveLeavesAScreenshotChangedAsItIsCopied() {
        QTemporaryDir dir;
        QTemporaryDir other(QStringLiteral("/dev/shm/orvalin-mover-XXXXXX"));
        if (!onAnotherFileSystem(dir, other))
            QSKIP("no second file system here");
        const QString desktop = dir.path() + "/Desktop";
        const QString changed = desktop + "/Screenshot one.png";
        writeAll(changed, "one");
        writeAll(desktop + "/Screenshot two.png", "two");
        // The hook is called with the name of each step; on the first "copying" step it appends to
        // the file once, and the content check stops a second append.
        DesktopScreenshotMover::betweenSteps = [&](const QString& now) {
            if (now != "copying" || readAll(changed) != "one")
                return;
            QFile file(changed);
            QVERIFY(file.open(QIODevice::Append));
            file.write(" more");
        };
        const auto result = DesktopScreenshotMover::move(desktop, other.path());
        DesktopScreenshotMover::betweenSteps = nullptr;
        // Only the changed file fails; the other still moves, and the target holds no copy of the
        // changed one.
        QCOMPARE(result.failed, 1);
        QCOMPARE(result.moved, (QList<DesktopScreenshotMover::Moved>{
                                   {desktop + "/Screenshot two.png", other.path() + "/Screenshot two.png"}}));
        QCOMPARE(readAll(changed), QByteArray("one more"));
        QCOMPARE(names(other.path()), QStringList{"Screenshot two.png"});
        QVERIFY2(logText().contains("screenshot move: failed Screenshot one.png: still being written\n"),
                 qPrintable(logText().right(1000)));
    }

    // A copy across file systems takes only a regular file: a FIFO put in the screenshot's place (which would
    // hold the copy for good) or a link (whose target it would copy) is not copied, and nothing is left in
    // the folder.
    void aCopyTakesOnlyARegularFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a FIFO") << "fifo";
        QTest::newRow("a link to a file elsewhere") << "link";
    }
    // Runs the move on a thread and polls for up to ten seconds, because reading a FIFO blocks
    // until some writer opens it.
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
        // lstat checks that the swapped-in entry itself is still there, without following a link.
        QCOMPARE(::lstat(QFile::encodeName(source).constData(), &st), 0);
        QCOMPARE(readAll(secret), QByteArray("secret"));
    }

    // What a start finds beside the chosen folder's screenshots is the user's unless a run of the program
    // is known to have made it: files named like its copies, a link and a FIFO all stay.
    void aStartRemovesNothingOfTheUsers_data() {
        QTest::addColumn<bool>("across");
        QTest::newRow("another file system") << true;
        QTest::newRow("the same file system") << false;
    }
    // Files named with the copy prefix, one with nothing after it, plus a link and a FIFO, are all
    // made to look as if the program left them.
    void aStartRemovesNothingOfTheUsers() {
        QFETCH(bool, across);
        QTemporaryDir dir;
        QTemporaryDir other(QStringLiteral("/dev/shm/orvalin-mover-XXXXXX"));
        if (across && !onAnotherFileSystem(dir, other))
            QSKIP("no second file system here");
        const QString target = (across ? other.path() : dir.path()) + "/Chosen";
        const QString outside = dir.path() + "/outside.png";
        writeAll(outside, "outside");
        const QStringList users{".orvalin-move-", ".orvalin-move-AbC123", ".orvalin-move-mynotes.txt",
                                ".orvalin-move-photo.jpg"};
        // Their times are set an hour back, and still each one must survive the clean-up.
        const qint64 hourAgo = QDateTime::currentSecsSinceEpoch() - 3600;
        for (const QString& name : users) {
            writeAll(target + "/" + name, name.toUtf8());
            const utimbuf times{hourAgo, hourAgo};
            QCOMPARE(::utime(QFile::encodeName(target + "/" + name).constData(), &times), 0);
        }
        QVERIFY(QFile::link(outside, target + "/.orvalin-move-link01"));
        QCOMPARE(::mkfifo(QFile::encodeName(target + "/.orvalin-move-fifo01").constData(), 0600), 0);
        // A move into the folder before it, finished.
        writeAll(dir.path() + "/Tool/Screenshot one.png", "one");
        // A finished move into the same folder goes first, so the clean-up runs where the program
        // has really worked.
        QVERIFY(DesktopScreenshotMover::moveFile(dir.path() + "/Tool/Screenshot one.png", target));

        QCOMPARE(startCleanup(target), 0);
        // Expected afterwards: every planted entry plus the moved screenshot, in sorted order,
        // with contents unchanged.
        QStringList expected =
            users + QStringList{".orvalin-move-fifo01", ".orvalin-move-link01", "Screenshot one.png"};
        expected.sort();
        QCOMPARE(names(target), expected);
        for (const QString& name : users)
            QCOMPARE(readAll(target + "/" + name), name.toUtf8());
        QCOMPARE(readAll(outside), QByteArray("outside"));
    }

    // A screenshot still being written when it counted as settled: the bytes written after the first look
    // (six more megabytes over five seconds, its writer holding it open) arrive too, and the original goes
    // only once the copy holds all of it.
    void aScreenshotStillWrittenArrivesWhole() {
        QTemporaryDir dir;
        QTemporaryDir other(QStringLiteral("/dev/shm/orvalin-mover-XXXXXX"));
        if (!onAnotherFileSystem(dir, other))
            QSKIP("no second file system here");
        const QString source = dir.path() + "/Screenshot slow.png";
        // 390 bytes of 'h' then six 1 MiB blocks 'a' to 'f', 6,291,846 bytes in all; only the
        // first 390 are on disk when the move starts.
        QByteArray expected(390, 'h');
        for (int i = 0; i < 6; ++i)
            expected += QByteArray(1024 * 1024, char('a' + i));
        const int fd = ::open(QFile::encodeName(source).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, expected.constData(), 390), ssize_t(390));
        {
            // Whether a writer can be told here: a file system without leases has only the file's growth.
            writeAll(dir.path() + "/probe", "p");
            const int probe =
                ::open(QFile::encodeName(dir.path() + "/probe").constData(), O_RDONLY | O_CLOEXEC);
            // Tries a read lease on a separate read-only file; EINVAL or ENOLCK means this file
            // system offers no leases, so the test is skipped.
            const int errorOfLease = ::fcntl(probe, F_SETLEASE, F_RDLCK) == 0 ? 0 : errno;
            ::close(probe);
            if (errorOfLease == EINVAL || errorOfLease == ENOLCK) {
                ::close(fd);
                QSKIP("no leases on this file system");
            }
        }
        // The writer's own pace: a tool that writes a large picture in pieces.
        std::thread writer([&] {
            for (qsizetype at = 390; at < expected.size(); at += 1024 * 1024) {
                std::this_thread::sleep_for(std::chrono::milliseconds(900));
                if (::write(fd, expected.constData() + at, 1024 * 1024) != 1024 * 1024)
                    break;
            }
            ::close(fd);
        });
        const std::optional<QString> moved = DesktopScreenshotMover::moveFile(source, other.path());
        writer.join();
        QCOMPARE(moved, std::optional<QString>(other.path() + "/Screenshot slow.png"));
        // The copy must hold every byte the writer added after the move started, and the original
        // must be gone.
        QVERIFY(readAll(*moved) == expected);
        QVERIFY(!QFileInfo::exists(source));
        QCOMPARE(names(other.path()), QStringList{"Screenshot slow.png"});
    }

    // A writer that opens the screenshot just as its original goes (its open waits on the check made then):
    // what it writes lands in the copy too.
    void aWriteAsTheOriginalGoesIsKept() {
        QTemporaryDir dir;
        QTemporaryDir other(QStringLiteral("/dev/shm/orvalin-mover-XXXXXX"));
        if (!onAnotherFileSystem(dir, other))
            QSKIP("no second file system here");
        const QString source = dir.path() + "/Screenshot late.png";
        writeAll(source, "first part");
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(source).constData(), &st), 0);
        const quint64 inode = st.st_ino;
        std::thread writer;
        std::atomic<bool> wrote{false};
        int calls = 0;
        // Wraps each step moveFile passes in; the first call runs straight through, and from the
        // second on a writer opens the original just before the step runs.
        const auto leaving = [&](const std::function<int()>& step) {
            if (calls++ == 0)
                return step();
            writer = std::thread([&] {
                const int fd = ::open(QFile::encodeName(source).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
                wrote = fd >= 0 && ::write(fd, " and more", 9) == 9;
                ::close(fd);
            });
            // Its open waits while the original is checked, or (where that cannot be told) it has written.
            QElapsedTimer clock;
            clock.start();
            // Looks in /proc/locks for a lease being broken on the original's inode, matched as
            // ":<inode> " on a BREAKING line.
            const auto breaking = [&] {
                for (const QByteArray& line : readAll("/proc/locks").split('\n'))
                    if (line.contains("BREAKING") && line.contains(":" + QByteArray::number(inode) + " "))
                        return true;
                return false;
            };
            // Waits until the writer has written, or its open is seen waiting on the lease, or ten
            // seconds pass, and only then lets the step go on.
            while (!wrote && !breaking() && clock.elapsed() < 10000)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return step();
        };
        const std::optional<QString> moved = DesktopScreenshotMover::moveFile(source, other.path(), leaving);
        writer.join();
        QVERIFY(wrote);
        QCOMPARE(moved, std::optional<QString>(other.path() + "/Screenshot late.png"));
        // The bytes the late writer added must appear in the copy.
        QCOMPARE(readAll(*moved), QByteArray("first part and more"));
        QVERIFY(!QFileInfo::exists(source));
        QCOMPARE(names(other.path()), QStringList{"Screenshot late.png"});
    }

    // A kill at a step of a move across file systems (in a child, as the program would be), then what the
    // next start does: the copy is either gone or is the one file left, in place of the original.
    void aKilledMoveIsPutRight_data() {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("named");
        QTest::addColumn<bool>("movedAgain");
        QTest::addColumn<bool>("placed");
        // Columns: the step at which the child is killed, whether named copies are on, whether the
        // file is moved again before clean-up, and whether the copy should end up in place.
        QTest::newRow("while copying") << "copying" << false << false << false;
        QTest::newRow("while copying, named copies") << "copying" << true << false << false;
        QTest::newRow("copy placed, at a start") << "placed" << false << false << true;
        QTest::newRow("copy placed, moved in again") << "placed" << false << true << true;
        QTest::newRow("copy placed, named copies") << "placed" << true << true << true;
    }
    void aKilledMoveIsPutRight() {
        QFETCH(QString, step);
        QFETCH(bool, named);
        QFETCH(bool, movedAgain);
        QFETCH(bool, placed);
        QTemporaryDir dir;
        QTemporaryDir other(QStringLiteral("/dev/shm/orvalin-mover-XXXXXX"));
        if (!onAnotherFileSystem(dir, other))
            QSKIP("no second file system here");
        const QString tool = dir.path() + "/Tool", target = other.path() + "/Chosen";
        const QString source = tool + "/Screenshot X.png";
        const QByteArray bytes(3 * 1024 * 1024, 'x');
        writeAll(source, bytes);
        QVERIFY(QDir().mkpath(target));
        // The move runs in a forked child that kills itself at the chosen step, so nothing in this
        // process can finish or undo it.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // The flag is set in the child here and again in the parent below, because each
            // process has its own copy of it.
            namedCopies(named);
            DesktopScreenshotMover::betweenSteps = [step](const QString& now) {
                if (now == step)
                    ::raise(SIGKILL);
            };
            DesktopScreenshotMover::moveFile(source, target);
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // The child must have died by SIGKILL, not exited, for the rest to test recovery.
        QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        namedCopies(named);

        if (movedAgain) {
            // The record's move into the folder runs before the start's clean-up has.
            const int toolDir = ::open(QFile::encodeName(tool).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            QCOMPARE(DesktopScreenshotMover::moveFileAt(toolDir, "Screenshot X.png", target),
                     std::optional<QString>(target + "/Screenshot X.png"));
            ::close(toolDir);
        }
        startCleanup(target);
        namedCopies(false);
        // Killed after the copy was placed: only the full copy remains and the original is gone;
        // killed while copying: the target is empty and the original keeps every byte.
        if (placed) {
            QCOMPARE(names(target), QStringList{"Screenshot X.png"});
            QVERIFY(readAll(target + "/Screenshot X.png") == bytes);
            QVERIFY(!QFileInfo::exists(source));
        } else {
            QCOMPARE(names(target), QStringList());
            QVERIFY(readAll(source) == bytes);
        }
    }

    // A copy under way in a running program is not its leftover: a start's clean-up beside it removes
    // nothing, and it arrives whole.
    void aCopyUnderWayIsLeftAlone() {
        QTemporaryDir dir;
        QTemporaryDir other(QStringLiteral("/dev/shm/orvalin-mover-XXXXXX"));
        if (!onAnotherFileSystem(dir, other))
            QSKIP("no second file system here");
        const QString target = dir.path() + "/Chosen";
        QVERIFY(QDir().mkpath(target));
        // Here the source sits on the second file system and the target on the disk, the reverse
        // of the other tests.
        const QString source = other.path() + "/Screenshot large.png";
        const QByteArray large(8 * 1024 * 1024, 'L');
        writeAll(source, large);
        std::mutex lock;
        std::condition_variable changed;
        bool copying = false, cleaned = false;
        int removedDuring = -1;
        // Holds the mover at its "copying" step until the clean-up below has run, so the clean-up
        // sees a copy under way.
        DesktopScreenshotMover::betweenSteps = [&](const QString& now) {
            if (now != "copying")
                return;
            std::unique_lock guard(lock);
            copying = true;
            changed.notify_all();
            changed.wait(guard, [&] { return cleaned; });
        };
        std::optional<QString> moved;
        std::thread mover([&] { moved = DesktopScreenshotMover::moveFile(source, target); });
        {
            std::unique_lock guard(lock);
            // Waits for the mover to reach "copying", runs the clean-up while it waits, then lets
            // it go on.
            changed.wait(guard, [&] { return copying; });
            removedDuring = startCleanup(target);
            cleaned = true;
            changed.notify_all();
        }
        mover.join();
        DesktopScreenshotMover::betweenSteps = nullptr;
        // The clean-up removed nothing, and the move still completed with the whole file.
        QCOMPARE(removedDuring, 0);
        QCOMPARE(moved, std::optional<QString>(target + "/Screenshot large.png"));
        QVERIFY(readAll(*moved) == large);
        QVERIFY(!QFileInfo::exists(source));
        QCOMPARE(names(target), QStringList{"Screenshot large.png"});
    }

    void memosFollowTheirFiles() {
        ScratchStore scratch;
        const QString desktop = scratch.path("Desktop");
        const QString target = scratch.path("Pictures/Screenshots");
        makeDesktop(desktop);
        // A file already in the target forces the second screenshot onto its " 2" name, which its
        // memo must then record.
        writeAll(target + "/Screenshot 2026-10-15 at 12.40.11.jpg", "existing");

        // Creates and saves a photo-only memo that points at a given original path.
        const auto memo = [](const QString& original) {
            Item item = Store::newItem(ItemKind::photoOnly, SourceContext::empty(), LinkStrength::none);
            item.photoOriginalPath = original;
            return Store::writeMeta(item).item;
        };
        const Item direct = memo(desktop + "/Screen Shot 2021-01-02 at 3.04.05 PM.png");
        // A path spelled with "." and ".." must still match the file it names.
        const Item dotted = memo(desktop + "/./../Desktop/Screenshot 2026-10-15 at 12.40.11.jpg");
        const Item stays = memo(desktop + "/photo.png");
        // The composed spelling must match the decomposed name found on the Desktop.
        const Item composed = memo(desktop + "/" + korean); // listed decomposed on the Desktop
        Item removed = memo(desktop + "/" + korean);
        // A removed memo must keep its old path even though its file moves.
        removed.removedAt = QString("2026-10-15T03:00:00.000Z");
        QVERIFY(Store::writeMeta(removed).ok());
        // Pinned meanwhile: the rewrite keeps it.
        QVERIFY(Store::setPinned(direct, true));

        const qsizetype mark = logText().size();
        const auto result = DesktopScreenshotMover::move(desktop, target);
        QCOMPARE(result.moved.size(), 3);
        // Three memos are rewritten: direct, dotted and composed; the one for photo.png is not a
        // screenshot and the removed one is skipped.
        QCOMPARE(result.memosUpdated, 3);
        QVERIFY(
            logText().mid(mark).contains("screenshot move: 3 moved, 0 failed, 3 memos updated → " + target));

        const auto reread = [](const Item& item) { return *Store::readMeta(item.dir); };
        // A memo rewritten with a new path must keep the pinned state set after it was first
        // saved.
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
