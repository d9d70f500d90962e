// The application's own files: each is replaced by a file written beside its name, so a link at the name is
// replaced and whatever it pointed to stays as it was; and one that cannot be read is kept aside under a
// time-stamped name, with one log line, before anything replaces it.

#include "capture/ScreenshotLocation.h"
#include "foundation/StorageMigration.h"
#include "foundation/StorageMoves.h"
#include "foundation/Store.h"
#include "platform/AtomicFile.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"
#include "platform/PrefsStore.h"
#include "shell/LoginItem.h"
#include "store_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <sys/sysmacros.h>

using Write = std::function<void(const QString& path)>;
Q_DECLARE_METATYPE(Write)

namespace {

// The type and permissions of what stands at path, the link itself for a link; 0 when nothing does.
mode_t lstatMode(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode;
}

// The names in folder that start with prefix followed by a time stamp.
QStringList asideCopies(const QString& folder, const QString& name) {
    QStringList found;
    for (const QString& entry : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (QRegularExpression("^" + QRegularExpression::escape(name) + "\\.\\d{8}-\\d{6}(-\\d+)?$")
                .match(entry)
                .hasMatch())
            found << entry;
    return found;
}

} // namespace

// The settings folder of one test row, put back when the row is done with it, also when it fails early.
struct ConfigHome {
    const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    explicit ConfigHome(const QString& folder) { qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder)); }
    ~ConfigHome() { qputenv("XDG_CONFIG_HOME", previous); }
};

class TestOwnFiles : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        setLogURL(QDir::temp().filePath(QStringLiteral("own-files-%1.log").arg(::getpid())));
    }
    void cleanupTestCase() { QFile::remove(logURL()); }

    // Each own file, found as a link to a file of the user's: the link is replaced by the file, the user's
    // file keeps its content.
    void writesReplaceALinkNeverItsTarget_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Write>("write");
        QTest::newRow("preferences") << "prefs.json" << Write([](const QString& path) {
            FilePrefs(path).set(QStringLiteral("skippedVersion"), QStringLiteral("2.0"));
        });
        QTest::newRow("state.json") << "data/state.json" << Write([](const QString&) {
            Store::updateState([](Store::State& state) { state.notesSync = true; });
        });
        QTest::newRow("storage-moves.json") << "data/storage-moves.json" << Write([](const QString&) {
            StorageMoves::shared().add(QStringLiteral("/a"), QStringLiteral("/b"));
            QVERIFY(StorageMoves::shared().save());
        });
        QTest::newRow("storage-migration.json")
            << "data/storage-migration.json"
            << Write([](const QString&) { StorageMigration::runIfNeeded(); });
        QTest::newRow("screencapture.json")
            << "config/Orvalin/screencapture.json" << Write([](const QString&) {
                   QVERIFY(SystemScreenshotPrefs().writeLocation(QStringLiteral("/tmp/shots")));
               });
        QTest::newRow("autostart entry")
            << "config/autostart/org.test.orvalin.desktop" << Write([](const QString&) {
                   QCOMPARE(LoginItem::registerApp(QStringLiteral("org.test.orvalin"),
                                                   QStringLiteral("/usr/bin/true")),
                            std::nullopt);
               });
        QTest::newRow("meta.json") << "data/memo/meta.json" << Write([](const QString& path) {
            Item item;
            item.id = QStringLiteral("101010-abcd");
            item.createdAt = QStringLiteral("2026-12-14T01:10:10.000Z");
            item.kind = ItemKind::text;
            item.text = QStringLiteral("메모");
            item.dir = QFileInfo(path).absolutePath();
            QVERIFY(Store::writeMeta(item).ok());
        });
    }
    void writesReplaceALinkNeverItsTarget() {
        QFETCH(QString, name);
        QFETCH(Write, write);
        ScratchStore store;
        std::optional<ConfigHome> config(std::in_place, store.path(QStringLiteral("config")));
        const QString path = store.path(name);
        const QString target = store.path(QStringLiteral("users-own-file.txt"));
        QVERIFY(writeBytes(target, "the user's own words\n"));
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY(QFile::link(target, path));

        write(path);
        config.reset();

        QCOMPARE(readAll(target), QByteArray("the user's own words\n"));
        QVERIFY(S_ISREG(lstatMode(path)));
        QVERIFY(!readAll(path).isEmpty());
        // Nothing half-written is left beside it.
        for (const QString& entry :
             QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden))
            QVERIFY2(!entry.startsWith("." + QFileInfo(path).fileName()), qPrintable(entry));
    }

    // What QSaveFile would open and block on, or turn into a file, stays what it is.
    void aLinkToAFifoOrADeviceIsReplaced() {
        QTemporaryDir dir;
        const QString fifo = dir.filePath(QStringLiteral("fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        for (const QString& target : {fifo, QStringLiteral("/dev/null")}) {
            const QString path = dir.filePath(QStringLiteral("own.json"));
            QFile::remove(path);
            QVERIFY(QFile::link(target, path));
            QCOMPARE(writeFileAtomically(path, "{}"), QString());
            QCOMPARE(readAll(path), QByteArray("{}"));
            QVERIFY(S_ISREG(lstatMode(path)));
        }
        QVERIFY(S_ISFIFO(lstatMode(fifo)));
        QVERIFY(S_ISCHR(lstatMode(QStringLiteral("/dev/null"))));
    }

    // The permissions of the file replaced carry over, but the owner can always read and write it again.
    void permissionsCarryOverButStayUsable_data() {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("0640") << 0640 << 0640;
        QTest::newRow("0600") << 0600 << 0600;
        QTest::newRow("0000") << 0000 << 0600;
        QTest::newRow("0444") << 0444 << 0644;
    }
    void permissionsCarryOverButStayUsable() {
        QFETCH(int, before);
        QFETCH(int, after);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("own.json"));
        QVERIFY(writeBytes(path, "old"));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(before)), 0);
        QCOMPARE(writeFileAtomically(path, "new"), QString());
        QCOMPARE(int(lstatMode(path) & 07777), after);
        QCOMPARE(readAll(path), QByteArray("new"));
    }

    // A settings file that cannot be read: kept aside with its content, told in one line, then the program
    // goes on as designed (an empty map, no journal, no location, the preferences with the new key only).
    void damagedSettingsAreKeptAside_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Write>("use");
        QTest::addColumn<QString>("line");
        QTest::newRow("preferences") << "config/Orvalin/prefs.json" << Write([](const QString& path) {
            FilePrefs prefs(path, [](const QString& line) { log(line); });
            QVERIFY(!prefs.value(QStringLiteral("skippedVersion")));
            prefs.set(QStringLiteral("seen"), true);
            QVERIFY(prefs.lastWriteOk());
            QCOMPARE(FilePrefs(path).boolean(QStringLiteral("seen")), std::optional<bool>(true));
        }) << "settings: prefs.json could not be read (";
        QTest::newRow("screencapture.json")
            << "config/Orvalin/screencapture.json"
            << Write([](const QString&) { QCOMPARE(SystemScreenshotPrefs().readLocation(), std::nullopt); })
            << "settings: screencapture.json could not be read (";
        QTest::newRow("storage-moves.json") << "data/storage-moves.json" << Write([](const QString&) {
            QCOMPARE(StorageMoves::shared().count(), 0);
        }) << "storage: storage-moves.json cannot be read (";
        QTest::newRow("storage-migration.json") << "data/storage-migration.json" << Write([](const QString&) {
            QCOMPARE(StorageMigration::loadJournal(), std::nullopt);
            QCOMPARE(StorageMigration::loadJournal(), std::nullopt); // told once: the file is aside now
        }) << "storage migration: storage-migration.json could not be read (";
    }
    void damagedSettingsAreKeptAside() {
        QFETCH(QString, name);
        QFETCH(Write, use);
        QFETCH(QString, line);
        ScratchStore store;
        std::optional<ConfigHome> config(std::in_place, store.path(QStringLiteral("config")));
        const QString path = store.path(name);
        const QByteArray damaged = "{\"skippedVersion\" : \"2.0\", \"seenNoticeIds\" : [\"a\"],}";
        QVERIFY(writeBytes(path, damaged));
        const qsizetype mark = logText().size();

        use(path);
        config.reset();

        const QString folder = QFileInfo(path).absolutePath();
        const QStringList copies = asideCopies(folder, QFileInfo(path).fileName());
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readAll(folder + "/" + copies.first()), damaged);
        const QString logged = logText().mid(mark);
        QCOMPARE(logged.count(line), 1);
        QVERIFY2(logged.contains("kept as " + copies.first()), qPrintable(logged));
    }

    // Unreadable to its owner (mode 000): kept aside, and the new file can be read again.
    void unreadablePreferencesAreKeptAsideAndNotRewrittenUnreadable() {
        RUN_UNPRIVILEGED_WHEN_ROOT();
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        QVERIFY(writeBytes(path, "{\"skippedVersion\" : \"2.0\"}"));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0), 0);
        QStringList told;
        FilePrefs prefs(path, [&](const QString& line) { told << line; });
        prefs.set(QStringLiteral("seen"), true);
        QVERIFY(prefs.lastWriteOk());
        QCOMPARE(told.size(), 1);
        QVERIFY2(
            told.first().startsWith("settings: prefs.json could not be read (Permission denied), kept as "),
            qPrintable(told.first()));
        QCOMPARE(asideCopies(dir.path(), QStringLiteral("prefs.json")).size(), 1);
        QCOMPARE(int(lstatMode(path) & 0600), 0600);
        QCOMPARE(FilePrefs(path).boolean(QStringLiteral("seen")), std::optional<bool>(true));
    }

    // A read that fails for a passing reason says nothing of the file: it is neither kept aside nor written
    // over while it fails, the defaults serve meanwhile with what is set, and the failure is told once. At
    // the next use it is read again, and what was set meanwhile (a removal too) is written into it.
    void passingReadErrorLeavesTheSettingsAlone_data() {
        QTest::addColumn<int>("error");
        QTest::newRow("too many open files") << EMFILE;
        QTest::newRow("I/O error") << EIO;
        QTest::newRow("no memory") << ENOMEM;
    }
    void passingReadErrorLeavesTheSettingsAlone() {
        QFETCH(int, error);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        const QByteArray stored =
            "{\"gnomeShortcutsAdded\" : [\"orvalin-open\"], \"seen\" : true, \"skippedVersion\" : \"2.0\"}";
        QVERIFY(writeBytes(path, stored));
        FileRead::failRead = [&](const char* at) { return QFile::decodeName(at) == path ? error : 0; };
        QStringList told;
        FilePrefs prefs(path, [&](const QString& line) { told << line; });
        QCOMPARE(prefs.stringArray(QStringLiteral("gnomeShortcutsAdded")), std::nullopt);
        QVERIFY(!prefs.isReadable());
        prefs.set(QStringLiteral("digestHour"), 9);
        prefs.removeObject(QStringLiteral("skippedVersion"));
        QVERIFY(!prefs.lastWriteOk());
        QCOMPARE(prefs.integer(QStringLiteral("digestHour")), std::optional<qint64>(9));
        QCOMPARE(readAll(path), stored);
        QCOMPARE(told.size(), 1);
        QVERIFY2(told.first().startsWith("settings: prefs.json could not be read (" +
                                         QString::fromLocal8Bit(std::strerror(error)) + "); left as it is"),
                 qPrintable(told.first()));
        FileRead::failRead = nullptr;

        QVERIFY(prefs.isReadable());
        QCOMPARE(prefs.stringArray(QStringLiteral("gnomeShortcutsAdded")), QStringList{"orvalin-open"});
        QCOMPARE(prefs.integer(QStringLiteral("digestHour")), std::optional<qint64>(9));
        QCOMPARE(told.size(), 2);
        QCOMPARE(told.last(),
                 QStringLiteral("settings: prefs.json can be read again; what was set meanwhile is written"));
        QCOMPARE(asideCopies(dir.path(), QStringLiteral("prefs.json")), QStringList());
        const FilePrefs again(path);
        QCOMPARE(again.boolean(QStringLiteral("seen")), std::optional<bool>(true));
        QCOMPARE(again.integer(QStringLiteral("digestHour")), std::optional<qint64>(9));
        QCOMPARE(again.string(QStringLiteral("skippedVersion")), std::nullopt);

        // The application's state file is not replaced either while it cannot be read.
        ScratchStore store;
        QVERIFY(Store::saveState(Store::State{.stickiesLastSync = QStringLiteral("before")}));
        const QByteArray state = readAll(Store::stateURL());
        FileRead::failRead = [&](const char* at) {
            return QFile::decodeName(at) == Store::stateURL() ? error : 0;
        };
        const bool saved = Store::saveState(Store::State{});
        FileRead::failRead = nullptr;
        QVERIFY(!saved);
        QCOMPARE(readAll(Store::stateURL()), state);
        QCOMPARE(asideCopies(dataDir(), QStringLiteral("state.json")), QStringList());
        // Nor is a change made on a read that failed, though the file can be read again by the time it is
        // saved: the change was made to an empty state, not to what the file holds.
        int reads = 0;
        FileRead::failRead = [&](const char* at) {
            return QFile::decodeName(at) == Store::stateURL() && reads++ == 0 ? error : 0;
        };
        Store::updateState([](Store::State& changed) { changed.notesLastSync = QStringLiteral("now"); });
        FileRead::failRead = nullptr;
        QCOMPARE(readAll(Store::stateURL()), state);
        QCOMPARE(Store::loadState().stickiesLastSync, std::optional<QString>("before"));
    }

    // The store's own maps do the same: the moves map is read again at its next use, with the moves made
    // meanwhile joining it, and the migration does not start over a journal it cannot read.
    void passingReadErrorLeavesTheStoresFilesAlone() {
        ScratchStore store;
        const QByteArray moves = "{\"/old\":\"/new\"}";
        QVERIFY(writeBytes(StorageMoves::url(), moves));
        const QByteArray journal = "{\"entries\":[],\"finished\":false}";
        QVERIFY(writeBytes(StorageMigration::journalURL(), journal));
        StorageMoves::shared().reset();
        FileRead::failRead = [](const char* at) {
            const QString path = QFile::decodeName(at);
            return path == StorageMoves::url() || path == StorageMigration::journalURL() ? EIO : 0;
        };
        const auto unseen = StorageMoves::shared().target(QStringLiteral("/old"));
        StorageMoves::shared().add(QStringLiteral("/older"), QStringLiteral("/old"));
        const bool savedMeanwhile = StorageMoves::shared().save();
        const auto report = StorageMigration::runIfNeeded();
        FileRead::failRead = nullptr;
        QCOMPARE(unseen, std::nullopt);
        QVERIFY(!savedMeanwhile);
        QCOMPARE(report, StorageMigration::Report());
        QCOMPARE(readAll(StorageMoves::url()), moves);
        QCOMPARE(readAll(StorageMigration::journalURL()), journal);
        QCOMPARE(asideCopies(dataDir(), QStringLiteral("storage-moves.json")), QStringList());
        QCOMPARE(asideCopies(dataDir(), QStringLiteral("storage-migration.json")), QStringList());

        QCOMPARE(StorageMoves::shared().target(QStringLiteral("/old")), std::optional<QString>("/new"));
        QCOMPARE(StorageMoves::shared().target(QStringLiteral("/older")), std::optional<QString>("/old"));
        QVERIFY(StorageMoves::shared().save());
        StorageMoves::shared().reset();
        QCOMPARE(StorageMoves::shared().count(), 2);
    }

    // The screenshot setting is read every minute: a file that cannot be read is told when that starts and
    // when it ends, not at each read.
    void unreadableScreenshotSettingIsToldOnce() {
        ScratchStore store;
        ConfigHome config(store.path(QStringLiteral("config")));
        const QString path = SystemScreenshotPrefs::path();
        QVERIFY(writeBytes(path, "{\"location\" : \"/tmp/shots\"}"));
        const qsizetype mark = logText().size();
        FileRead::failRead = [&](const char* at) { return QFile::decodeName(at) == path ? EIO : 0; };
        for (int minute = 0; minute < 3; ++minute)
            QCOMPARE(SystemScreenshotPrefs().readLocation(), std::nullopt);
        FileRead::failRead = nullptr;
        QCOMPARE(SystemScreenshotPrefs().readLocation(), std::optional<QString>("/tmp/shots"));
        QCOMPARE(SystemScreenshotPrefs().readLocation(), std::optional<QString>("/tmp/shots"));
        drainLog();
        const QString logged = logText().mid(mark);
        QCOMPARE(logged.count("settings: screencapture.json could not be read ("), 1);
        QCOMPARE(logged.count("settings: screencapture.json: works again after 3 failed tries\n"), 1);
        QCOMPARE(readAll(path), QByteArray("{\"location\" : \"/tmp/shots\"}"));
    }

    // A file damaged at every start leaves only the newest few copies aside, by their stamps; other names in
    // the folder stay.
    void copiesAsideStopAtAFew() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        const QStringList old = {"prefs.json.20240101-000000", "prefs.json.20250101-000000",
                                 "prefs.json.20250101-000000-2", "prefs.json.20250101-000000-10"};
        const QStringList others = {"prefs.json.bak", "other.json.20200101-000000", "prefs.json.2020"};
        for (const QString& name : old + others)
            QVERIFY(writeBytes(dir.filePath(name), name.toUtf8()));
        QVERIFY(writeBytes(path, "damaged"));
        const auto aside = keepFileAside(path);
        QVERIFY(aside);
        QStringList kept = asideCopies(dir.path(), QStringLiteral("prefs.json"));
        kept.sort();
        QStringList newest = {QFileInfo(*aside).fileName(), "prefs.json.20250101-000000-10",
                              "prefs.json.20250101-000000-2"};
        newest.sort();
        QCOMPARE(kept, newest);
        for (const QString& name : others)
            QVERIFY(QFileInfo::exists(dir.filePath(name)));
    }

    // A second copy aside in the same second gets its own name; nothing already there is replaced.
    void copiesAsideNeverReplaceEachOther() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("state.json"));
        QStringList names;
        for (int n = 0; n < 3; ++n) {
            QVERIFY(writeBytes(path, QByteArray::number(n)));
            const auto aside = keepFileAside(path);
            QVERIFY(aside);
            names << QFileInfo(*aside).fileName();
            QCOMPARE(readAll(*aside), QByteArray::number(n));
        }
        QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), 3);
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!keepFileAside(path));
    }
};

QTEST_MAIN(TestOwnFiles)
#include "tst_own_files.moc"
