// The switch table, through the executable: the first row in table order wins whatever the argument order,
// a switch that needs a value and stands last does not match, and the data-folder guard.

#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Runs the built program from the application directory as a child process; extraEnv entries are
// added to its environment and removeEnv names are taken out of it, so one test can both give and
// withhold variables.
Run runApp(const QStringList& args, const QMap<QString, QString>& extraEnv = {},
           const QStringList& removeEnv = {}) {
    return runOrvalin(QStringLiteral(ORVALIN_APP_DIR), args, extraEnv, removeEnv);
}
} // namespace

// Each slot starts the program as a child and checks its exit status, its printed output and the
// files it writes. The single temporary folder `dir` is shared by every slot, so each test writes
// under file names of its own.
class TestShellEntry : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private slots:
    // In both runs the argument order is the reverse of the table order, so a pass shows that the
    // table, not the command line, picks which handler runs.
    void firstRowInTableOrderWins() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        // "--transcribe" comes first among the arguments, but the icon render's row comes first in the table.
        const QString icon = dir.filePath("icon.png");
        const Run run = runApp({"--transcribe", dir.filePath("missing.m4a"), "--render-icon", icon});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out, "wrote " + icon + "\n");
        QCOMPARE(QImage(icon).size(), QSize(168, 88));
        // The icon render also leaves the two menu-bar images in the same folder as the requested
        // file.
        QVERIFY(QFile::exists(dir.filePath("menubar.png")));
        QVERIFY(QFile::exists(dir.filePath("menubar@2x.png")));

        // The relaunch probe's row comes before the icon render's.
        const QString probe = dir.filePath("probe.log");
        // The probe wins here: an empty output and no "other.png" show that the icon render did
        // not run at all, not even after the probe.
        const Run first = runApp({"--render-icon", dir.filePath("other.png"), "--relaunch-probe", probe});
        QCOMPARE(first.status, 0);
        QVERIFY(first.out.isEmpty());
        QVERIFY(QFile::exists(probe));
        QVERIFY(!QFile::exists(dir.filePath("other.png")));
    }

    void switchWithoutValueDoesNotMatch() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        // "--render-icon" standing last is no match; "--transcribe" has its value and runs.
        const Run run = runApp({"--transcribe", dir.filePath("missing.m4a"), "--render-icon"});
        // Status 1 and a "backend: … (failed)" line come from transcribing a file that does not
        // exist, which proves the transcription row matched.
        QCOMPARE(run.status, 1);
        QVERIFY2(run.out.startsWith("backend: "), qPrintable(run.out));
        QVERIFY2(run.out.endsWith("(failed)\n"), qPrintable(run.out));
        // With nothing else, the normal start runs: without a display it says so.
        const Run normal = runApp({"--render-icon"}, {}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
        QCOMPARE(normal.status, 1);
        QVERIFY2(normal.out.contains("needs a graphical session"), qPrintable(normal.out));
    }

    void windowsCarryTheApplicationIcon() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        // The notice window shows the application's icon in its top-left square, drawn at twice its size.
        const QString notice = dir.filePath("notice.png");
        const Run run = runApp({"--render-notice", notice});
        QCOMPARE(run.status, 0);
        const QImage image(notice);
        QVERIFY2(!image.isNull(), qPrintable(run.out));
        // Inside the icon square (below the drawn title band) the tile's orange, not the window's grey.
        const QColor tile = image.pixelColor(60, 200);
        QVERIFY2(tile.red() > 200 && tile.blue() < 120, qPrintable(tile.name()));
    }

    // "set" says whether the data-folder variable is put into the child's environment and "empty"
    // whether it is put there empty. Only the row that is set and not empty is expected to run;
    // every other row must be refused by the guard.
    void dataFolderGuard_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("set");
        QTest::addColumn<bool>("empty");
        QTest::newRow("tree, unset") << QStringList{"--storage-tree"} << false << false;
        QTest::newRow("tree, empty") << QStringList{"--storage-tree"} << true << true;
        QTest::newRow("migrate, unset") << QStringList{"--migrate-storage"} << false << false;
        QTest::newRow("tree, set") << QStringList{"--storage-tree"} << true << false;
        QTest::newRow("window check, unset") << QStringList{"--verify-ui"} << false << false;
    }
    // Builds three items (a photo memo, a text memo and a note) in a separate data folder by
    // pointing this process's data folder there for a moment. It is pointed back before the child
    // starts, so the child reaches those items only through the environment variable.
    void windowCheckOverTheDataFolder() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        const QString data = dir.filePath("verify-data");
        const QString previous = dataDir();
        setDataDir(data);
        QImage picture(40, 30, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        const QString shot = dir.filePath("Screenshot 1.png");
        QVERIFY(picture.save(shot));
        Item photo = Store::newItem(ItemKind::photoOnly, {}, LinkStrength::strong);
        // The screenshot is copied into the photo memo, and the memo's record is written only
        // after the attach succeeds.
        QVERIFY(Store::attachPhoto(photo, shot));
        Store::writeMeta(photo);
        Item text = Store::newItem(ItemKind::text, {}, LinkStrength::none);
        text.text = QStringLiteral("글 메모");
        Store::writeMeta(text);
        Item note = Store::newItem(ItemKind::note, {}, LinkStrength::none);
        note.notesId = QStringLiteral("x-coredata://note/1");
        note.folder = QStringLiteral("업무");
        note.text = QStringLiteral("노트 본문");
        Store::writeMeta(note);
        // Restoring the previous data folder keeps later tests in this process away from the
        // folder built here.
        setDataDir(previous);

        // The offscreen platform lets the window check run without a display, and the language
        // switch makes its report lines come out in Korean.
        const Run run = runApp({"--verify-ui", "--lang", "ko"},
                               {{"ORVALIN_DATA_DIR", data}, {"QT_QPA_PLATFORM", "offscreen"}});
        QCOMPARE(run.status, 0);
        const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
        // One report line per check, in a fixed order: the list, the note detail, the memo detail,
        // the files, and the windows still showing.
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines[0], QStringLiteral("전체: rows=3 sidebarCount=3 total=3 equal=true"));
        QCOMPARE(lines[1],
                 QStringLiteral("애플 메모 자세히: opened=1 bodyShown=1 readOnly=1 windowTitle=folder 1"));
        QCOMPARE(
            lines[2],
            QStringLiteral(
                "오발린 메모 자세히: opened=2 withPhoto=1 photoShown=1 photoMissing=0 editableFields=2"));
        QCOMPARE(lines[3], QStringLiteral("files: photos all present=true voices all present=true"));
        QCOMPARE(lines[4], QStringLiteral("visible windows=0"));
    }

    void dataFolderGuard() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(QStringList, args);
        QFETCH(bool, set);
        QFETCH(bool, empty);
        const QString data = dir.filePath("scratch-data");
        // The folder gets an "items" subfolder, so a variable that names it points at a usable
        // data folder and the tree listing starts with its name.
        QDir().mkpath(data + "/items");
        QMap<QString, QString> extra;
        if (set)
            extra.insert("ORVALIN_DATA_DIR", empty ? QString() : data);
        // When the row leaves the variable unset, it is also removed from the inherited
        // environment, so a value set on the host cannot change the outcome.
        const Run run = runApp(args, extra, set ? QStringList{} : QStringList{"ORVALIN_DATA_DIR"});
        if (set && !empty) {
            QCOMPARE(run.status, 0);
            QVERIFY2(run.out.startsWith("scratch-data/\n"), qPrintable(run.out));
        } else {
            // Every refused case exits with 2 and prints exactly this one line, whichever of the
            // three switches was given.
            QCOMPARE(run.status, 2);
            QCOMPARE(run.out, QStringLiteral("set ORVALIN_DATA_DIR to a scratch copy\n"));
        }
    }
};

QTEST_GUILESS_MAIN(TestShellEntry)
#include "tst_shell_entry.moc"
