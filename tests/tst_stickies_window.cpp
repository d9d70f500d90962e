// The Stickies import window: counting, phases, the keep-syncing box and the import.

#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "imports/StickiesImportWindow.h"
#include "imports/StickiesImporter.h"
#include "platform/AppStyle.h"
#include "platform/Dispatch.h"
#include "stickies_fixture.h"
#include "store_fixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

using Phase = StickiesImportWindow::Phase;
// Three days back, so every sticky written with this date is older than any timestamp the test
// takes later, such as the before value checked against the stored last sync time.
const QDateTime past = QDateTime::currentDateTimeUtc().addDays(-3);

// Spins the run loop for up to 10 s until the window reaches the phase, and returns false on
// timeout so the QVERIFY fails instead of the test hanging.
bool waitFor(StickiesImportWindow& w, Phase phase) {
    return Dispatch::runLoopUntil([&] { return w.phase == phase; }, 10);
}

// Which of the three buttons are shown, and whether Import takes a click.
QString buttons(const StickiesImportWindow& w) {
    // Visible titles are collected in the fixed order cancel, import, finish and joined by spaces.
    // For example, while counting this gives "취소 가져오기(off)".
    QStringList shown;
    if (!w.cancelButton->isHidden())
        shown << w.cancelButton->text();
    if (!w.importButton->isHidden())
        shown << w.importButton->text() + (w.importButton->isEnabled() ? "" : "(off)");
    if (!w.finishButton->isHidden())
        shown << w.finishButton->text();
    return shown.join(' ');
}

// The status label counts as red when its style sheet carries this RGB triple. The failed and
// denied phases expect it; the choosing and done phases must not have it.
bool isRed(const QLabel* label) {
    return label->styleSheet().contains("255, 59, 48");
}

} // namespace

class TestStickiesWindow : public QObject {
    Q_OBJECT
private slots:
    // The expected texts are Korean, so each test starts in Korean. importsThenShowsDone switches
    // to English for one check and back again.
    void init() { setIsKorean(true); }
    void cleanup() { StickiesConfig::folderOverride.reset(); }

    void countsThenOffersImport_data() {
        // A value of -1 means the folder is never created. 0 means it exists but is empty. Both
        // expect a zero count and a disabled Import button, but only the missing folder also sets
        // a status line.
        QTest::addColumn<int>("packages"); // -1: no folder
        QTest::addColumn<QString>("countLine");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("shown");
        QTest::newRow("three") << 3 << "스티커 3개"
                               << ""
                               << "취소 가져오기";
        QTest::newRow("empty folder") << 0 << "스티커 0개"
                                      << ""
                                      << "취소 가져오기(off)";
        QTest::newRow("no folder") << -1 << "스티커 0개"
                                   << "스티커 앱에 메모가 없어요"
                                   << "취소 가져오기(off)";
    }
    void countsThenOffersImport() {
        QFETCH(int, packages);
        QFETCH(QString, countLine);
        QFETCH(QString, status);
        QFETCH(QString, shown);
        ScratchStore store;
        const QString folder = store.path("S");
        // The folder is created only for non-negative counts, which leaves the path absent for the
        // "no folder" row.
        if (packages >= 0)
            QVERIFY(QDir().mkpath(folder));
        for (int i = 0; i < packages; ++i)
            writeSticky(folder + QString("/%1.rtfd").arg(i), QString("스티커 %1").arg(i), past);
        StickiesConfig::folderOverride = folder;

        StickiesImportWindow w;
        w.show();
        // The phase is already loading when show returns. Counting finishes later on the run loop,
        // which is why waitFor is needed before choosing.
        QVERIFY(w.phase == Phase::loading);
        QCOMPARE(w.status->text(), QString("스티커를 세는 중이에요"));
        QCOMPARE(buttons(w), QString("취소 가져오기(off)"));
        QVERIFY(waitFor(w, Phase::choosing));
        // Clamps the -1 row to 0, since a missing folder counts as no stickies.
        QCOMPARE(w.count, std::max(packages, 0));
        QCOMPARE(w.countLabel->text(), countLine);
        QCOMPARE(w.status->text(), status);
        QCOMPARE(buttons(w), shown);
        QVERIFY(!isRed(w.status));
        // With no stickiesSync value in a fresh store, the box defaults to checked.
        QVERIFY(w.syncBox->isChecked()); // absent from the state: checked
        render(w.window, "stickies-import-" + QString(QTest::currentDataTag()).replace(' ', '-'),
               QColor(236, 236, 236));
    }

    void importsThenShowsDone() {
        ScratchStore store;
        const QString folder = store.path("S");
        for (int i = 0; i < 3; ++i)
            writeSticky(folder + QString("/%1.rtfd").arg(i), QString("스티커 %1").arg(i), past);
        StickiesConfig::folderOverride = folder;
        StickiesImportWindow w;
        int imported = 0;
        w.onImported = [&] { ++imported; };
        w.show();
        QVERIFY(waitFor(w, Phase::choosing));
        const qsizetype mark = logText().size();
        const QDateTime before = QDateTime::currentDateTimeUtc();
        // startImport moves to importing at once. The box and the Import button stay disabled
        // until done re-enables the box.
        w.startImport();
        QVERIFY(w.phase == Phase::importing);
        QCOMPARE(w.status->text(), QString("가져오는 중이에요"));
        QVERIFY(!w.syncBox->isEnabled());
        QCOMPARE(buttons(w), QString("취소 가져오기(off)"));
        QVERIFY(waitFor(w, Phase::done));
        QCOMPARE(w.status->text(), QString("3개 가져왔어요"));
        QCOMPARE(buttons(w), QString("완료"));
        QVERIFY(w.syncBox->isEnabled());
        QCOMPARE(imported, 1);
        QVERIFY(logText().mid(mark).contains("stickies import: +3 new, 0 updated, 0 unchanged, 0 failed"));
        const Store::State state = Store::loadState();
        // A finished import stores the box value (true here) and a last sync time no earlier than
        // before. This is what later enables the background sync.
        QCOMPARE(state.stickiesSync, true);
        QVERIFY(state.stickiesLastSync && *parseISO(*state.stickiesLastSync) >= before);
        QCOMPARE(StickiesImporter::index().value("0.rtfd").importedInitial, true); // the first import
        render(w.window, "stickies-import-done", QColor(236, 236, 236));

        // Opened again: counting starts over; the next import is not initial and counts new + updated.
        writeSticky(folder + "/0.rtfd", "고친 스티커", QDateTime::currentDateTimeUtc());
        writeSticky(folder + "/3.rtfd", "새 스티커", QDateTime::currentDateTimeUtc());
        writeRawPackage(folder + "/4.rtfd", "not rich text");
        // Showing the same window again resets it to loading and recounts.
        w.show();
        QVERIFY(w.phase == Phase::loading);
        QVERIFY(waitFor(w, Phase::choosing));
        QCOMPARE(buttons(w), QString("취소 가져오기"));
        w.startImport();
        QVERIFY(waitFor(w, Phase::done));
        // Below the count, how many could not be read.
        QCOMPARE(w.status->text(), QString("2개 가져왔어요\n스티커 1개는 읽지 못했어요"));
        render(w.window, "stickies-import-done-failed", QColor(236, 236, 236));
        setIsKorean(false);
        QCOMPARE(StickiesImportWindow::failedCountText(2), QString("2 couldn’t be read"));
        setIsKorean(true);
        QCOMPARE(StickiesImporter::index().value("3.rtfd").importedInitial, false);
        QCOMPARE(imported, 2);
        // Outside choosing, startImport is ignored, so the phase stays done.
        w.startImport(); // only from choosing
        QVERIFY(w.phase == Phase::done);
    }

    void deniedAndFailedPhases() {
        ScratchStore store;
        StickiesImportWindow w;
        // build creates the widgets without show, so the test drives phases by hand through apply
        // and setPhase.
        w.build();
        w.countLabel->setText("스티커 2개");
        w.count = 2;
        const qsizetype mark = logText().size();
        // A failed listing turns the status red, keeps Import disabled, leaves the count label as
        // it was and logs the error text.
        w.apply(StickiesError::failed("disk on fire"));
        QVERIFY(w.phase == Phase::failed);
        QCOMPARE(w.status->text(), QString("스티커 메모를 읽지 못했어요. 잠시 뒤 다시 해 주세요."));
        QCOMPARE(buttons(w), QString("취소 가져오기(off)"));
        QVERIFY(isRed(w.status));
        QCOMPARE(w.countLabel->text(), QString("스티커 2개")); // kept
        QVERIFY(logText().mid(mark).contains("stickies import: list failed disk on fire"));

        // Denial clears the count and leaves only the close button, with the permission text in
        // red.
        w.apply(StickiesError::denied());
        QVERIFY(w.phase == Phase::denied);
        QCOMPARE(w.status->text(), StickiesImporter::deniedText());
        QVERIFY(w.status->text().contains("Orvalin이 읽을 수 있도록 폴더의 권한을"));
        QCOMPARE(buttons(w), QString("닫기"));
        QVERIFY(isRed(w.status));
        QVERIFY(w.countLabel->text().isEmpty());
        render(w.window, "stickies-import-denied", QColor(236, 236, 236));

        // Moving to done restores the normal status colour after a red phase.
        w.setPhase(Phase::done, "3개 가져왔어요");
        QCOMPARE(buttons(w), QString("완료"));
        QVERIFY(!isRed(w.status));
    }

    void keepSyncingBox() {
        ScratchStore store;
        {
            StickiesImportWindow w;
            w.build();
            QVERIFY(w.syncBox->isChecked());
            // Clicking the box writes stickiesSync false at once. The second window reads it back
            // unchecked.
            w.syncBox->click(); // stored at once, without an import
            QCOMPARE(Store::loadState().stickiesSync, false);
        }
        StickiesImportWindow later;
        later.build();
        QVERIFY(!later.syncBox->isChecked());
    }

    void keys() {
        ScratchStore store;
        writeSticky(store.path("S/a.rtfd"), "a", past);
        StickiesConfig::folderOverride = store.path("S");
        StickiesImportWindow w;
        w.show();
        QVERIFY(waitFor(w, Phase::choosing));
        QVERIFY(QTest::qWaitForWindowActive(w.window));
        // In choosing, Escape closes the window, as Cancel would.
        QTest::keyClick(w.window, Qt::Key_Escape);
        QVERIFY(!w.window->isVisible());

        w.show();
        QVERIFY(QTest::qWaitForWindowActive(w.window));
        QVERIFY(waitFor(w, Phase::choosing));
        // Return presses Import because that button takes Return. The phase switches to importing
        // synchronously.
        QTest::keyClick(w.window, Qt::Key_Return); // Import
        QVERIFY(w.phase == Phase::importing);
        QVERIFY(waitFor(w, Phase::done));
        // Cancel is hidden in done, so Escape neither closes the window nor does anything else.
        QTest::keyClick(w.window, Qt::Key_Escape); // no Cancel shown: nothing
        QVERIFY(w.window->isVisible());
        QVERIFY(AppStyle::takesReturn(w.importButton) && AppStyle::takesReturn(w.finishButton));
        // The finish button also takes Return, so Return closes the window here.
        QTest::keyClick(w.window, Qt::Key_Return); // the finish button, retitled since it was made
        QVERIFY(!w.window->isVisible());
    }
};

QTEST_MAIN(TestStickiesWindow)
#include "tst_stickies_window.moc"
