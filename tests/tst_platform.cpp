#include "platform/AtomicFile.h"
#include "platform/BundleInfo.h"
#include "platform/DesktopSession.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "platform/FileTree.h"
#include "platform/Geometry.h"
#include "platform/Paths.h"
#include "platform/PrefsStore.h"
#include "test_support.h"
#include "thread_sanitizer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// logind's session object as far as the screen-lock question goes.
class FakeSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(bool LockedHint READ lockedHint)
public:
    std::atomic<bool> locked{false};
    bool lockedHint() const { return locked; }
};

class TestPlatform : public QObject {
    Q_OBJECT
private slots:
    void serialQueueRunsInOrderOffTheCaller() {
        SerialQueue queue(QStringLiteral("test.queue"));
        QList<int> seen;
        std::atomic<bool> offMain = true;
        for (int i = 0; i < 200; ++i)
            queue.async([&, i] {
                if (Dispatch::isMainThread())
                    offMain = false;
                seen << i;
            });
        queue.sync([] {});
        QCOMPARE(seen.size(), 200);
        for (int i = 0; i < 200; ++i)
            QCOMPARE(seen[i], i);
        QVERIFY(offMain);
        // sync from inside the queue runs at once instead of waiting on itself
        bool inner = false;
        queue.sync([&] { queue.sync([&] { inner = true; }); });
        QVERIFY(inner);
    }

    // Of a burst of latest-state writes queued behind a busy block, the one waiting is replaced by each newer
    // one; blocks queued plainly meanwhile all run, in their order.
    void serialQueueRunsTheLatestOfABurst() {
        SerialQueue queue(QStringLiteral("test.latest"));
        std::mutex gate;
        std::unique_lock held(gate);
        queue.async([&] { std::lock_guard wait(gate); });
        QList<QString> ran;
        for (int i = 0; i < 100; ++i) {
            queue.asyncLatest([&ran, i] { ran << QStringLiteral("latest %1").arg(i); });
            if (i % 40 == 0)
                queue.async([&ran, i] { ran << QStringLiteral("plain %1").arg(i); });
        }
        held.unlock();
        queue.sync([] {});
        QCOMPARE(ran, (QList<QString>{"latest 99", "plain 0", "plain 40", "plain 80"}));
        // Once it has run, the next one is queued anew.
        queue.asyncLatest([&ran] { ran << QStringLiteral("after"); });
        queue.sync([] {});
        QCOMPARE(ran.last(), QStringLiteral("after"));
    }

    void onMainHopsBackAndOnMainAfterWaits() {
        std::atomic<bool> ranOnMain = false;
        Dispatch::inBackground([&] { Dispatch::onMain([&] { ranOnMain = Dispatch::isMainThread(); }); });
        QVERIFY(Dispatch::runLoopUntil([&] { return ranOnMain.load(); }, 5));

        bool late = false;
        Dispatch::onMainAfter(1.0, [&] { late = true; });
        Dispatch::runLoopFor(0.05);
        QVERIFY(!late);
        QVERIFY(Dispatch::runLoopUntil([&] { return late; }, 5));
    }

    // At a quit, its event loop ended and a stop asked for: a record still running is waited for to its end,
    // and what it and a delivery from another thread leave for the window's thread runs in that wait, once.
    void aQuitWaitsForRecordsAndDeliversWhatFollowsThem() {
        std::mutex gate;
        std::unique_lock held(gate);
        std::atomic<bool> written = false;
        QStringList ran;
        Dispatch::recordInBackground(
            [&] {
                std::lock_guard wait(gate);
                written = Dispatch::stopRequested();
            },
            [&] { ran << QStringLiteral("after the record"); });
        Dispatch::requestStop();
        const auto clear = qScopeGuard([] { Dispatch::clearStop(); });
        QVERIFY(!Dispatch::waitForRecords(0));
        QVERIFY(!Dispatch::waitForBackground(0));
        std::thread([&] { Dispatch::deliverOnMain([&] { ran << QStringLiteral("delivered"); }); }).join();
        held.unlock();
        QVERIFY(Dispatch::waitForRecords(30));
        QVERIFY(written);
        QCOMPARE(ran, (QStringList{"delivered", "after the record"}));
        bool flushed = false;
        Dispatch::onMain([&] { flushed = true; });
        QVERIFY(Dispatch::runLoopUntil([&] { return flushed; }, 5));
        QCOMPARE(ran.size(), 2);
    }

    void prefsKeepTheirTypes() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sub/prefs.json"));
        {
            FilePrefs prefs(path);
            prefs.set(QStringLiteral("flag"), true);
            prefs.set(QStringLiteral("hour"), 8);
            prefs.set(QStringLiteral("name"), QStringLiteral("메모"));
            prefs.set(QStringLiteral("list"), QStringList{"b", "a"});
            prefs.setData(QStringLiteral("blob"), QByteArray("{\"keyCode\":1}"));
            QVERIFY(prefs.lastWriteOk());
        }
        FilePrefs again(path);
        QCOMPARE(again.boolean(QStringLiteral("flag")), std::optional<bool>(true));
        QVERIFY(!again.string(QStringLiteral("flag"))); // a Boolean is not text
        QCOMPARE(again.integer(QStringLiteral("hour")), std::optional<qint64>(8));
        QVERIFY(!again.boolean(QStringLiteral("hour")));
        QCOMPARE(again.string(QStringLiteral("name")), std::optional<QString>(QStringLiteral("메모")));
        QCOMPARE(again.stringArray(QStringLiteral("list")),
                 std::optional<QStringList>(QStringList{"b", "a"}));
        QCOMPARE(again.data(QStringLiteral("blob")), std::optional<QByteArray>("{\"keyCode\":1}"));
        QVERIFY(!again.string(QStringLiteral("blob")));
        again.removeObject(QStringLiteral("flag"));
        again.setValue(QStringLiteral("name"), QJsonValue());
        FilePrefs third(path);
        QVERIFY(!third.value(QStringLiteral("flag")));
        QVERIFY(!third.value(QStringLiteral("name")));

        // Another writer's change is seen by a store that already read the file.
        FilePrefs other(path);
        other.set(QStringLiteral("hour"), 9);
        QCOMPARE(third.integer(QStringLiteral("hour")), std::optional<qint64>(9));

        MemoryPrefs memory;
        memory.set(QStringLiteral("list"), QStringList{"x"});
        QCOMPARE(memory.stringArray(QStringLiteral("list")), std::optional<QStringList>(QStringList{"x"}));
        QVERIFY(!memory.string(QStringLiteral("list")));
    }

    void prefsWriteFailureIsReported() {
        FilePrefs prefs(QStringLiteral("/proc/orvalin-cannot-write/prefs.json"));
        prefs.set(QStringLiteral("k"), true);
        QVERIFY(!prefs.lastWriteOk());
    }

    void atomicWriteNeverReportsALostWrite() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("meta.json"));
        QCOMPARE(writeFileAtomically(path, "old content"), QString());
        // A file-size limit makes the buffered write fail only when it is flushed.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
        rlimit tight = previous;
        tight.rlim_cur = 16;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &tight), 0);
        const QString error = writeFileAtomically(path, QByteArray(4000, 'x'));
        setrlimit(RLIMIT_FSIZE, &previous);
        QVERIFY(!error.isEmpty());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("old content"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"meta.json"}); // no temporary file left
    }

    // A tree is removed without ever reaching through a link, wherever the link stands in it; what the link
    // names keeps everything.
    void removeTreeNeverFollowsALink_data() {
        QTest::addColumn<QString>("linkAt"); // in the tree; empty: the tree itself is the link
        QTest::newRow("the tree is a link") << "";
        QTest::newRow("a link in the tree") << "link";
        QTest::newRow("a link deep in the tree") << "a/b/link";
        QTest::newRow("a link in a read-only folder") << "locked/link";
    }
    void removeTreeNeverFollowsALink() {
        QFETCH(QString, linkAt);
        QTemporaryDir dir;
        const QString tree = dir.filePath(QStringLiteral("tree"));
        if (!linkAt.isEmpty()) {
            QVERIFY(writeBytes(tree + "/a/b/file", "x"));
            QVERIFY(QDir().mkpath(tree + "/locked"));
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("user/keep.txt")), tree + "/a/file-link"));
        }
        const LinkedFolder user(dir.filePath(QStringLiteral("user")),
                                linkAt.isEmpty() ? tree : tree + "/" + linkAt);
        QVERIFY(user.planted());
        if (!linkAt.isEmpty())
            QCOMPARE(::chmod(QFile::encodeName(tree + "/locked").constData(), 0500), 0);
        QVERIFY(removeTree(tree));
        QVERIFY(!QFileInfo::exists(tree) && !QFileInfo(tree).isSymLink());
        QVERIFY(user.untouched());
        // Nothing there, or only a dangling link, is nothing left.
        QVERIFY(removeTree(tree));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), tree));
        QVERIFY(removeTree(tree));
        QVERIFY(!QFileInfo(tree).isSymLink());
    }

    // Whether a path lies inside a folder is told from where the kernel reaches: through links (also ones
    // that lead nowhere yet) and ".." after a link, never by its letters alone.
    void liesInsideGoesWhereTheKernelGoes_data() {
        QTest::addColumn<QString>("path"); // under the scratch folder; "data" is the folder asked about
        QTest::addColumn<bool>("inside");
        QTest::newRow("a memo folder") << "data/day/memo" << true;
        QTest::newRow("not made yet") << "data/new/deeper" << true;
        QTest::newRow("a .. that stays inside") << "data/day/../memo" << true;
        QTest::newRow("the folder itself") << "data" << false;
        QTest::newRow("the folder itself, through ..") << "data/day/.." << false;
        QTest::newRow("beside it, the same first letters") << "data2/memo" << false;
        QTest::newRow("up and out") << "data/../outside/memo" << false;
        QTest::newRow("through a link out") << "data/out/memo" << false;
        QTest::newRow("a .. after a link out") << "data/out/../inside-looking" << false;
        QTest::newRow("a .. after a link lexically inside") << "data/deep-out/../../data/x" << false;
        QTest::newRow("through a link that leads nowhere yet") << "data/nowhere/memo" << false;
        QTest::newRow("through a link back in") << "outside/in/memo" << true;
        QTest::newRow("a loop of links") << "data/loop/memo" << false;
    }
    void liesInsideGoesWhereTheKernelGoes() {
        QFETCH(QString, path);
        QFETCH(bool, inside);
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral("data"));
        QVERIFY(QDir().mkpath(data + "/day/memo") && QDir().mkpath(dir.filePath("outside/a/b")));
        QVERIFY(QDir().mkpath(dir.filePath("data2/memo")));
        QVERIFY(QFile::link(dir.filePath("outside"), data + "/out"));
        QVERIFY(QFile::link(dir.filePath("outside/a/b"), data + "/deep-out"));
        QVERIFY(QFile::link(dir.filePath("elsewhere/later"), data + "/nowhere"));
        QVERIFY(QFile::link(data + "/day", dir.filePath("outside/in")));
        QCOMPARE(::symlink("loop", QFile::encodeName(data + "/loop").constData()), 0);
        QCOMPARE(liesInside(dir.filePath(path), data), inside);
        // The same asked relative to the current folder, and of the folder through a link.
        QVERIFY(QFile::link(data, dir.filePath("data-link")));
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        const bool relative = liesInside(path, QStringLiteral("data-link"));
        QVERIFY(QDir::setCurrent(previous));
        QCOMPARE(relative, inside);
    }

    void bundleFromAppFolder() {
        QTemporaryDir dir;
        const QString app = dir.filePath(QStringLiteral("Orvalin.app"));
        QVERIFY(QDir().mkpath(app + "/Contents/MacOS"));
        QFile plist(app + "/Contents/Info.plist");
        QVERIFY(plist.open(QIODevice::WriteOnly));
        plist.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>x.y.z</string>
<key>LSUIElement</key><true/>
<key>Nested</key><dict><key>CFBundleVersion</key><string>inner</string></dict>
<key>CFBundleShortVersionString</key><string>2.3.4</string>
</dict></plist>)");
        plist.close();
        const BundleInfo bundle = BundleInfo::forExecutable(app + "/Contents/MacOS/Orvalin");
        QVERIFY(bundle.inAppFolder);
        QCOMPARE(bundle.bundlePath, app);
        QCOMPARE(bundle.identifier(), std::optional<QString>(QStringLiteral("x.y.z")));
        QCOMPARE(bundle.value(QStringLiteral("CFBundleShortVersionString")),
                 std::optional<QString>(QStringLiteral("2.3.4")));
        QVERIFY(!bundle.value(QStringLiteral("CFBundleVersion"))); // nested keys are not the bundle's own
        QVERIFY(!bundle.value(QStringLiteral("LSUIElement")));

        const BundleInfo loose = BundleInfo::forExecutable(dir.filePath(QStringLiteral("bin/tool")));
        QVERIFY(!loose.inAppFolder);
        QVERIFY(!loose.identifier());
    }

    void bottomLeftFrames() {
        // A 100-high band at the bottom of a 600-high parent starts at y 500 from the top.
        QCOMPARE(fromBottomLeft(QRect(10, 0, 50, 100), 600), QRect(10, 500, 50, 100));
        QCOMPARE(fromBottomLeft(QRectF(0, 580, 20, 20), 600.0), QRectF(0, 0, 20, 20));
    }

    void userFolders() {
        QTemporaryDir dir;
        Paths::homeOverride = dir.path();
        QCOMPARE(Paths::desktopDir(), dir.path() + "/Desktop");
        QCOMPARE(Paths::picturesDir(), dir.path() + "/Pictures");
        QCOMPARE(Paths::dataHome(), dir.path() + "/.local/share");
        Paths::homeOverride.reset();

        // Without the override, user-dirs.dirs names the folders.
        QVERIFY(QDir().mkpath(Paths::configHome()));
        QFile dirs(Paths::configHome() + "/user-dirs.dirs");
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        dirs.write("# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_PICTURES_DIR=\"$HOME/\"\n");
        dirs.close();
        QCOMPARE(Paths::desktopDir(), QDir::homePath() + "/Schreibtisch");
        QCOMPARE(Paths::picturesDir(), QDir::homePath() + "/Pictures"); // home itself means "unset"
    }

    // Where the session runs Wayland and an X server, Qt is asked for X11 (the card's place and focus),
    // unless the user named a platform.
    void qtPlatformChoice_data() {
        QTest::addColumn<QStringList>("variables");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("Wayland and XWayland")
            << QStringList{"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0"} << "xcb;wayland";
        QTest::newRow("Wayland session type")
            << QStringList{"XDG_SESSION_TYPE=wayland", "DISPLAY=:0"} << "xcb;wayland";
        QTest::newRow("the user's choice")
            << QStringList{"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0", "QT_QPA_PLATFORM=wayland"} << "";
        QTest::newRow("Wayland alone") << QStringList{"WAYLAND_DISPLAY=wayland-0"} << "";
        QTest::newRow("X11 alone") << QStringList{"DISPLAY=:0", "XDG_SESSION_TYPE=x11"} << "";
    }
    void qtPlatformChoice() {
        QFETCH(QStringList, variables);
        QFETCH(QString, chosen);
        QProcessEnvironment environment;
        for (const QString& variable : variables)
            environment.insert(variable.section('=', 0, 0), variable.section('=', 1));
        QCOMPARE(DesktopSession::preferredQtPlatform(environment).value_or(QString()), chosen);
    }

    void screenLockComesFromLogind() {
        SKIP_UNDER_THREAD_SANITIZER("starts a D-Bus daemon of its own");
        // A bus of our own stands in for the system bus, with a stand-in logind answering in its own thread
        // while the question blocks this one.
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        QVERIFY2(!daemon.isEmpty(), "dbus-daemon is missing: scripts/deps installs it");
        QProcess bus;
        bus.start(daemon, {"--session", "--nofork", "--print-address"});
        QVERIFY(bus.waitForReadyRead(10000));
        const QByteArray address = bus.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);

        QVERIFY(!DesktopSession::screenLocked()); // a system bus without logind: go on

        QThread thread;
        thread.start();
        auto* session = new FakeSession;
        session->moveToThread(&thread);
        QDBusConnection service = QDBusConnection::connectToBus(QString::fromUtf8(address), "fake-logind");
        QVERIFY(service.isConnected());
        QVERIFY(service.registerObject("/org/freedesktop/login1/session/auto", session,
                                       QDBusConnection::ExportAllProperties));
        QVERIFY(service.registerService("org.freedesktop.login1"));
        session->locked = true;
        QVERIFY(DesktopSession::screenLocked());
        session->locked = false;
        QVERIFY(!DesktopSession::screenLocked());

        QDBusConnection::disconnectFromBus("fake-logind");
        QMetaObject::invokeMethod(session, &QObject::deleteLater);
        thread.quit();
        thread.wait();
        bus.kill();
        bus.waitForFinished();
    }

    // The one reader of the application's own files: only a regular file, never blocking, never more than
    // its bound. Each case answers at once (a FIFO or /dev/zero read the old way hangs or eats memory).
    void ownFilesAreReadWithABound_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("read");
        QTest::addColumn<int>("error");
        QTest::newRow("regular file") << "file" << true << 0;
        QTest::newRow("exactly the bound") << "bound" << true << 0;
        QTest::newRow("one byte past the bound") << "past" << false << int(EFBIG);
        QTest::newRow("sparse 40 GB") << "sparse" << false << int(EFBIG);
        QTest::newRow("missing") << "missing" << false << int(ENOENT);
        QTest::newRow("FIFO") << "fifo" << false << int(EINVAL);
        QTest::newRow("link to /dev/zero") << "zero" << false << int(EINVAL);
        QTest::newRow("folder") << "folder" << false << int(EISDIR);
    }
    void ownFilesAreReadWithABound() {
        QFETCH(QString, kind);
        QFETCH(bool, read);
        QFETCH(int, error);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("state.json"));
        const qint64 limit = 1000;
        if (kind == "file")
            QVERIFY(writeFileAtomically(path, "{}").isEmpty());
        else if (kind == "bound")
            QVERIFY(writeFileAtomically(path, QByteArray(limit, 'x')).isEmpty());
        else if (kind == "past")
            QVERIFY(writeFileAtomically(path, QByteArray(limit + 1, 'x')).isEmpty());
        else if (kind == "sparse") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(40LL * 1024 * 1024 * 1024));
        } else if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == "zero")
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        else if (kind == "folder")
            QVERIFY(QDir().mkpath(path));
        QString why;
        const auto bytes =
            kind == "sparse" ? FileRead::whole(path, &why) : FileRead::whole(path, &why, limit);
        const int got = errno;
        QCOMPARE(bytes.has_value(), read);
        if (read) {
            QCOMPARE(bytes->size(), kind == "file" ? 2 : limit);
            QVERIFY(why.isEmpty());
        } else {
            QCOMPARE(got, error);
            QVERIFY(!why.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
