// The storage migration over a copy of a data folder in the earlier layout: where everything lands, what
// the journal keeps, resuming, the one-time repair of an older journal, and file renames that never swap a
// memo's picture.

#include "foundation/Dates.h"
#include "foundation/StorageMigration.h"

#include "store_fixture.h"
#include "test_support.h"

#include <QDirIterator>
#include <QTest>

namespace StorageMigration {
// Failure messages show the whole report.
char* toString(const Report& report) {
    // QTest finds this overload by argument-dependent lookup when a QCOMPARE of two Reports fails,
    // and it frees the returned string itself, so the text is copied out with qstrdup rather than
    // returned from a temporary QByteArray.
    return qstrdup(qPrintable(report.description()));
}
} // namespace StorageMigration

using StorageMigration::Entry;
using StorageMigration::Journal;
using StorageMigration::Report;

namespace {

// Every file under the folder by relative path, with its bytes.
QMap<QString, QByteArray> snapshot(const QString& root) {
    // Keys are paths relative to the root, so two snapshots of the same folder compare equal
    // wherever it lives. QMap keeps them sorted, so a QCOMPARE of two snapshots is
    // order-independent.
    QMap<QString, QByteArray> files;
    // QDir::Hidden pulls in dot files such as .DS_Store. Only files are listed, so an empty folder
    // never shows up here and has to be checked with a directory listing instead.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), readAll(path));
    }
    return files;
}

// Memo folders in the earlier layout, relative to the data folder: a date folder or a
// notes/stickies folder, then the memo's id as the folder name.
const QString textOld = QStringLiteral("items/2026-03-01/131637-np7nc8");
const QString voiceOld = QStringLiteral("items/2026-03-01/140210-vv2k3m");
const QString photoOld = QStringLiteral("items/2026-03-02/091500-pp3qrs");
const QString noteOld = QStringLiteral("items/notes/n-abcdefghij");
const QString stickyOld = QStringLiteral("items/stickies/s-stk123wxyz");
// Expected readable places. The time part of the id becomes hh.mm (131637 → 13.16), then a label,
// then in parentheses the six characters after the id's first dash (np7nc8, abcdef from
// abcdefghij, stk123 from stk123wxyz).
const QString textNew = QStringLiteral("오발린 메모/2026-03-01/13.16 텍스트 메모 (np7nc8)");
const QString voiceNew = QStringLiteral("오발린 메모/2026-03-01/14.02 음성 메모 (vv2k3m)");
const QString photoNew = QStringLiteral("오발린 메모/2026-03-02/09.15 사진만 (pp3qrs)");
const QString noteNew = QStringLiteral("애플 메모/업무/2026-02-20 회의- 3월 계획 (abcdef)");
const QString stickyNew = QStringLiteral("스티커 메모/2026-02-25 할 일 (stk123)");

// Old file → its place after the migration (the five "meta.json" files are checked on their own).
const QList<std::pair<QString, QString>> movedFiles = {
    {textOld + "/photo.png", textNew + "/사진.png"},
    {textOld + "/note.txt", textNew + "/메모.txt"},
    {voiceOld + "/voice.m4a", voiceNew + "/음성.m4a"},
    {voiceOld + "/transcript.txt", voiceNew + "/받아쓴 글.txt"},
    {photoOld + "/photo.jpg", photoNew + "/사진.jpg"},
    {stickyOld + "/image-1.png", stickyNew + "/그림 1.png"},
    {stickyOld + "/image-2.png", stickyNew + "/그림 2.png"},
};
// The order matters: verifyMigrated compares the journal's entries to this list index by index, so
// it must match the order the plan produces.
const QList<std::pair<QString, QString>> movedFolders = {
    {textOld, textNew}, {voiceOld, voiceNew},   {photoOld, photoNew},
    {noteOld, noteNew}, {stickyOld, stickyNew},
};

// Tests record logText().size() before a run and look only at what was appended after it, so
// messages from an earlier run cannot satisfy a contains check.
QString logSince(qsizetype offset) {
    return logText().mid(offset);
}

// A missing or undecodable meta.json yields a default Item, so the test fails on a comparison
// instead of dereferencing an empty optional.
Item decoded(const QByteArray& bytes) {
    auto item = Item::decode(bytes);
    return item ? *item : Item();
}

} // namespace

// Each slot runs on a fresh scratch store holding a copy of the legacy-store test data (init).
// Most slots drive StorageMigration::runIfNeeded and then check the disk, the journal and the log
// through the helpers below.
class TestMigration : public QObject {
    Q_OBJECT

    std::optional<ScratchStore> store;
    // Bytes of the data folder taken right after the copy. This is the reference for what every
    // file held before any migration ran.
    QMap<QString, QByteArray> legacy;

    // With no argument this gives the data folder itself; otherwise it gives the relative path
    // joined with "/", e.g. data("items") → dataDir() + "/items".
    QString data(const QString& relative = {}) const {
        return relative.isEmpty() ? dataDir() : dataDir() + "/" + relative;
    }

    // Everything of the legacy folder is in the readable layout, nothing lost, nothing else touched.
    void verifyMigrated() {
        const QMap<QString, QByteArray> now = snapshot(data());
        // The expected set holds the seven moved files, five meta.json files, items.jsonl and the
        // two bookkeeping files. That is 15 files, from the 13 the legacy copy starts with.
        QSet<QString> expected{QStringLiteral("items/items.jsonl"), QStringLiteral("storage-migration.json"),
                               QStringLiteral("storage-moves.json")};
        for (const auto& [from, to] : movedFiles) {
            expected.insert(to);
            // Moved files must keep their exact bytes. A missing target compares an empty
            // QByteArray against the old content and fails.
            QCOMPARE(now.value(to), legacy.value(from));
        }
        for (const auto& [from, to] : movedFolders)
            expected.insert(to + "/meta.json");
        // Exact set equality means no extra file appeared and no file was left at an old path.
        QCOMPARE(QSet<QString>(now.keyBegin(), now.keyEnd()), expected);
        QCOMPARE(now.value("items/items.jsonl"), legacy.value("items/items.jsonl"));
        // Snapshots cannot see empty folders, so the old date, notes and stickies folders are
        // checked directly: only items.jsonl may remain under items.
        QCOMPARE(QDir(data("items")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{"items.jsonl"});

        for (const auto& [from, to] : movedFolders) {
            // Only dir and the readable file names differ from the earlier record.
            const Item before = decoded(legacy.value(from + "/meta.json"));
            Item after = decoded(now.value(to + "/meta.json"));
            QCOMPARE(after.dir, data(to));
            if (after.photoFile)
                QVERIFY2(QFile::exists(data(to) + "/" + *after.photoFile), qPrintable(*after.photoFile));
            if (after.voiceFile)
                QVERIFY2(QFile::exists(data(to) + "/" + *after.voiceFile), qPrintable(*after.voiceFile));
            // The fields that may legitimately differ are copied back from the old record, so the
            // == below compares every other field.
            after.dir = before.dir;
            after.photoFile = before.photoFile;
            after.voiceFile = before.voiceFile;
            QVERIFY2(after == before, qPrintable(to));
            // Old paths still lead to the memo.
            const auto viaOld = Store::readMeta(data(from));
            QVERIFY2(viaOld && viaOld->id == before.id, qPrintable(from));
            // An Item whose dir is the old folder must resolve its dirURL to the new folder.
            QCOMPARE(before.with(data(from)).dirURL(), data(to));
        }
        // The records must name the renamed files exactly. The sticky's photoFile points at its
        // first picture. The note has neither field, so it is not checked here.
        QCOMPARE(decoded(now.value(textNew + "/meta.json")).photoFile, std::optional<QString>("사진.png"));
        QCOMPARE(decoded(now.value(voiceNew + "/meta.json")).voiceFile, std::optional<QString>("음성.m4a"));
        QCOMPARE(decoded(now.value(photoNew + "/meta.json")).photoFile, std::optional<QString>("사진.jpg"));
        QCOMPARE(decoded(now.value(stickyNew + "/meta.json")).photoFile,
                 std::optional<QString>("그림 1.png"));

        QStringList ids;
        // The ids are sorted before comparing, so the check does not depend on the order loadAll
        // returns items in.
        for (const Item& item : Store::loadAll(false, true))
            ids << item.id;
        ids.sort();
        QCOMPARE(ids, (QStringList{"091500-pp3qrs", "131637-np7nc8", "140210-vv2k3m", "n-abcdefghij",
                                   "s-stk123wxyz"}));

        const auto journal = StorageMigration::loadJournal();
        QVERIFY(journal && journal->finished);
        // There is one entry per moved folder, with from/to as absolute paths under the data
        // folder, and every entry has both moved and filesDone set.
        QCOMPARE(journal->entries.size(), movedFolders.size());
        for (qsizetype i = 0; i < movedFolders.size(); ++i) {
            const Entry& entry = journal->entries[i];
            QCOMPARE(entry.from, data(movedFolders[i].first));
            QCOMPARE(entry.to, data(movedFolders[i].second));
            QVERIFY(entry.moved && entry.filesDone);
        }
    }

    // A second run must report only alreadyDone and leave every byte of the data folder exactly as
    // it was.
    void verifyNothingLeftToDo() {
        const auto before = snapshot(data());
        QCOMPARE(StorageMigration::runIfNeeded(), Report{.alreadyDone = true});
        QCOMPARE(snapshot(data()), before);
    }

private slots:
    void init() {
        // emplace builds a fresh scratch store for each slot; cleanup destroys it, so no test sees
        // another's files.
        store.emplace();
        copyTree(ORVALIN_TEST_DATA "/legacy-store", data());
        legacy = snapshot(data());
        // The legacy copy holds 7 moved files, 5 meta.json files and items.jsonl. A different
        // count means the test data changed and the expectations below no longer hold.
        QCOMPARE(legacy.size(), 13);
    }
    void cleanup() { store.reset(); }

    void freshRunMovesEverythingOnce() {
        const qsizetype logStart = logText().size();
        const Report report = StorageMigration::runIfNeeded();
        // Seven renamed files is the size of movedFiles: two for the text memo, two for the voice
        // memo, one for the photo memo and two for the sticky.
        QCOMPARE(report.description(),
                 QStringLiteral("Report(alreadyDone: false, planned: 5, moved: 5, resumed: 0, "
                                "filesRenamed: 7, skipped: 0, failed: 0, interrupted: false)"));
        verifyMigrated();
        QVERIFY(logSince(logStart).contains(
            "storage migration: 5 folders moved, 7 files renamed, 0 skipped, 0 failed (5 planned) in "));
        const auto journal = StorageMigration::loadJournal();
        QCOMPARE(journal->version, qint64(3));
        verifyNothingLeftToDo();
    }

    void stoppedRunResumesToTheEnd() {
        const qsizetype logStart = logText().size();
        // The argument stops the run after two entries. The text and voice memos move, with 2 + 2
        // = 4 renamed files.
        const Report stopped = StorageMigration::runIfNeeded(2);
        QCOMPARE(stopped, (Report{.planned = 5, .moved = 2, .filesRenamed = 4, .interrupted = true}));
        auto journal = StorageMigration::loadJournal();
        QVERIFY(journal && !journal->finished);
        QCOMPARE(journal->entries.size(), 5);
        QVERIFY(journal->entries[1].moved && !journal->entries[2].moved);
        // The raw file must not even contain a finished key until the run completes.
        QVERIFY(readAll(StorageMigration::journalURL()).indexOf("finished") < 0);
        QVERIFY(QFile::exists(data(textNew)) && QFile::exists(data(photoOld)));
        QVERIFY(logSince(logStart).contains("storage migration: stopped after 2 (test)"));

        const Report resumed = StorageMigration::runIfNeeded();
        // The resume moves the remaining three folders and renames 1 photo + 2 sticky pictures = 3
        // files. resumed counts the two entries already done.
        QCOMPARE(resumed, (Report{.planned = 5, .moved = 3, .resumed = 2, .filesRenamed = 3}));
        const QString log = logSince(logStart);
        QVERIFY(log.contains("storage migration: resuming (2/5 already done)"));
        QVERIFY(log.contains("storage migration: 3 folders moved, 3 files renamed, 0 skipped, 0 failed "
                             "(5 planned, resumed) in "));
        verifyMigrated();
        verifyNothingLeftToDo();
    }

    // An ending signal at launch: asked between entries, here while the third waits.
    void endingStopsBetweenEntriesAndTheNextRunFinishes() {
        const qsizetype logStart = logText().size();
        int asked = 0;
        // The callback is asked before each entry and answers true on its third call, so exactly
        // two entries are completed, as with the limit of 2.
        const Report stopped = StorageMigration::runIfNeeded(std::nullopt, [&] { return ++asked >= 3; });
        QCOMPARE(stopped, (Report{.planned = 5, .moved = 2, .filesRenamed = 4, .interrupted = true}));
        QVERIFY(logSince(logStart).contains("storage migration: stopped after 2 (quitting"));
        // Both files hold the two moves.
        const auto journal = StorageMigration::loadJournal();
        QVERIFY(journal && !journal->finished);
        QVERIFY(journal->entries[1].moved && journal->entries[1].filesDone && !journal->entries[2].moved);
        StorageMoves::shared().reset();
        QCOMPARE(StorageMoves::shared().target(data(textOld)), std::optional<QString>(data(textNew)));
        QCOMPARE(StorageMoves::shared().target(data(voiceOld)), std::optional<QString>(data(voiceNew)));
        // A count of exactly two shows the entry that was still waiting left no mapping behind.
        QCOMPARE(StorageMoves::shared().count(), 2);

        const Report resumed = StorageMigration::runIfNeeded();
        QCOMPARE(resumed, (Report{.planned = 5, .moved = 3, .resumed = 2, .filesRenamed = 3}));
        verifyMigrated();
        verifyNothingLeftToDo();
    }

    void crashBetweenCheckpointsIsRepairedByTheResume() {
        QVERIFY(StorageMigration::runIfNeeded(2).interrupted);
        // A crash after the third folder moved and its photo was renamed, before anything was recorded.
        QVERIFY(QDir().mkpath(QFileInfo(data(photoNew)).absolutePath()));
        QVERIFY(QDir().rename(data(photoOld), data(photoNew)));
        QVERIFY(QFile::rename(data(photoNew) + "/photo.jpg", data(photoNew) + "/사진.jpg"));

        const Report resumed = StorageMigration::runIfNeeded();
        // The photo folder is found already at its target with its file renamed, so it counts
        // neither as moved nor as renamed. The run moves the note and the sticky, and renames the
        // sticky's two pictures.
        QCOMPARE(resumed, (Report{.planned = 5, .moved = 2, .resumed = 2, .filesRenamed = 2}));
        verifyMigrated();
    }

    void olderFinishedJournalIsRepairedOnce() {
        QVERIFY(!StorageMigration::runIfNeeded().interrupted);
        // An earlier release moved folders without updating the stored dir.
        for (const auto& [from, to] : {movedFolders[0], movedFolders[3]}) {
            Item stale = decoded(readAll(data(to) + "/meta.json"));
            stale.dir = data(from);
            QVERIFY(writeBytes(data(to) + "/meta.json", Store::encoder.encode(stale.toJson())));
        }
        Journal older = *StorageMigration::loadJournal();
        // Marking the finished journal as version 2 is what triggers the one-time repair on the
        // next run.
        older.version = 2;
        StorageMigration::save(older);
        const auto before = snapshot(data());

        const qsizetype logStart = logText().size();
        QCOMPARE(StorageMigration::runIfNeeded(), Report{.alreadyDone = true});
        QVERIFY(logSince(logStart).contains(
            "storage migration: fixed the stored folder in 2 meta.json files (journal v3)"));
        Journal repaired = *StorageMigration::loadJournal();
        QCOMPARE(repaired.version, qint64(3));
        // With the version set back, the whole repaired journal must equal the older one: only the
        // version changed.
        repaired.version = 2;
        QCOMPARE(repaired, older);
        const auto after = snapshot(data());
        QStringList changed;
        for (auto it = after.begin(); it != after.end(); ++it)
            if (before.value(it.key()) != it.value())
                changed << it.key();
        changed.sort();
        // Only the journal and the two stale records may change; every other file keeps its bytes.
        QCOMPARE(changed,
                 (QStringList{"storage-migration.json", noteNew + "/meta.json", textNew + "/meta.json"}));
        verifyMigrated();

        const qsizetype secondStart = logText().size();
        verifyNothingLeftToDo();
        // The repair must not run again once the journal is at version 3.
        QVERIFY(!logSince(secondStart).contains("fixed the stored folder"));
    }

    // The run's end removes emptied folders of the earlier layout; a link there to a folder of the user's is
    // left as it is, and nothing in the folder it names is touched.
    void linkInTheEarlierLayoutIsNotEmptied() {
        // A folder of the scratch store outside the data folder, standing for a folder of the
        // user's.
        const QString folder = store->path("user");
        QVERIFY(writeBytes(folder + "/.DS_Store", "the user's own"));
        // The link is named like an old date folder under the items root, so the cleanup at the
        // end of the run meets it.
        QVERIFY(plantNonFile(Store::itemsRoot() + "/2026-01-01-link", "link", folder));
        QCOMPARE(StorageMigration::runIfNeeded().moved, 5);
        // The hidden file in the linked folder survives, so the cleanup did not follow the link.
        QCOMPARE(readAll(folder + "/.DS_Store"), QByteArray("the user's own"));
        QVERIFY(QFileInfo(Store::itemsRoot() + "/2026-01-01-link").isSymLink());
    }

    void emptyDataFolderGetsAnEmptyFinishedJournal() {
        // With no data folder at all there is nothing to plan.
        QVERIFY(QDir(data()).removeRecursively());
        const qsizetype logStart = logText().size();
        // A default Report has every count at zero and alreadyDone false: the first run on an
        // empty store is not treated as already done.
        QCOMPARE(StorageMigration::runIfNeeded(), Report{});
        const auto journal = StorageMigration::loadJournal();
        QVERIFY(journal && journal->finished && journal->entries.isEmpty());
        QVERIFY(!logSince(logStart).contains("storage migration: "));
        QCOMPARE(StorageMigration::runIfNeeded(), Report{.alreadyDone = true});
    }

    void planKeepsTargetsApartAndLeavesFoldersWithoutMeta() {
        // A second memo of the same minute with the same short id, a folder without meta and hidden names.
        Item twin = decoded(legacy.value(textOld + "/meta.json"));
        // Same minute 13.16 and same six characters after the dash as the text memo, so both plan
        // for the same readable name.
        twin.id = QStringLiteral("131650-np7nc8");
        twin.createdAt = QStringLiteral("2026-03-01T04:16:50.000Z");
        QVERIFY(QDir().mkpath(data("items/2026-03-01/131650-np7nc8")));
        QVERIFY(writeBytes(data("items/2026-03-01/131650-np7nc8/meta.json"),
                           Store::encoder.encode(twin.toJson())));
        // broken has files but no meta.json, so it is logged and left in place. The dot-named
        // folders are not planned at all: the expected ids below list only the six memos.
        QVERIFY(QDir().mkpath(data("items/2026-03-01/broken")));
        QVERIFY(writeBytes(data("items/2026-03-01/broken/photo.png"), "kept"));
        QVERIFY(QDir().mkpath(data("items/.trash/x")));
        QVERIFY(QDir().mkpath(data("items/2026-03-01/.partial")));
        // Something already at the voice memo's readable name.
        QVERIFY(QDir().mkpath(data(voiceNew)));

        const qsizetype logStart = logText().size();
        const QList<Entry> entries = StorageMigration::plan();
        QStringList ids, targets;
        for (const Entry& entry : entries) {
            QVERIFY(!entry.moved && !entry.filesDone);
            ids << entry.id;
            targets << QFileInfo(entry.to).fileName();
        }
        QCOMPARE(ids, (QStringList{"131637-np7nc8", "131650-np7nc8", "140210-vv2k3m", "091500-pp3qrs",
                                   "n-abcdefghij", "s-stk123wxyz"}));
        QCOMPARE(targets[0], QStringLiteral("13.16 텍스트 메모 (np7nc8)"));
        // The first memo keeps the short name, so the twin planned after it gets the whole id.
        QCOMPARE(targets[1], QStringLiteral("13.16 텍스트 메모 (131650-np7nc8)"));
        // The voice memo's short name is already taken on disk, so it gets the whole id as well.
        QCOMPARE(targets[2], QStringLiteral("14.02 음성 메모 (140210-vv2k3m)"));
        QVERIFY(logSince(logStart).contains("storage migration: no meta in 2026-03-01/broken, left as is"));

        const Report report = StorageMigration::runIfNeeded();
        // Six moves: the five memos plus the twin.
        QCOMPARE(report.moved, 6);
        QCOMPARE(report.failed, 0);
        QCOMPARE(readAll(data("items/2026-03-01/broken/photo.png")), QByteArray("kept"));

        // With the index built, the twins reached through their old paths and renamed one after the other
        // (both become photo-only memos, one name) each stay in a folder of their own.
        Store::loadAll();
        QStringList twinDirs;
        // Each string literal converts to a const QString per iteration. Both ids go through their
        // old paths under items/2026-03-01.
        for (const QString id : {"131637-np7nc8", "131650-np7nc8"}) {
            std::optional<Item> stored = Store::readMeta(data("items/2026-03-01/" + id), id);
            QVERIFY(stored);
            QCOMPARE(stored->id, id);
            // Turning both memos into photo-only memos changes their label, so writeMeta renames
            // the folders to the same readable name, 13.16 사진만 (np7nc8).
            stored->kind = ItemKind::photoOnly;
            stored->text.reset();
            // writeMeta's result carries the folder the record finally landed in.
            twinDirs << Store::writeMeta(*stored).item.dir;
        }
        QCOMPARE(QFileInfo(twinDirs[0]).fileName(), QStringLiteral("13.16 사진만 (np7nc8)"));
        QCOMPARE(QFileInfo(twinDirs[1]).fileName(), QStringLiteral("13.16 사진만 (131650-np7nc8)"));
        // Each folder's record still holds its own id, so the second rename neither overwrote the
        // first folder nor swapped the memos.
        QCOMPARE(decoded(readAll(twinDirs[0] + "/meta.json")).id, QStringLiteral("131637-np7nc8"));
        QCOMPARE(decoded(readAll(twinDirs[1] + "/meta.json")).id, QStringLiteral("131650-np7nc8"));
        // Planned again, and logged again, at every run.
        const qsizetype againStart = logText().size();
        QCOMPARE(StorageMigration::runIfNeeded(), Report{.alreadyDone = true});
        QVERIFY(logSince(againStart).contains("storage migration: no meta in 2026-03-01/broken, left as is"));
    }

    void nameTakenAfterPlanningTakesTheWholeID() {
        // Journal fields in order are version, started, finished and entries. Saving the plan
        // before the name is taken recreates a journal written by an earlier launch.
        Journal planned{3, isoString(QDateTime::currentDateTimeUtc()), std::nullopt,
                        StorageMigration::plan()};
        StorageMigration::save(planned);
        QVERIFY(QDir().mkpath(data(textNew)));
        QVERIFY(writeBytes(data(textNew) + "/other.txt", "someone else"));

        const Report report = StorageMigration::runIfNeeded();
        QCOMPARE(report.moved, 5);
        QCOMPARE(report.failed, 0);
        // With the planned name occupied by a foreign folder, the move falls back to the whole id.
        const QString whole = data("오발린 메모/2026-03-01/13.16 텍스트 메모 (131637-np7nc8)");
        // The journal entry is rewritten to the target actually used.
        QCOMPARE(StorageMigration::loadJournal()->entries[0].to, whole);
        QCOMPARE(decoded(readAll(whole + "/meta.json")).dir, whole);
        QVERIFY(QFile::exists(whole + "/사진.png"));
        // The foreign folder keeps only its own file; nothing of the memo went into it.
        QCOMPARE(QDir(data(textNew)).entryList(QDir::Files), QStringList{"other.txt"});
        QCOMPARE(Store::readMeta(data(textOld))->dir, whole);
    }

    // Killed right after such a move, before anything else was saved: the resumed run finds the memo at the
    // whole-id name, not in the folder that took its planned name.
    void cutShortAfterAWholeIDMoveResumesExactly() {
        StorageMigration::save(
            Journal{3, isoString(QDateTime::currentDateTimeUtc()), std::nullopt, StorageMigration::plan()});
        QVERIFY(QDir().mkpath(data(textNew)));
        QVERIFY(writeBytes(data(textNew) + "/other.txt", "someone else"));
        QByteArray onDisk;
        int asked = 0;
        // Asked before the second entry, once the first has moved: what the disk holds then is what a kill
        // would leave.
        QVERIFY(StorageMigration::runIfNeeded(std::nullopt, [&] {
                    onDisk = readAll(StorageMigration::journalURL());
                    return ++asked >= 2;
                }).interrupted);
        // Writing that copy back and dropping the moves file leaves the disk as a kill at that
        // moment would. Only the journal can tell where the memo went.
        QVERIFY(writeBytes(StorageMigration::journalURL(), onDisk));
        QVERIFY(QFile::remove(StorageMoves::url()));
        StorageMoves::shared().reset();

        // Four moves are the other four entries; the first is already recorded as moved.
        QCOMPARE(StorageMigration::runIfNeeded().moved, 4);
        const QString whole = data("오발린 메모/2026-03-01/13.16 텍스트 메모 (131637-np7nc8)");
        const auto viaOld = Store::readMeta(data(textOld));
        QVERIFY(viaOld);
        QCOMPARE(viaOld->dir, whole);
        QCOMPARE(QDir(data(textNew)).entryList(QDir::Files), QStringList{"other.txt"});
    }

    void vanishedAndUnmovableFolders() {
        Journal planned{3, isoString(QDateTime::currentDateTimeUtc()), std::nullopt,
                        StorageMigration::plan()};
        StorageMigration::save(planned);
        // The photo memo's folder disappears after planning, so its entry finds nothing to move.
        QVERIFY(QDir(data(photoOld)).removeRecursively());
        // The parent of the sticky's target is a file: the move cannot happen.
        QVERIFY(writeBytes(data("스티커 메모"), "not a folder"));
        const qsizetype logStart = logText().size();
        const Report report = StorageMigration::runIfNeeded();
        // The text, voice and note folders move; 2 + 2 + 0 = 4 files are renamed. The photo memo
        // is skipped and the sticky fails.
        QCOMPARE(report, (Report{.planned = 5, .moved = 3, .filesRenamed = 4, .skipped = 1, .failed = 1}));
        const QString log = logSince(logStart);
        QVERIFY(log.contains("storage migration: 091500-pp3qrs vanished before moving, skipped"));
        QVERIFY(log.contains("storage migration: move failed s-stk123wxyz: "));
        const Journal journal = *StorageMigration::loadJournal();
        // A vanished entry is marked done, so later runs do not look for it again.
        QVERIFY(journal.entries[2].moved && journal.entries[2].filesDone);
        // The failed entry stays unmarked, and its files stay in the old folder.
        QVERIFY(!journal.entries[4].moved && !journal.entries[4].filesDone);
        QVERIFY(QFile::exists(data(stickyOld) + "/image-1.png"));

        // The failed folder is still in the earlier layout, so the next launch tries it afresh.
        QVERIFY(QFile::remove(data("스티커 메모")));
        const Report retry = StorageMigration::runIfNeeded();
        // A fresh plan finds only the sticky still in the earlier layout, so one entry is planned,
        // moved, and has its two pictures renamed.
        QCOMPARE(retry, (Report{.planned = 1, .moved = 1, .filesRenamed = 2}));
        QVERIFY(QFile::exists(data(stickyNew) + "/그림 2.png"));
    }

    void renameFiles_data() {
        // Each file is given as name=content and split at the first '='.
        QTest::addColumn<QStringList>("files"); // name=content
        QTest::addColumn<QString>("photo");     // photoFile, empty: none
        QTest::addColumn<QString>("voice");     // voiceFile, empty: none
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("photoAfter");
        QTest::addColumn<QString>("voiceAfter");
        QTest::addColumn<QStringList>("filesAfter");

        // When the readable name is taken, the file keeps its old name and the record keeps
        // pointing at it, so the memo's own picture is never replaced by the other file.
        QTest::newRow("photo name taken: keeps its own picture")
            << QStringList{"photo.png=own", "사진.png=other"} << "photo.png"
            << "" << 0 << "photo.png"
            << "" << QStringList{"photo.png=own", "사진.png=other"};
        QTest::newRow("voice name taken: keeps its own recording")
            << QStringList{"voice.m4a=own", "음성.m4a=other"} << ""
            << "voice.m4a" << 0 << ""
            << "voice.m4a" << QStringList{"voice.m4a=own", "음성.m4a=other"};
        // The files already carry their readable names but the record still says photo.png and
        // voice.m4a. The record is corrected to the names on disk, and no file rename is counted.
        QTest::newRow("renamed before the record was written")
            << QStringList{"사진.png=own", "음성.m4a=rec"} << "photo.png"
            << "voice.m4a" << 0 << "사진.png"
            << "음성.m4a" << QStringList{"사진.png=own", "음성.m4a=rec"};
        QTest::newRow("extension lower-cased") << QStringList{"photo.JPG=p"} << "photo.JPG"
                                               << "" << 1 << "사진.jpg"
                                               << "" << QStringList{"사진.jpg=p"};
        // An empty extension becomes png.
        QTest::newRow("photo without extension") << QStringList{"photo.=p"} << "photo."
                                                 << "" << 1 << "사진.png"
                                                 << "" << QStringList{"사진.png=p"};
        // Pictures named image-<number> become 그림 <number>, with the extension lower-cased.
        // image-x and image- have no number and keep their names. Two renames, and the photo
        // record follows its picture.
        QTest::newRow("numbered picture as photo, more pictures")
            << QStringList{"image-12.PNG=a", "image-3.gif=b", "image-x.png=c", "image-.png=d"}
            << "image-12.PNG"
            << "" << 2 << "그림 12.png"
            << "" << QStringList{"image-.png=d", "image-x.png=c", "그림 12.png=a", "그림 3.gif=b"};
        // shot.png and voice.caf keep their names even though the record names them; only note.txt
        // and transcript.txt are renamed.
        QTest::newRow("other names stay")
            << QStringList{"shot.png=s", "voice.caf=v", "note.txt=n", "transcript.txt=t"} << "shot.png"
            << "voice.caf" << 2 << "shot.png"
            << "voice.caf" << QStringList{"shot.png=s", "voice.caf=v", "메모.txt=n", "받아쓴 글.txt=t"};
        QTest::newRow("text name taken") << QStringList{"note.txt=old", "메모.txt=new"} << ""
                                         << "" << 0 << ""
                                         << "" << QStringList{"note.txt=old", "메모.txt=new"};
    }

    void renameFiles() {
        QFETCH(QStringList, files);
        QFETCH(QString, photo);
        QFETCH(QString, voice);
        QFETCH(int, count);
        QFETCH(QString, photoAfter);
        QFETCH(QString, voiceAfter);
        QFETCH(QStringList, filesAfter);

        // The folder already sits at the readable place, as after a move. The record comes from
        // the text memo, with only photoFile and voiceFile replaced by this row's values.
        const QString folder = data(textNew);
        QVERIFY(QDir().mkpath(folder));
        Item item = decoded(legacy.value(textOld + "/meta.json"));
        item.photoFile = photo.isEmpty() ? std::nullopt : std::optional(photo);
        item.voiceFile = voice.isEmpty() ? std::nullopt : std::optional(voice);
        QVERIFY(writeBytes(folder + "/meta.json", Store::encoder.encode(item.toJson())));
        for (const QString& file : files)
            QVERIFY(writeBytes(folder + "/" + file.section('=', 0, 0), file.section('=', 1).toUtf8()));

        QCOMPARE(StorageMigration::renameFiles(folder), count);
        const Item after = decoded(readAll(folder + "/meta.json"));
        QCOMPARE(after.photoFile.value_or(QString()), photoAfter);
        QCOMPARE(after.voiceFile.value_or(QString()), voiceAfter);
        // In every row, even with nothing renamed, the record's dir must equal the folder after
        // the call.
        QCOMPARE(after.dir, folder);
        QStringList present;
        // meta.json is left out because its bytes are checked through the record above.
        for (const QString& name : QDir(folder).entryList(QDir::Files, QDir::Name))
            if (name != "meta.json")
                present << name + "=" + QString::fromUtf8(readAll(folder + "/" + name));
        present.sort();
        filesAfter.sort();
        QCOMPARE(present, filesAfter);

        // A second pass renames nothing and rewrites nothing.
        const auto before = snapshot(folder);
        QCOMPARE(StorageMigration::renameFiles(folder), 0);
        QCOMPARE(snapshot(folder), before);
    }

    void takenNameIsLogged() {
        const QString folder = data(textNew);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeBytes(folder + "/photo.png", "own"));
        QVERIFY(writeBytes(folder + "/사진.png", "other"));
        // The legacy record names photo.png, so renameFiles tries to rename it and finds the
        // readable name taken.
        QVERIFY(writeBytes(folder + "/meta.json", legacy.value(textOld + "/meta.json")));
        const qsizetype logStart = logText().size();
        StorageMigration::renameFiles(folder);
        QVERIFY(logSince(logStart).contains(
            "storage migration: 13.16 텍스트 메모 (np7nc8)/사진.png already exists, kept photo.png too"));
    }

    void journalFormat_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("readable");
        // The slashes are escaped as \/ because the byte-exact round trip below requires the
        // encoder to write them that way.
        const QByteArray entry = R"({"id":"a","from":"\/f","to":"\/t","moved":true,"filesDone":false})";
        QTest::newRow("unfinished") << QByteArray(R"({"version":3,"started":"s","entries":[)" + entry + "]}")
                                    << true;
        // A finished set to null is accepted, and so is a version other than 3.
        QTest::newRow("finished null")
            << QByteArray(R"({"version":1,"started":"s","finished":null,"entries":[]})") << true;
        // Every missing field or wrong JSON type below makes the whole journal unreadable, not
        // just the entry.
        QTest::newRow("no version") << QByteArray(R"({"started":"s","entries":[]})") << false;
        QTest::newRow("version as text")
            << QByteArray(R"({"version":"3","started":"s","entries":[]})") << false;
        QTest::newRow("no entries") << QByteArray(R"({"version":3,"started":"s"})") << false;
        QTest::newRow("finished a number")
            << QByteArray(R"({"version":3,"started":"s","finished":1,"entries":[]})") << false;
        QTest::newRow("entry without filesDone")
            << QByteArray(
                   R"({"version":3,"started":"s","entries":[{"id":"a","from":"f","to":"t","moved":true}]})")
            << false;
        QTest::newRow("entry moved as number")
            << QByteArray(
                   R"({"version":3,"started":"s","entries":[{"id":"a","from":"f","to":"t","moved":1,"filesDone":true}]})")
            << false;
        QTest::newRow("not JSON") << QByteArray("{\"version\":3,") << false;
    }

    void journalFormat() {
        QFETCH(QByteArray, json);
        QFETCH(bool, readable);
        QVERIFY(writeBytes(StorageMigration::journalURL(), json));
        const auto journal = StorageMigration::loadJournal();
        QCOMPARE(journal.has_value(), readable);
        // Only the first row contains "moved":true. Its round trip is byte-exact, which also shows
        // that a missing finished is omitted rather than written as null.
        if (journal && json.contains("\"moved\":true"))
            QCOMPARE(StorageMigration::encode(*journal), json); // compact, keys in field order
    }

    void unreadableJournalMeansAFreshRun() {
        // This journal has no started or entries, so it cannot be read and the migration starts
        // from nothing.
        QVERIFY(writeBytes(StorageMigration::journalURL(), "{\"version\":3}"));
        QCOMPARE(StorageMigration::runIfNeeded().moved, 5);
        // The journal that could not be read is kept for the user, under a time-stamped name.
        const QStringList aside = QDir(data()).entryList({"storage-migration.json.*"}, QDir::Files);
        // Exactly one file is set aside. Its suffix is not predicted here, only its prefix.
        QCOMPARE(aside.size(), 1);
        QCOMPARE(readAll(data(aside.first())), QByteArray("{\"version\":3}"));
        QVERIFY(
            logText().contains("storage migration: storage-migration.json could not be read (not a journal), "
                               "kept as " +
                               aside.first()));
        // The set-aside file is removed so verifyMigrated's exact file set matches.
        QVERIFY(QFile::remove(data(aside.first())));
        verifyMigrated();
    }
};

// Runs the slots under a QCoreApplication. The moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestMigration)
#include "tst_migration.moc"
