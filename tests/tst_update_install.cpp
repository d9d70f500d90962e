// The installation after the download: digest, unpacking, the checks of the new app folder, and the swap
// script with its two helpers replacing a scratch app folder and opening it again.

#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/Dispatch.h"
#include "test_support.h"
#include "update/UpdateInstall.h"
#include "update/Updater.h"
#include "update_fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

using UpdateFixture::ZipItem;

// Each test uses its own QTemporaryDir as home for the app folder. The class-wide scratch folder
// is where escaping archive entries would land, so tests can check nothing reached it.
class TestUpdateInstall : public QObject {
    Q_OBJECT

    QTemporaryDir scratch;

    // The target is the app folder to replace, currently at version 0.1.0, against which
    // entryFor's default 0.2.0 is the new version. The log goes into the same folder.
    UpdateInstall::Target target(const QString& folder) {
        UpdateInstall::Target t;
        t.bundlePath = folder + "/Orvalin.app";
        t.inAppFolder = true;
        t.bundleId = bundleID();
        t.version = QStringLiteral("0.1.0");
        t.pid = 0x7ffffff0; // no such process: the script does not wait
        t.logPath = folder + "/swap.log";
        return t;
    }

    static Updater::Entry entryFor(const QByteArray& archive, const QString& version = "0.2.0") {
        // The digest matches the archive but is uppercased. The successful install later shows the
        // comparison accepts capitals, while a mismatch reports the lowercase form. The url is
        // never fetched; installArchive gets a local file.
        return {version, "https://example.com/u.zip", Updater::sha256Hex(archive).toUpper(), {}, {}, {}};
    }

    // The attempts' folders the installations made in the temporary folder, removed after each test.
    QStringList attempts;

    // Hands the archive over as a finished download: a file of its own in the temporary folder.
    std::optional<QString> install(const Updater::Entry& entry, const QByteArray& archive,
                                   const UpdateInstall::Target& t, QString* folder = nullptr,
                                   QString* download = nullptr) {
        // installArchive returns nullopt on success or a reason string. The tests show it also
        // takes the download file away, whether or not it succeeds.
        const QString path = UpdateInstall::downloadPath();
        if (download)
            *download = path;
        if (!writeBytes(path, archive))
            return QStringLiteral("no download file");
        QString attempt;
        auto outcome = UpdateInstall::installArchive(entry, path, t, &attempt);
        // The attempt folder is recorded even on failure, so cleanup can remove it. It stays empty
        // when the digest check fails before anything is written.
        if (!attempt.isEmpty())
            attempts << attempt;
        if (folder)
            *folder = attempt;
        return outcome;
    }

private slots:
    void cleanup() {
        // cleanup runs after every test function. std::exchange empties the list so no folder is
        // removed twice.
        for (const QString& folder : std::exchange(attempts, {}))
            QDir(folder).removeRecursively();
    }

    // Every refused archive gives the same reason, "unzip/version", whether unpacking failed or
    // the unpacked app's folder name, identifier or version does not match the target and entry.
    void refusedArchivesAndApps_data() {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<QString>("reason");
        const QString id = bundleID();
        const QByteArray program("#!/bin/sh\n");
        auto app = [&](const QString& name, const QString& identifier, const QString& version) {
            return UpdateFixture::zip(UpdateFixture::appItems(name, identifier, version, program));
        };
        QTest::newRow("other edition") << app("Orvalin Demo.app", id, "0.2.0") << "unzip/version";
        QTest::newRow("other identifier")
            << app("Orvalin.app", "com.example.other", "0.2.0") << "unzip/version";
        // The entry says 0.2.0, so an app claiming 0.1.9 is refused even though its name and
        // identifier match.
        QTest::newRow("other version") << app("Orvalin.app", id, "0.1.9") << "unzip/version";
        QTest::newRow("not a zip") << QByteArray("PK but not really") << "unzip/version";

        auto withExtra = [&](const ZipItem& extra) {
            auto items = UpdateFixture::appItems("Orvalin.app", id, "0.2.0", program);
            items.append(extra);
            return UpdateFixture::zip(items);
        };
        // Entries that would land outside the unpack folder: through "..", through an absolute
        // path under scratch, or through a link stored earlier in the same archive.
        QTest::newRow("dot-dot") << withExtra(ZipItem{"Orvalin.app/../../escaped", "x"}) << "unzip/version";
        QTest::newRow("absolute") << withExtra({scratch.path() + "/absolute", "x"}) << "unzip/version";
        auto through = UpdateFixture::appItems("Orvalin.app", id, "0.2.0", program);
        through.append(ZipItem{"Orvalin.app/out", scratch.path().toUtf8(), ZipItem::symlink});
        through.append(ZipItem{"Orvalin.app/out/through", "x"});
        QTest::newRow("through a link") << UpdateFixture::zip(through) << "unzip/version";
        // The app folder itself a link to a folder elsewhere.
        UpdateFixture::makeAppFolder(scratch.path() + "/elsewhere", id, "0.2.0", program);
        QTest::newRow("app folder is a link")
            << UpdateFixture::zip(
                   {{"Orvalin.app", (scratch.path() + "/elsewhere").toUtf8(), ZipItem::symlink}})
            << "unzip/version";
        // The Info.plist names "../x" as its executable, a name that leaves the Contents folder,
        // so the app is refused.
        QTest::newRow("not an executable name")
            << UpdateFixture::zip(
                   {{"Orvalin.app/Contents/Info.plist", UpdateFixture::plist(id, "0.2.0", "../x")},
                    {"Orvalin.app/Contents/x", program, ZipItem::file, 0755}})
            << "unzip/version";
    }
    void refusedArchivesAndApps() {
        QFETCH(QByteArray, archive);
        QFETCH(QString, reason);
        QTemporaryDir home;
        QVERIFY(UpdateFixture::makeAppFolder(home.path() + "/Orvalin.app", bundleID(), "0.1.0", "old"));
        QString folder, download;
        QCOMPARE(install(entryFor(archive), archive, target(home.path()), &folder, &download), reason);
        // Only the archive stays: moved into the attempt's folder, nothing of what it unpacked.
        QVERIFY(!QFile::exists(download));
        QCOMPARE(
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList{"update.zip"});
        QVERIFY(!QFile::exists(folder + "/swap.sh"));
        QVERIFY(!QFile::exists(scratch.path() + "/escaped") && !QFile::exists(scratch.path() + "/absolute"));
        QVERIFY(!QFile::exists(scratch.path() + "/through"));
        QCOMPARE(readAll(home.path() + "/Orvalin.app/Contents/MacOS/Orvalin"), QByteArray("old"));
    }

    // Folders an archive made read-only go too, also for a user without root's power over them.
    void refusedArchiveLeavesNoLockedFolders() {
        // Root ignores permission bits, so the removal of locked folders is only tested for a user
        // they bind.
        RUN_UNPRIVILEGED_WHEN_ROOT();
        QTemporaryDir home;
        QVERIFY(UpdateFixture::makeAppFolder(home.path() + "/Orvalin.app", bundleID(), "0.1.0", "old"));
        // Version 0.1.9 makes the archive fail after unpacking. Cleanup must then remove folders
        // of mode 0555 and 0500 and a file of mode 0400.
        auto items = UpdateFixture::appItems("Orvalin.app", bundleID(), "0.1.9", "#!/bin/sh\n"); // not 0.2.0
        items.append({"Orvalin.app/locked/", {}, ZipItem::dir, 0555});
        items.append({"Orvalin.app/locked/inner/", {}, ZipItem::dir, 0500});
        items.append({"Orvalin.app/locked/inner/file", "x", ZipItem::file, 0400});
        const QByteArray archive = UpdateFixture::zip(items);
        QString folder;
        QCOMPARE(install(entryFor(archive), archive, target(home.path()), &folder), "unzip/version");
        QCOMPARE(
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList{"update.zip"});
    }

    void digestAndTargetChecks() {
        QTemporaryDir home;
        const QByteArray archive =
            UpdateFixture::zip(UpdateFixture::appItems("Orvalin.app", bundleID(), "0.2.0", "#!/bin/sh\n"));
        auto entry = entryFor(archive);
        // Sixty-four zeros cannot match. The reason carries the archive's real digest in lowercase
        // hex.
        entry.sha256 = QString(64, u'0');
        QString folder, download;
        QCOMPARE(install(entry, archive, target(home.path()), &folder, &download),
                 "sha256 mismatch " + Updater::sha256Hex(archive));
        // The download is removed even though no attempt folder was made.
        QVERIFY(folder.isEmpty()); // nothing written before the digest matched
        QVERIFY(!QFile::exists(download));

        // A program outside an app folder never replaces the folder it sits in.
        auto loose = target(home.path());
        // A program outside an app folder is refused, and the reason names the path it would have
        // replaced.
        loose.inAppFolder = false;
        loose.bundlePath = home.path();
        QCOMPARE(install(entryFor(archive), archive, loose), "not an app folder " + home.path());
        // An app folder without its Info.plist is no app folder either.
        QVERIFY(QDir().mkpath(home.path() + "/Orvalin.app/Contents"));
        QCOMPARE(install(entryFor(archive), archive, target(home.path())),
                 "not an app folder " + home.path() + "/Orvalin.app");

        // Permission bits do not stop root, so the read-only case runs only for other users.
        if (::geteuid() != 0) {
            QVERIFY(
                UpdateFixture::makeAppFolder(home.path() + "/ro/Orvalin.app", bundleID(), "0.1.0", "old"));
            // The parent folder loses write permission, so the app folder cannot be moved. Write
            // permission is restored afterwards so QTemporaryDir can delete the folder.
            QFile::setPermissions(home.path() + "/ro", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            QCOMPARE(install(entryFor(archive), archive, target(home.path() + "/ro")),
                     "not writable " + home.path() + "/ro/Orvalin.app");
            QFile::setPermissions(home.path() + "/ro",
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
    }

    // Five files of 1000 bytes make 5000 bytes. A byte limit of 4999 and a file limit of 4 each
    // refuse the archive, so a limit is the largest amount allowed. Each limit is restored before
    // the next step.
    void unpackBounds() {
        QTemporaryDir dir;
        QList<ZipItem> items;
        for (int i = 0; i < 5; ++i)
            items.append(ZipItem{QStringLiteral("f%1").arg(i), QByteArray(1000, 'x')});
        QVERIFY(writeBytes(dir.path() + "/a.zip", UpdateFixture::zip(items)));
        const auto keepBytes = UpdateInstall::maxUnpackedBytes;
        const auto keepFiles = UpdateInstall::maxUnpackedFiles;
        UpdateInstall::maxUnpackedBytes = 4999;
        QVERIFY(!UpdateInstall::unpack(dir.path() + "/a.zip", dir.path() + "/one"));
        UpdateInstall::maxUnpackedBytes = keepBytes;
        UpdateInstall::maxUnpackedFiles = 4;
        QVERIFY(!UpdateInstall::unpack(dir.path() + "/a.zip", dir.path() + "/one"));
        UpdateInstall::maxUnpackedFiles = keepFiles;
        QVERIFY(QDir().mkpath(dir.path() + "/two"));
        QVERIFY(UpdateInstall::unpack(dir.path() + "/a.zip", dir.path() + "/two"));
        QCOMPARE(QFileInfo(dir.path() + "/two/f4").size(), 1000);

        // Names outside ASCII keep their UTF-8 bytes, also under the plain C locale.
        QVERIFY(writeBytes(dir.path() + "/k.zip", UpdateFixture::zip({ZipItem{"음성.m4a", "v"}})));
        QVERIFY(QDir().mkpath(dir.path() + "/three"));
        // Copies the locale name because the pointer setlocale returns may be overwritten by the
        // next call. The locale is restored before QVERIFY, so a failure does not leave the
        // process in the C locale.
        const std::string keep = std::setlocale(LC_ALL, nullptr);
        std::setlocale(LC_ALL, "C");
        const bool unpacked = UpdateInstall::unpack(dir.path() + "/k.zip", dir.path() + "/three");
        std::setlocale(LC_ALL, keep.c_str());
        QVERIFY(unpacked);
        QCOMPARE(readAll(dir.path() + "/three/음성.m4a"), QByteArray("v"));
    }

    // The script's failure branches: the old app folder is put back, or left where it was, and opened again.
    void swapFailuresKeepTheOldApp() {
        // This and the success test skip under ThreadSanitizer because they run the swap script in
        // a child process.
        SKIP_UNDER_THREAD_SANITIZER("runs the swap script in a child process");
        QTemporaryDir home;
        const QString app = home.path() + "/Orvalin.app";
        // The old program appends "old" and its arguments to the file named by its second
        // argument. The script passes --relaunch-probe and the probe path, so the probe file
        // records the relaunch.
        const QByteArray program = "#!/bin/sh\nprintf 'old %s\\n' \"$*\" >> \"$2\"\n";
        QVERIFY(UpdateFixture::makeAppFolder(app, bundleID(), "0.1.0", program));
        const QString tools = home.path() + "/tools";
        QVERIFY(QDir().mkpath(tools));
        QVERIFY(writeBytes(tools + "/swap.sh", QByteArray(swapScript)));
        QVERIFY(writeBytes(tools + "/open", UpdateInstall::openHelper("Orvalin")));
        QFile::setPermissions(tools + "/open", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        auto runScript = [&](const QString& target, const QString& probe) {
            QProcess shell;
            auto environment = QProcessEnvironment::systemEnvironment();
            // Putting tools first in PATH makes the script's open command run the helper. The
            // probe output shows the helper starting the app's program.
            environment.insert("PATH", tools + ":" + environment.value("PATH"));
            shell.setProcessEnvironment(environment);
            // Arguments are the target, the new app (missing.app, which does not exist, so moving
            // it in fails), a pid assumed not running, the log path, and the probe.
            shell.start("/bin/sh", {tools + "/swap.sh", target, home.path() + "/missing.app", "2147483600",
                                    home.path() + "/swap.log", probe});
            // The script exits 0 on these failure branches too; the log and the probe tell them
            // apart.
            return shell.waitForFinished(10000) && shell.exitCode() == 0;
        };

        // The new app folder cannot be moved in: the old one goes back and is opened.
        QVERIFY(runScript(app, home.path() + "/probe1"));
        // The line, not only the file the shell opens before it writes.
        QVERIFY(Dispatch::runLoopUntil([&] { return readAll(home.path() + "/probe1").endsWith('\n'); }, 10));
        // The old program was relaunched with the probe argument and is unchanged.
        QCOMPARE(readAll(home.path() + "/probe1"),
                 ("old --relaunch-probe " + home.path() + "/probe1\n").toUtf8());
        QCOMPARE(readAll(app + "/Contents/MacOS/Orvalin"), program);
        QVERIFY(readAll(home.path() + "/swap.log")
                    .endsWith("swap.sh: FAILED to move the new app in, put the old one back\n"));

        // Nothing to move aside: nothing changes.
        QVERIFY(runScript(home.path() + "/Gone.app", ""));
        // Gone.app does not exist, so the script cannot move it aside. It logs that, leaves no
        // ".old-" copy and, with an empty probe, records no relaunch.
        QVERIFY(readAll(home.path() + "/swap.log")
                    .endsWith("swap.sh: FAILED to move the old app aside, left it in place\n"));
        QCOMPARE(QDir(home.path()).entryList({"*.old-*"}, QDir::AllEntries).size(), 0);
    }

    void swapReplacesTheAppFolderAndOpensIt() {
        SKIP_UNDER_THREAD_SANITIZER("runs the swap script in a child process");
        QTemporaryDir home;
        const QString app = home.path() + "/Orvalin.app";
        QVERIFY(UpdateFixture::makeAppFolder(app, bundleID(), "0.1.0", "#!/bin/sh\nexit 0\n"));
        // The new program proves it was started, and with which arguments, and writes down the descriptors
        // it was handed: nothing this program held open, though one of them is not close-on-exec.
        const QString listing = scratch.filePath("fds");
        // Builds the new program, whose last step runs the descriptor lister given by the build.
        // The listing's lines begin with each open descriptor's number.
        const QByteArray program = "#!/bin/sh\nprintf 'new %s\\n' \"$*\" >> \"$2\"\nexec '" ORVALIN_FD_LIST
                                   "' '" +
                                   listing.toUtf8() + "'\n";
        // Opens a descriptor without close-on-exec in this test process. If the install passed it
        // on, it would appear in the new program's listing.
        const int leaked = ::open(QFile::encodeName(home.path()).constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(leaked > 2);
        const auto closeLeaked = qScopeGuard([leaked] { ::close(leaked); });
        const QByteArray archive =
            UpdateFixture::zip(UpdateFixture::appItems("Orvalin.app", bundleID(), "0.2.0", program));

        // The script waits for the running process to end.
        QProcess running;
        // The sleep stands in for the running app. Its pid goes into the target, so the script
        // must wait about 0.6 s before swapping.
        running.start(QStringLiteral("sleep"), {QStringLiteral("0.6")});
        QVERIFY(running.waitForStarted());
        auto t = target(home.path());
        t.pid = running.processId();
        const QString probe = home.path() + "/probe with space.log";
        t.probe = probe;
        QString folder;
        // nullopt means the archive passed every check and the swap script was started.
        QCOMPARE(install(entryFor(archive), archive, t, &folder), std::nullopt);
        QVERIFY(logText().contains("update 0.1.0 -> 0.2.0 swapping"));
        Dispatch::runLoopFor(0.2);
        // After 0.2 s the sleep is still running, so the old program must still be in place.
        QCOMPARE(readAll(app + "/Contents/MacOS/Orvalin"),
                 QByteArray("#!/bin/sh\nexit 0\n")); // still waiting
        // The shell makes the file before the new program writes its line into it.
        QVERIFY(Dispatch::runLoopUntil([&] { return readAll(probe).endsWith('\n'); }, 15));
        // The new program ran, and the probe path with a space arrived as one argument.
        QCOMPARE(readAll(probe), ("new --relaunch-probe " + probe + "\n").toUtf8());
        QCOMPARE(readAll(app + "/Contents/MacOS/Orvalin"), program);
        QVERIFY(Dispatch::runLoopUntil([&] { return readAll(listing).endsWith('\n'); }, 15));
        QStringList held;
        for (const QString& line : QString::fromUtf8(readAll(listing)).split('\n', Qt::SkipEmptyParts))
            held << line.section(' ', 0, 0);
        // Only the standard streams were open, so the leaked descriptor was not inherited.
        QCOMPARE(held, (QStringList{"0", "1", "2"}));
        // The log holds exactly one line, a UTC timestamp followed by the success message.
        QVERIFY(QString::fromUtf8(readAll(t.logPath))
                    .contains(QRegularExpression(
                        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ swap.sh: replaced the app\n$")));
        // The three entries are the app folder, swap.log and the probe file, so no old copy is
        // left behind.
        QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(),
                 3); // no ".old-"
        // The attempt folder keeps the script that ran, while the unpacked app was moved out into
        // place.
        QCOMPARE(readAll(folder + "/swap.sh"), QByteArray(swapScript));
        QVERIFY(!QFile::exists(folder + "/Orvalin.app")); // moved into place
    }
};

// QTEST_MAIN runs every private slot, and cleanup runs after each test function.
QTEST_MAIN(TestUpdateInstall)
#include "tst_update_install.moc"
