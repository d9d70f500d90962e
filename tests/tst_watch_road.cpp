// Every screenshot becomes exactly one memo whatever happens to the folders the watch keeps (the chosen
// one, the screenshot tool's, the previous one), and whenever it is saved: while the application starts, runs
// or quits.

#include "shell_fixture.h"

#include "capture/DesktopScreenshotMover.h"
#include "capture/FolderWatcher.h"
#include "foundation/Dates.h"
#include "foundation/Json.h"
#include "platform/Dispatch.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace {

// How many memos were made of each screenshot, by its file name: a screenshot moved with its folder or out
// of the tool's folder is the same screenshot.
QMap<QString, int> memosByName() {
    QMap<QString, int> memos;
    for (const Item& item : Store::loadAll(true, true))
        if (item.photoOriginalPath)
            ++memos[QFileInfo(*item.photoOriginalPath).fileName()];
    return memos;
}

// The memos are read back every tenth of a second, not at every turn of the loop: in an instrumented build
// reading them all takes long enough to hold up the GUI thread that makes them.
bool waitForMemos(const QStringList& names, double seconds = 20) {
    const auto made = [&] {
        const QMap<QString, int> memos = memosByName();
        for (const QString& name : names)
            if (!memos.contains(name))
                return false;
        return true;
    };
    QElapsedTimer sinceRead;
    const auto due = [&] {
        if (sinceRead.isValid() && sinceRead.elapsed() < 100)
            return false;
        sinceRead.start();
        return made();
    };
    return Dispatch::runLoopUntil(due, seconds) || made();
}

bool waitForLog(const QString& line, double seconds = 8) {
    return Dispatch::runLoopUntil([&] { return logText().contains(line); }, seconds);
}

// Saves a screenshot as a tool does: written aside, then put in the folder whole.
class Saver {
public:
    explicit Saver(QString aside) : aside(std::move(aside)) { QDir().mkpath(this->aside); }
    QString save(const QString& folder) {
        const QString name =
            QStringLiteral("Screenshot 2026-12-15 at 11.00.%1.png").arg(count++, 2, 10, QChar('0'));
        writePNG(aside + "/" + name);
        if (!QFile::rename(aside + "/" + name, folder + "/" + name))
            return {};
        return name;
    }

private:
    QString aside;
    int count = 0;
};

// Saves screenshots into a folder as GNOME Shell 43 does, on a thread of its own: each created in place under
// the first name of its second that is free at that moment ("Screenshot from 2026-12-16 10-42-05.png", then
// "…-1.png", "…-2.png"), written over 0.3 s, one begun every `period` seconds. `secondOf` gives each shot's
// second.
class GnomeShots {
public:
    GnomeShots(QString folder, int count, double period, std::function<int(int)> secondOf)
        : folder(std::move(folder)), count(count), apart(period), secondOf(std::move(secondOf)) {
        QImage image(64, 40, QImage::Format_ARGB32);
        image.fill(Qt::darkCyan);
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        writer = std::thread([this] { run(); });
    }
    ~GnomeShots() { writer.join(); }
    bool done() const { return finished; }

private:
    void run() {
        using namespace std::chrono;
        const auto start = steady_clock::now();
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(start +
                                          duration_cast<steady_clock::duration>(duration<double>(i * apart)));
            const int second = secondOf(i);
            const QString base = folder + QStringLiteral("/Screenshot from 2026-12-16 10-%1-%2")
                                              .arg(42 + second / 60, 2, 10, QChar('0'))
                                              .arg(second % 60, 2, 10, QChar('0'));
            int fd = -1;
            for (int n = 0; fd < 0 && n < 100; ++n)
                fd = ::open(
                    QFile::encodeName(base + (n ? "-" + QString::number(n) : QString()) + ".png").constData(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                continue;
            // In three pieces over 0.3 s.
            const qsizetype piece = png.size() / 3 + 1;
            for (qsizetype at = 0; at < png.size(); at += piece) {
                if (at > 0)
                    std::this_thread::sleep_for(milliseconds(150));
                [[maybe_unused]] const auto written =
                    ::write(fd, png.constData() + at, size_t(std::min(piece, png.size() - at)));
            }
            ::close(fd);
        }
        finished = true;
    }

    const QString folder;
    const int count;
    const double apart;
    const std::function<int(int)> secondOf;
    QByteArray png;
    std::atomic<bool> finished{false};
    std::thread writer;
};

} // namespace

class TestWatchRoad : public QObject {
    Q_OBJECT
    int number = 0;

private slots:
    void initTestCase() {
        qunsetenv("DISPLAY");
        setIsKorean(true);
    }

    // The chosen folder, the screenshot tool's (each screenshot there moved into the chosen one) and the
    // previous one (watched for a while after a change): a folder that comes back brings nothing twice, one
    // made anew is watched again at once (also after the minute's check fell back to the Desktop), nothing is
    // taken in through a link put in its place, and what settles while its folder is moved away becomes a
    // memo where it went. The card of a screenshot is never replaced by its own second memo.
    void folderEventsLeaveEachScreenshotOneMemo_data() {
        QTest::addColumn<QString>("watch");
        QTest::addColumn<QString>("event");
        for (const char* watch : {"chosen", "tool", "previous"})
            for (const char* event :
                 {"moved away and back", "made anew at once", "made anew after the minute", "parent removed",
                  "replaced by a link", "moved away after a series"})
                QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(watch, event)))
                    << QString(watch) << QString(event);
    }
    void folderEventsLeaveEachScreenshotOneMemo() {
        QFETCH(QString, watch);
        QFETCH(QString, event);
        ShellApp app(++number);
        const QString home = app.store.path(QStringLiteral("home"));
        const QString desktop = home + "/Desktop", chosen = home + "/Pictures/Shots", other = home + "/Other";
        const QString folder = watch == "chosen" ? chosen
                               : watch == "tool" ? home + "/Tool/Screenshots"
                                                 : home + "/Before/Screenshots";
        for (const QString& dir : {desktop, chosen, other, folder})
            QVERIFY(QDir().mkpath(dir));
        Saver saver(app.store.path(QStringLiteral("aside")));
        ScreenshotWatch& w = *app->screenshotWatch;
        // As the setting resolves: the Desktop while the chosen folder is not there.
        w.resolve = [=] { return QFileInfo(chosen).isDir() ? chosen : desktop; };
        w.resolveChosen = [=] { return std::optional<QString>(chosen); };
        w.resolveTool = [=]() -> std::optional<QString> {
            return watch == "tool" ? std::optional<QString>(folder) : std::nullopt;
        };
        app->firstRunLocationDelay = 3600;
        const qsizetype launched = logText().size();
        app->applicationDidFinishLaunching();
        if (watch == "previous")
            w.startFallback(folder);

        const QString first = saver.save(folder);
        QVERIFY(waitForMemos({first}));
        QVERIFY(app->card->isVisible());
        const QString shownFor = app->pendingItem->id;
        QStringList names{first};
        QStringList never;
        const qsizetype mark = logText().size();
        const auto went = [&] {
            return Dispatch::runLoopUntil(
                [&] { return logText().mid(mark).contains("folder went: " + folder); }, 8);
        };

        if (event == "moved away and back") {
            QVERIFY(QDir().rename(folder, folder + ".away"));
            QVERIFY(went());
            QVERIFY(QDir().rename(folder + ".away", folder));
        } else if (event == "made anew at once") {
            QVERIFY(QDir(folder).removeRecursively());
            QVERIFY(QDir().mkpath(folder));
        } else if (event == "made anew after the minute" || event == "parent removed") {
            QVERIFY(QDir(event == "parent removed" ? QFileInfo(folder).absolutePath() : folder)
                        .removeRecursively());
            QVERIFY(went());
            w.refresh(QStringLiteral("location changed outside Orvalin"));
            if (watch == "chosen")
                QCOMPARE(w.folder.value_or(QString()), desktop);
            QVERIFY(QDir().mkpath(folder));
        } else if (event == "replaced by a link") {
            // A screenshot that only ever lay in the other folder, before and while the link stands.
            never << saver.save(other);
            QVERIFY(QDir(folder).removeRecursively());
            QVERIFY(went());
            QVERIFY(QFile::link(other, folder));
            w.refresh(QStringLiteral("location changed outside Orvalin"));
            never << saver.save(other);
            QVERIFY(!Dispatch::runLoopUntil(
                [&] {
                    const QMap<QString, int> memos = memosByName();
                    return memos.contains(never[0]) || memos.contains(never[1]);
                },
                3));
            QVERIFY(QFile::remove(folder));
            QVERIFY(QDir().mkpath(folder));
        } else if (event == "moved away after a series") {
            for (int i = 0; i < 10; ++i) {
                names << saver.save(folder);
                Dispatch::runLoopFor(0.05);
            }
            Dispatch::runLoopFor(0.1);
            QVERIFY(QDir().rename(folder, folder + ".old"));
            QVERIFY(QDir().mkpath(folder));
        }
        // Still the first screenshot's card: nothing was taken in again.
        if (event != "moved away after a series")
            QCOMPARE(app->pendingItem ? app->pendingItem->id : QString(), shownFor);
        // Saved into the folder as soon as it is there again: a memo. Settled after anything the folder
        // brought again, so by then every second memo would have been made.
        const QString after = saver.save(folder);
        QVERIFY(!after.isEmpty());
        names << after;
        // A series settles one screenshot after another: on a busy machine under a sanitizer that is minutes.
        const bool made = waitForMemos(names, 240);
        drainLog();
        QVERIFY2(made, qPrintable(logText().mid(launched)));
        const QMap<QString, int> memos = memosByName();
        for (const QString& name : std::as_const(names))
            QVERIFY2(memos.value(name) == 1, qPrintable(name + ": " + QString::number(memos.value(name))));
        for (const QString& name : std::as_const(never))
            QVERIFY2(!memos.contains(name), qPrintable(name));
        QCOMPARE(memos.size(), names.size());
        if (event == "moved away after a series")
            QVERIFY(!logText().mid(mark).contains("never settled or vanished"));
        if (watch == "chosen" && event != "moved away after a series")
            QVERIFY(app->card->isVisible());
        app->applicationWillTerminate();
    }

    // GNOME's folder emptied into another chosen folder, and the chosen folder goes away (to the Trash,
    // renamed, also on another file system than GNOME's) while screenshots arrive: no folder is made in its
    // place and nothing is put there, so that it comes back as the user's own (as `mv -T` and the Trash put
    // it back: a rename, that fails on a folder with something in it; or as a plain `mv`, that moves into a
    // folder that stands there). What arrives meanwhile becomes a memo with its card where GNOME saved it;
    // when the folder is back it is moved in, also after the minute's check fell back to GNOME's folder, its
    // memo (and the card's) pointing at its new place. GNOME's folder in use is told once as the absence
    // starts and once as it ends. Every screenshot one memo.
    void theChosenFolderAwayIsNeitherMadeNorFilled_data() {
        QTest::addColumn<QString>("away");
        QTest::addColumn<QString>("back");
        QTest::addColumn<bool>("otherDisk");
        QTest::newRow("to the Trash, put back") << "trash"
                                                << "rename" << false;
        QTest::newRow("renamed, back by mv") << "rename"
                                             << "mv" << false;
        QTest::newRow("away past the minute") << "minute"
                                              << "rename" << false;
        QTest::newRow("on another file system") << "rename"
                                                << "mv" << true;
        QTest::newRow("to the Trash on another file system") << "trash"
                                                             << "rename" << true;
        QTest::newRow("a series while it goes and comes back") << "series"
                                                               << "mv" << false;
    }
    void theChosenFolderAwayIsNeitherMadeNorFilled() {
        QFETCH(QString, away);
        QFETCH(QString, back);
        QFETCH(bool, otherDisk);
        ShellApp app(++number);
        const QString home = app.store.path(QStringLiteral("home"));
        QTemporaryDir disk(QStringLiteral("/dev/shm/orvalin-road-XXXXXX"));
        QVERIFY(QDir().mkpath(home));
        if (otherDisk) {
            struct stat a {
            }, b{};
            if (!disk.isValid() || ::stat(QFile::encodeName(home).constData(), &a) != 0 ||
                ::stat(QFile::encodeName(disk.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
                QSKIP("no second file system here");
        }
        const QString base = otherDisk ? disk.path() : home;
        const QString tool = home + "/Pictures/Screenshots", chosen = base + "/Chosen";
        const QString gone = away == "trash" ? base + "/.Trash-0/files/Chosen" : chosen + ".away";
        QVERIFY(QDir().mkpath(tool) && QDir().mkpath(chosen) &&
                QDir().mkpath(QFileInfo(gone).absolutePath()));
        QVERIFY(QFile(chosen + "/notes.txt").open(QIODevice::WriteOnly));
        Saver saver(app.store.path(QStringLiteral("aside")));
        ScreenshotWatch& w = *app->screenshotWatch;
        // As the setting resolves on GNOME: its own folder while the chosen one is not there.
        w.resolve = [=] { return QFileInfo(chosen).isDir() ? chosen : tool; };
        w.resolveChosen = [=] { return std::optional<QString>(chosen); };
        w.resolveTool = [=] { return std::optional<QString>(tool); };
        app->firstRunLocationDelay = 3600;
        const qsizetype launched = logText().size();
        app->applicationDidFinishLaunching();

        QStringList names{saver.save(tool)};
        QVERIFY(waitForMemos(names));
        QVERIFY(QFileInfo::exists(chosen + "/" + names[0]));
        const qsizetype mark = logText().size();
        const auto goAway = [&] {
            return QDir().rename(chosen, gone) && Dispatch::runLoopUntil(
                                                      [&] {
                                                          return logText().mid(mark).contains(
                                                              "screenshot watch: the folder went: " + chosen);
                                                      },
                                                      8);
        };
        // Nothing stands where the folder was, and it goes back: a plain mv moves into a folder that stands
        // at the name, a rename takes the name.
        const auto comeBack = [&] {
            const bool free = !QFileInfo::exists(chosen);
            return QDir().rename(gone,
                                 back == "mv" && QFileInfo(chosen).isDir() ? chosen + "/Chosen" : chosen) &&
                   free;
        };
        QStringList during;
        if (away == "series") {
            for (int i = 0; i < 20; ++i) {
                names << saver.save(tool);
                if (i == 5)
                    QVERIFY(goAway());
                if (i >= 5 && i < 12)
                    during << names.last();
                if (i == 12)
                    QVERIFY2(comeBack(), "a folder was made where the chosen one was");
                Dispatch::runLoopFor(0.05);
            }
        } else {
            QVERIFY(goAway());
            during << saver.save(tool) << saver.save(tool);
            QVERIFY(waitForMemos(during));
            // Each with its card, from where GNOME saved it.
            QVERIFY(app->card->isVisible());
            const QString carded = app->pendingItem->photoOriginalPath.value_or(QString());
            QVERIFY2(QFileInfo(carded).absolutePath() == tool &&
                         during.contains(QFileInfo(carded).fileName()),
                     qPrintable(carded));
            if (away == "minute") {
                w.refresh(QStringLiteral("location changed outside Orvalin"));
                QCOMPARE(w.folder.value_or(QString()), tool);
                during << saver.save(tool);
                QVERIFY(waitForMemos(during));
            }
            QVERIFY2(comeBack(), "a folder was made where the chosen one was");
            names << during;
        }
        // Where each screenshot saved meanwhile ends: moved in once the folder is back.
        const QString kept = chosen;
        const auto settled = [&] {
            for (const Item& item : Store::loadAll(true, true))
                if (item.photoOriginalPath &&
                    during.contains(QFileInfo(*item.photoOriginalPath).fileName()) &&
                    QFileInfo(*item.photoOriginalPath).absolutePath() != kept)
                    return false;
            return true;
        };
        // Watched again: screenshots move into it again.
        QVERIFY(Dispatch::runLoopUntil(
            [&] { return w.folder == std::optional<QString>(chosen) && !w.folderWasMissing; }, 8));
        QVERIFY2(waitForMemos(names, 40) && Dispatch::runLoopUntil(settled, 20),
                 qPrintable(logText().mid(launched)));
        if (away != "series") {
            // The card's memo follows its screenshot: saving its words keeps the new place.
            const QString id = app->pendingItem->id;
            const QString place = app->pendingItem->photoOriginalPath.value_or(QString());
            QVERIFY2(QFileInfo(place).absolutePath() == kept && during.contains(QFileInfo(place).fileName()),
                     qPrintable(place));
            app.typeText(QStringLiteral("그때 그 화면"));
            QCOMPARE(storedByID(id)->text, std::optional<QString>(QStringLiteral("그때 그 화면")));
            QCOMPARE(storedByID(id)->photoOriginalPath, std::optional<QString>(place));
        }
        // Saved once the folder is back: moved in, one memo.
        names << saver.save(tool);
        QVERIFY(waitForMemos(names, 20));
        QVERIFY(Dispatch::runLoopUntil([&] { return QFileInfo::exists(chosen + "/" + names.last()); }, 8));
        // Settled after anything the folder brought again, so by then every second memo would have been made.
        Dispatch::runLoopFor(1.5);
        drainLog();
        const QMap<QString, int> memos = memosByName();
        for (const QString& name : std::as_const(names))
            QVERIFY2(memos.value(name) == 1, qPrintable(name + ": " + QString::number(memos.value(name))));
        QCOMPARE(memos.size(), names.size());
        for (const Item& item : Store::loadAll(true, true))
            if (during.contains(QFileInfo(*item.photoOriginalPath).fileName()))
                QVERIFY2(QFileInfo::exists(*item.photoOriginalPath), qPrintable(*item.photoOriginalPath));
        // The user's folder is back whole, with nothing of ours inside it but screenshots.
        QVERIFY(QFileInfo::exists(chosen + "/notes.txt"));
        QCOMPARE(QDir(chosen).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(!QFileInfo::exists(gone));
        QVERIFY2(!logText().mid(launched).contains("before it could be taken in"), qPrintable(logText()));
        const QString lines = logText().mid(mark);
        QCOMPARE(lines.count("screenshot watch: " + chosen +
                             " is away; screenshots stay in the screenshot "
                             "tool's folder " +
                             tool + " and are moved into it once it is back"),
                 1);
        QCOMPARE(lines.count("screenshot watch: screenshots no longer stay in the screenshot tool's folder " +
                             tool + " in place of " + chosen),
                 1);
        app->applicationWillTerminate();
    }

    // GNOME's screenshots that a run took in where GNOME saved them follow the others into the chosen folder
    // at the next start: those saved while it was away (back while the application did not run, within the
    // day the watch remembers them; later they stay), and those still settling at a quit or a kill, which the
    // start takes in. Each one memo, pointing at where its screenshot is.
    void gnomesScreenshotsFollowTheChosenFolderAtTheNextStart_data() {
        QTest::addColumn<QString>("when");
        QTest::newRow("saved while away, back before the start") << "away";
        QTest::newRow("saved while away, back a day later") << "a day";
        QTest::newRow("settling at a quit") << "quit";
        QTest::newRow("settling at a kill") << "kill";
    }
    void gnomesScreenshotsFollowTheChosenFolderAtTheNextStart() {
        QFETCH(QString, when);
        ShellApp app(++number);
        const QString home = app.store.path(QStringLiteral("home"));
        const QString tool = home + "/Pictures/Screenshots", chosen = home + "/Chosen";
        const QString gone = home + "/.Trash-0/files/Chosen";
        QVERIFY(QDir().mkpath(tool) && QDir().mkpath(chosen) &&
                QDir().mkpath(QFileInfo(gone).absolutePath()));
        Saver saver(app.store.path(QStringLiteral("aside")));
        const auto launch = [&] {
            ScreenshotWatch& w = *app->screenshotWatch;
            w.resolve = [=] { return QFileInfo(chosen).isDir() ? chosen : tool; };
            w.resolveChosen = [=] { return std::optional<QString>(chosen); };
            w.resolveTool = [=] { return std::optional<QString>(tool); };
            app->firstRunLocationDelay = 3600;
            app->applicationDidFinishLaunching();
        };
        launch();
        const qsizetype mark = logText().size();
        QString name;
        if (when == "away" || when == "a day") {
            QVERIFY(QDir().rename(chosen, gone));
            QVERIFY(waitForLog("screenshot watch: the folder went: " + chosen));
            app->screenshotWatch->refresh(QStringLiteral("location changed outside Orvalin"));
            name = saver.save(tool);
            QVERIFY(waitForMemos({name}));
            app->applicationWillTerminate();
            QVERIFY(QDir().rename(gone, chosen));
            if (when == "a day") {
                const QString path = app.store.path(QStringLiteral("state/Orvalin.watch.json"));
                QJsonObject record = Json::parseObject(readAll(path)).value_or(QJsonObject());
                QJsonArray moves = record.value("moveIn").toArray();
                QCOMPARE(moves.size(), 1);
                QJsonObject entry = moves[0].toObject();
                entry.insert("taken", isoString(QDateTime::currentDateTimeUtc().addSecs(-25 * 3600)));
                record.insert("moveIn", QJsonArray{entry});
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                        file.write(Json::Encoder{false, true, true}.encode(Json::fromQt(record))) > 0);
            }
        } else {
            // Told of and settling as the run ends.
            name = saver.save(tool);
            QVERIFY(waitForLog("watcher: new file " + name));
            if (when == "quit") {
                app->applicationWillTerminate();
            } else {
                const auto kept = [&] {
                    for (const Recovery::Screenshot& shot : Recovery::load().screenshots)
                        if (shot.file == tool + "/" + name)
                            return true;
                    return false;
                };
                QVERIFY(Dispatch::runLoopUntil(kept, 8));
            }
            QVERIFY(memosByName().isEmpty());
        }
        app.renew();
        const qsizetype started = logText().size();
        launch();
        const QString place = (when == "a day" ? tool : chosen) + "/" + name;
        const auto there = [&] {
            const ItemList memos = Store::loadAll(true, true);
            return memos.size() == 1 && memos[0].photoOriginalPath == std::optional<QString>(place) &&
                   QFileInfo::exists(place);
        };
        const bool moved = Dispatch::runLoopUntil(there, 20);
        drainLog();
        QVERIFY2(moved, qPrintable(logText().mid(mark)));
        QVERIFY(!QFileInfo::exists((when == "a day" ? chosen : tool) + "/" + name));
        // Moved in, the chosen folder's watcher hands it on: known as the memo it is.
        if (when != "a day")
            QVERIFY(Dispatch::runLoopUntil(
                [&] { return logText().mid(started).contains("photo: " + name + " is a memo already"); }, 8));
        QCOMPARE(memosByName().value(name), 1);
        app->applicationWillTerminate();
    }

    // GNOME names the screenshots of one second after the first free name: once the first of a second has
    // been moved out of its folder into the chosen one, the next of that second takes its name again. Each is
    // still one memo, moved into the chosen folder: three in each of five seconds, and bursts of 30.
    void gnomesReusedNamesAreEachOneMemo_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("period"); // from one shot's start to the next's
        QTest::addColumn<int>("perSecond"); // 0: by the time each is begun
        QTest::addColumn<int>("rounds");
        // Each written over 0.3 s and the next begun 0.4 s later.
        QTest::newRow("three in each of five seconds") << 15 << 0.7 << 3 << 1;
        QTest::newRow("bursts of 30, 0.3 s apart") << 30 << 0.3 << 0 << 3;
    }
    void gnomesReusedNamesAreEachOneMemo() {
        QFETCH(int, count);
        QFETCH(double, period);
        QFETCH(int, perSecond);
        QFETCH(int, rounds);
        ShellApp app(++number);
        const QString home = app.store.path(QStringLiteral("home"));
        const QString tool = home + "/Pictures/Screenshots", chosen = home + "/Chosen";
        QVERIFY(QDir().mkpath(tool) && QDir().mkpath(chosen));
        ScreenshotWatch& w = *app->screenshotWatch;
        w.resolve = [=] { return chosen; };
        w.resolveChosen = [=] { return std::optional<QString>(chosen); };
        w.resolveTool = [=] { return std::optional<QString>(tool); };
        app->firstRunLocationDelay = 3600;
        const qsizetype launched = logText().size();
        app->applicationDidFinishLaunching();
        QVERIFY(w.toolWatcher);
        // Each memo's screenshot, in the chosen folder; none twice.
        const auto made = [&] {
            QSet<QString> files;
            int memos = 0;
            for (const Item& item : Store::loadAll(true, true))
                if (item.photoOriginalPath) {
                    ++memos;
                    if (QFileInfo(*item.photoOriginalPath).absolutePath() == chosen &&
                        QFileInfo::exists(*item.photoOriginalPath))
                        files.insert(*item.photoOriginalPath);
                }
            return std::pair{memos, int(files.size())};
        };
        for (int round = 0; round < rounds; ++round) {
            const int first = round * 20;
            GnomeShots shots(tool, count, period, [=](int i) {
                return first + (perSecond > 0 ? i / perSecond : int(std::floor(i * period)));
            });
            const int expected = (round + 1) * count;
            // Read every tenth of a second, not at every turn of the loop.
            QElapsedTimer sinceRead;
            bool reachedAll = false;
            const auto all = [&] {
                if (shots.done() && (!sinceRead.isValid() || sinceRead.elapsed() >= 100)) {
                    sinceRead.start();
                    reachedAll = made().second >= expected;
                }
                return reachedAll;
            };
            const bool reached = Dispatch::runLoopUntil(all, 240);
            drainLog();
            QVERIFY2(reached, qPrintable(QStringLiteral("round %1: %2 of %3 memos in the chosen folder; %4")
                                             .arg(round + 1)
                                             .arg(made().second - round * count)
                                             .arg(count)
                                             .arg(logText().mid(launched).right(6000))));
            QCOMPARE(made(), std::pair(expected, expected));
            QVERIFY(DesktopScreenshotMover::candidates(tool).isEmpty());
        }
        // None a second time.
        QVERIFY(!Dispatch::runLoopUntil([&] { return made().first > rounds * count; }, 2));
        app->applicationWillTerminate();
    }

    // What a start makes of the screenshots in its folder, by when each was saved and what the last run left.
    // New: what was saved after this process started (a card each, the window in front now as its context).
    // Kept from the last run, once and without a card: what it saw (its recovery file, with the context it
    // kept), and what was saved before it ended (its final note, or after a kill its last note and the time
    // between two notes), however long ago, with no context. Nothing else: not what was saved after it
    // ended, nor what lay there before.
    void whatAStartTakesIn_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QStringList>("expected"); // name:memos:cards
        // seen: in the recovery file; before: before the last run's mark; ending: in its last seconds; gap:
        // 30 s after its last note; later: 90 s after; taken: in its last seconds, and a memo already;
        // starting: after this process started.
        QTest::newRow("quit, an hour ago")
            << "ended" << QStringList{"seen:1:0",  "before:0:0", "ending:1:0",  "gap:0:0",
                                      "later:0:0", "taken:0:0",  "starting:1:1"};
        QTest::newRow("quit, a month ago")
            << "ended month" << QStringList{"seen:1:0",  "before:0:0", "ending:1:0",  "gap:0:0",
                                            "later:0:0", "taken:0:0",  "starting:1:1"};
        QTest::newRow("killed") << "killed"
                                << QStringList{"seen:1:0",  "before:0:0", "ending:1:0",  "gap:1:0",
                                               "later:0:0", "taken:0:0",  "starting:1:1"};
        QTest::newRow("record damaged")
            << "damaged" << QStringList{"seen:1:0",  "before:0:0", "ending:0:0",  "gap:0:0",
                                        "later:0:0", "taken:0:0",  "starting:1:1"};
        QTest::newRow("record gone") << "gone"
                                     << QStringList{"seen:1:0",  "before:0:0", "ending:0:0",  "gap:0:0",
                                                    "later:0:0", "taken:0:0",  "starting:1:1"};
    }
    void whatAStartTakesIn() {
        QFETCH(QString, record);
        QFETCH(QStringList, expected);
        ShellApp app(++number);
        const QString watched = app.store.path(QStringLiteral("watched"));
        QVERIFY(QDir().mkpath(watched) && QDir().mkpath(app.store.path(QStringLiteral("state"))));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDateTime noted = record.endsWith("month") ? now.addDays(-30) : now.addSecs(-3600);
        const QDateTime started = now.addSecs(-10);
        const QMap<QString, QDateTime> written{{"seen", noted.addSecs(-1800)}, {"before", noted.addSecs(-60)},
                                               {"ending", noted.addSecs(-2)},  {"gap", noted.addSecs(30)},
                                               {"later", noted.addSecs(90)},   {"taken", noted.addSecs(-1)},
                                               {"starting", now.addSecs(-5)}};
        const auto fileOf = [&](const QString& key) { return watched + "/Screenshot " + key + ".png"; };
        for (auto it = written.begin(); it != written.end(); ++it) {
            writePNG(fileOf(it.key()));
            QFile file(fileOf(it.key()));
            QVERIFY(file.open(QIODevice::ReadWrite) &&
                    file.setFileTime(it.value(), QFileDevice::FileModificationTime));
        }
        SourceContext keptContext;
        keptContext.app = QStringLiteral("Kept");
        Recovery::Contents kept;
        kept.screenshots.append({fileOf("seen"), written["seen"], written["seen"], keptContext});
        QCOMPARE(Recovery::save(kept), QString());
        const QString path = app.store.path(QStringLiteral("state/Orvalin.watch.json"));
        if (record == "damaged") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("{\"watchedUntil\" : \"") > 0);
        } else if (record != "gone") {
            struct stat st {};
            QCOMPARE(::lstat(QFile::encodeName(fileOf("taken")).constData(), &st), 0);
            QJsonObject object{
                {"watchedUntil", isoString(noted.addSecs(-5))},
                {"notedAt", isoString(noted)},
                {"folders", QJsonArray{watched}},
                {"taken", QJsonArray{QJsonArray{
                              QString::number(st.st_dev), QString::number(st.st_ino),
                              QString::number(qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec),
                              QString::number(st.st_size)}}}};
            if (record != "killed")
                object.insert("ended", true);
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) &&
                    file.write(Json::Encoder{false, true, true}.encode(Json::fromQt(object))) > 0);
        }
        app.context.app = QStringLiteral("Front");
        app->screenshotWatch->started = started;
        const qsizetype launched = logText().size();
        app.launch();
        QVERIFY(waitForMemos({QFileInfo(fileOf("starting")).fileName()}));
        drainLog();
        const QString lines = logText().mid(launched);
        const QMap<QString, int> memos = memosByName();
        for (const QString& entry : std::as_const(expected)) {
            const QStringList parts = entry.split(':');
            const QString name = QFileInfo(fileOf(parts[0])).fileName();
            QVERIFY2(memos.value(name) == parts[1].toInt(),
                     qPrintable(name + ": " + QString::number(memos.value(name)) + " memos\n" + lines));
            QCOMPARE(lines.count("timing: file " + name + " mtime→card "), parts[2].toInt());
        }
        // Each kept with the context its run kept, else none; the new one with the window in front now.
        for (const Item& item : Store::loadAll(true, true)) {
            const QString name = QFileInfo(item.photoOriginalPath.value_or(QString())).fileName();
            const std::optional<QString> app = item.source.app;
            if (name == "Screenshot seen.png")
                QCOMPARE(app, std::optional<QString>("Kept"));
            else if (name == "Screenshot starting.png")
                QCOMPARE(app, std::optional<QString>("Front"));
            else
                QCOMPARE(app, std::optional<QString>());
        }
        if (record == "damaged")
            QVERIFY(lines.contains("started afresh, kept aside as " + path + "."));
        app->applicationWillTerminate();
        // Each once: a later start takes none of them again.
        app.renew();
        app.launch();
        drainLog();
        QCOMPARE(memosByName(), memos);
    }

    // The folders a watch record names are looked in only where they are the chosen folder, the tool's or the
    // one screenshots go to, as named now: a screenshot elsewhere, saved as the last run ended or kept in its
    // recovery file, becomes no memo.
    void aRecordsFoldersMakeNoMemosElsewhere() {
        ShellApp app(++number);
        const QString watched = app.store.path(QStringLiteral("watched"));
        const QString elsewhere = app.store.path(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(watched) && QDir().mkpath(elsewhere) &&
                QDir().mkpath(app.store.path(QStringLiteral("state"))));
        const QDateTime noted = QDateTime::currentDateTimeUtc().addSecs(-3600);
        const QStringList files{watched + "/Screenshot here.png", elsewhere + "/Screenshot ending.png",
                                elsewhere + "/Screenshot seen.png"};
        for (const QString& path : files) {
            writePNG(path);
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite) &&
                    file.setFileTime(noted.addSecs(-2), QFileDevice::FileModificationTime));
        }
        Recovery::Contents kept;
        kept.screenshots.append({files[2], noted.addSecs(-2), noted.addSecs(-2), {}});
        QCOMPARE(Recovery::save(kept), QString());
        const QJsonObject record{{"watchedUntil", isoString(noted.addSecs(-5))},
                                 {"notedAt", isoString(noted)},
                                 {"ended", true},
                                 {"folders", QJsonArray{watched, elsewhere}}};
        QFile file(app.store.path(QStringLiteral("state/Orvalin.watch.json")));
        QVERIFY(file.open(QIODevice::WriteOnly) &&
                file.write(Json::Encoder{false, true, true}.encode(Json::fromQt(record))) > 0);
        file.close();
        app->screenshotWatch->started = QDateTime::currentDateTimeUtc().addSecs(-10);
        app.launch();
        QVERIFY(waitForMemos({"Screenshot here.png"}));
        drainLog();
        const QMap<QString, int> memos = memosByName();
        QCOMPARE(memos.keys(), QStringList{"Screenshot here.png"});
        QVERIFY(logText().contains(files[2] + " kept from the last run is not taken in"));
        app->applicationWillTerminate();
    }

    // Run through as a user would: what is saved while the application runs or starts becomes a memo; what is
    // saved after it quit, and before it starts again, does not; after a kill, what was saved before the
    // next start within the time between two notes is taken in without a card.
    void screenshotsAroundAQuitAndAKill() {
        ShellApp app(++number);
        const QString watched = app.store.path(QStringLiteral("watched"));
        QVERIFY(QDir().mkpath(watched));
        Saver saver(app.store.path(QStringLiteral("aside")));
        app.launch();
        const QString during = saver.save(watched);
        QVERIFY(waitForMemos({during}));
        app->card->escape();
        app->applicationWillTerminate();
        // Saved a moment after the quit's note: a file's time comes from the file system's coarse clock,
        // which may still read the note's millisecond a few milliseconds on.
        const QDateTime quit = QDateTime::currentDateTimeUtc();
        Dispatch::runLoopUntil([&] { return quit.msecsTo(QDateTime::currentDateTimeUtc()) > 50; }, 1);
        const QStringList late{saver.save(watched), saver.save(watched)};
        // The next process starts a moment later than they were written: past the file system's coarse clock.
        const QDateTime saved = QDateTime::currentDateTimeUtc();
        Dispatch::runLoopUntil([&] { return saved.msecsTo(QDateTime::currentDateTimeUtc()) > 100; }, 1);
        app.renew();
        const QStringList starting{saver.save(watched), saver.save(watched)};
        const qsizetype launched = logText().size();
        app.launch();
        QVERIFY(waitForMemos(starting));
        QMap<QString, int> memos = memosByName();
        for (const QString& name : starting + QStringList{during})
            QCOMPARE(memos.value(name), 1);
        for (const QString& name : late)
            QVERIFY2(!memos.contains(name), qPrintable(name));
        drainLog();
        for (const QString& name : starting)
            QCOMPARE(logText().mid(launched).count("timing: file " + name + " mtime→card "), 1);

        // A kill leaves no final note: it ran on until its last note and the time between two.
        app.renew();
        const QString afterKill = saver.save(watched);
        app->screenshotWatch->started = QDateTime::currentDateTimeUtc();
        const qsizetype relaunched = logText().size();
        app.launch();
        QCOMPARE(memosByName().value(afterKill), 1);
        drainLog();
        QVERIFY(logText().mid(relaunched).contains(afterKill + " taken in from the last run"));
        QVERIFY(!logText().mid(relaunched).contains("timing: file " + afterKill));
        app.renew();
        app.launch();
        QVERIFY(!Dispatch::runLoopUntil([&] { return memosByName().value(afterKill) > 1; }, 3));
        memos = memosByName();
        for (const QString& name : starting + QStringList{during, afterKill})
            QCOMPARE(memos.value(name), 1);
    }

    // A screenshot kept from the last run in a folder that run watched besides the chosen one (the previous
    // folder, the screenshot tool's) is taken in at the next start.
    void keptScreenshotsInTheOtherWatchedFoldersAreTakenIn() {
        ShellApp app(++number);
        const QString watched = app.store.path(QStringLiteral("watched"));
        const QString previous = app.store.path(QStringLiteral("previous"));
        QVERIFY(QDir().mkpath(watched) && QDir().mkpath(previous));
        app.launch();
        app->screenshotWatch->startFallback(previous);
        app->applicationWillTerminate();
        // Seen in the previous folder as the last run ended, and kept for the next start.
        Saver saver(app.store.path(QStringLiteral("aside")));
        const QString name = saver.save(previous);
        const QDateTime at = QDateTime::currentDateTimeUtc();
        Recovery::Contents kept;
        kept.screenshots.append({previous + "/" + name, at, at, {}});
        QCOMPARE(Recovery::save(kept), QString());
        app.renew();
        app.launch();
        QCOMPARE(memosByName().value(name), 1);
        QVERIFY(logText().contains(name + " taken in from the last run"));
        QVERIFY(!Dispatch::runLoopUntil([&] { return memosByName().value(name) > 1; }, 3));
    }
};

QTEST_MAIN(TestWatchRoad)
#include "tst_watch_road.moc"
