/*
 * Tests the screenshot-name matcher, the file-backed and system preference stores, and the
 * ScreenshotLocation functions that resolve, compare, display, apply and restore the screenshot
 * folder. init gives each test a fresh scratch folder and moves the data folder into it, and
 * cleanup undoes both and clears the location overrides. Tests that call useFakes point home and
 * the preference store into the scratch folder, so apply and restore change only a scratch file.
 * Log checks take logText().size() as a mark first and look only at the text written after it, so
 * lines from earlier tests cannot satisfy them.
 */
#include "capture/ScreenshotLocation.h"
#include "capture/ScreenshotName.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/Paths.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {


// Parent folders are created first so tests can write into folders like home/Desktop that do not
// exist yet. A failed QVERIFY returns from this helper only, after recording the failure, so the
// write is skipped and the caller goes on.
void writeAll(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

// Slots run in declaration order, each wrapped by init and cleanup; overrides set inside a test
// stay in force until cleanup resets them.
class TestScreenshot : public QObject {
    Q_OBJECT
    std::optional<QTemporaryDir> scratch;
    // The data folder in force before init, so cleanup can point the program back at it.
    QString savedDataDir;
    // Kept beside the override so tests can read the fake file and its write count directly.
    std::shared_ptr<FileScreenshotPrefs> prefs;

    // A fake home and store in the scratch folder.
    void useFakes() {
        // With this set, home(), desktop() and recommended() are all derived from scratch/home, as
        // foldersFollowTheOverrides shows.
        ScreenshotLocation::homeOverride = scratch->filePath("home");
        QDir().mkpath(scratch->filePath("home/Desktop"));
        // The store file does not exist yet; a missing file reads as no location key.
        prefs = std::make_shared<FileScreenshotPrefs>(scratch->filePath("fake-screencapture.json"));
        // Once a store override is set, isFake() reports true and store() returns this object.
        ScreenshotLocation::storeOverride = prefs;
    }

private slots:
    void init() {
        // emplace replaces any earlier folder; isValid is false if the temporary folder could not
        // be made.
        QVERIFY(scratch.emplace().isValid());
        savedDataDir = dataDir();
        setDataDir(scratch->filePath("data"));
        // Invalidated after the data folder moves, so the next Store use does not work from an
        // index of the previous folder.
        Store::index().invalidate();
    }
    void cleanup() {
        // Overrides go first and the scratch folder last, because resetting the optional deletes
        // the folder the overrides and data folder point into.
        ScreenshotLocation::storeOverride.reset();
        ScreenshotLocation::homeOverride.reset();
        setDataDir(savedDataDir);
        Store::index().invalidate();
        scratch.reset();
    }

    // Per the rows, a name matches when it begins with one of the prefix words, followed by a
    // space, an underscore or the extension itself, and ends in an image or pdf extension in any
    // case; hidden names and longer words that begin with a prefix do not match.
    void names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("Korean") << "스크린샷 2026-10-15 오후 12.40.11.png" << true;
        QTest::newRow("English jpg") << "Screenshot 2026-10-15 at 12.40.11.jpg" << true;
        QTest::newRow("older English") << "Screen Shot 2021-01-02 at 3.04.05 PM.png" << true;
        QTest::newRow("Korean words") << "스크린샷 시험.png" << true;
        QTest::newRow("upper-case extension") << "Screenshot 2026-10-15 at 12.40.11.HEIC" << true;
        QTest::newRow("pdf") << "스크린샷 2026-10-15.pdf" << true;
        QTest::newRow("numbered jpeg") << "Screenshot 2026-10-15 at 1.2.3 (2).jpeg" << true;
        QTest::newRow("exactly the prefix") << "Screenshot.png" << true;
        QTest::newRow("GNOME") << "Screenshot From 2026-12-14 10-00-00.png" << true;
        QTest::newRow("KDE") << "Screenshot_20261214_100000.png" << true;
        QTest::newRow("XFCE") << "Screenshot_2026-12-14_10-00-00.png" << true;
        QTest::newRow("underscore after the Korean prefix") << "스크린샷_2026-12-14.png" << true;
        // The underscore is accepted only right after the whole prefix; here the word goes on past
        // it, so it is rejected like the spaced form below.
        QTest::newRow("underscore inside a word") << "Screenshotting_2026.png" << false;
        // The same name in decomposed Unicode form must still match, so matching cannot depend on
        // the normalization form of the text.
        QTest::newRow("decomposed Korean")
            << QString("스크린샷 2026-10-15 오후 12.40.11.png").normalized(QString::NormalizationForm_D)
            << true;
        QTest::newRow("hidden") << ".스크린샷 2026-10-15 오후 12.40.11.png" << false;
        QTest::newRow("other name") << "photo.png" << false;
        QTest::newRow("zip") << "Screenshots.zip" << false;
        QTest::newRow("txt") << "Screenshot.txt" << false;
        QTest::newRow("download") << "스크린샷.png.download" << false;
        QTest::newRow("longer word") << "Screenshotting 2026.png" << false;
        QTest::newRow("camera") << "IMG_0001.heic" << false;
        QTest::newRow("no space") << "스크린샷2026.png" << false;
        QTest::newRow("no extension") << "Screenshot 2026" << false;
        QTest::newRow("empty") << "" << false;
    }
    void names() {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        QCOMPARE(ScreenshotName::matches(name), accepted);
    }

    // The path lies in a subfolder that does not exist yet, so the first reads see no file at all.
    void filePrefs() {
        QTemporaryDir dir;
        const QString path = dir.filePath("sub/fake-screencapture.json");
        FileScreenshotPrefs prefs(path);
        QVERIFY(prefs.isFake());
        // The second constructor argument sets the fake flag; left out, the store counts as fake.
        QVERIFY(!FileScreenshotPrefs(path, false).isFake());
        QVERIFY(!prefs.readLocation());
        QVERIFY(!prefs.hasKey());

        // Other keys survive; the value goes in as written.
        writeAll(path, R"({"other":"kept"})");
        // The write merges the key into the JSON already in the file instead of replacing the
        // file.
        QVERIFY(prefs.writeLocation(QString("/x/Shots")));
        QCOMPARE(prefs.readLocation(), std::optional<QString>("/x/Shots"));
        QVERIFY(prefs.hasKey());
        // The expected bytes show compact JSON with keys in sorted order and each slash escaped.
        QCOMPARE(readAll(path), QByteArray(R"({"location":"\/x\/Shots","other":"kept"})"));
        // nullopt removes the key rather than writing a null value.
        QVERIFY(prefs.writeLocation(std::nullopt));
        QVERIFY(!prefs.hasKey());
        QCOMPARE(readAll(path), QByteArray(R"({"other":"kept"})"));
        // writes counts each writeLocation call: one set and one removal here.
        QCOMPARE(prefs.writes, 2);

        // Unreadable content reads as an empty object.
        writeAll(path, R"({"location": 5})");
        QVERIFY(!prefs.readLocation());
        writeAll(path, "not json");
        QVERIFY(!prefs.hasKey());

        // A failed write says so, and still counts.
        FileScreenshotPrefs blocked(dir.filePath("sub/fake-screencapture.json/inside.json"));
        QVERIFY(!blocked.writeLocation(QString("/x")));
        // The counter goes up even when the write fails.
        QCOMPARE(blocked.writes, 1);
    }

    void systemPrefs() {
        SystemScreenshotPrefs prefs;
        QVERIFY(!prefs.isFake());
        QCOMPARE(SystemScreenshotPrefs::path(),
                 qEnvironmentVariable("XDG_CONFIG_HOME") + "/Orvalin/screencapture.json");
        QVERIFY(!prefs.readLocation());
        // The value is kept as written: the tilde is not expanded.
        QVERIFY(prefs.writeLocation(QString("~/Pictures/Screenshots")));
        // A fresh instance reads back the value, so the state lives in the file and not in the
        // object.
        QCOMPARE(SystemScreenshotPrefs().readLocation(), std::optional<QString>("~/Pictures/Screenshots"));
        QVERIFY(prefs.writeLocation(std::nullopt));
        QVERIFY(!prefs.readLocation());
    }

    void foldersFollowTheOverrides() {
        // Normal use: the XDG desktop and pictures folders.
        QCOMPARE(ScreenshotLocation::desktop(), Paths::desktopDir());
        QCOMPARE(ScreenshotLocation::recommended(), Paths::picturesDir() + "/Screenshots");
        QVERIFY(!ScreenshotLocation::isFake());
        // With the system store holding no location, the folder in force is the Desktop.
        QCOMPARE(ScreenshotLocation::currentFolder(), Paths::desktopDir());

        // Nothing resets the overrides set below; cleanup does that after the test.
        QTemporaryDir dir;
        ScreenshotLocation::homeOverride = dir.path();
        QCOMPARE(ScreenshotLocation::home(), dir.path());
        QCOMPARE(ScreenshotLocation::desktop(), dir.path() + "/Desktop");
        QCOMPARE(ScreenshotLocation::recommended(), dir.path() + "/Pictures/Screenshots");
        auto fake = std::make_shared<FileScreenshotPrefs>(dir.filePath("fake-screencapture.json"));
        ScreenshotLocation::storeOverride = fake;
        QVERIFY(ScreenshotLocation::isFake());
        QCOMPARE(ScreenshotLocation::store(), std::shared_ptr<ScreenshotPrefStore>(fake));
    }

    // resolve takes the stored value and returns the folder screenshots go to: an absent, empty or
    // non-folder value falls back to the Desktop.
    void resolving() {
        QTemporaryDir dir;
        ScreenshotLocation::homeOverride = dir.path();
        const QString desktop = dir.path() + "/Desktop";
        const QString shots = dir.path() + "/Shots";
        QDir().mkpath(shots);
        writeAll(dir.filePath("file.png"), "x");
        QVERIFY(QFile::link(shots, dir.filePath("link")));

        const qsizetype mark = logText().size();
        QCOMPARE(ScreenshotLocation::resolve(std::nullopt), desktop);
        QCOMPARE(ScreenshotLocation::resolve(QString("")), desktop);
        QCOMPARE(ScreenshotLocation::resolve(shots), shots);
        // A symbolic link to a folder is returned as given, not replaced by its target.
        QCOMPARE(ScreenshotLocation::resolve(dir.filePath("link")), dir.filePath("link"));
        QCOMPARE(ScreenshotLocation::resolve(dir.filePath("file.png")), desktop);
        // The tilde expands to the real home folder from QDir::homePath, not to the home override
        // set above.
        QCOMPARE(ScreenshotLocation::resolve(QString("~")), QDir::homePath());
        const QString lines = logText().mid(mark);
        QVERIFY(lines.contains("screencapture location '" + dir.filePath("file.png") +
                               "' is not a folder, using Desktop"));
        // Exactly one warning: the absent and empty values fall back to the Desktop without
        // logging.
        QCOMPARE(lines.count("is not a folder"), 1);

        // same compares paths after cleaning and following links, so a trailing slash, a link, a
        // '..' step, or a missing last part under a link all still compare equal.
        QVERIFY(ScreenshotLocation::same(shots, shots + "/"));
        QVERIFY(ScreenshotLocation::same(shots, dir.filePath("link")));
        QVERIFY(ScreenshotLocation::same(dir.path() + "/Desktop/../Shots", shots));
        QVERIFY(ScreenshotLocation::same(dir.filePath("link/missing"), shots + "/missing"));
        QVERIFY(!ScreenshotLocation::same(shots, desktop));
    }

    void displayPaths() {
        QTemporaryDir dir;
        ScreenshotLocation::homeOverride = dir.path();
        // The language flag is saved here and set back at the end, because displayPath output
        // depends on it.
        const bool korean = isKorean();
        setIsKorean(false);
        QCOMPARE(ScreenshotLocation::displayPath(ScreenshotLocation::recommended()),
                 QString("~/Pictures/Screenshots"));
        // A trailing slash is dropped before the home prefix is swapped for a tilde.
        QCOMPARE(ScreenshotLocation::displayPath(ScreenshotLocation::desktop() + "/"), QString("~/Desktop"));
        QCOMPARE(ScreenshotLocation::displayPath(dir.path() + "/Documents/Shots"),
                 QString("~/Documents/Shots"));
        QCOMPARE(ScreenshotLocation::displayPath("/srv/shots"), QString("/srv/shots"));
        // This path shares the home prefix as text but is not inside it, so the prefix must end at
        // a separator before it is replaced.
        QCOMPARE(ScreenshotLocation::displayPath(dir.path() + "x/Shots"), dir.path() + "x/Shots");
        setIsKorean(true);
        // In Korean, known folders get translated names joined by '›', and other folders under
        // home show their parts without the tilde.
        QCOMPARE(ScreenshotLocation::displayPath(ScreenshotLocation::recommended()),
                 QString("사진 › 스크린샷"));
        QCOMPARE(ScreenshotLocation::displayPath(ScreenshotLocation::desktop()), QString("바탕화면"));
        QCOMPARE(ScreenshotLocation::displayPath(dir.path() + "/Documents/Shots"),
                 QString("Documents › Shots"));
        setIsKorean(korean);
    }

    void applyAndRestoreFromNoKey() {
        useFakes();
        using namespace ScreenshotLocation;
        QCOMPARE(currentFolder(), desktop());
        QVERIFY(!isChosen());
        QVERIFY(!changedBefore());

        qsizetype mark = logText().size();
        // The second argument asks apply to move screenshots from the Desktop;
        // applyMovesDesktopScreenshots shows the move happening.
        ApplyResult result = apply(Choice::collect(recommended()), false);
        QCOMPARE(result, (ApplyResult{recommended(), true, 0, 0, 0, false}));
        // apply creates the chosen folder when it is missing.
        QVERIFY(QFileInfo(recommended()).isDir());
        QCOMPARE(prefs->readLocation(), std::optional<QString>(recommended()));
        QVERIFY(isChosen());
        QVERIFY(changedBefore());
        // The original had no key, so no previous location is stored, yet changedBefore still
        // reports the change.
        QVERIFY(!Store::loadState().previousScreenshotLocation);
        QCOMPARE(currentFolder(), recommended());
        QString lines = logText().mid(mark);
        QVERIFY(lines.contains("screenshot location: remembered original (no key = Desktop)"));
        QVERIFY(lines.contains("screenshot location: (no key = Desktop) → " + recommended() +
                               " [demo/fake store, system untouched]"));

        // A second change keeps the first remembered value.
        const QString other = scratch->filePath("home/Documents/Shots");
        mark = logText().size();
        QVERIFY(apply(Choice::collect(other), false).wrote);
        QVERIFY(changedBefore());
        QVERIFY(!Store::loadState().previousScreenshotLocation);
        QVERIFY(!logText().mid(mark).contains("remembered original"));

        // The folder in force is not written again.
        const int writes = prefs->writes;
        // A trailing slash names the folder already in force, so nothing is written and the write
        // count stays the same.
        result = apply(Choice::collect(other + "/"), false);
        QVERIFY(!result.wrote);
        QCOMPARE(prefs->writes, writes);
        // The log line keeps the value exactly as passed, slash included.
        QVERIFY(logText().contains("screenshot location: unchanged (" + other + "/)"));

        // Back to the Desktop: the key goes away rather than a Desktop path being written; nothing moves.
        writeAll(desktop() + "/Screenshot 1.png", "x");
        // Moving is asked for, but the target is the Desktop itself, so the screenshot there stays
        // put and the move count is zero.
        result = apply(Choice::desktop(), true);
        QCOMPARE(result, (ApplyResult{desktop(), true, 0, 0, 0, false}));
        QVERIFY(!prefs->hasKey());
        // Going back to the original no-key state clears changedBefore, while isChosen stays true.
        QVERIFY(!changedBefore());
        QVERIFY(isChosen());
        QVERIFY(QFile::exists(desktop() + "/Screenshot 1.png"));
        QCOMPARE(currentFolder(), desktop());

        // Nothing remembered: restore does nothing.
        const int before = prefs->writes;
        // With nothing remembered restore returns nullopt and does no write.
        QVERIFY(!restore());
        QCOMPARE(prefs->writes, before);
    }

    void restorePutsBackTheExactValue() {
        useFakes();
        using namespace ScreenshotLocation;
        // The trailing slash checks that the remembered value is kept as text, not cleaned.
        const QString original = scratch->filePath("home/Old") + "/";
        QDir().mkpath(original);
        QVERIFY(prefs->writeLocation(original));
        QVERIFY(apply(Choice::collect(recommended()), false).wrote);
        // The value that was in force before the first change is stored as it was written, slash
        // included.
        QCOMPARE(Store::loadState().previousScreenshotLocation, std::optional<QString>(original));
        // The Desktop now is an explicit path, as the remembered value is another folder.
        QVERIFY(apply(Choice::desktop(), false).wrote);
        QCOMPARE(prefs->readLocation(), std::optional<QString>(desktop()));
        QVERIFY(changedBefore());

        const qsizetype mark = logText().size();
        // restore returns and writes back the exact remembered text.
        QCOMPARE(restore(), std::optional<QString>(original));
        QCOMPARE(prefs->readLocation(), std::optional<QString>(original));
        QVERIFY(!changedBefore());
        QVERIFY(isChosen());
        QVERIFY(logText().mid(mark).contains("screenshot location: restored → " + original +
                                             " [demo/fake store, system untouched]"));
    }

    void restoreRemovesTheKeyWhenThereWasNone() {
        useFakes();
        using namespace ScreenshotLocation;
        QVERIFY(apply(Choice::collect(recommended()), false).wrote);
        // When the original was no key, restore removes the key and reports the Desktop path.
        QCOMPARE(restore(), std::optional<QString>(desktop()));
        QVERIFY(!prefs->hasKey());
        QCOMPARE(currentFolder(), desktop());
        QVERIFY(!changedBefore());
        QVERIFY(logText().contains("screenshot location: restored → (key removed = Desktop)"));
    }

    void failedWriteIsReported() {
        useFakes();
        using namespace ScreenshotLocation;
        // The store's file lies under a file, so it can never be written.
        writeAll(scratch->filePath("blocker"), "x");
        // The broken store replaces the fake from useFakes; every write to it fails.
        auto broken = std::make_shared<FileScreenshotPrefs>(scratch->filePath("blocker/screencapture.json"));
        storeOverride = broken;
        writeAll(desktop() + "/Screenshot 1.png", "x");

        // A failed write stops apply before any move, so the Desktop screenshot stays and nothing
        // is marked as chosen or changed.
        const ApplyResult result = apply(Choice::collect(recommended()), true);
        QVERIFY(result.writeFailed);
        QVERIFY(!result.wrote);
        QCOMPARE(result.moved, 0);
        QVERIFY(QFile::exists(desktop() + "/Screenshot 1.png"));
        QVERIFY(!isChosen());
        QVERIFY(!changedBefore());
        QVERIFY(logText().contains("screenshot location: could not write " + recommended()));

        // With an original remembered, a failed restore keeps it for another try.
        storeOverride = prefs;
        QVERIFY(apply(Choice::collect(recommended()), false).wrote);
        storeOverride = broken;
        QVERIFY(!restore());
        // The remembered original outlives both the failed restore and the switch of store, so a
        // later restore can still put it back.
        QVERIFY(changedBefore());
    }

    void applyMovesDesktopScreenshots() {
        useFakes();
        using namespace ScreenshotLocation;
        writeAll(desktop() + "/Screenshot 1.png", "1");
        writeAll(desktop() + "/Screenshot 2.png", "2");
        writeAll(desktop() + "/photo.png", "p");
        const ApplyResult result = apply(Choice::collect(recommended()), true);
        // Only the two names the matcher accepts are moved; photo.png stays on the Desktop.
        QCOMPARE(result, (ApplyResult{recommended(), true, 2, 0, 0, false}));
        QVERIFY(QFile::exists(recommended() + "/Screenshot 2.png"));
        QVERIFY(QFile::exists(desktop() + "/photo.png"));
    }
};

// Runs the test object with a core application only, with no GUI application object.
QTEST_GUILESS_MAIN(TestScreenshot)
#include "tst_screenshot.moc"
