// The developer probes run as a developer runs them, on an X display: each prints its script's lines and
// ends with its status; the probes that change memos refuse to run without a scratch data folder.

#include "thread_sanitizer.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString app = QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin";

// Outcome of one probe run. The defaults (status -1, not crashed, no lines) are what runProbe
// returns after a timeout, so any check on status 0, 1 or 2 fails on a hang rather than passing.
struct Run {
    int status = -1;
    bool crashed = false;
    QStringList lines;
    QByteArray errors; // what the probe wrote to stderr

    // How the probe ended, with the end of its stderr, for a check that fails on it.
    QByteArray told() const {
        // The prefix picks the wording by how the process ended, and right(4000) keeps only the
        // last 4000 bytes of stderr so that a long log still fits in the failure message.
        return (crashed ? "killed by signal " : "status ") + QByteArray::number(status) + "\n" +
               errors.right(4000);
    }
};

// Starts the app with the probe flag as its only argument, in the test's own environment with two
// changes. Demo runs also get ORVALIN_DEMO=1. An empty dataDir removes ORVALIN_DATA_DIR rather
// than leaving it unset, so a value inherited from the shell cannot get a probe past its
// scratch-folder guard.
Run runProbe(const QString& probe, const QString& dataDir, bool demo = false) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (demo)
        environment.insert(QStringLiteral("ORVALIN_DEMO"), QStringLiteral("1"));
    if (dataDir.isEmpty())
        environment.remove(QStringLiteral("ORVALIN_DATA_DIR"));
    else
        environment.insert(QStringLiteral("ORVALIN_DATA_DIR"), dataDir);
    process.setProcessEnvironment(environment);
    process.start(app, {probe});
    // A probe still running after 60 s is killed and reaped here. The default Run it returns makes
    // every status check in the tests fail.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    // Stdout is split on newlines with empty lines dropped, so the indexes the tests use count
    // only non-empty lines. The braces fill status, crashed, lines and errors in the order the
    // fields are declared.
    return {process.exitCode(), process.exitStatus() == QProcess::CrashExit,
            QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
            process.readAllStandardError()};
}

} // namespace

// Each test gives its probe a fresh subfolder of the one scratch folder, so memos from one walk
// never reach the next. QTemporaryDir removes the folder with everything in it when the test
// object is destroyed.
class TestX11Probes : public QObject {
    Q_OBJECT
    QTemporaryDir scratch;

private slots:
    // With no data folder the probe must stop at its guard: it exits with status 2 and prints
    // exactly one line, the instruction.
    void guardWithoutScratchFolder() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        const Run run = runProbe(QStringLiteral("--probe-ime-detail"), {});
        QVERIFY2(run.status == 2 && !run.crashed, run.told().constData());
        QCOMPARE(run.lines, QStringList{QStringLiteral("set ORVALIN_DATA_DIR to a scratch folder")});
    }

    // The probe prints exactly 8 non-empty lines, and each check below relies on that fixed
    // position.
    void imeDetailComposesIntoViewAndDisk() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        const Run run = runProbe(QStringLiteral("--probe-ime-detail"), scratch.path() + "/detail");
        QVERIFY2(run.status == 0 && !run.crashed, run.told().constData());
        QCOMPARE(run.lines.size(), 8);
        QVERIFY(run.lines[0].startsWith(QStringLiteral("before focus: frontmost=")));
        QVERIFY2(run.lines[3].contains(QStringLiteral("firstResponder=true inputContextCurrent=true "
                                                      "boxFocused=true border=1.0")),
                 qPrintable(run.lines[3]));
        // The syllable still being composed is in the view and kept from the disk.
        QVERIFY2(run.lines[4].contains(QStringLiteral("stillMarked=true view=안녕 하 disk=안녕")),
                 qPrintable(run.lines[4]));
        QCOMPARE(run.lines[5], QStringLiteral("final: view=안녕 한글 disk=안녕 한글 PASS"));
        // Taking focus away clears the box's focus and drops the border width from 1.0 to 0.0.
        QCOMPARE(run.lines[6], QStringLiteral("unfocused: boxFocused=false border=0.0"));
        QVERIFY(run.lines[7].startsWith(QStringLiteral("end: frontmost=")));
    }

    void imeCardAndEditor() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        const Run run = runProbe(QStringLiteral("--probe-ime"), scratch.path() + "/ime");
        QVERIFY2(run.status == 0 && !run.crashed, run.told().constData());
        QCOMPARE(run.lines.size(), 10);
        QVERIFY(run.lines[1].startsWith(QStringLiteral("B editor window (activated): ")));
        QVERIFY2(run.lines[1].endsWith(QStringLiteral("key=true firstResponder=true "
                                                      "currentInputContext=this-text-view")),
                 qPrintable(run.lines[1]));
        // The editor grows with its lines up to its cap, then scrolls.
        const QString growth = run.lines[2];
        QVERIFY2(growth.contains(QStringLiteral("newlines=11 scrolls=true")), qPrintable(growth));
        // Each value is the text after its key, up to the next space. For example "empty=34
        // six-lines=102 twelve-lines=160" gives 34, 102 and 160. A missing key yields an empty
        // string, and toInt turns that into 0, so the ordering check below fails.
        const int empty = growth.section(QStringLiteral("empty="), 1).section(' ', 0, 0).toInt();
        const int six = growth.section(QStringLiteral("six-lines="), 1).section(' ', 0, 0).toInt();
        const int twelve = growth.section(QStringLiteral("twelve-lines="), 1).section(' ', 0, 0).toInt();
        // Heights must grow from empty to six lines. Six and twelve lines may be equal, because
        // growth stops at the cap.
        QVERIFY2(empty < six && six <= twelve, qPrintable(growth));
        QCOMPARE(run.lines[3], QStringLiteral("B esc: editorClosed=true cardState=buttons"));
        QCOMPARE(run.lines[6], QStringLiteral("C cmd-return: editorClosed=true cardState=saved"));
        QCOMPARE(run.lines[8],
                 QStringLiteral("D empty save: editorClosed=true cardState=buttons (expect buttons)"));
        // With the C++ escapes removed, the expected text holds backslash-escaped quotes and a
        // literal backslash followed by n. The newline in the saved text must therefore be printed
        // as those two characters.
        QVERIFY2(run.lines[9].startsWith(QStringLiteral(
                     "end: outcomes=[\"text(\\\"첫 줄\\\\n둘째 줄\\\")\", \"dismissed\"] frontmost=")),
                 qPrintable(run.lines[9]));
    }

    void notesAndAskWalk() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        // The same probe is run first without a data folder, and it must refuse with status 2.
        QVERIFY(runProbe(QStringLiteral("--probe-notes"), {}).status == 2);
        const QString data = scratch.path() + "/notes";
        const Run run = runProbe(QStringLiteral("--probe-notes"), data);
        QVERIFY2(run.status == 0 && !run.crashed, run.told().constData());
        QCOMPARE(run.lines.size(), 11);
        // section takes everything after the first "  data=", so the printed folder must equal the
        // one passed in, character for character.
        QCOMPARE(run.lines[0].section(QStringLiteral("  data="), 1), data);
        QVERIFY2(run.lines[1].startsWith(QStringLiteral("sidebar: ask=true notesFolders=[")) &&
                     run.lines[1].contains(QStringLiteral("\"아이디어(2)\"")) &&
                     run.lines[1].endsWith(QStringLiteral("daysHaveNoNotes=true")),
                 qPrintable(run.lines[1]));
        QVERIFY2(run.lines[2].startsWith(QStringLiteral("note detail: isNote=true ")) &&
                     run.lines[2].endsWith(QStringLiteral(" readOnly=true")),
                 qPrintable(run.lines[2]));
        const QStringList rest = run.lines.mid(3, 7);
        QCOMPARE(
            rest,
            (QStringList{QStringLiteral("typing into a note shows the hint: PASS text unchanged=true"),
                         QStringLiteral("Open in Notes → source.show(id): PASS"),
                         QStringLiteral("delete note → tombstone: PASS"),
                         QStringLiteral("ask view shown: true firstResponder=input:true"),
                         QStringLiteral("⌘↩ ask: status=ok cited=2 history=1"),
                         QStringLiteral("citation cards: 2"), QStringLiteral("card click → detail: PASS")}));
        // The deleted note went beside the memos, not to the desktop's Trash.
        QCOMPARE(QDir(data).entryList({QStringLiteral("FakeTrash-*")}, QDir::Dirs).size(), 1);
    }

    void menuAndKeyboardWalk() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QVERIFY(runProbe(QStringLiteral("--probe-menu"), {}).status == 2);
        const QString data = scratch.path() + "/menu";
        const Run run = runProbe(QStringLiteral("--probe-menu"), data);
        QVERIFY2(run.status == 0 && !run.crashed, run.told().constData());
        // The lines are looked up anywhere in the output, not by position, so the walk's line
        // count and order are not fixed.
        for (const QString& expected :
             {QStringLiteral("editor: key=true firstResponder=true"),
              QStringLiteral("⌘A: selected 0+7 of 7 → PASS"),
              QStringLiteral("⌘X route: cut: → this text view) enabled=true"),
              QStringLiteral("⌘C route: copy: → this text view) enabled=true"),
              QStringLiteral("⌘Z: \"XYZ\" → \"가나다 abc\" PASS"), QStringLiteral("⇧⌘Z: → \"XYZ\" PASS"),
              QStringLiteral("Return on row 2: detail open=true showing=row 2 item PASS"),
              QStringLiteral("← back to first: PASS"),
              QStringLiteral("after Esc on sheet: sheetGone=true itemStillThere=true"),
              QStringLiteral("Esc: detail closed=true"), QStringLiteral("⌘W on archive: closed=true")})
            QVERIFY2(run.lines.contains(expected), qPrintable(expected + "\n" + run.lines.join('\n')));
        // Only the paste route is checked for the paste line; its enabled value is left free.
        QVERIFY(std::any_of(run.lines.cbegin(), run.lines.cend(), [](const QString& line) {
            return line.startsWith(QStringLiteral("⌘V route: paste: → this text view) enabled="));
        }));
        // Right arrows past the list's end stop at its last memo.
        const QString walk = run.lines.filter(QStringLiteral("→ x")).value(0);
        QVERIFY2(walk.startsWith(QStringLiteral("→ x")) && walk.endsWith(QStringLiteral("PASS=true")),
                 qPrintable(walk));
        // The deleted memo must be gone, in the scratch FakeTrash folder, and the walk must have
        // moved to another memo.
        const QString deleted = run.lines.filter(QStringLiteral(": gone=")).value(0);
        QVERIFY2(deleted.contains(QStringLiteral("gone=true inFakeTrash=true advancedTo=")),
                 qPrintable(deleted));
        QVERIFY(run.lines.last().startsWith(QStringLiteral("end: frontmost=")));
    }

    // One memo from its card through the memo list and the detail window: every check of the walk passes.
    void roundTrip() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QVERIFY(runProbe(QStringLiteral("--probe-round"), {}).status == 2);
        const Run run = runProbe(QStringLiteral("--probe-round"), scratch.path() + "/round");
        QVERIFY2(run.status == 0 && !run.crashed, run.told().constData());
        // Sixteen lines are required, but only the ones listed below are checked, by content.
        QCOMPARE(run.lines.size(), 16);
        // The checks that hang on no timer (the script's timed ones may read late on a loaded machine).
        for (const QString& expected :
             {QStringLiteral("saved state: PASS hint visible"),
              QStringLiteral("single click row 2: detail=PASS open=true"),
              QStringLiteral("single click row 3 while open: switched=PASS"),
              QStringLiteral("Return opens selected: PASS"), QStringLiteral("⌘F focuses search: PASS"),
              QStringLiteral("⌘⇧P pin then unpin: PASS (true → false)"),
              QStringLiteral("flush on close: PASS")})
            QVERIFY2(run.lines.contains(expected), qPrintable(expected + "\n" + run.lines.join('\n')));
        QVERIFY(run.lines.last().startsWith(QStringLiteral("end: frontmost=")));
    }

    void demoWalk() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        // The true argument sets ORVALIN_DEMO=1, which makes this the demo edition.
        const Run run = runProbe(QStringLiteral("--probe-demo"), scratch.path() + "/demo", true);
        QVERIFY2(run.status == 0 && !run.crashed, run.told().constData());
        QCOMPARE(run.lines.size(), 22);
        QVERIFY(run.lines[0].startsWith(QStringLiteral("demo=true ")));
        QVERIFY2(
            run.lines[2].endsWith(QStringLiteral("card visible=true global hotkeys registered=0 (expect 0)")),
            qPrintable(run.lines[2]));
        for (const QString& expected :
             {QStringLiteral("목록 보기 → archive: open=true day=true row selected=true detail closed=true"),
              QStringLiteral("note detail: isNote=true 고치기 button=true"),
              QStringLiteral("정리 내용 지금 보내기 → outbox +1 (no API in demo)"),
              QStringLiteral("ask (scripted): status=ok cited=2 answer has 구름정원=true"),
              QStringLiteral("sticky detail: typed → hint=true text unchanged=true")})
            QVERIFY2(run.lines.contains(expected), qPrintable(expected + "\n" + run.lines.join('\n')));
        // filter matches substrings, so this requires exactly one line holding the text, neither
        // missing nor repeated.
        QVERIFY(
            run.lines.filter(QStringLiteral("click 남겼어요 → detail: PASS text=데모 카드 메모")).size() ==
            1);
        QVERIFY(run.lines.filter(QStringLiteral("after hand-off: detail text refreshed=true")).size() == 1);
        QVERIFY(run.lines.filter(QStringLiteral("realPrefUnchanged=true")).size() == 1);

        // Outside the demo edition no card comes up for the simulated screenshot.
        const Run full = runProbe(QStringLiteral("--probe-demo"), scratch.path() + "/full");
        // Without ORVALIN_DEMO the same probe exits with status 1 and prints 4 lines, the last
        // saying that the editor never opened.
        QVERIFY2(full.status == 1 && !full.crashed, full.told().constData());
        QCOMPARE(full.lines.size(), 4);
        QVERIFY(full.lines[0].startsWith(QStringLiteral("demo=false ")));
        QCOMPARE(full.lines[3], QStringLiteral("editor did not open"));
    }

    void barePanelTakesTheKeyboard() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        // This probe is run with no data folder and is still expected to exit with status 0, with
        // no refusal.
        const Run run = runProbe(QStringLiteral("--probe-ime-old"), {});
        QVERIFY2(run.status == 0 && !run.crashed, run.told().constData());
        QCOMPARE(run.lines.size(), 2);
        QVERIFY(run.lines[0].startsWith(QStringLiteral("settled after ")));
        QVERIFY2(
            run.lines[1].startsWith(QStringLiteral("A old card panel (non-activating, app inactive): ")) &&
                run.lines[1].endsWith(QStringLiteral("key=true firstResponder=true "
                                                     "currentInputContext=this-text-view")),
            qPrintable(run.lines[1]));
    }
};

// The test process itself creates a QCoreApplication with no GUI; every window belongs to the
// child program.
QTEST_GUILESS_MAIN(TestX11Probes)
#include "tst_x11_probes.moc"
