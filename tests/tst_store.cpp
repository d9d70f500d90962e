#include "store_fixture.h"

#include "foundation/Dates.h"
#include "foundation/StoreRecovery.h"
#include "platform/AtomicFile.h"
#include "platform/DiskFault.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

class TestStore : public QObject {
    Q_OBJECT

    static Item photoMemo(ScratchStore& store, const QDateTime& at = utc(2026, 3, 1, 0, 33, 15)) {
        Item item = Store::newItem(at, ItemKind::photoOnly, SourceContext::empty(), LinkStrength::strong);
        const QString shot = store.path("Screenshot " + item.id + ".png");
        writeBytes(shot, "PNGDATA");
        Store::attachPhoto(item, shot);
        return Store::writeMeta(item);
    }

private slots:
    void newMemo() {
        ScratchStore store;
        const QDateTime at = utc(2026, 3, 1, 0, 33, 15);
        const Item item =
            Store::newItem(at, ItemKind::text, SourceContext{"Safari", {}, {}, {}}, LinkStrength::none);
        QVERIFY(
            QRegularExpression("^093315-[abcdefghjkmnpqrstuvwxyz23456789]{6}$").match(item.id).hasMatch());
        QCOMPARE(item.createdAt, QStringLiteral("2026-03-01T00:33:15.000Z"));
        QCOMPARE(QFileInfo(item.dir).absolutePath(), Store::orvalinRoot() + "/2026-03-01");
        QVERIFY(QFileInfo(item.dir).isDir());
        QVERIFY(!QFile::exists(item.dir + "/meta.json"));
    }

    void photoLinkAndCopy() {
        ScratchStore store;
        Item item = Store::newItem(ItemKind::photoOnly, SourceContext::empty(), LinkStrength::strong);
        const QString shot = store.path("Screenshot.PNG");
        QVERIFY(writeBytes(shot, "PNGDATA"));
        QVERIFY(Store::attachPhoto(item, shot));
        QCOMPARE(*item.photoFile, QStringLiteral("사진.png"));
        QCOMPARE(*item.photoOriginalPath, shot);
        QCOMPARE(Store::lastPhotoSave, std::optional(Store::PhotoSave::link));
        QCOMPARE(linkCount(shot), nlink_t(2));
        QFile::remove(shot);
        QCOMPARE(readAll(*item.photoURL()), QByteArray("PNGDATA"));

        // Forced link failure: a copy, and the log says why.
        Item second = Store::newItem(ItemKind::photoOnly, SourceContext::empty(), LinkStrength::strong);
        QVERIFY(writeBytes(shot, "OTHER"));
        Store::forceLinkFailure = true;
        const bool attached = Store::attachPhoto(second, shot);
        Store::forceLinkFailure = false;
        QVERIFY(attached);
        QCOMPARE(Store::lastPhotoSave, std::optional(Store::PhotoSave::copy));
        QCOMPARE(linkCount(shot), nlink_t(1));
        QCOMPARE(readAll(*second.photoURL()), QByteArray("OTHER"));
        QVERIFY(logText().contains("photo: hard link failed ("));

        // A missing screenshot leaves the memo without photo fields.
        Item third = Store::newItem(ItemKind::photoOnly, SourceContext::empty(), LinkStrength::strong);
        QVERIFY(!Store::attachPhoto(third, store.path("gone.png")));
        QVERIFY(!third.photoFile && !third.photoOriginalPath);
        QVERIFY(logText().contains("photo copy failed: "));
    }

    void photoThroughSymbolicLink() {
        // A screenshot name that is a relative link: the memo gets the picture itself, not a copy of the link
        // that would point nowhere from inside the memo folder.
        ScratchStore store;
        QVERIFY(QDir().mkpath(store.path("shots")));
        QVERIFY(writeBytes(store.path("shots/real.png"), "PNGDATA"));
        QVERIFY(QFile::link("real.png", store.path("shots/Screenshot.png")));
        Item item = Store::newItem(ItemKind::photoOnly, SourceContext::empty(), LinkStrength::strong);
        QVERIFY(Store::attachPhoto(item, store.path("shots/Screenshot.png")));
        QVERIFY(!QFileInfo(*item.photoURL()).isSymLink());
        QCOMPARE(readAll(*item.photoURL()), QByteArray("PNGDATA"));
        QCOMPARE(linkCount(store.path("shots/real.png")), nlink_t(2));
        QFile::remove(store.path("shots/Screenshot.png"));
        QFile::remove(store.path("shots/real.png"));
        QCOMPARE(readAll(*item.photoURL()), QByteArray("PNGDATA"));
    }

    void writeAndReadBack() {
        ScratchStore store;
        Item item = Store::newItem(ItemKind::text, SourceContext::empty(), LinkStrength::none);
        item.text = QStringLiteral("첫 줄\n둘째 줄\n");
        item.transcript = QStringLiteral("받아쓴 말");
        const Store::WriteResult written = Store::writeMeta(item);
        QVERIFY(written.ok());
        QCOMPARE(written.item, item);
        QCOMPARE(Store::readMeta(item.dir), std::optional<Item>(item));
        QCOMPARE(QString::fromUtf8(readAll(item.dir + "/메모.txt")), *item.text);
        QCOMPARE(QString::fromUtf8(readAll(item.dir + "/받아쓴 글.txt")), *item.transcript);
        QVERIFY(readAll(item.dir + "/meta.json").startsWith("{\n  \"createdAt\" : "));
        // Only meta.json and the two texts; no temporary file left behind.
        QCOMPARE(QDir(item.dir).entryList(QDir::Files | QDir::Hidden).size(), 3);
    }

    void parsedTimesFollowTheirTexts() {
        const QByteArray json =
            R"({"id":"a","createdAt":"2026-03-01T00:33:15.000Z","kind":"note","source":{},)"
            R"("linkStrength":"none","dir":"d","modifiedAt":"2026-03-02T00:00:00Z"})";
        auto item = Item::decode(json);
        QVERIFY(item);
        QCOMPARE(item->created(), utc(2026, 3, 1, 0, 33, 15));
        QCOMPARE(item->modified(), utc(2026, 3, 2, 0, 0, 0));
        // Times changed after decoding are read anew, in the record and in any copy of it.
        Item edited = *item;
        edited.createdAt = QStringLiteral("2025-01-01T00:00:00Z");
        edited.modifiedAt.reset();
        QCOMPARE(edited.created(), utc(2025, 1, 1, 0, 0, 0));
        QCOMPARE(edited.modified(), utc(2025, 1, 1, 0, 0, 0));
        edited.createdAt = QStringLiteral("not a time");
        QCOMPARE(edited.created(), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
        edited.modifiedAt = QStringLiteral("2024-05-05T05:05:05Z");
        QCOMPARE(edited.modified(), utc(2024, 5, 5, 5, 5, 5));
        // Nothing parsed ahead is written out or compared.
        Item fresh = edited;
        fresh.parsedCreated = {};
        fresh.parsedModified = {};
        QCOMPARE(fresh, edited);
        QCOMPARE(Store::encoder.encode(fresh.toJson()), Store::encoder.encode(edited.toJson()));
    }

    void kindChangeMovesFolder() {
        ScratchStore store;
        QVERIFY(Store::loadAll().isEmpty()); // build the index
        const Item photo = photoMemo(store);
        const QString oldDir = photo.dir;
        QVERIFY(QFileInfo(oldDir).fileName().contains(QStringLiteral("사진만")));

        Item changed = photo;
        changed.kind = ItemKind::text;
        changed.text = QStringLiteral("메모");
        const Item stored = Store::writeMeta(changed);
        QCOMPARE(QFileInfo(stored.dir).fileName(),
                 QStringLiteral("09.33 텍스트 메모 (%1)").arg(ItemNames::shortID(photo.id)));
        QVERIFY(!QFileInfo::exists(oldDir));
        QVERIFY(QFile::exists(stored.dir + "/사진.png"));
        QVERIFY(logText().contains(QStringLiteral("storage: renamed ") + QFileInfo(oldDir).fileName() +
                                   " → 2026-03-01/"));

        // Found again through the old path, and indexed once, at the new path.
        QCOMPARE(Store::readMeta(oldDir)->dir, stored.dir);
        QVERIFY(!Store::readMetaRaw(oldDir));
        QCOMPARE(photo.dirURL(), stored.dir);
        QCOMPARE(*photo.photoURL(), stored.dir + "/사진.png");
        const QList<Item> all = Store::loadAll();
        QCOMPARE(all.size(), 1);
        QCOMPARE(all.first().dir, stored.dir);
        QCOMPARE(*all.first().text, QStringLiteral("메모"));

        // Writing the held copy with the old folder goes to the new folder.
        Item held = photo;
        held.kind = ItemKind::photoOnly;
        const Item back = Store::writeMeta(held);
        QCOMPARE(back.dir, oldDir);
        QVERIFY(!QFileInfo::exists(stored.dir));
    }

    void importedItemsFollowTitleAndFolder() {
        ScratchStore store;
        Item note;
        note.id = "n-abcdef0123456789abcd";
        note.createdAt = "2026-03-01T00:00:00.000Z";
        note.kind = ItemKind::note;
        note.noteTitle = QStringLiteral("장보기");
        note.folder = QStringLiteral("가게");
        note.dir = ItemNames::folder(note);
        QDir().mkpath(note.dir);
        note = Store::writeMeta(note);
        note.noteTitle = QStringLiteral("새 제목");
        note.folder = QStringLiteral("집");
        const Item moved = Store::writeMeta(note);
        QCOMPARE(moved.dir, Store::appleNotesRoot() + QStringLiteral("/집/2026-03-01 새 제목 (abcdef)"));
        QCOMPARE(moved.id, note.id);
        QVERIFY(!QFileInfo::exists(Store::appleNotesRoot() + QStringLiteral("/가게")));

        Item sticky;
        sticky.id = "s-4f1a2b0000";
        sticky.createdAt = "2026-03-01T00:00:00.000Z";
        sticky.kind = ItemKind::sticky;
        sticky.text = QStringLiteral("전화할 곳");
        sticky.dir = ItemNames::folder(sticky);
        QDir().mkpath(sticky.dir);
        sticky = Store::writeMeta(sticky);
        sticky.text = QStringLiteral("인쇄소\n전화할 곳");
        QCOMPARE(QFileInfo(Store::writeMeta(sticky).item.dir).fileName(),
                 QStringLiteral("2026-03-01 인쇄소 (4f1a2b)"));
        QVERIFY(QFileInfo(Store::stickiesRoot()).isDir()); // a root is never removed
    }

    void takenNameGetsFullId() {
        ScratchStore store;
        const Item photo = photoMemo(store);
        Item changed = photo;
        changed.kind = ItemKind::text;
        const QString wanted = ItemNames::folder(changed);
        QVERIFY(QDir().mkpath(wanted));
        writeBytes(wanted + "/other", "x");
        const Item stored = Store::writeMeta(changed);
        QCOMPARE(stored.dir, ItemNames::folder(changed, true));
        QCOMPARE(readAll(wanted + "/other"), QByteArray("x"));
    }

    void neverMovesOntoAFolder() {
        ScratchStore store;
        const QString a = store.path("a"), b = store.path("b");
        QVERIFY(QDir().mkpath(a) && QDir().mkpath(b));
        writeBytes(a + "/meta.json", "{}");
        QVERIFY(!Store::moveFolder(a, b).isEmpty());
        QVERIFY(QFile::exists(a + "/meta.json"));
        QVERIFY(QFileInfo(b).isDir());
        QVERIFY(Store::moveFolder(a, store.path("c")).isEmpty());
        QVERIFY(QFile::exists(store.path("c/meta.json")));
    }

    void failedWriteIsReported() {
        ScratchStore store;
        Item item = Store::newItem(ItemKind::text, SourceContext::empty(), LinkStrength::none);
        item.text = QStringLiteral("처음");
        QVERIFY(Store::writeMeta(item).ok());
        QCOMPARE(*Store::loadAll().first().text, QStringLiteral("처음"));

        // meta.json cannot be replaced while a folder holds its name.
        QVERIFY(QFile::remove(item.dir + "/meta.json"));
        QVERIFY(QDir().mkdir(item.dir + "/meta.json"));
        item.text = QStringLiteral("나중");
        const Store::WriteResult result = Store::writeMeta(item);
        QVERIFY(!result.ok());
        QVERIFY(result.failure.startsWith("meta.json"));
        QCOMPARE(*Store::loadAll().first().text, QStringLiteral("처음"));
        QVERIFY(logText().contains("storage: write failed"));
    }

    void newFolderAppearsWhole() {
        ScratchStore store;
        Item sticky;
        sticky.id = "s-77aa000000";
        sticky.createdAt = "2026-03-01T00:00:00.000Z";
        sticky.kind = ItemKind::sticky;
        sticky.text = QStringLiteral("새 폴더");
        sticky.dir = ItemNames::folder(sticky);
        QString seenInside;
        const Store::WriteResult written = Store::writeNewFolder(sticky, [&](const QString& folder) {
            seenInside = folder;
            QVERIFY(!QFileInfo::exists(sticky.dir)); // not in place while it is put together
            writeBytes(folder + "/그림 1.png", "PNG");
        });
        QVERIFY(written.ok());
        QVERIFY(seenInside.startsWith(Store::itemsRoot() + "/."));
        QCOMPARE(readAll(sticky.dir + "/그림 1.png"), QByteArray("PNG"));
        QCOMPARE(Store::readMeta(sticky.dir)->text, sticky.text);
        QCOMPARE(readAll(sticky.dir + "/메모.txt"), QByteArray("새 폴더"));

        // Never onto what is there: the folder in place stays as it was, nothing is left behind.
        Item other = sticky;
        other.text = QStringLiteral("다른 것");
        const qsizetype mark = logText().size();
        QVERIFY(!Store::writeNewFolder(other, {}).ok());
        QCOMPARE(Store::readMeta(sticky.dir)->text, sticky.text);
        QVERIFY(logText().mid(mark).contains("storage: write failed"));
        QCOMPARE(QDir(Store::itemsRoot()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());

        // What a killed writer left is cleared; what a live one is putting together is not.
        const QString dead = Store::itemsRoot() + "/.unfinished-999999999-x";
        const QString live = Store::itemsRoot() + "/.unfinished-" + QString::number(::getppid()) + "-x";
        QVERIFY(QDir().mkpath(dead) && QDir().mkpath(live));
        Store::removeUnfinishedFolders();
        QVERIFY(!QFileInfo::exists(dead));
        QVERIFY(QFileInfo::exists(live));
    }

    // A clean-up of the store removes a link where it cleans as a link, or leaves it, and never reaches
    // through it: the launch clean-up of unfinished folders, the removal of an emptied folder.
    void cleanUpsNeverReachThroughALink_data() {
        QTest::addColumn<QString>("place");
        QTest::addColumn<bool>("linkGoes");
        QTest::newRow("launch clean-up") << "items/.unfinished-999999999-x" << true;
        QTest::newRow("emptied folder") << "오발린 메모/2026-03-01" << false;
    }
    void cleanUpsNeverReachThroughALink() {
        QFETCH(QString, place);
        QFETCH(bool, linkGoes);
        ScratchStore store;
        // A folder of the user's that holds only what an emptied folder may hold.
        const QString folder = store.path("user");
        QVERIFY(writeBytes(folder + "/.DS_Store", "the user's own"));
        QVERIFY(plantNonFile(dataDir() + "/" + place, "link", folder));
        Store::removeUnfinishedFolders();
        Store::removeIfEmpty(dataDir() + "/" + place);
        QCOMPARE(!QFileInfo(dataDir() + "/" + place).isSymLink(), linkGoes);
        QCOMPARE(readAll(folder + "/.DS_Store"), QByteArray("the user's own"));
    }

    // An append cut short (a full disk) is taken back: the journal ends on its last whole line, and the next
    // append with room starts a line of its own.
    void journalLineCutShortIsTakenBack() {
        ScratchStore store;
        const auto memo = [](const QString& text) {
            Item item = Store::newItem(ItemKind::text, SourceContext::empty(), LinkStrength::none);
            item.text = text;
            return item;
        };
        const Item first = memo(QStringLiteral("첫째"));
        QVERIFY(Store::appendLine(first));
        const QByteArray before = readAll(Store::jsonlURL());
        const Item second = memo(QStringLiteral("word1 word2 word3 word4 word5 word6 word7"));
        for (const qint64 room : {qint64(20), qint64(0)}) {
            DiskFault::set(Store::itemsRoot(), room);
            QVERIFY(!Store::appendLine(second));
            DiskFault::clear();
            QCOMPARE(readAll(Store::jsonlURL()), before);
        }
        QVERIFY(logText().contains("storage: journal line failed for " + second.id + ": short write"));
        QVERIFY(Store::appendLine(second));
        const QList<QByteArray> lines = readAll(Store::jsonlURL()).split('\n');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(Item::decode(lines[1])->id, second.id);

        // A line a kill cut short in the middle stays, but the next record does not join it.
        QVERIFY(writeBytes(Store::jsonlURL(), before + Store::lineEncoder.encode(second.toJson()).left(30)));
        QVERIFY(Store::appendLine(second));
        QCOMPARE(readAll(Store::jsonlURL()).split('\n').size(), 4);
        QCOMPARE(Store::readJournal().size(), 2);
    }

    // A reader of a journal with broken lines keeps every record after them, and a record glued onto a
    // broken line's end; a broken line that holds a text like a record yields nothing of it.
    void journalWithBrokenLines() {
        const auto line = [](const QString& id, const QString& text) {
            Item item;
            item.id = id;
            item.createdAt = QStringLiteral("2026-03-01T00:00:00.000Z");
            item.kind = ItemKind::text;
            item.text = text;
            return Store::lineEncoder.encode(item.toJson());
        };
        const QByteArray tricky = line("x-tricky", QStringLiteral("{\"id\":\"fake\"} 그리고 {\"id\""));
        const QByteArray bytes = line("a", "하나") + "\n" + line("cut", "word1 word2 word3 word6").left(60) +
                                 line("b", "glued") + "\n" + tricky.left(tricky.size() - 3) + "\n" +
                                 line("c", "셋") + "\n" + line("d", "cut at the end").left(25);
        QStringList ids;
        for (const QJsonObject& record : Store::journalRecords(bytes))
            ids << record.value("id").toString();
        QCOMPARE(ids, QStringList({"a", "b", "c"}));
    }

    // A kill between the renames of a memo's write leaves the record ("meta.json", put in place first) and
    // its text disagreeing, with the text's temporary beside them; a kill while writing leaves temporaries.
    // At launch the temporaries go and the text is written again from the record; a folder rename never
    // carries them along.
    void writeStoppedByAKillIsPutRight() {
        ScratchStore store;
        Item memo = Store::newItem(utc(2026, 3, 1, 0, 30), ItemKind::text, SourceContext::empty(),
                                   LinkStrength::none);
        memo.text = QStringLiteral("옛 글");
        memo.transcript = QStringLiteral("받아쓴 말");
        memo = Store::writeMeta(memo);
        Item edited = memo;
        edited.text = QStringLiteral("새 글");
        QVERIFY(writeBytes(memo.dir + "/meta.json", Store::encoder.encode(edited.toJson())));
        QVERIFY(writeBeside(memo.dir + "/메모.txt", "새 글"));
        QVERIFY(writeBeside(memo.dir + "/meta.json", "{\"ha"));
        QVERIFY(writeBeside(memo.dir + "/받아쓴 글.txt", "받아"));
        QVERIFY(writeBytes(memo.dir + "/.meta.json.keep-me", "the user's"));

        Item photo = photoMemo(store, utc(2026, 3, 1, 0, 31));
        QVERIFY(writeBeside(photo.dir + "/meta.json", "{"));
        QVERIFY(writeBeside(photo.dir + "/메모.txt", "반쯤"));
        const QString photoDir = photo.dir;
        photo = *Store::saveMemo(photo, QStringLiteral("글이 생긴 사진"));
        QVERIFY(photo.dir != photoDir);
        const auto hidden = [](const QString& dir) {
            return QDir(dir).entryList(QDir::Hidden | QDir::Files).filter(QRegularExpression("^\\."));
        };
        QCOMPARE(hidden(photo.dir), QStringList());

        Store::putRightWhatKillsLeft();
        QCOMPARE(readAll(memo.dir + "/메모.txt"), QByteArray("새 글"));
        QCOMPARE(readAll(memo.dir + "/받아쓴 글.txt"), QByteArray("받아쓴 말"));
        QCOMPARE(Store::readMeta(memo.dir)->text, edited.text);
        QCOMPARE(hidden(memo.dir), QStringList{".meta.json.keep-me"});
        QVERIFY(logText().contains("storage: " + QFileInfo(memo.dir).fileName() +
                                   "/메모.txt written again from its record"));
        QCOMPARE(readAll(photo.dir + "/메모.txt"), QByteArray("글이 생긴 사진"));
    }

    // Each hidden name beside a memo, found at launch: only the writer's own temporaries go, and only they
    // make the launch write the text again from the record. An editor's swap file, a user's own file and
    // the shorter form an earlier release gave its temporaries stay, and so does what the user saved into
    // the text file.
    void hiddenNamesBesideAMemo_data() {
        QTest::addColumn<QString>("beside");
        QTest::addColumn<bool>("writers");
        QTest::newRow("the writer's temporary of the record") << "meta.json" << true;
        QTest::newRow("the writer's temporary of the text") << "메모.txt" << true;
        QTest::newRow("the writer's temporary of the transcript") << "받아쓴 글.txt" << true;
        QTest::newRow("an editor's swap file") << ".메모.txt.swp" << false;
        QTest::newRow("a user's notes") << ".meta.json.notes" << false;
        QTest::newRow("an earlier release's form") << ".메모.txt.k3x9a" << false;
        QTest::newRow("the writer's mark, cut short") << ".meta.json.orvalin-tmp-12ab" << false;
    }
    void hiddenNamesBesideAMemo() {
        QFETCH(QString, beside);
        QFETCH(bool, writers);
        ScratchStore store;
        Item memo = Store::newItem(utc(2026, 3, 1, 0, 30), ItemKind::text, SourceContext::empty(),
                                   LinkStrength::none);
        memo.text = QStringLiteral("기록의 글");
        memo.transcript = QStringLiteral("받아쓴 말");
        memo = Store::writeMeta(memo);
        QVERIFY(writeBytes(memo.dir + "/메모.txt", "편집기로 고친 글"));
        QString hidden = beside;
        if (writers) {
            // What a write stopped before putting it in place leaves.
            const auto left = writeBeside(memo.dir + "/" + beside, "반쯤");
            QVERIFY(left);
            hidden = QFileInfo(QFile::decodeName(left->temporary)).fileName();
        } else {
            QVERIFY(writeBytes(memo.dir + "/" + hidden, "the user's"));
        }

        Store::putRightWhatKillsLeft();
        QCOMPARE(QFileInfo::exists(memo.dir + "/" + hidden), !writers);
        QCOMPARE(readAll(memo.dir + "/메모.txt"),
                 writers ? QByteArray("기록의 글") : QByteArray("편집기로 고친 글"));
        QCOMPARE(readAll(memo.dir + "/받아쓴 글.txt"), QByteArray("받아쓴 말"));
        QCOMPARE(Store::readMeta(memo.dir)->text, std::optional<QString>("기록의 글"));
    }

    // Emptying a memo's text, killed between its steps: at the next launch the record and the text file
    // agree, with the text as it was when the record still held it and without it once the record did not.
    void emptyingATextKilledBetweenItsSteps_data() {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("textStays");
        QTest::newRow("text taken aside") << "text taken aside" << true;
        QTest::newRow("record in place") << "record in place" << false;
    }
    void emptyingATextKilledBetweenItsSteps() {
        SKIP_UNDER_THREAD_SANITIZER("forks a child that writes and is killed");
        QFETCH(QString, step);
        QFETCH(bool, textStays);
        ScratchStore store;
        Item memo = photoMemo(store);
        memo = *Store::saveMemo(memo, QStringLiteral("지울 글"));
        drainLog();
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            Store::betweenWriteSteps = [step](const QString& now) {
                if (now == step)
                    ::raise(SIGKILL);
            };
            Store::saveMemo(memo, QString());
            ::_exit(0);
        }
        int status = 0;
        QElapsedTimer waited;
        waited.start();
        while (::waitpid(child, &status, WNOHANG) == 0 && waited.elapsed() < 30000)
            QTest::qWait(20);
        if (waited.elapsed() >= 30000) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            QFAIL("the child neither reached the step nor ended");
        }
        QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        Store::index().invalidate();
        Store::putRightWhatKillsLeft();
        // The emptied memo may have been given a folder named anew before the kill.
        QStringList records;
        for (QDirIterator it(Store::orvalinRoot(), {"meta.json"}, QDir::Files, QDirIterator::Subdirectories);
             it.hasNext();)
            records << it.next();
        QCOMPARE(records.size(), 1);
        const QString dir = QFileInfo(records.first()).absolutePath();
        const auto stored = Store::readMeta(dir);
        QVERIFY(stored);
        QCOMPARE(stored->text, textStays ? std::optional<QString>("지울 글") : std::nullopt);
        QCOMPARE(QFileInfo::exists(dir + "/메모.txt"), bool(stored->text));
        if (stored->text)
            QCOMPARE(QString::fromUtf8(readAll(dir + "/메모.txt")), *stored->text);
        QCOMPARE(QDir(dir).entryList(QDir::Hidden | QDir::Files).filter(QRegularExpression("^\\.")),
                 QStringList());
    }

    // A memo's files change together: with room for only part of a write, nothing of it lands, and an
    // emptied text is not taken away before its record is written.
    void memoFilesChangeTogetherOnAFullDisk() {
        ScratchStore store;
        Item memo = photoMemo(store);
        memo = *Store::saveMemo(memo, QStringLiteral("옛 글"));
        memo = *Store::saveTranscript(memo, QStringLiteral("옛 받아쓰기"));
        const QString dir = memo.dir;
        const auto files = [&] {
            return QStringList{QString::fromUtf8(readAll(dir + "/메모.txt")),
                               QString::fromUtf8(readAll(dir + "/받아쓴 글.txt")),
                               *Store::readMeta(dir)->text, *Store::readMeta(dir)->transcript};
        };
        const QStringList before = files();
        for (qint64 room = 0;; room += 16) {
            DiskFault::set(dataDir(), room);
            const auto written = Store::editTranscript(memo, QStringLiteral("새 받아쓰기, 조금 더 길게"));
            DiskFault::clear();
            QVERIFY(written);
            if (*Store::readMeta(dir)->transcript != before[3]) {
                QCOMPARE(readAll(dir + "/받아쓴 글.txt"), QByteArray("새 받아쓰기, 조금 더 길게"));
                break;
            }
            QCOMPARE(files(), before);
            QCOMPARE(QDir(dir).entryList(QDir::Hidden | QDir::Files).filter(QRegularExpression("^\\.")),
                     QStringList());
            QVERIFY(room < 8192);
        }
        DiskFault::set(dataDir(), 0);
        Store::saveMemo(memo, QString());
        DiskFault::clear();
        const QString now = Store::resolveDir(dir, memo.id); // the folder may have taken its new name
        QCOMPARE(readAll(now + "/메모.txt"), QByteArray("옛 글"));
        QCOMPARE(Store::readMeta(now)->text, std::optional<QString>(QStringLiteral("옛 글")));
        QVERIFY(Store::saveMemo(memo, QString()));
        QVERIFY(!QFileInfo::exists(Store::resolveDir(dir, memo.id) + "/메모.txt"));
    }

    void journal() {
        ScratchStore store;
        QStringList ids;
        for (const QString& text : {QStringLiteral("하나"), QStringLiteral("둘\n셋"), QStringLiteral("넷")}) {
            Item item = Store::newItem(ItemKind::text, SourceContext::empty(), LinkStrength::none);
            item.text = text;
            QVERIFY(Store::appendLine(Store::writeMeta(item)));
            ids << item.id;
        }
        const QList<QByteArray> lines = readAll(Store::jsonlURL()).split('\n');
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines.last().isEmpty());
        for (int i = 0; i < 3; ++i) {
            auto item = Item::decode(lines[i]);
            QVERIFY(item);
            QCOMPARE(item->id, ids[i]);
        }
        QCOMPARE(*Item::decode(lines[1])->text, QStringLiteral("둘\n셋"));
    }

    void journalUnderConcurrentWriters() {
        ScratchStore store;
        Item item = Store::newItem(ItemKind::text, SourceContext::empty(), LinkStrength::none);
        item.text = QString(3000, u'가'); // long lines make torn writes show
        std::vector<std::thread> writers;
        for (int t = 0; t < 8; ++t)
            writers.emplace_back([item] {
                for (int i = 0; i < 50; ++i)
                    Store::appendLine(item);
            });
        for (auto& writer : writers)
            writer.join();
        const QList<QByteArray> lines = readAll(Store::jsonlURL()).split('\n');
        QCOMPARE(lines.size(), 401);
        for (int i = 0; i < 400; ++i)
            QVERIFY(Item::decode(lines[i]));
    }

    // Anything but a regular file where the journal belongs is left as it is and the line is skipped, at
    // once: a FIFO would hold the writer until a reader came, and a link is never written through.
    void journalThatCannotOpen_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("why");
        QTest::newRow("folder") << "folder"
                                << "a folder, not a file";
        QTest::newRow("FIFO") << "fifo"
                              << "not a regular file";
        QTest::newRow("link to /dev/zero") << "zero"
                                           << "a link, not followed";
        QTest::newRow("link to a file") << "link"
                                        << "a link, not followed";
    }
    void journalThatCannotOpen() {
        QFETCH(QString, kind);
        QFETCH(QString, why);
        ScratchStore store;
        const QString journal = Store::jsonlURL();
        QVERIFY(QDir().mkpath(Store::itemsRoot()));
        if (kind == "link")
            QVERIFY(writeBytes(store.path("elsewhere"), "kept\n"));
        QVERIFY(plantNonFile(journal, kind, store.path("elsewhere")));
        Item item = Store::newItem(ItemKind::text, SourceContext::empty(), LinkStrength::none);
        QVERIFY(!Store::appendLine(item));
        QCOMPARE(QFileInfo(journal).isDir(), kind == "folder");
        QCOMPARE(QFileInfo(journal).isSymLink(), kind == "zero" || kind == "link");
        if (kind == "link")
            QCOMPARE(readAll(store.path("elsewhere")), QByteArray("kept\n"));
        QVERIFY2(logText().contains("storage: journal line skipped for " + item.id + ": " + why),
                 qPrintable(logText().right(300)));
    }

    void movesMap() {
        ScratchStore store;
        StorageMoves& moves = StorageMoves::shared();
        moves.add("/a", "/b");
        StorageMoves::failWrites = true;
        QVERIFY(!moves.save());
        StorageMoves::failWrites = false;
        QVERIFY(!QFile::exists(StorageMoves::url()));
        // Still dirty: the next save writes the entry.
        QVERIFY(moves.save());
        QCOMPARE(readAll(StorageMoves::url()), QByteArray(R"({"\/a":"\/b"})"));

        // Each data folder has its own map.
        const QString first = dataDir();
        setDataDir(store.path("other"));
        QCOMPARE(moves.count(), 0);
        moves.add("/c", "/d");
        QVERIFY(moves.save());
        setDataDir(first);
        QCOMPARE(moves.target("/a"), std::optional<QString>("/b"));
        QVERIFY(!moves.target("/c"));
        // A damaged file is an empty map.
        writeBytes(StorageMoves::url(), "{\"x\": 1}");
        moves.reset();
        QCOMPARE(moves.count(), 0);
    }

    void resolvingFolders() {
        ScratchStore store;
        const QString a = store.path("data/items/2026-03-01/131637-np7nc8");
        const QString b = store.path("data/items/mid");
        const QString c = store.path("data/오발린 메모/2026-03-01/13.16 텍스트 메모 (np7nc8)");
        QVERIFY(QDir().mkpath(c));
        StorageMoves::shared().add(a, b);
        StorageMoves::shared().add(b, c);
        QCOMPARE(Store::resolveDir(a), c);
        QCOMPARE(Store::resolveDir(store.path("data/items/2026-03-01/../2026-03-01/131637-np7nc8")), c);
        QCOMPARE(Store::resolveDir(c), c);

        // Gone and unmapped: only a built index finds it by the id in its name.
        Item item = Store::newItem(ItemKind::text, SourceContext::empty(), LinkStrength::none);
        Store::writeMeta(item);
        const QString lost = store.path("nowhere/09.00 텍스트 메모 (" + ItemNames::shortID(item.id) + ")");
        QCOMPARE(Store::resolveDir(lost), lost);
        Store::loadAll();
        QCOMPARE(Store::resolveDir(lost), item.dir);
    }

    // Two memos whose ids share the short id of their folder names: each keeps a folder and record of its
    // own.
    void sharedShortIdsNeverShareAFolder_data() {
        QTest::addColumn<QString>("firstID");
        QTest::addColumn<QString>("secondID");
        QTest::addColumn<int>("kind");
        QTest::newRow("own memos, same minute and kind") << "093315-gdmmxz"
                                                         << "093340-gdmmxz" << int(ItemKind::text);
        QTest::newRow("notes") << "n-b51d01aaaa"
                               << "n-b51d01bbbb" << int(ItemKind::note);
        QTest::newRow("stickies") << "s-b51d01aaaa"
                                  << "s-b51d01bbbb" << int(ItemKind::sticky);
    }
    void sharedShortIdsNeverShareAFolder() {
        QFETCH(QString, firstID);
        QFETCH(QString, secondID);
        QFETCH(int, kind);
        ScratchStore store;
        Store::loadAll(); // the index is built: its short-id lookup is the one that went wrong
        const auto make = [&](const QString& id, const QString& text) {
            Item item;
            item.id = id;
            item.kind = ItemKind(kind);
            item.createdAt = "2026-03-01T00:33:15.000Z";
            item.text = text;
            item.noteTitle = text;
            QString dir = ItemNames::folder(item, false);
            if (Store::exists(dir))
                dir = ItemNames::folder(item, true);
            item.dir = dir;
            return item;
        };
        const Item first = Store::writeMeta(make(firstID, "첫째")).item;
        const Item second = Store::writeMeta(make(secondID, "둘째")).item;
        QVERIFY(first.dir != second.dir);
        const auto a = Store::readMetaRaw(first.dir), b = Store::readMetaRaw(second.dir);
        QVERIFY(a && b);
        QCOMPARE(a->id, firstID);
        QCOMPARE(b->id, secondID);
        QCOMPARE(*a->text, QString("첫째"));
        QCOMPARE(*b->text, QString("둘째"));
        QCOMPARE(Store::loadAll(true, true).size(), 2);

        // An edit reached through either memo's old record finds that memo, never its namesake.
        auto edited = Store::modify(second, [](Item& item) {
            item.text = QString("둘째, 고침");
            return true;
        });
        QVERIFY(edited);
        QCOMPARE(edited->id, secondID);
        QCOMPARE(*Store::readMetaRaw(first.dir)->text, QString("첫째"));
        QCOMPARE(Store::loadAll(true, true).size(), 2);
    }

    void ownMemosOfOneMinuteWithOneShortId() {
        ScratchStore store;
        const QDateTime at = utc(2026, 3, 1, 0, 33);
        Item first = Store::newItem(at, ItemKind::photoOnly, SourceContext::empty(), LinkStrength::none);
        Store::writeMeta(first);
        // The same minute, kind and short id: the second folder is named by the whole id.
        Item twin = first;
        twin.id = first.id.left(4) + "59-" + ItemNames::shortID(first.id);
        twin.dir = ItemNames::folder(twin);
        QCOMPARE(twin.dir, first.dir);
        const Item written = Store::writeMeta(twin).item;
        QCOMPARE(written.dir, ItemNames::folder(twin, true));
        QCOMPARE(Store::readMetaRaw(first.dir)->id, first.id);
        QCOMPARE(Store::readMetaRaw(written.dir)->id, twin.id);
    }

    void staleFolderTakenByAnother() {
        ScratchStore store;
        Store::loadAll();
        Item moved = Store::newItem(utc(2026, 3, 1, 0, 33), ItemKind::photoOnly, SourceContext::empty(),
                                    LinkStrength::none);
        const QString oldDir = moved.dir;
        moved.text = QString("글");
        moved.kind = ItemKind::text;
        moved = Store::writeMeta(moved).item; // renamed to the text memo name
        QVERIFY(moved.dir != oldDir);
        // Another memo with the same short id now holds the old name.
        Item other = moved;
        other.id = "000000-" + ItemNames::shortID(moved.id);
        other.kind = ItemKind::photoOnly;
        other.text.reset();
        other.dir = oldDir;
        QVERIFY(QDir().mkpath(oldDir));
        QCOMPARE(Store::writeMeta(other).item.dir, oldDir);
        // A write through the stale path goes to the memo's own folder, the other record stays whole.
        Item stale = moved.with(oldDir);
        stale.text = QString("글 고침");
        QCOMPARE(Store::writeMeta(stale).item.dir, moved.dir);
        QCOMPARE(Store::readMetaRaw(oldDir)->id, other.id);
        QCOMPARE(*Store::readMetaRaw(moved.dir)->text, QString("글 고침"));
    }

    void removingEmptyFolders() {
        ScratchStore store;
        const QString onlyDSStore = store.path("data/오발린 메모/d1"),
                      hidden = store.path("data/오발린 메모/d2");
        QDir().mkpath(onlyDSStore);
        QDir().mkpath(hidden);
        writeBytes(onlyDSStore + "/.DS_Store", "x");
        writeBytes(hidden + "/.keep", "x");
        Store::removeIfEmpty(onlyDSStore);
        Store::removeIfEmpty(hidden);
        QVERIFY(!QFileInfo::exists(onlyDSStore));
        QVERIFY(QFileInfo::exists(hidden));
        for (const QString& root : Store::newRoots() + QStringList{dataDir(), Store::itemsRoot()}) {
            QDir().mkpath(root);
            Store::removeIfEmpty(root);
            QVERIFY(QFileInfo(root).isDir());
        }
        QFile::remove(hidden + "/.keep");
        Store::removeIfEmpty(hidden);
        QVERIFY(!QFileInfo::exists(hidden));
    }
};

QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
