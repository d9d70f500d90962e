// "Choose another folder…" in the screenshot location window on a private session bus: the desktop's own
// folder chooser (the file chooser portal) where there is one, and our own panel where it is missing, too
// old, refuses or does not take the call; the demo edition always ours.

#include "capture/ScreenshotLocation.h"
#include "capture/ScreenshotLocationWindow.h"
#include "fake_portal.h"
#include "foundation/Settings.h"
#include "platform/FolderChooserPortal.h"
#include "test_support.h"

#include <QApplication>
#include <QFileDialog>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Our own folder panel, once it is up.
QFileDialog* ourPanel() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

} // namespace

class TestLocationChooser : public QObject {
    Q_OBJECT
    std::optional<QTemporaryDir> scratch;
    std::unique_ptr<FakeFileChooser> chooser;

    QString home() const { return scratch->filePath("home"); }

private slots:
    void initTestCase() {
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        FolderChooserPortal::answerSeconds = 1;
        setIsKorean(true);
    }
    void init() {
        QVERIFY(scratch.emplace().isValid());
        QVERIFY(QDir().mkpath(home() + "/Desktop"));
        ScreenshotLocation::homeOverride = home();
        ScreenshotLocation::storeOverride =
            std::make_shared<FileScreenshotPrefs>(scratch->filePath("screencapture.json"), false);
    }
    void cleanup() {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<QFileDialog*>(widget))
                widget->close();
        if (chooser) {
            chooser->bus.unregisterService("org.freedesktop.portal.Desktop");
            chooser.reset();
            QDBusConnection::disconnectFromBus("fake-file-chooser");
        }
        ScreenshotLocation::homeOverride.reset();
        ScreenshotLocation::storeOverride.reset();
        scratch.reset();
    }

    void chooserOrOurs_data() {
        QTest::addColumn<QString>("portal"); // "none", "answers", "cancels", "refuses", "silent", "version 2"
        QTest::addColumn<QString>("outcome"); // "chosen", "nothing", "ours"
        QTest::newRow("the desktop's chooser answers") << "answers"
                                                       << "chosen";
        QTest::newRow("the user cancels the desktop's chooser") << "cancels"
                                                                << "nothing";
        QTest::newRow("no portal") << "none"
                                   << "ours";
        QTest::newRow("the desktop refuses") << "refuses"
                                             << "ours";
        QTest::newRow("the call is never taken") << "silent"
                                                 << "ours";
        QTest::newRow("a portal too old to choose folders") << "version 2"
                                                            << "ours";
    }
    void chooserOrOurs() {
        QFETCH(QString, portal);
        QFETCH(QString, outcome);
        const QString picked = home() + "/Documents/Shots";
        QVERIFY(QDir().mkpath(picked));
        if (portal != "none") {
            chooser = std::make_unique<FakeFileChooser>();
            chooser->folder = picked;
            chooser->answer = portal == "cancels" ? 1 : portal == "refuses" ? 2 : 0;
            chooser->silent = portal == "silent";
            chooser->interfaceVersion = portal == "version 2" ? 2 : 3;
            QVERIFY(chooser->start());
        }

        ScreenshotLocationWindow window;
        window.prepare(ScreenshotLocationWindow::Mode::menu);
        const QString before = window.chosenFolder;
        window.chooseFolder();

        if (outcome == "ours") {
            QVERIFY(QTest::qWaitFor([] { return ourPanel() != nullptr; }, 10000));
            QVERIFY(logText().contains(
                "screenshot location window: the desktop's folder chooser is not there ("));
            ourPanel()->close();
            QCOMPARE(window.chosenFolder, before);
            return;
        }
        QVERIFY(QTest::qWaitFor([&] { return chooser->calls == 1; }, 10000));
        // The chooser is asked for a folder, in the window's words.
        QCOMPARE(chooser->options.value("directory").toBool(), true);
        QCOMPARE(chooser->options.value("accept_label").toString(), QStringLiteral("고르기"));
        if (outcome == "chosen") {
            QVERIFY(QTest::qWaitFor([&] { return window.chosenFolder == picked; }, 10000));
            QVERIFY(window.collectRadio->isChecked());
        } else {
            // The cancel reaches the window, which stays as it was: nothing else comes.
            QVERIFY(QTest::qWaitFor([&] { return !window.folderChooserBusy(); }, 10000));
            QCOMPARE(window.chosenFolder, before);
        }
        QVERIFY(!ourPanel());
    }

    // A chooser starts at the folder that holds the choice, or at home where that is not there; the demo's
    // at its home. Never in the process's working folder.
    void opensAtTheChoice_data() {
        QTest::addColumn<bool>("portal");
        QTest::addColumn<bool>("there");
        QTest::addColumn<bool>("demo");
        QTest::newRow("the desktop's chooser, the folder that holds it is there") << true << true << false;
        QTest::newRow("the desktop's chooser, neither is there") << true << false << false;
        QTest::newRow("our own panel, the folder that holds it is there") << false << true << false;
        QTest::newRow("our own panel, neither is there") << false << false << false;
        QTest::newRow("the demo") << false << true << true;
    }
    void opensAtTheChoice() {
        QFETCH(bool, portal);
        QFETCH(bool, there);
        QFETCH(bool, demo);
        const QString holder = home() + "/사진";
        const QString folder = holder + "/스크린샷";
        if (there)
            QVERIFY(QDir().mkpath(folder));
        if (demo)
            ScreenshotLocation::storeOverride =
                std::make_shared<FileScreenshotPrefs>(scratch->filePath("screencapture.json"), true);
        const QString expected = there && !demo ? holder : home();
        if (portal) {
            chooser = std::make_unique<FakeFileChooser>();
            chooser->holding = true;
            QVERIFY(chooser->start());
        }
        ScreenshotLocationWindow window;
        window.prepare(ScreenshotLocationWindow::Mode::menu);
        window.chosenFolder = folder;
        window.chooseFolder();
        if (portal) {
            QVERIFY(QTest::qWaitFor([&] { return chooser->calls == 1; }, 10000));
            QCOMPARE(chooser->options.value("current_folder").toByteArray(),
                     QFile::encodeName(expected) + '\0');
            chooser->respond(1, {});
            QVERIFY(QTest::qWaitFor([&] { return !window.folderChooserBusy(); }, 10000));
        } else {
            QVERIFY(QTest::qWaitFor([] { return ourPanel() != nullptr; }, 10000));
            QCOMPARE(ourPanel()->directory().absolutePath(), expected);
        }
    }

    // Only the portal answers for the chooser it showed: a Response sent on its request object by another
    // program on the bus is not taken for the user's choice.
    void onlyThePortalAnswers() {
        chooser = std::make_unique<FakeFileChooser>();
        chooser->holding = true;
        chooser->folder = home() + "/Documents/Shots";
        QVERIFY(QDir().mkpath(chooser->folder));
        QVERIFY(chooser->start());
        ScreenshotLocationWindow window;
        window.prepare(ScreenshotLocationWindow::Mode::menu);
        const QString before = window.chosenFolder;
        window.chooseFolder();
        QVERIFY(QTest::qWaitFor([&] { return chooser->calls == 1; }, 10000));

        QDBusConnection stranger = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "stranger");
        const QString elsewhere = home() + "/Elsewhere";
        QVERIFY(QDir().mkpath(elsewhere));
        QDBusMessage forged =
            QDBusMessage::createSignal(chooser->request, "org.freedesktop.portal.Request", "Response");
        forged << uint(0) << QVariantMap{{"uris", QStringList{QUrl::fromLocalFile(elsewhere).toString()}}};
        QVERIFY(stranger.send(forged));
        // Round trips through the bus from the stranger and then from us: the forged answer has reached us.
        const QDBusMessage ping = QDBusMessage::createMethodCall(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
        QCOMPARE(stranger.call(ping).type(), QDBusMessage::ReplyMessage);
        QCOMPARE(QDBusConnection::sessionBus().call(ping).type(), QDBusMessage::ReplyMessage);
        QCoreApplication::processEvents();
        QCOMPARE(window.chosenFolder, before);
        QVERIFY(window.folderChooserBusy());
        // The portal's own answer is the one taken.
        chooser->respond(0, chooser->chosen());
        QVERIFY(QTest::qWaitFor([&] { return window.chosenFolder != before; }, 10000));
        QCOMPARE(window.chosenFolder, chooser->folder);
        QDBusConnection::disconnectFromBus("stranger");
    }

    // The demo edition keeps our own panel, which keeps the choice inside its data folder.
    void demoKeepsOurs() {
        chooser = std::make_unique<FakeFileChooser>();
        QVERIFY(chooser->start());
        ScreenshotLocation::storeOverride =
            std::make_shared<FileScreenshotPrefs>(scratch->filePath("demo-screencapture.json"), true);
        ScreenshotLocationWindow window;
        window.prepare(ScreenshotLocationWindow::Mode::menu);
        window.chooseFolder();
        QVERIFY(QTest::qWaitFor([] { return ourPanel() != nullptr; }, 10000));
        QCOMPARE(chooser->calls, 0);
        QVERIFY(ourPanel()->testOption(QFileDialog::DontUseNativeDialog));
    }
};

QTEST_MAIN(TestLocationChooser)
#include "moc_fake_portal.cpp"
#include "tst_dbus_location_chooser.moc"
