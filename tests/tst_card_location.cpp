// The screenshot location window: what it offers in each mode, apply and restore through the setting, the
// first-run close, the demo folder check, and a setting that could not be written never shown as saved.

#include "capture/Card.h"
#include "capture/DesktopScreenshotMover.h"
#include "capture/ScreenshotLocation.h"
#include "capture/ScreenshotLocationWindow.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/AppStyle.h"
#include "platform/LinkButton.h"
#include "test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Missing parent folders are made first, so a file can land under a Desktop folder that does not
// exist yet. A failed QVERIFY here returns only from this helper, but the calling test is still
// marked failed.
void writeAll(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A setting that cannot be written.
class ReadOnlyPrefs : public ScreenshotPrefStore {
public:
    // Reports no stored location and refuses every write. isFake is false, so the window treats it
    // like the ordinary setting, unlike the fake store in demoNoteAndDemoLine.
    std::optional<QString> readLocation() override { return std::nullopt; }
    bool writeLocation(const std::optional<QString>&) override { return false; }
    bool isFake() const override { return false; }
};

// Every capture taken through this helper is drawn on the card window background colour.
void renderWindow(QWidget* w, const QString& name) {
    render(w, name, CardStyle::windowBackgroundColor());
}

} // namespace

// Each test gets a fresh scratch folder holding a fake home with a Desktop, the data folder, the
// log and a file-backed setting. init points ScreenshotLocation at these through its overrides,
// and cleanup clears them before the folder is deleted.
class TestCardLocation : public QObject {
    Q_OBJECT
    std::optional<QTemporaryDir> scratch;
    // The process-wide data folder as it was before init changed it; cleanup puts it back.
    QString savedDataDir;
    // The same store is handed to ScreenshotLocation through storeOverride, so a test reads back
    // exactly what the window wrote.
    std::shared_ptr<FileScreenshotPrefs> prefs;

    QString home() const { return scratch->filePath("home"); }
    QString desktop() const { return home() + "/Desktop"; }
    // Writes n small files whose names differ only in the final digits; for example,
    // desktopShots(3) gives suffixes 0, 1 and 2, and the mover then counts 3.
    void desktopShots(int n) {
        for (int i = 0; i < n; ++i)
            writeAll(desktop() + QStringLiteral("/스크린샷 2026-10-14 오후 3.12.0%1.png").arg(i), "png");
    }

private slots:
    // Korean is set once here and again in cleanup, because pathOfAnotherFolderUnderHome switches
    // to English mid-test.
    void initTestCase() {
        AppStyle::install();
        setIsKorean(true);
    }
    void init() {
        // A new temporary folder for each test; isValid fails the test at once if it could not be
        // made.
        QVERIFY(scratch.emplace().isValid());
        savedDataDir = dataDir();
        setDataDir(scratch->filePath("data"));
        QDir().mkpath(dataDir());
        // A fresh log file per test, so checks like the single close line in
        // firstRunCloseMarksTheDecision count only this test's lines.
        setLogURL(scratch->filePath("test.log"));
        // The window's current location and its Desktop count now come from the scratch home
        // instead of the real one.
        ScreenshotLocation::homeOverride = home();
        QDir().mkpath(desktop());
        // The false marks this store as the ordinary setting, in contrast with the true that
        // demoNoteAndDemoLine passes.
        prefs = std::make_shared<FileScreenshotPrefs>(scratch->filePath("screencapture.json"), false);
        ScreenshotLocation::storeOverride = prefs;
    }
    void cleanup() {
        drainLog(); // the log writes on its own queue; let it finish before its folder goes
        ScreenshotLocation::storeOverride.reset();
        ScreenshotLocation::homeOverride.reset();
        setDataDir(savedDataDir);
        scratch.reset();
        setIsKorean(true);
    }

    // With no stored location, the first run preselects collecting into the recommended folder. It
    // hides the restore button, the move box and the demo note, and logs the current location as
    // the scratch Desktop with zero screenshots.
    void firstRunWithNoSetting() {
        ScreenshotLocationWindow w;
        // The window's widgets do not exist until prepare builds them.
        QVERIFY(!w.window);
        w.prepare(ScreenshotLocationWindow::Mode::firstRun);
        QVERIFY(w.window);
        QCOMPARE(w.window->windowTitle(), QStringLiteral("스크린샷 저장 위치"));
        QCOMPARE(w.heading->text(), QStringLiteral("스크린샷을 어디에 모을까요?"));
        QVERIFY(w.body->text().startsWith(QStringLiteral("Orvalin을 쓰면 "))); // the name ends in a consonant
        QVERIFY(w.collectRadio->isChecked());
        QVERIFY(!w.desktopRadio->isChecked());
        QCOMPARE(w.pathLabel->text(), QStringLiteral("사진 › 스크린샷"));
        QCOMPARE(w.primary->text(), QStringLiteral("시작하기"));
        QVERIFY(w.restoreButton->isHidden());
        QVERIFY(w.moveBox->isHidden()); // nothing on the Desktop
        QVERIFY(w.demoNote->isHidden());
        QVERIFY(w.chooseButton->isEnabled());
        QCOMPARE(w.chosenFolder, ScreenshotLocation::recommended());
        // Without a stored location, the logged current location is the Desktop under the home
        // override.
        QVERIFY(logText().contains(QStringLiteral("screenshot location window: first run current=") +
                                   desktop() + " desktopScreenshots=0\n"));
        // Frames count from the top left of the content.
        QCOMPARE(w.heading->geometry(), QRect(28, 22, 464, 24));
        QCOMPARE(w.collectRadio->x(), 28);
        QCOMPARE(w.pathLabel->x(), 48);
        // right() + 1 turns QRect's inclusive right edge into the exclusive one, so the choose
        // button starts 10 points after the path label ends.
        QCOMPARE(w.chooseButton->x(), w.pathLabel->geometry().right() + 1 + 10);
        QCOMPARE(w.primary->geometry().right() + 1, 498);
        QVERIFY(w.primary->width() >= 96);
        // The window ends 32 for the button plus 18 below it, past the button's top.
        QCOMPARE(w.window->height(), w.primary->y() + 32 + 18);
        renderWindow(w.window, "location-first-run");
    }

    // Checking the move box and applying writes the recommended folder, moves all three Desktop
    // files, and locks the window into its done state.
    void startMovesDesktopScreenshots() {
        desktopShots(3);
        ScreenshotLocationWindow w;
        int before = 0, after = 0;
        QString order;
        // No stored location yields "b" and a stored one "B"; after the write, "a" means one is
        // present. So "ba" proves beforeChange ran before the write and afterChange after it.
        w.beforeChange = [&] {
            ++before;
            order += prefs->readLocation().value_or("-") == "-" ? "b" : "B";
        };
        w.afterChange = [&] {
            ++after;
            order += prefs->readLocation() ? "a" : "A";
        };
        w.prepare(ScreenshotLocationWindow::Mode::firstRun);
        QVERIFY(!w.moveBox->isHidden());
        QCOMPARE(w.moveBox->text(), QStringLiteral("바탕화면에 있는 스크린샷 3개도 옮기기"));
        QVERIFY(!w.moveBox->isChecked());
        w.moveBox->setChecked(true);
        // The handler is also called directly, so it runs whether or not setChecked reaches it
        // through a signal.
        w.moveToggled();
        w.primaryClicked();
        QCOMPARE(before, 1);
        QCOMPARE(after, 1);
        QCOMPARE(order, QStringLiteral("ba")); // around the change
        QCOMPARE(prefs->readLocation(), std::optional<QString>(ScreenshotLocation::recommended()));
        QVERIFY(w.status->text().contains(QStringLiteral("3개를 옮겼어요")));
        QVERIFY(w.status->text().startsWith(
            QStringLiteral("저장했어요. 이제 스크린샷은 사진 › 스크린샷에 모여요.")));
        // A count of 0 shows every one of the three files left the Desktop.
        QCOMPARE(DesktopScreenshotMover::count(desktop()), 0);
        QCOMPARE(w.primary->text(), QStringLiteral("완료"));
        QVERIFY(w.applied);
        QVERIFY(w.lastAction == ScreenshotLocationWindow::Action::applyCollect);
        QVERIFY(w.lastResult && w.lastResult->moved == 3);
        // Once applied, every choice control is disabled, so the finished state cannot be edited.
        QVERIFY(!w.collectRadio->isEnabled());
        QVERIFY(!w.desktopRadio->isEnabled());
        QVERIFY(!w.moveBox->isEnabled());
        QVERIFY(!w.chooseButton->isEnabled());
        renderWindow(w.window, "location-applied");
        // Done closes the window and changes nothing further.
        w.window->show();
        // The second click lands on the button now labelled done: it only hides the window, and
        // beforeChange stays at 1.
        w.primaryClicked();
        QVERIFY(!w.window->isVisible());
        QCOMPARE(before, 1);
    }

    // The window is no dialog, yet Return applies the choice and, once done, keypad Enter closes it,
    // wherever the focus is.
    void returnPressesThePrimaryButton() {
        ScreenshotLocationWindow w;
        // show rather than prepare, so there is a real active window to take key events.
        w.show(ScreenshotLocationWindow::Mode::firstRun);
        QApplication::setActiveWindow(w.window);
        QVERIFY(QTest::qWaitForWindowActive(w.window));
        QVERIFY(AppStyle::takesReturn(w.primary));
        w.collectRadio->setFocus();
        // Return goes to the focused radio button, not to the window, so this proves the window
        // passes it on to the primary button.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(w.applied);
        QCOMPARE(prefs->readLocation(), std::optional<QString>(ScreenshotLocation::recommended()));
        QCOMPARE(w.primary->text(), QStringLiteral("완료"));
        // Keypad Enter is a different key event from Return, and it closes the window once it is
        // done.
        QTest::keyClick(w.window, Qt::Key_Enter, Qt::KeypadModifier);
        QVERIFY(!w.window->isVisible());
    }

    // Esc closes the window as its close button does: in the first run that is the decision not to change.
    void escapeCloses() {
        // One Desktop screenshot makes the move box visible, so it can hold focus in the loop
        // below.
        desktopShots(1);
        ScreenshotLocationWindow w;
        w.show(ScreenshotLocationWindow::Mode::firstRun);
        QApplication::setActiveWindow(w.window);
        QVERIFY(QTest::qWaitForWindowActive(w.window));
        // Esc is tried from two focus points. The window is shown and activated again each time,
        // because the previous Esc hid it.
        for (QWidget* focus : std::initializer_list<QWidget*>{w.moveBox, w.collectRadio}) {
            w.window->show();
            QApplication::setActiveWindow(w.window);
            QVERIFY(QTest::qWaitForWindowActive(w.window));
            focus->setFocus();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            QVERIFY(!w.window->isVisible());
        }
        // Closing the first run stores the decision in the app state but writes no location.
        QCOMPARE(Store::loadState().screenshotLocationChosen, std::optional<bool>(true));
        QVERIFY(!prefs->hasKey());
        QVERIFY(!w.applied);
    }

    // Choosing the Desktop clears and disables the move box, greys the path, and applying it moves
    // nothing.
    void desktopChoiceTurnsMoveOff() {
        desktopShots(2);
        ScreenshotLocationWindow w;
        w.prepare(ScreenshotLocationWindow::Mode::firstRun);
        w.moveBox->setChecked(true);
        // The handler is called with the chosen button, as a toggle would call it.
        w.radioChanged(w.desktopRadio);
        QVERIFY(w.desktopRadio->isChecked());
        QVERIFY(!w.collectRadio->isChecked());
        QVERIFY(!w.moveBox->isChecked());
        QVERIFY(!w.moveBox->isEnabled());
        QVERIFY(!w.chooseButton->isEnabled());
        QCOMPARE(w.pathLabel->color(), CardStyle::tertiaryLabelColor());
        QVERIFY(w.choice() == ScreenshotLocation::Choice::desktop());
        w.primaryClicked();
        QVERIFY(w.lastAction == ScreenshotLocationWindow::Action::applyDesktop);
        QCOMPARE(w.status->text(), QStringLiteral("바탕화면 그대로 둘게요."));
        // Both files stay on the Desktop, since applying the Desktop choice moves nothing.
        QCOMPARE(DesktopScreenshotMover::count(desktop()), 2);
        w.radioChanged(w.collectRadio);
        // Switching back offers collect with the recommended folder again, so the chosen folder
        // survived the Desktop choice.
        QVERIFY(w.choice() == ScreenshotLocation::Choice::collect(ScreenshotLocation::recommended()));
    }

    void menuAfterAChangeThenRestore() {
        {
            // The inner scope applies a first-run collect and destroys that window, so the menu
            // window below starts from a stored setting.
            ScreenshotLocationWindow first;
            first.prepare(ScreenshotLocationWindow::Mode::firstRun);
            first.primaryClicked();
        }
        ScreenshotLocationWindow w;
        w.prepare(ScreenshotLocationWindow::Mode::menu);
        QCOMPARE(w.primary->text(), QStringLiteral("저장"));
        QVERIFY(!w.restoreButton->isHidden());
        QVERIFY(w.moveBox->isHidden());
        QVERIFY(w.collectRadio->isChecked());
        renderWindow(w.window, "location-menu");
        int changes = 0;
        w.beforeChange = [&] { ++changes; };
        w.afterChange = [&] { ++changes; };
        w.restoreClicked();
        // A restore calls each hook once.
        QCOMPARE(changes, 2);
        QVERIFY(w.lastAction == ScreenshotLocationWindow::Action::restore);
        QVERIFY(!prefs->hasKey()); // the original had no key
        QVERIFY(w.desktopRadio->isChecked());
        QVERIFY(w.restoreButton->isHidden());
        QCOMPARE(w.status->text(), QStringLiteral("원래 위치(바탕화면)로 되돌렸어요."));
        QCOMPARE(w.primary->text(), QStringLiteral("저장")); // a restore does not apply
        QVERIFY(!w.applied);
        // The chosen folder is kept after a restore, so picking collect again offers it.
        QCOMPARE(w.chosenFolder, ScreenshotLocation::recommended());
        // The Desktop now in force after a decision: the menu offers it.
        w.prepare(ScreenshotLocationWindow::Mode::menu);
        QVERIFY(w.desktopRadio->isChecked());
        // Nothing to restore any more: the button does nothing.
        w.restoreClicked();
        QVERIFY(w.status->text().isEmpty());
    }

    // A folder under home shows as a short path without the leading slash, with the full path in
    // the tooltip. In English it is shown in the tilde form.
    void pathOfAnotherFolderUnderHome() {
        QDir().mkpath(home() + "/작업/캡처");
        prefs->writeLocation(home() + "/작업/캡처");
        ScreenshotLocationWindow w;
        w.prepare(ScreenshotLocationWindow::Mode::menu);
        QVERIFY(w.pathLabel->text().endsWith(QStringLiteral("캡처")));
        QVERIFY(!w.pathLabel->text().startsWith('/'));
        QCOMPARE(w.pathLabel->toolTip(), home() + "/작업/캡처");
        // The language switch is process-wide; cleanup sets Korean again.
        setIsKorean(false);
        ScreenshotLocationWindow english;
        english.prepare(ScreenshotLocationWindow::Mode::menu);
        QCOMPARE(english.pathLabel->text(), QStringLiteral("~/작업/캡처"));
        QCOMPARE(english.primary->text(), QStringLiteral("Save"));
        renderWindow(english.window, "location-menu-en");
    }

    // The first first-run close records the decision and logs it. Later first-run closes do not
    // log it again, and a menu close writes no state file.
    void firstRunCloseMarksTheDecision() {
        ScreenshotLocationWindow w;
        w.prepare(ScreenshotLocationWindow::Mode::firstRun);
        // != true also passes when no value is stored yet.
        QVERIFY(Store::loadState().screenshotLocationChosen != true);
        w.window->show();
        w.window->close();
        QCOMPARE(Store::loadState().screenshotLocationChosen, std::optional<bool>(true));
        QVERIFY(!prefs->hasKey());
        w.prepare(ScreenshotLocationWindow::Mode::firstRun);
        w.window->show();
        w.window->close();
        QCOMPARE(
            logText().count("first-run window closed without changes (won't ask again; menu item stays)"), 1);
        // In menu mode closing writes nothing.
        QFile::remove(Store::stateURL());
        w.prepare(ScreenshotLocationWindow::Mode::menu);
        w.window->show();
        w.window->close();
        QVERIFY(!QFile::exists(Store::stateURL()));
    }

    // Uses a store that refuses every write.
    void failedWriteIsNotReportedAsSaved() {
        ScreenshotLocation::storeOverride = std::make_shared<ReadOnlyPrefs>();
        desktopShots(2);
        ScreenshotLocationWindow w;
        w.prepare(ScreenshotLocationWindow::Mode::firstRun);
        w.moveBox->setChecked(true);
        w.primaryClicked();
        // With the write refused, nothing moves even though the move box is checked: both Desktop
        // files stay.
        QVERIFY(w.lastResult && w.lastResult->writeFailed);
        QVERIFY(!w.status->text().contains(QStringLiteral("저장했어요")));
        QVERIFY(w.status->text().contains(QStringLiteral("저장하지 못했어요")));
        QVERIFY(!w.applied);
        // The first-run label and enabled controls remain, so the choice can be applied again.
        QCOMPARE(w.primary->text(), QStringLiteral("시작하기"));
        QVERIFY(w.collectRadio->isEnabled());
        QCOMPARE(DesktopScreenshotMover::count(desktop()), 2); // nothing moved
        renderWindow(w.window, "location-write-failed");
    }

    void demoNoteAndDemoLine() {
        ScreenshotLocation::storeOverride =
            std::make_shared<FileScreenshotPrefs>(scratch->filePath("fake-screencapture.json"), true);
        ScreenshotLocationWindow w;
        w.prepare(ScreenshotLocationWindow::Mode::firstRun);
        QVERIFY(!w.demoNote->isHidden());
        // The note sits above the choices and pushes the radio buttons below it.
        QVERIFY(w.collectRadio->y() > w.demoNote->geometry().bottom());
        QVERIFY(logText().contains("desktopScreenshots=0 [demo]\n"));
        w.primaryClicked();
        QVERIFY(w.status->text().endsWith(QStringLiteral("(데모: 가짜 설정에만 적었어요)")));
        renderWindow(w.window, "location-demo");
    }

    // Each path is appended to dataDir() as a raw string. So "" is the data folder itself, "2"
    // makes a sibling that shares the folder's name as a prefix, and ".." segments must be
    // resolved before deciding.
    void demoFolderCheck_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("inside");
        QTest::newRow("the data folder") << "" << true;
        QTest::newRow("inside") << "/demo-home/Pictures" << true;
        QTest::newRow("trailing slash") << "/demo-home/" << true;
        QTest::newRow("sibling with the same start") << "2" << false;
        QTest::newRow("sibling, longer name") << " Demo/x" << false;
        QTest::newRow("parent") << "/.." << false;
        QTest::newRow("climbing out") << "/demo-home/../../elsewhere" << false;
    }
    void demoFolderCheck() {
        QFETCH(QString, path);
        QFETCH(bool, inside);
        const QString root = dataDir();
        QCOMPARE(ScreenshotLocationWindow::isInside(root + path, root), inside);
        // Only the fake setting limits the panel.
        QVERIFY(ScreenshotLocationWindow::shouldEnable(root + "2"));
        ScreenshotLocation::storeOverride =
            std::make_shared<FileScreenshotPrefs>(scratch->filePath("fake-screencapture.json"), true);
        // With the fake store, enabling follows isInside row by row.
        QCOMPARE(ScreenshotLocationWindow::shouldEnable(root + path), inside);
    }

    void linkButton() {
        int clicks = 0;
        // The receiver object is passed as the callback's owner.
        QObject receiver;
        LinkButton button(QStringLiteral("다른 폴더 고르기…"), &receiver, [&] { ++clicks; });
        QVERIFY(button.isFlat());
        QCOMPARE(button.cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(!button.size().isEmpty());
        // One click calls the lambda exactly once.
        button.click();
        QCOMPARE(clicks, 1);
    }
};

QTEST_MAIN(TestCardLocation)
#include "tst_card_location.moc"
