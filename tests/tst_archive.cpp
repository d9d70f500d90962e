/*
 * Tests of the archive browser's pure rules and caches: day grouping and day labels in Korea time,
 * whatever the process's zone; the note-folder, sticky, pinned and all-items lists; neighbours,
 * clock texts and time formats; voice lengths, measured once and off the window's thread; list
 * thumbnails, with their byte budget and the thread pool; and search. The helpers `kst`, `ids` and
 * `underZone` build instants, compare results by id order and switch the C library's zone. Each
 * test that swaps a hook (`Archive::measureVoice`, `onThumbRead`, the thumbnail budget) puts it
 * back before it ends, so later tests see the normal behaviour.
 */
#include "store_fixture.h"
#include "tst_archive_fixture.h"

#include "browser/Archive.h"
#include "browser/ArchiveCells.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "platform/Dispatch.h"

#include <QGuiApplication>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <ctime>

namespace {

// Forwards to kstDate with the seconds defaulting to 0, so a test can write a Korean wall-clock
// time in one short call.
QDateTime kst(int y, int mo, int d, int h, int mi, int s = 0) {
    return kstDate(y, mo, d, h, mi, s);
}

// Reduces items to their ids in the same order, so a QCOMPARE checks both which items came back
// and their order, and prints readable lists when it fails.
QStringList ids(const QList<Item>& items) {
    QStringList result;
    for (const Item& item : items)
        result.append(item.id);
    return result;
}

// Runs the body with the process's time zone set to the zone, then puts the previous one back.
template <typename Body> void underZone(const QByteArray& zone, Body body) {
    // The previous TZ is saved before the change, so the zone can be set back once the body has
    // run.
    const QByteArray previous = qgetenv("TZ");
    qputenv("TZ", zone);
    // tzset makes the C library read TZ again; without it, local-time conversions would keep the
    // old zone and the rows would all test the same zone.
    tzset();
    body();
    qputenv("TZ", previous);
    tzset();
}

} // namespace

class TestArchive : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test function, so each one starts in Korean even when an earlier test
    // switched to English.
    void init() { setIsKorean(true); }

    // Three process zones: if grouping followed the process's zone instead of Korea's, at least
    // one of these rows would put the items near midnight into the wrong day.
    void dayGroupsFollowKoreaTime_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::newRow("UTC") << QByteArray("UTC");
        QTest::newRow("New York (daylight saving)") << QByteArray("America/New_York");
        QTest::newRow("Seoul") << QByteArray("Asia/Seoul");
    }
    // late is 23:59:30 on Oct 12 in Korea, which is 14:59:30 UTC; early is 00:00:30 on Oct 13,
    // which is 15:00:30 UTC. Both fall on the same UTC and New York date, but they must land in
    // two different Korean days.
    void dayGroupsFollowKoreaTime() {
        QFETCH(QByteArray, zone);
        underZone(zone, [] {
            const QDateTime now = kst(2026, 10, 14, 10, 0);
            const Item late = memo(kst(2026, 10, 12, 23, 59, 30), ItemKind::text, QStringLiteral("late"));
            const Item early = memo(kst(2026, 10, 13, 0, 0, 30), ItemKind::text, QStringLiteral("early"));
            Item earlier = memo(kst(2026, 10, 13, 0, 0, 10), ItemKind::text, QStringLiteral("earlier"));
            Item gone = memo(kst(2026, 10, 13, 9, 0), ItemKind::text, QStringLiteral("gone"));
            gone.removedAt = isoString(now);
            const Item imported = note(kst(2026, 10, 13, 9, 0), "Work", "t", "x");
            // The input order is shuffled on purpose, so the order inside a day has to come from
            // the times. The removed item and the imported note must not appear in any day.
            const QList<DayGroup> groups = Archive::groups({late, early, gone, imported, earlier}, now);
            QCOMPARE(groups.size(), 3);
            QCOMPARE(groups[0].key, QStringLiteral("2026-10-14")); // today, empty but present
            QVERIFY(groups[0].items.isEmpty());
            QCOMPARE(groups[1].key, QStringLiteral("2026-10-13"));
            // Newest first within a day: early (00:00:30) comes before earlier (00:00:10).
            QCOMPARE(ids(groups[1].items), (QStringList{early.id, earlier.id}));
            QCOMPARE(groups[2].key, QStringLiteral("2026-10-12"));
            QCOMPARE(ids(groups[2].items), QStringList{late.id});
            // Oct 13 is one Korean day before now, so it is labelled as yesterday.
            QCOMPARE(Archive::dayLabel("2026-10-13", now, true), QStringLiteral("어제"));
            QCOMPARE(Archive::dayLabel("2026-10-12", now, false), QStringLiteral("Mon, Oct 12"));
        });
    }

    // With no items there is still one group, today's. A creation time that cannot be read falls
    // to the 1970-01-01 group at the end, and a future item opens a day ahead of today.
    void groupEdges() {
        const QDateTime now = kst(2026, 10, 14, 10, 0);
        const QList<DayGroup> none = Archive::groups({}, now);
        QCOMPARE(none.size(), 1);
        QCOMPARE(none[0], (DayGroup{"2026-10-14", {}}));
        Item unreadable = memo(now, ItemKind::text, QStringLiteral("x"));
        unreadable.createdAt = QStringLiteral("not a date");
        const Item future = memo(kst(2026, 10, 15, 8, 0), ItemKind::text, QStringLiteral("y"));
        QCOMPARE(Archive::groups({unreadable, future}, now).first().key, QStringLiteral("2026-10-15"));
        QCOMPARE(Archive::groups({unreadable, future}, now).last().key, QStringLiteral("1970-01-01"));
        // Equal times keep their order in the argument.
        const Item a = memo(kst(2026, 10, 14, 9, 0), ItemKind::text, QStringLiteral("a"));
        // A copy with only the id changed has the same time, so the expected order can come only
        // from the argument order.
        Item b = a;
        b.id = "b";
        QCOMPARE(ids(Archive::groups({a, b}, now)[0].items), (QStringList{a.id, "b"}));
        QCOMPARE(ids(Archive::groups({b, a}, now)[0].items), (QStringList{"b", a.id}));
    }

    // A date in another year is still shown without the year; a key that is not a date is shown as
    // it stands.
    void dayLabels_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("korean");
        QTest::addColumn<QString>("label");
        QTest::newRow("today ko") << "2026-10-20" << true << "오늘";
        QTest::newRow("today en") << "2026-10-20" << false << "Today";
        QTest::newRow("yesterday ko") << "2026-10-19" << true << "어제";
        QTest::newRow("yesterday en") << "2026-10-19" << false << "Yesterday";
        QTest::newRow("older ko") << "2026-10-12" << true << "10월 12일 월요일";
        QTest::newRow("older en") << "2026-10-12" << false << "Mon, Oct 12";
        QTest::newRow("another year") << "2019-01-05" << false << "Sat, Jan 5";
        QTest::newRow("not a date") << "abc" << true << "abc";
    }
    // 00:05 on Oct 20 in Korea is 15:05 on Oct 19 UTC, so the today row only passes if "today" is
    // taken in Korea time.
    void dayLabels() {
        QFETCH(QString, key);
        QFETCH(bool, korean);
        QFETCH(QString, label);
        // Just after midnight in Korea: the UTC date is still the day before.
        const QDateTime now = kst(2026, 10, 20, 0, 5);
        QCOMPARE(Archive::dayLabel(key, now, korean), label);
    }

    // noteFolders counts the live notes per folder (F1 has 2, since gone is left out) and sorts
    // them: the "?" folder first, then "folder 9" before "folder 10" by number, then the Hangul
    // name.
    void sourceLists() {
        const QDateTime now = kst(2026, 10, 14, 10, 0);
        const Item n1 = note(kst(2026, 10, 10, 9, 0), "업무", "a", "a", QStringLiteral("F1"));
        const Item n2 = note(kst(2026, 10, 12, 9, 0), "업무", "b", "b", QStringLiteral("F1"));
        const Item n3 = note(kst(2026, 10, 11, 9, 0), "folder 10", "c", "c", QStringLiteral("F10"));
        const Item n4 = note(kst(2026, 10, 11, 9, 0), "folder 9", "d", "d", QStringLiteral("F9"));
        Item n5 = note(kst(2026, 10, 11, 9, 0), "x", "e", "e");
        // With both the folder id and the name cleared, the note must still be listed, under "?"
        // with an empty name.
        n5.folder.reset(); // no folder id nor name: the "?" folder with an empty name
        Item gone = note(kst(2026, 10, 13, 9, 0), "업무", "gone", "gone", QStringLiteral("F1"));
        gone.removedAt = isoString(now);
        const QList<NoteFolder> folders = Archive::noteFolders({n1, n2, n3, n4, n5, gone});
        QCOMPARE(folders,
                 (QList<NoteFolder>{
                     {"?", "", 1}, {"F9", "folder 9", 1}, {"F10", "folder 10", 1}, {"F1", "업무", 2}}));
        // The notes of one folder come newest first (n2 on the 12th before n1 on the 10th), and
        // the removed one is skipped.
        QCOMPARE(ids(Archive::notes({n1, n2, gone, n3}, "F1")), (QStringList{n2.id, n1.id}));

        // Stickies by last change, whatever their creation.
        Item justWritten = sticky(kst(2026, 10, 14, 9, 0), "new");
        // changedLater was created back in 2025, yet its later sticky time puts it first, so the
        // order cannot come from creation.
        Item changedLater = sticky(kst(2026, 10, 14, 9, 1), "old");
        changedLater.createdAt = isoString(kst(2025, 1, 1, 0, 0));
        const Item nineDays = sticky(kst(2026, 10, 5, 9, 0), "older");
        QCOMPARE(ids(Archive::stickies({nineDays, justWritten, changedLater})),
                 (QStringList{changedLater.id, justWritten.id, nineDays.id}));
        // listKey names the list that shows an item: the stickies list, "notes:" plus the folder
        // id, or a day key for a memo, as checked just below.
        QCOMPARE(*Archive::listKey(nineDays.id, {nineDays}, now), QStringLiteral("__stickies__"));
        QCOMPARE(*Archive::listKey(n3.id, {n3}, now), QStringLiteral("notes:F10"));

        // Pinned: newest created first, across days; All: own by creation, imported by last change.
        Item p1 = memo(kst(2026, 10, 1, 9, 0), ItemKind::text, QStringLiteral("p1"));
        p1.pinned = true;
        Item p2 = memo(kst(2026, 10, 13, 9, 0), ItemKind::voice, std::nullopt);
        p2.pinned = true;
        Item unpinned = memo(kst(2026, 10, 14, 8, 0), ItemKind::text, QStringLiteral("u"));
        unpinned.pinned = false;
        const Item plain = memo(kst(2026, 10, 14, 9, 0), ItemKind::text, QStringLiteral("plain"));
        // Only pinned items, newest created first across days: p2 on Oct 13 before p1 on Oct 1.
        // unpinned is marked false and plain is left out as well.
        QCOMPARE(ids(Archive::pinned({p1, unpinned, p2, plain})), (QStringList{p2.id, p1.id}));
        // Newest first by each kind's own time: the sticky at 9:00 on the 14th, the memo at 8:00,
        // the note on the 12th, then p1. The removed note is left out.
        QCOMPARE(ids(Archive::everything({p1, n2, unpinned, gone, justWritten})),
                 (QStringList{justWritten.id, unpinned.id, n2.id, p1.id}));
        QCOMPARE(*Archive::listKey(p2.id, {p1, p2}, now), QStringLiteral("2026-10-13"));
        // A removed item and an id that is not in the list both give no key.
        QVERIFY(!Archive::listKey(gone.id, {gone}, now));
        QVERIFY(!Archive::listKey("nope", {p1}, now));

        // The saved context holds the day list around p2; p1 and unpinned fall on other days, so
        // p2 is alone there.
        const auto context = Archive::savedContext(p2.id, {p1, p2, unpinned}, now);
        QVERIFY(context);
        QCOMPARE(context->item().id, p2.id);
        QCOMPARE(ids(context->day), QStringList{p2.id});
        // On Oct 14, plain (9:00) is row 0 and unpinned (8:00) is row 1, newest first.
        QCOMPARE(Archive::locate(unpinned.id, {p1, p2, unpinned, plain}, now)->row, 1);
    }

    void neighbours() {
        const Item a = memo(kst(2026, 1, 1, 1, 0), ItemKind::text, QStringLiteral("a"));
        const Item b = memo(kst(2026, 1, 1, 2, 0), ItemKind::text, QStringLiteral("b"));
        const Item c = memo(kst(2026, 1, 1, 3, 0), ItemKind::text, QStringLiteral("c"));
        const QList<Item> list = {a, b, c};
        // Stepping past either end of the list, or starting from an id that is not in it, gives no
        // neighbour.
        QVERIFY(!Archive::neighbor(a.id, list, -1));
        QVERIFY(!Archive::neighbor(c.id, list, 1));
        QCOMPARE(Archive::neighbor(b.id, list, -1)->id, a.id);
        QCOMPARE(Archive::neighbor(b.id, list, 1)->id, c.id);
        QVERIFY(!Archive::neighbor("nope", list, 1));
    }

    // roundUp shows a length rounded up (4.6 gives 0:05), while a position is rounded down (3.9
    // gives 0:03). Minutes do not roll over into hours (3600 gives 60:00). Negative, NaN and huge
    // values all show 0:00.
    void clockTexts_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("roundUp");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0.0 << true << "0:00";
        QTest::newRow("4.6") << 4.6 << true << "0:05";
        QTest::newRow("12") << 12.0 << true << "0:12";
        QTest::newRow("65.2") << 65.2 << true << "1:05";
        QTest::newRow("3600") << 3600.0 << true << "60:00";
        QTest::newRow("position 3.9") << 3.9 << false << "0:03";
        QTest::newRow("negative") << -2.0 << true << "0:00";
        QTest::newRow("not finite") << qQNaN() << true << "0:00";
        QTest::newRow("huge") << 1e300 << true << "0:00";
    }
    void clockTexts() {
        QFETCH(double, seconds);
        QFETCH(bool, roundUp);
        QFETCH(QString, text);
        QCOMPARE(Archive::clock(seconds, roundUp), text);
    }

    // The same Korean instant, 21:05, is formatted first in English and then in Korean, which
    // shows that the language flag alone chooses the form.
    void badgesAndTimes() {
        setIsKorean(false);
        QCOMPARE(Archive::kindBadge(ItemKind::photoOnly), QStringLiteral("Photo only"));
        const QDateTime at = kst(2026, 10, 12, 21, 5);
        QCOMPARE(Archive::rowTime(at), QStringLiteral("9:05 PM"));
        QCOMPARE(Archive::headerTime(at), QStringLiteral("Oct 12, 9:05 PM"));
        setIsKorean(true);
        QCOMPARE(Archive::kindBadge(ItemKind::sticky), QStringLiteral("스티커 메모"));
        QCOMPARE(Archive::rowTime(at), QStringLiteral("오후 9:05"));
        QCOMPARE(Archive::shortDate(at), QStringLiteral("10월 12일"));
        QCOMPARE(Archive::headerTime(at), QStringLiteral("10월 12일 오후 9:05"));
    }

    // The hook counts every real measurement, so the test can tell a cached answer from a new read
    // of the file.
    void voiceLengthMeasuredOnce() {
        QTemporaryDir dir;
        int opened = 0;
        Archive::measureVoice = [&opened](const QString& path) -> std::optional<double> {
            ++opened;
            return path.endsWith("음성.m4a") ? std::optional<double>(7.5) : std::nullopt;
        };
        Item old = memo(kst(2026, 1, 1, 1, 0), ItemKind::voice, std::nullopt);
        old.dir = dir.path();
        old.voiceFile = QStringLiteral("음성.m4a");
        // Two calls give only one measurement: a length that was measured is remembered for the
        // item.
        QCOMPARE(*Archive::voiceSeconds(old), 7.5);
        QCOMPARE(*Archive::voiceSeconds(old), 7.5);
        QCOMPARE(opened, 1);
        Item unreadable = old;
        // A new id keeps the 7.5 remembered for old from answering for this item.
        unreadable.id = "other";
        unreadable.voiceFile = QStringLiteral("broken.m4a");
        QVERIFY(!Archive::voiceSeconds(unreadable));
        QVERIFY(!Archive::voiceSeconds(unreadable));
        QCOMPARE(opened, 3); // a failure is not cached
        Item stored = unreadable;
        // A length already stored on the item is used as it is, with no measurement.
        stored.voiceSeconds = 3.0;
        QCOMPARE(*Archive::voiceSeconds(stored), 3.0);
        QCOMPARE(opened, 3);
        Archive::measureVoice = nullptr;
    }

    // The list never reads a recording while painting: a length that was not stored is measured once in the
    // background, away from the window's thread, and one that cannot be measured is not asked for again.
    void voiceLengthMeasuredLaterForTheList() {
        // Both are atomics because the hook runs on a worker thread while the test reads them on
        // its own thread.
        QTemporaryDir dir;
        std::atomic<int> opened = 0;
        std::atomic<bool> onWindowThread = false;
        Archive::measureVoice = [&](const QString& path) -> std::optional<double> {
            ++opened;
            if (QThread::currentThread() == qApp->thread())
                onWindowThread = true;
            return path.endsWith("음성.m4a") ? std::optional<double>(42.0) : std::nullopt;
        };
        Item voice = memo(kst(2026, 1, 2, 1, 0), ItemKind::voice, std::nullopt);
        voice.id = "later";
        voice.dir = dir.path();
        voice.voiceFile = QStringLiteral("음성.m4a");
        ItemCell cell;
        cell.resize(690, ItemCell::height);
        // Filling the cell must not measure anything: with no stored length, the length is simply
        // left out of the meta text.
        cell.fill(voice, false, kst(2026, 1, 2, 9, 0));
        QVERIFY(!cell.meta->plainText().contains("0:42"));
        QCOMPARE(opened.load(), 0);

        int told = 0;
        Archive::measureVoiceLater(voice, [&] { ++told; });
        // A second request while the first is still running adds no new measurement and no second
        // callback, so told stays at 1.
        Archive::measureVoiceLater(voice, [&] { ++told; }); // already being measured
        QVERIFY(Dispatch::runLoopUntil([&] { return told == 1; }, 10));
        QCOMPARE(*Archive::knownVoiceSeconds(voice), 42.0);
        cell.fill(voice, false, kst(2026, 1, 2, 9, 0));
        QVERIFY(cell.meta->plainText().startsWith("0:42 · "));

        // A copy with a new id and a file the hook cannot measure tests the failure path.
        Item broken = voice;
        broken.id = "broken-later";
        broken.voiceFile = QStringLiteral("broken.m4a");
        Archive::measureVoiceLater(broken, [&] { ++told; });
        // This waits on the hook count and not on told, because a failed measurement never calls
        // back.
        QVERIFY(Dispatch::runLoopUntil([&] { return opened == 2; }, 10));
        Archive::measureVoiceLater(broken, [&] { ++told; });
        // The loop is given a tenth of a second in which a second measurement, if one were
        // started, would have shown up.
        Dispatch::runLoopFor(0.1);
        QCOMPARE(opened.load(), 2);
        QCOMPARE(told, 1);
        QVERIFY(!Archive::knownVoiceSeconds(broken));
        // Even though it is being called again here, every measurement ran away from the window's
        // thread.
        QVERIFY(!onWindowThread);
        Archive::measureVoice = nullptr;
    }

    void thumbnails() {
        QTemporaryDir dir;
        Item wide = memo(kst(2026, 1, 1, 1, 0), ItemKind::photoOnly, std::nullopt);
        givePhoto(wide, dir.path(), sampleShot(2880, 1800, Qt::blue));
        // 2880 × 1800 shrinks to a width of 240, giving 240 × 150. The second call returns the
        // same cached image, so the cacheKey matches.
        const QImage thumb = listThumb(wide);
        QCOMPARE(thumb.deviceIndependentSize(), QSizeF(240, 150));
        QCOMPARE(listThumb(wide).cacheKey(), thumb.cacheKey());
        Item small = memo(kst(2026, 1, 1, 1, 0), ItemKind::photoOnly, std::nullopt);
        givePhoto(small, dir.path(), sampleShot(100, 50, Qt::red));
        // A photo narrower than the width is never enlarged and keeps 100 × 50.
        QCOMPARE(listThumb(small).deviceIndependentSize(), QSizeF(100, 50));
        Item broken = memo(kst(2026, 1, 1, 1, 0), ItemKind::photoOnly, std::nullopt);
        broken.dir = dir.path();
        broken.photoFile = QStringLiteral("missing.png");
        QVERIFY(listThumb(broken).isNull());
        QVERIFY(listThumb(memo(kst(2026, 1, 1, 1, 0), ItemKind::text, QStringLiteral("x"))).isNull());

        // The background road fills the same cache and calls back on the GUI thread.
        Item later = memo(kst(2026, 1, 1, 1, 0), ItemKind::photoOnly, std::nullopt);
        givePhoto(later, dir.path(), sampleShot(640, 400, Qt::green));
        int calls = 0;
        // Two requests for the same item each get their callback, unlike the voice length, where a
        // request made during a running measurement is dropped.
        listThumbAsync(later, 240, 0, [&calls] { ++calls; });
        listThumbAsync(later, 240, 0, [&calls] { ++calls; });
        QVERIFY(Dispatch::runLoopUntil([&calls] { return calls == 2; }, 5));
        QCOMPARE(cachedListThumb(later).deviceIndependentSize(), QSizeF(240, 150));
    }

    // However many thumbnails are asked for, a thread of the pool stays free for Qt's own work (painting
    // shares out its fills over the same pool while the window's thread waits for them); the rest wait their
    // turn, and all are made.
    void thumbnailsLeaveAPoolThreadFree() {
        // Two photos more than the pool has threads; each read blocks in onThumbRead until the
        // gate opens, so only a limit inside the thumbnail code can leave a thread free.
        QTemporaryDir dir;
        QList<Item> photos;
        for (int n = 0; n < QThreadPool::globalInstance()->maxThreadCount() + 2; ++n) {
            Item item = memo(kst(2026, 1, 2, 1, n), ItemKind::photoOnly, std::nullopt);
            givePhoto(item, dir.path(), sampleShot(64, 40, Qt::gray));
            photos << item;
        }
        QSemaphore gate;
        std::atomic<int> reading = 0;
        onThumbRead = [&](const Item&) {
            ++reading;
            gate.acquire();
        };
        // Opening the gate and waiting for the background before the locals go away keeps blocked
        // workers from touching gate or reading after the test ends.
        const auto restore = qScopeGuard([&] {
            gate.release(1000);
            Dispatch::waitForBackground(10);
            onThumbRead = nullptr;
        });
        int made = 0;
        for (const Item& item : photos)
            listThumbAsync(item, 240, 1, [&made] { ++made; });
        QVERIFY(Dispatch::runLoopUntil([&] { return reading >= 1; }, 5));
        std::atomic<bool> ran = false;
        // This plain pool task can only run if some pool thread is not stuck in a thumbnail read.
        QThreadPool::globalInstance()->start([&ran] { ran = true; });
        QVERIFY(Dispatch::runLoopUntil([&] { return bool(ran); }, 5));
        QVERIFY(reading < QThreadPool::globalInstance()->maxThreadCount());
        // Ample permits for every waiting read, so the rest can go through in turn.
        gate.release(1000);
        QVERIFY(Dispatch::runLoopUntil([&] { return made == photos.size(); }, 10));
        QCOMPARE(reading.load(), int(photos.size()));
    }

    // The cache keeps within its byte budget by dropping the least recently used entries; a dropped one is
    // made again, and one made for another screen ratio is made again for that ratio.
    void thumbnailBudget() {
        QTemporaryDir dir;
        const auto restore = qScopeGuard([] { setThumbBudget(thumbBudgetDefault); });
        // A budget of 0 drops everything that earlier tests cached, so the byte counts below start
        // from zero.
        setThumbBudget(0);                     // starts empty
        // 240 × 150 pixels at 4 bytes is 144000 bytes; the budget of 3.5 entries is 504000, so a
        // fourth entry never fits beside three.
        const qsizetype entry = 240 * 150 * 4; // a 480 × 300 photo at width 240 on a plain screen
        const qsizetype budget = 3 * entry + entry / 2;
        setThumbBudget(budget);
        QList<Item> photos;
        for (int n = 0; n < 5; ++n) {
            Item item = memo(kst(2026, 1, 1, 1, n), ItemKind::photoOnly, std::nullopt);
            givePhoto(item, dir.path(), sampleShot(480, 300, QColor::fromHsv(n * 60, 200, 220)));
            photos << item;
        }
        const auto held = [&photos] {
            QString out;
            for (const Item& item : photos)
                out += cachedListThumb(item, 240, 1).isNull() ? u'-' : u'x';
            return out;
        };
        for (int n = 0; n < 3; ++n)
            QCOMPARE(listThumb(photos[n], 240, 1).sizeInBytes(), entry);
        QCOMPARE(thumbBytes(), 3 * entry);
        // The use order is now 1, 2, 0. Adding photo 3 drops photo 1, and adding photo 4 drops
        // photo 2, which leaves x--xx.
        QVERIFY(!listThumb(photos[0], 240, 1).isNull()); // used again: now the most recent
        listThumb(photos[3], 240, 1);
        QCOMPARE(thumbBytes(), 3 * entry);
        listThumb(photos[4], 240, 1);
        QCOMPARE(thumbBytes(), 3 * entry);
        QCOMPARE(held(), QStringLiteral("x--xx")); // the least recently used went first

        // A dropped entry is made again on the background road, within the budget.
        int calls = 0;
        // Photo 1 comes back through the background path; the least recently used entry makes room
        // for it, so the total stays at three entries.
        listThumbAsync(photos[1], 240, 1, [&calls] { ++calls; });
        QVERIFY(Dispatch::runLoopUntil([&calls] { return calls == 1; }, 10));
        QCOMPARE(cachedListThumb(photos[1], 240, 1).deviceIndependentSize(), QSizeF(240, 150));
        QCOMPARE(thumbBytes(), 3 * entry);

        // On a dense screen the entry has twice the pixels; the plain one counts as missing there and the
        // other way round. Ratios beyond 2 are made at 2; a photo without the pixels is never enlarged.
        setThumbBudget(8 * entry);
        // Ratio 2 doubles the pixels to 480 × 300, while the device-independent size stays 240 ×
        // 150.
        const QImage dense = listThumb(photos[1], 240, 2);
        QCOMPARE(dense.size(), QSize(480, 300));
        QCOMPARE(dense.deviceIndependentSize(), QSizeF(240, 150));
        QVERIFY(cachedListThumb(photos[1], 240, 1).isNull());
        // A ratio of 3 is served by the entry made at 2, since ratios above 2 are made at 2.
        QCOMPARE(cachedListThumb(photos[1], 240, 3).cacheKey(), dense.cacheKey());
        // 240 × 1.5 = 360 and 150 × 1.5 = 225.
        QCOMPARE(listThumb(photos[1], 240, 1.5).size(), QSize(360, 225));
        Item small = memo(kst(2026, 1, 1, 2, 0), ItemKind::photoOnly, std::nullopt);
        givePhoto(small, dir.path(), sampleShot(100, 50, Qt::red));
        // The 100 × 50 photo lacks the pixels for ratio 2, so it stays 100 × 50 and is still
        // cached.
        QCOMPARE(listThumb(small, 240, 2).size(), QSize(100, 50));
        QVERIFY(!cachedListThumb(small, 240, 2).isNull());

        // One entry larger than the whole budget is handed out but not kept.
        setThumbBudget(entry - 1);
        QCOMPARE(thumbBytes(), 100 * 50 * 4); // only the small one still fits
        // An image of 144000 bytes is larger than the whole budget: it is returned to the caller
        // but not kept, so the total is unchanged.
        QVERIFY(!listThumb(photos[2], 240, 1).isNull());
        QVERIFY(cachedListThumb(photos[2], 240, 1).isNull());
        QCOMPARE(thumbBytes(), 100 * 50 * 4);
    }

    void search_data() {
        QTest::addColumn<QString>("query");
        // Each row lists the expected sample names; "address not searched" shows that the page
        // address is not matched even though it contains the query.
        QTest::addColumn<QStringList>("expected"); // sample names, newest first
        QTest::newRow("part of a Korean word") << "병원" << QStringList{"voice"};
        QTest::newRow("case ignored") << "SAFARI" << QStringList{"text"};
        QTest::newRow("diacritics ignored") << "cafe" << QStringList{"accent"};
        QTest::newRow("page title only") << "figma" << QStringList{"text"};
        QTest::newRow("two terms across fields") << "디자인 figma" << QStringList{"text"};
        QTest::newRow("second term nowhere") << "디자인 nowhere" << QStringList{};
        QTest::newRow("decomposed Hangul") << nfd("병원 예약") << QStringList{"voice"};
        QTest::newRow("note folder name") << "레시피" << QStringList{"note"};
        QTest::newRow("note title") << "찌개" << QStringList{"note"};
        QTest::newRow("beyond the note's preview") << "마지막줄" << QStringList{"note"};
        QTest::newRow("sticky text") << "우유" << QStringList{"sticky"};
        QTest::newRow("removed never found") << "deleted" << QStringList{};
        QTest::newRow("order newest first") << "메모" << QStringList{"sticky", "voice", "text", "note"};
        QTest::newRow("address not searched") << "example.com" << QStringList{};
    }
    void search() {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        // A scratch store gives the search a fresh data folder and index, and puts the previous
        // ones back when it goes.
        ScratchStore store;
        QTemporaryDir dir;
        Item text = memo(kst(2026, 10, 14, 9, 0), ItemKind::text, QStringLiteral("디자인 시안 메모"),
                         QStringLiteral("Safari"));
        text.source.title = QStringLiteral("Design review · Figma");
        text.source.url = QStringLiteral("https://example.com");
        Item voice = memo(kst(2026, 10, 14, 10, 0), ItemKind::voice, std::nullopt);
        voice.transcript = QStringLiteral("메모: 병원 예약 전화");
        Item accent = memo(kst(2026, 10, 1, 10, 0), ItemKind::text, QStringLiteral("Café au lait"));
        // A note whose body lies on disk; the index keeps only its first 400 characters.
        Item recipe = note(kst(2026, 10, 2, 8, 0), QStringLiteral("레시피"), QStringLiteral("된장찌개"),
                           QString(400, QChar('a')));
        recipe.dir = dir.path();
        // 500 'a' characters and then a newline put the final words past the 400-character preview
        // that the item holds, so "마지막줄" can only be found by reading the body from disk.
        writeBytes(dir.path() + "/메모.txt", (QString(500, QChar('a')) + "\n메모 마지막줄").toUtf8());
        Item shopping = sticky(kst(2026, 10, 14, 11, 0), QStringLiteral("메모 우유"));
        Item gone = memo(kst(2026, 10, 14, 9, 0), ItemKind::text, QStringLiteral("deleted 메모"));
        gone.removedAt = isoString(kst(2026, 10, 14, 9, 30));
        const QMap<QString, QString> names = {{text.id, "text"},
                                              {voice.id, "voice"},
                                              {accent.id, "accent"},
                                              {recipe.id, "note"},
                                              {shopping.id, "sticky"}};
        // In the "메모" row the order is the sticky (11:00), the voice (10:00), the text (9:00) and
        // then the Oct 2 note; the removed memo matches the query but is left out.
        const auto results = Archive::search({accent, text, gone, recipe, voice, shopping}, query);
        QVERIFY(results);
        QStringList found;
        for (const Item& item : *results)
            found.append(names.value(item.id));
        QCOMPARE(found, expected);
    }

    // prepareSearch reads the note bodies into memory ahead of time, and the counter of folded
    // bytes shows that it did.
    void noteTextReadAheadOfTheFirstSearch() {
        ScratchStore store;
        QTemporaryDir dir;
        Item recipe = note(kst(2026, 10, 2, 8, 0), QStringLiteral("레시피"), QStringLiteral("된장찌개"),
                           QString(400, QChar('a')));
        recipe.dir = dir.path();
        writeBytes(dir.path() + "/메모.txt", (QString(500, QChar('a')) + "\n끝에 숨은 말").toUtf8());
        const ItemList items{recipe};
        const qsizetype before = Archive::foldedBodyBytes();
        Archive::prepareSearch(items);
        QVERIFY(Archive::foldedBodyBytes() > before);
        // Held in memory: the search finds the end of the text with the file gone.
        QVERIFY(QFile::remove(dir.path() + "/메모.txt"));
        // With the file removed, only the text kept in memory can still supply the words at the
        // end.
        QCOMPARE(Archive::search(items, QStringLiteral("숨은"))->size(), 1);
    }

    void queriesWithoutTerms() {
        const Item item = memo(kst(2026, 10, 14, 9, 0), ItemKind::text, QStringLiteral("x"));
        // A query of only whitespace, including the ideographic space, tab, newline and no-break
        // space, gives no result at all rather than an empty list.
        QVERIFY(!Archive::search({item}, ""));
        QVERIFY(!Archive::search({item}, "   "));
        QVERIFY(!Archive::search({item}, QStringLiteral("\u3000\t\n\u00a0")));
        // A real term over no items gives an empty list, which is different from the no-result
        // case above.
        QVERIFY(Archive::search({}, "x"));
        QVERIFY(Archive::search({}, "x")->isEmpty());
        QCOMPARE(Archive::terms(QStringLiteral("  a\u3000b  c ")), (QStringList{"a", "b", "c"}));
    }
};

// Creates the application object and runs every test function; the background callbacks and
// qApp->thread() in the voice test depend on it.
QTEST_MAIN(TestArchive)
#include "tst_archive.moc"
