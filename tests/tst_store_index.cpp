#include "store_fixture.h"

#include "browser/Archive.h"
#include "foundation/Dates.h"
#include "foundation/Text.h"
#include "platform/Dispatch.h"
#include "thread_sanitizer.h"

#include <QDir>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

class TestStoreIndex : public QObject {
    Q_OBJECT

    static Item memo(const QDateTime& at, const QString& text, ItemKind kind = ItemKind::text) {
        Item item = Store::newItem(at, kind, SourceContext::empty(), LinkStrength::none);
        item.text = text;
        return Store::writeMeta(item);
    }

    static Item note(const QString& id, const QString& text) {
        Item item;
        item.id = id;
        item.createdAt = isoString(utc(2026, 2, 1, 1, 0));
        item.kind = ItemKind::note;
        item.linkStrength = LinkStrength::none;
        item.text = text;
        item.noteTitle = id;
        item.notesId = "N-" + id;
        item.dir = ItemNames::folder(item);
        QDir().mkpath(item.dir);
        return Store::writeMeta(item);
    }

private slots:
    // A folder large enough to be read on several threads comes back whole, in order, with each record's
    // folder; an unreadable record is left out; the kept lists follow later writes.
    void largeFolderReadWhole() {
        ScratchStore store;
        QList<QString> expected;
        for (int i = 0; i < 700; ++i) {
            // Written plainly: the store's own writes wait for the disk at every file.
            Item item = Store::newItem(utc(2026, 1, 1, 0, 0).addSecs(qint64(i) * 3 * 3600), ItemKind::text,
                                       SourceContext::empty(), LinkStrength::none);
            item.text = QString::number(i);
            QFile file(item.dir + "/meta.json");
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(Store::encoder.encode(item.toJson()));
            expected << item.dir;
        }
        const QString broken = expected.takeAt(350);
        QFile meta(broken + "/meta.json");
        QVERIFY(meta.open(QIODevice::WriteOnly | QIODevice::Truncate));
        meta.write("{ not json");
        meta.close();
        Store::index().invalidate();
        QList<QString> dirs;
        for (const Item& item : Store::loadAll())
            dirs << item.dir;
        QCOMPARE(dirs, expected);
        QCOMPARE(*Store::loadAll()[350].text, QStringLiteral("351"));

        Item gone = Store::loadAll()[0];
        gone.removedAt = isoString(utc(2026, 6, 1, 0, 0));
        Store::writeMeta(gone);
        QCOMPARE(Store::loadAll().size(), 698);
        QCOMPARE(Store::loadAll(true).size(), 699);
        QVERIFY(!Store::loadAll().first().removedAt);
    }

    // Writes, removals and moves change the built index one record at a time; after each the lists equal
    // those of a fresh build, every list shares the index's one record of each memo, and a list taken
    // before a write still shows what it showed.
    void writesKeepTheSortedListsRight() {
        ScratchStore store;
        QList<Item> memos;
        for (int i = 0; i < 6; ++i)
            memos << memo(utc(2026, 3, 1, 1 + 2 * i, 0), QString::number(i));
        note("n-abcdefgh", "노트");
        const auto dirs = [](const ItemList& list) {
            QStringList out;
            for (const Item& item : list)
                out << item.dir + "|" + item.text.value_or(QString()) + "|" + item.createdAt;
            return out;
        };
        const ItemList before = Store::loadAll();
        const QString beforeDirs = dirs(before).join(',');
        const std::function<void()> steps[] = {
            [&] { memo(utc(2026, 3, 1, 4, 0), "사이"); },
            [&] { Store::editText(memos[2], "고친 글"); },
            [&] {
                Item moved = *Store::readMeta(memos[1].dir);
                moved.createdAt = isoString(utc(2026, 3, 2, 0, 0));
                Store::writeMeta(moved);
            },
            [&] {
                Item gone = *Store::readMeta(memos[3].dir);
                gone.removedAt = isoString(utc(2026, 3, 3, 0, 0));
                Store::writeMeta(gone);
            },
            [&] {
                QDir(memos[4].dir).removeRecursively();
                Store::forget(memos[4]);
            },
            [&] { memo(utc(2026, 2, 1, 0, 0), "맨 앞"); },
        };
        for (const auto& change : steps) {
            change();
            const ItemList all = Store::loadAll(true), live = Store::loadAll(),
                           own = Store::loadAll(false, false);
            Store::index().invalidate();
            QCOMPARE(dirs(all), dirs(Store::loadAll(true)));
            QCOMPARE(dirs(live), dirs(Store::loadAll()));
            QCOMPARE(dirs(own), dirs(Store::loadAll(false, false)));
            QHash<QString, const Item*> held;
            for (qsizetype i = 0; i < all.size(); ++i)
                held.insert(all[i].dir, all.ref(i).get());
            for (const ItemList* list : {&live, &own})
                for (qsizetype i = 0; i < list->size(); ++i)
                    QCOMPARE(list->ref(i).get(), held.value((*list)[i].dir));
            for (const Item& item : own)
                QVERIFY(!item.removedAt && !item.isExternal());
            // The next step starts from a built index again.
            Store::loadAll();
        }
        QCOMPARE(dirs(before).join(','), beforeDirs);
        QCOMPARE(before.size(), 7);
    }

    void orderAndFilters() {
        ScratchStore store;
        const Item second = memo(utc(2026, 3, 1, 2, 0), "둘");
        const Item first = memo(utc(2026, 3, 1, 1, 0), "하나");
        const Item third = memo(utc(2026, 3, 1, 3, 0), "셋");
        Item removed = memo(utc(2026, 3, 1, 4, 0), "지움");
        removed.removedAt = isoString(utc(2026, 3, 1, 5, 0));
        Store::writeMeta(removed);
        note("n-abcdefgh", "노트");
        // An unreadable creation time sorts first.
        Item odd = memo(utc(2026, 3, 1, 6, 0), "이상");
        odd.createdAt = "someday";
        odd = Store::writeMeta(odd);

        QList<QString> texts;
        for (const Item& item : Store::loadAll())
            texts << *item.text;
        QCOMPARE(texts, (QList<QString>{"이상", "노트", "하나", "둘", "셋"}));
        QCOMPARE(Store::loadAll(true).size(), 6);
        for (const Item& item : Store::loadAll(false, false))
            QVERIFY(!item.isExternal());
        QCOMPARE(Store::loadAll(false, false).size(), 4);
        // A rebuild from disk gives the same.
        Store::index().invalidate();
        QCOMPARE(Store::loadAll().size(), 5);
        QVERIFY(logText().contains(QRegularExpression("timing: index build \\d+ms \\(6 items\\)")));
        Q_UNUSED(first);
        Q_UNUSED(second);
        Q_UNUSED(third);
    }

    void earlierLayoutIsRead() {
        ScratchStore store;
        const QString legacy = Store::itemsRoot() + "/2025-05-01/131637-np7nc8";
        const QString hidden = Store::itemsRoot() + "/2025-05-01/.131637-hidden";
        for (const QString& dir : {legacy, hidden}) {
            QDir().mkpath(dir);
            writeBytes(dir + "/meta.json",
                       QStringLiteral(R"({"createdAt":"2025-05-01T04:16:37.000Z","dir":"/elsewhere",)"
                                      R"("id":"131637-np7nc8","kind":"text","linkStrength":"none",)"
                                      R"("source":{},"text":"옛 항목"})")
                           .toUtf8());
        }
        QDir().mkpath(Store::itemsRoot() + "/notes/broken");
        writeBytes(Store::itemsRoot() + "/notes/broken/meta.json", "{");
        writeBytes(Store::jsonlURL(), "{}\n");
        const QList<Item> all = Store::loadAll();
        QCOMPARE(all.size(), 1);
        QCOMPARE(all.first().dir, legacy);
        QVERIFY(!all.first().removedAt && !all.first().isPinned());
        // Writing it keeps it where it is: only the migration moves folders of the earlier layout.
        Item item = all.first();
        item.kind = ItemKind::photoOnly;
        QCOMPARE(Store::writeMeta(item).item.dir, legacy);
    }

    void today() {
        ScratchStore store;
        const QDateTime now = utc(2026, 3, 1, 3, 0); // 12:00 in Seoul
        memo(now.addSecs(-3600), "오늘");
        memo(now.addDays(-1), "어제");
        Item gone = memo(now, "지움");
        gone.removedAt = isoString(now);
        Store::writeMeta(gone);
        note("n-todaynote", "노트");
        Item importedToday = Store::readMeta(Store::loadAll().last().dir).value();
        QList<QString> texts;
        for (const Item& item : Store::loadToday(utc(2026, 3, 1, 14, 0))) // 23:00 the same day in Seoul
            texts << *item.text;
        QCOMPARE(texts, (QList<QString>{"오늘"}));
        // The note made "today" shows on its own day.
        QCOMPARE(Store::loadToday(utc(2026, 2, 1, 1, 0)).size(), 1);
        Q_UNUSED(importedToday);
    }

    void writesReachABuiltIndexOnly() {
        ScratchStore store;
        Item item = Store::newItem(ItemKind::text, SourceContext::empty(), LinkStrength::none);
        item.text = "전";
        Store::writeMeta(item); // index not built: dropped, read from disk later
        QVERIFY(!Store::index().isBuilt());
        QVERIFY(!Store::index().dirIfBuilt(item.id, std::nullopt));
        QCOMPARE(*Store::loadAll().first().text, QStringLiteral("전"));
        item.text = "후";
        Store::writeMeta(item);
        QCOMPARE(*Store::loadAll().first().text, QStringLiteral("후"));

        // Another data folder: the index counts as not built there.
        const QString first = dataDir();
        setDataDir(store.path("second"));
        QVERIFY(!Store::index().dirIfBuilt(item.id, std::nullopt));
        QVERIFY(Store::loadAll().isEmpty());
        setDataDir(first);
        QCOMPARE(Store::loadAll().size(), 1);

        Store::forget(item);
        QVERIFY(Store::loadAll().isEmpty());
    }

    void lookupsById() {
        ScratchStore store;
        Store::loadAll();
        const Item item = memo(utc(2026, 3, 1, 1, 0), "a");
        const QString shortID = ItemNames::shortID(item.id);
        QCOMPARE(Store::index().dirIfBuilt(item.id, std::nullopt), std::optional(item.dir));
        QCOMPARE(Store::index().dirIfBuilt(std::nullopt, shortID), std::optional(item.dir));
        // An unknown full id with the same short id only answers when the folder's item has that id.
        QVERIFY(!Store::index().dirIfBuilt("999999-" + shortID, std::nullopt));
        QCOMPARE(Store::index().dirIfBuilt("999999-" + shortID, shortID), std::optional(item.dir));
        Store::index().remove(item.dir);
        QVERIFY(!Store::index().dirIfBuilt(item.id, shortID));
    }

    // An own memo of a length no one types is held as its preview; windows, search and writes get the whole
    // text from disk, and a write of the held record never puts the preview in its place.
    void hugeOwnMemoHeldAsPreview() {
        ScratchStore store;
        const QString whole = QString(ItemIndex::longTextChars, u'가') + QStringLiteral("끝");
        const Item huge = memo(utc(2026, 3, 1, 1, 0), whole);
        const Item atBound = memo(utc(2026, 3, 1, 2, 0), QString(ItemIndex::longTextChars, u'나'));
        const ItemList listed = Store::loadAll();
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed[0].text->size(), ItemIndex::previewChars);
        QVERIFY(listed[0].textIsPreview);
        QCOMPARE(listed[1].text->size(), ItemIndex::longTextChars);
        QVERIFY(!listed[1].textIsPreview);
        QCOMPARE(*Store::fullText(listed[0]), whole);
        QCOMPARE(*Store::withFullText(listed[0]).text, whole);
        QCOMPARE(Archive::search(listed, QStringLiteral("끝"))->size(), 1);

        Item pinned = listed[0];
        pinned.pinned = true;
        Store::writeMeta(pinned);
        QCOMPARE(*Store::readMeta(huge.dir)->text, whole);
        QVERIFY(Store::loadAll()[0].isPinned());
        // Without its text file the whole text comes from "meta.json".
        QVERIFY(QFile::remove(Store::loadAll()[0].dir + "/" + ItemFile::memo));
        QCOMPARE(*Store::fullText(Store::loadAll()[0]), whole);
        Q_UNUSED(atBound);
    }

    // A memo folder whose "meta.json" cannot be read or decoded is left out of the list with one log line
    // (path and reason) per index build, and its files are left as they were. A FIFO in its place does not
    // hold the build, nor does a link to /dev/zero or a sparse 40 GB file. The unreadable case runs as an
    // unprivileged user (root reads anything).
    void unreadableMemosAreLoggedOnce() {
        const bool unprivileged = ::geteuid() != 0;
        if (!unprivileged) {
            // Root reads anything: the unreadable case is shown by a run as an unprivileged user.
            SKIP_UNDER_THREAD_SANITIZER("runs itself again as an unprivileged user in a child process");
            SKIP_UNDER_THREAD_SANITIZER("runs itself again as an unprivileged user in a child process");
            QString output;
            QVERIFY2(passesUnprivileged("unreadableMemosAreLoggedOnce", &output), qPrintable(output));
        }
        ScratchStore store;
        const Item good = memo(utc(2026, 3, 1, 1, 0), "멀쩡");
        const QList<std::pair<QString, std::function<void(const QString& meta)>>> cases = {
            {"junk", [](const QString& meta) { QVERIFY(writeBytes(meta, "{ not json")); }},
            {"empty", [](const QString& meta) { QVERIFY(writeBytes(meta, "")); }},
            {"folder", [](const QString& meta) { QVERIFY(QDir().mkpath(meta)); }},
            {"wrong type",
             [](const QString& meta) {
                 QVERIFY(
                     writeBytes(meta, R"({"id": 5, "createdAt": "x", "kind": "text", "linkStrength": "none",
                                             "dir": "d", "source": {}})"));
             }},
            {"fifo",
             [](const QString& meta) { QVERIFY(::mkfifo(QFile::encodeName(meta).constData(), 0644) == 0); }},
            {"link to /dev/zero",
             [](const QString& meta) { QVERIFY(QFile::link(QStringLiteral("/dev/zero"), meta)); }},
            {"sparse 40 GB",
             [](const QString& meta) {
                 QFile file(meta);
                 QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(40LL * 1024 * 1024 * 1024));
             }},
            {"mode 000",
             [&good](const QString& meta) {
                 Item hidden = good;
                 hidden.id = QStringLiteral("010000-hidden");
                 QVERIFY(writeBytes(meta, Store::encoder.encode(hidden.toJson())));
                 QVERIFY(::chmod(QFile::encodeName(meta).constData(), 0) == 0);
             }},
        };
        QStringList bad;
        for (int i = 0; i < cases.size(); ++i) {
            if (cases[i].first == "mode 000" && !unprivileged)
                continue;
            const QString folder = Store::itemsRoot() + "/2026-03-01/bad-" + QString::number(i);
            QDir(folder).removeRecursively();
            QVERIFY(QDir().mkpath(folder));
            cases[i].second(folder + "/meta.json");
            bad << folder;
        }
        const auto skippedLines = [&] {
            const QString text = logText();
            QHash<QString, int> seen;
            for (const QString& line : text.split('\n'))
                for (const QString& folder : bad)
                    if (line.contains("index: skipped " + folder + ": "))
                        seen[folder] += 1;
            return seen;
        };
        for (int build = 1; build <= 2; ++build) {
            Store::index().invalidate();
            const ItemList listed = Store::loadAll();
            QCOMPARE(listed.size(), 1);
            QCOMPARE(listed[0].id, good.id);
            Store::loadAll(); // no new build, no new line
            const auto seen = skippedLines();
            for (const QString& folder : bad)
                QVERIFY2(seen.value(folder) == build, qPrintable(folder));
        }
        // The files are as they were.
        struct stat info;
        QVERIFY(::lstat(QFile::encodeName(bad[4] + "/meta.json").constData(), &info) == 0 &&
                S_ISFIFO(info.st_mode));
        QCOMPARE(QFile(bad[0] + "/meta.json").size(), qint64(10));
        if (unprivileged) {
            QVERIFY(::stat(QFile::encodeName(bad[7] + "/meta.json").constData(), &info) == 0);
            QCOMPARE(int(info.st_mode & 07777), 0);
        }
    }

    void notePreviewAndBody() {
        ScratchStore store;
        const QString longText = QString(2200, u'가');
        const Item big = note("n-bigbigbig", longText);
        note("n-exact400", QString(400, u'나'));
        note("n-over401", QString(401, u'다'));
        Item sticky;
        sticky.id = "s-sticky0001";
        sticky.createdAt = isoString(utc(2026, 2, 1, 1, 0));
        sticky.kind = ItemKind::sticky;
        sticky.text = QString(900, u'라');
        sticky.dir = ItemNames::folder(sticky);
        Store::writeMeta(sticky);
        QHash<QString, int> lengths;
        for (const Item& item : Store::loadAll())
            lengths.insert(item.id, graphemeCount(*item.text));
        QCOMPARE(lengths.value("n-bigbigbig"), 400);
        QCOMPARE(lengths.value("n-exact400"), 400);
        QCOMPARE(lengths.value("n-over401"), 400);
        QCOMPARE(lengths.value("s-sticky0001"), 900);

        Item listed;
        for (const Item& item : Store::loadAll())
            if (item.id == big.id)
                listed = item;
        QCOMPARE(*Store::fullText(listed), longText);
        QCOMPARE(*Store::withFullText(listed).text, longText);
        // A rewritten note is read afresh.
        Item changed = listed;
        changed.text = QStringLiteral("짧은 글");
        Store::writeMeta(changed);
        QCOMPARE(*Store::fullText(listed), QStringLiteral("짧은 글"));
        // Without a memo file the preview stands in.
        QFile::remove(listed.dir + "/메모.txt");
        Store::writeMeta(changed);
        QCOMPARE(*Store::fullText(changed), QStringLiteral("짧은 글"));
    }

    void cachedReads() {
        ScratchStore store;
        Item item = memo(utc(2026, 3, 1, 1, 0), "처음");
        const QDateTime stamp = utc(2026, 3, 1, 1, 0);
        {
            QFile meta(item.dir + "/meta.json");
            QVERIFY(meta.open(QIODevice::ReadWrite));
            meta.setFileTime(stamp, QFileDevice::FileModificationTime);
        }
        QCOMPARE(*Store::readMetaCached(item.dir)->text, QStringLiteral("처음"));
        // A cached entry is served while the modification time stays; a new time reads again.
        QByteArray bytes = readAll(item.dir + "/meta.json");
        QFile file(item.dir + "/meta.json");
        QVERIFY(file.open(QIODevice::ReadWrite));
        file.write(bytes.replace(QStringLiteral("처음").toUtf8(), QStringLiteral("다음").toUtf8()));
        file.flush();
        file.setFileTime(stamp, QFileDevice::FileModificationTime);
        file.close();
        QCOMPARE(*Store::readMetaCached(item.dir)->text, QStringLiteral("처음"));
        QFile again(item.dir + "/meta.json");
        QVERIFY(again.open(QIODevice::ReadWrite));
        again.setFileTime(stamp.addSecs(5), QFileDevice::FileModificationTime);
        again.close();
        QCOMPARE(*Store::readMetaCached(item.dir)->text, QStringLiteral("다음"));
        QVERIFY(!Store::readMetaCached(store.path("nothing")));
    }

    void warmUpBuildsInTheBackground() {
        ScratchStore store;
        memo(utc(2026, 3, 1, 1, 0), "a");
        Store::index().invalidate();
        Store::index().warmUp();
        QVERIFY(Dispatch::runLoopUntil([] { return Store::index().isBuilt(); }, 10));
        QCOMPARE(Store::loadAll().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestStoreIndex)
#include "tst_store_index.moc"
