/*
 * Checks the item store's edits, pins, trash, its application state file and its recovery file
 * against what each call returns and what lands on disk. Each slot works in a fresh ScratchStore.
 * The helpers build a saved item, count journal entries and read meta.json raw, so a test can see
 * which keys were written and whether a call journalled. Several slots run writers on other
 * threads to check that updateState and modify keep every change. The recovery slots set the
 * static Recovery::placesOverride and reset it before returning, since every later slot would see
 * it.
 */
#include "store_fixture.h"

#include "ask/AskHistory.h"
#include "foundation/Config.h"
#include "foundation/Dates.h"
#include "foundation/Recovery.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <vector>

// Edits and pins, the application state and removal to the Trash.
class TestStoreEdits : public QObject {
    Q_OBJECT

    static Item saved(ItemKind kind, const std::optional<QString>& text, bool photo = false) {
        // Gives every item the same fixed creation time, an empty source context and no link
        // strength, so folder names and meta are predictable from test to test.
        Item item =
            Store::newItem(utc(2026, 3, 1, 0, 33, 15), kind, SourceContext::empty(), LinkStrength::none);
        // A nullopt text leaves the field absent; photo-only items are saved this way.
        item.text = text;
        if (photo) {
            // The photo file is written before meta names it, so the stored item never points at a
            // file that does not exist.
            writeBytes(item.dir + "/사진.png", "PNG");
            item.photoFile = QStringLiteral("사진.png");
        }
        // The item is returned as writeMeta gives it back, so callers hold the stored form.
        // saveMemoWritesNothingWhenUnchanged shows that this write adds no journal line.
        return Store::writeMeta(item);
    }

    // Each journal entry ends with a newline, so the newline count is the entry count. Tests
    // compare it before and after a call to see whether the call journalled.
    static int journalLines() { return int(readAll(Store::jsonlURL()).count('\n')); }

    static QJsonObject metaObject(const Item& item) {
        // Parses the raw meta.json instead of going through readMeta, so a test can tell a missing
        // key from one written as false.
        return QJsonDocument::fromJson(readAll(item.dirURL() + "/meta.json")).object();
    }

private slots:
    // What waits for room is kept whole in the first place that takes it, and only there: the next start
    // must not find an older copy elsewhere. A damaged file is kept aside, and nothing kept leaves no file.
    void recoveryKeepsToTheFirstPlaceThatTakesIt() {
        // Places are tried in list order: the state path first, then the runtime path.
        ScratchStore store;
        const QString state = store.path(QStringLiteral("state/Orvalin.recovery.json"));
        const QString runtime = store.path(QStringLiteral("runtime/Orvalin.recovery.json"));
        Recovery::placesOverride = QStringList{state, runtime};
        Recovery::Contents contents;
        const Item memo = saved(ItemKind::photoOnly, std::nullopt);
        // One text entry waiting for its memo, checked whole after a load further on.
        contents.texts.append({memo, QStringLiteral("card"), QStringLiteral("기다리는 글"), false});
        // The 456 ms make the load prove that milliseconds survive. The seen time is one second
        // later so that a swap of the two times would show.
        const QDateTime at = utc(2026, 12, 14, 1, 2, 3).addMSecs(456);
        contents.screenshots.append({QStringLiteral("/tmp/Screenshot 1.png"), at.addSecs(1), at,
                                     SourceContext{QStringLiteral("Terminal"),
                                                   QStringLiteral("org.gnome.Terminal"),
                                                   QStringLiteral("~/src"),
                                                   {}}});
        // An empty string means the save succeeded; any other value is the error text.
        QCOMPARE(Recovery::save(contents), QString());
        QVERIFY(QFileInfo::exists(state) && !QFileInfo::exists(runtime));
        // The saved file must give no read permission to group or others.
        QCOMPARE(QFileInfo(state).permissions() & (QFile::ReadOther | QFile::ReadGroup),
                 QFile::Permissions());
        Recovery::Contents loaded = Recovery::load();
        QCOMPARE(loaded.texts, contents.texts);
        QCOMPARE(loaded.texts[0].memo, memo);
        QCOMPARE(loaded.screenshots.size(), 1);
        QCOMPARE(loaded.screenshots[0].at, at);
        QCOMPARE(loaded.screenshots[0].seen, at.addSecs(1));
        QCOMPARE(loaded.screenshots[0].context, contents.screenshots[0].context);

        // The state folder cannot take it: the runtime folder does, and the older copy goes.
        QVERIFY(QFile::remove(state));
        QVERIFY(QDir().rmdir(store.path(QStringLiteral("state"))));
        writeBytes(store.path(QStringLiteral("state")), "a file where the folder would be");
        // A second text makes the new contents distinguishable from the first save by count alone.
        contents.texts.append({memo, QStringLiteral("memo"), QStringLiteral("고친 글"), false});
        QCOMPARE(Recovery::save(contents), QString());
        QVERIFY(QFileInfo::exists(runtime));
        QCOMPARE(Recovery::load().texts.size(), 2);

        // Damage is kept aside, not read as nothing-waits and written over.
        writeBytes(runtime, "{ not json");
        QVERIFY(Recovery::load().isEmpty());
        // Exactly one file remains in the runtime folder and the recovery path itself is gone, so
        // the damaged file was renamed aside and nothing new was written.
        QCOMPARE(QDir(store.path(QStringLiteral("runtime"))).entryList(QDir::Files).size(), 1);
        QVERIFY(!QFileInfo::exists(runtime));

        QCOMPARE(Recovery::save(contents), QString());
        // Saving empty contents removes the file instead of writing an empty record.
        QCOMPARE(Recovery::save({}), QString());
        QVERIFY(!QFileInfo::exists(runtime));
        // The override is static and would redirect every later slot.
        Recovery::placesOverride.reset();
    }

    // A recovery file that cannot be read for what it is (one left by a run under another user, or mode
    // 000) is kept aside as a damaged one is, with what it holds, never read as nothing-waits and written
    // over; what is kept later goes beside it.
    void anUnreadableRecoveryFileIsKeptAside() {
        // A mode 000 file can still be read by root, so the unreadable case below only holds
        // without root privileges.
        RUN_UNPRIVILEGED_WHEN_ROOT()
        ScratchStore store;
        const QString state = store.path(QStringLiteral("state/Orvalin.recovery.json"));
        Recovery::placesOverride = QStringList{state};
        Recovery::Contents contents;
        contents.texts.append({saved(ItemKind::photoOnly, std::nullopt), QStringLiteral("card"),
                               QStringLiteral("읽을 수 없는 파일 속 글"), false});
        QCOMPARE(Recovery::save(contents), QString());
        // The bytes as saved, compared later with the copy kept aside.
        const QByteArray held = readAll(state);
        // Mode 0 makes the file unreadable even by its owner.
        QCOMPARE(::chmod(QFile::encodeName(state).constData(), 0), 0);

        QVERIFY(Recovery::load().isEmpty());
        QVERIFY(!QFileInfo::exists(state));
        const QDir folder(store.path(QStringLiteral("state")));
        // An aside copy is named after the original with a dot suffix, so this pattern finds it
        // and nothing else.
        const QStringList aside = folder.entryList({QStringLiteral("Orvalin.recovery.json.*")}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QVERIFY(logText().contains("recovery: " + state + " cannot be read (") &&
                logText().contains("); kept aside as " + folder.filePath(aside[0])));
        // After the unreadable file is moved aside, a new save writes a fresh file at the usual
        // path beside it.
        QCOMPARE(Recovery::save(contents), QString());
        QCOMPARE(Recovery::load().texts.size(), 1);
        // The aside copy still has mode 0, so it is given 0600 before its bytes can be read and
        // shown unchanged.
        QCOMPARE(::chmod(QFile::encodeName(folder.filePath(aside[0])).constData(), 0600), 0);
        QCOMPARE(readAll(folder.filePath(aside[0])), held);
        Recovery::placesOverride.reset();
    }

    // The keeper writes off the caller's thread: what the file holds after it settles, after a later
    // keepNow, and after the keeper ends is always the latest contents given, never an older one.
    void keeperEndsWithTheLatestContents() {
        ScratchStore store;
        const QString state = store.path(QStringLiteral("state/Orvalin.recovery.json"));
        Recovery::placesOverride = QStringList{state};
        // Builds contents with count screenshots named 0 to count-1, all at one time, so the
        // screenshot count alone tells which contents were written.
        const auto shots = [](int count) {
            Recovery::Contents contents;
            for (int i = 0; i < count; ++i)
                contents.screenshots.append({QStringLiteral("/tmp/Screenshot %1.png").arg(i),
                                             utc(2026, 12, 14, 1, 2, 3),
                                             utc(2026, 12, 14, 1, 2, 3),
                                             {}});
            return contents;
        };
        {
            Recovery::Keeper keeper;
            Recovery::Contents growing;
            for (int i = 0; i < 500; ++i) {
                // Appending the last of shots(i + 1) adds screenshot number i, so after pass i
                // growing holds i + 1 entries.
                growing.screenshots.append(shots(i + 1).screenshots.constLast());
                // keepSoon returns at once and the writing happens off this thread. Only the final
                // result is checked, not how many writes were made.
                keeper.keepSoon(growing);
            }
            // settle waits for the queued write, so the load sees all 500 entries.
            keeper.settle();
            QCOMPARE(Recovery::load().screenshots.size(), 500);
            // A queued keepSoon of 3 followed by keepNow of 2: the older request must not land
            // after the newer one.
            keeper.keepSoon(shots(3));
            QCOMPARE(keeper.keepNow(shots(2)), QString());
            keeper.settle();
            QCOMPARE(Recovery::load().screenshots.size(), 2);
            // This last keepSoon is still pending when the keeper goes out of scope. The count of
            // 1 after the block shows that ending the keeper writes it.
            keeper.keepSoon(shots(1));
        }
        QCOMPARE(Recovery::load().screenshots.size(), 1);
        Recovery::placesOverride.reset();
    }

    void pins() {
        ScratchStore store;
        const Item item = saved(ItemKind::text, QStringLiteral("글"));
        QVERIFY(!Store::readMeta(item.dir)->isPinned());
        // The pin time is stored as ISO UTC with milliseconds and a Z suffix, as the next checks
        // read back.
        auto pinned = Store::setPinned(item, true, utc(2026, 3, 2, 0, 0));
        QVERIFY(pinned && pinned->isPinned());
        QCOMPARE(metaObject(item).value("pinned"), QJsonValue(true));
        QCOMPARE(metaObject(item).value("pinnedAt").toString(), QStringLiteral("2026-03-02T00:00:00.000Z"));
        // Unpinning removes both keys from meta rather than writing false and an empty time.
        auto unpinned = Store::setPinned(item, false);
        QVERIFY(unpinned && !unpinned->isPinned());
        QVERIFY(!metaObject(item).contains("pinned") && !metaObject(item).contains("pinnedAt"));
        // One journal line for each pin change; the earlier writeMeta added none.
        QCOMPARE(journalLines(), 2);
        QVERIFY(!Store::loadAll().first().isPinned());
    }

    void editsKeepOthersFields() {
        ScratchStore store;
        Item item = saved(ItemKind::voice, std::nullopt);
        // Another writer stamps the memo; the window's older copy must not undo it.
        Item stamped = *Store::readMeta(item.dir);
        stamped.digestedAt = "2026-03-01T10:00:00.000Z";
        Store::writeMeta(stamped);
        // Passing the stale item: editText must start from what is on disk, or the stamp would be
        // lost.
        auto edited = Store::editText(item, QStringLiteral("첫 줄\n둘째 줄"), utc(2026, 3, 1, 1, 0));
        QVERIFY(edited);
        QCOMPARE(*edited->digestedAt, *stamped.digestedAt);
        QCOMPARE(*edited->editedAt, QStringLiteral("2026-03-01T01:00:00.000Z"));
        // The text goes into a text file in the memo's folder as well as into meta.
        QCOMPARE(QString::fromUtf8(readAll(edited->dir + "/메모.txt")), QStringLiteral("첫 줄\n둘째 줄"));
        // editText keeps the kind; unlike saveMemo, adding text does not change it.
        QVERIFY(edited->kind == ItemKind::voice);
        QCOMPARE(journalLines(), 1);
    }

    void transcripts() {
        ScratchStore store;
        Item item = saved(ItemKind::voice, std::nullopt);
        item.transcript = QStringLiteral("처음 받아쓴 글");
        // The first transcript is set directly in meta, with no correction recorded yet.
        item = Store::writeMeta(item);
        Store::editTranscript(item, QStringLiteral("고친 글"));
        // item is still the copy from before editTranscript. The result keeps the first transcript
        // as the original, not the intermediate one, and stores the new text trimmed.
        auto second = Store::saveTranscript(item, QStringLiteral("  두 번 고친 글 \n"));
        QVERIFY(second);
        QCOMPARE(*second->transcriptOriginal, QStringLiteral("처음 받아쓴 글"));
        QCOMPARE(*second->transcript, QStringLiteral("두 번 고친 글"));
        QCOMPARE(*second->transcriptStatus, QStringLiteral("done"));
        QCOMPARE(QString::fromUtf8(readAll(second->dir + "/받아쓴 글.txt")), QStringLiteral("두 번 고친 글"));
        // Saving text that trims to the stored transcript still succeeds but adds no journal line.
        const int lines = journalLines();
        QVERIFY(Store::saveTranscript(item, QStringLiteral("두 번 고친 글 ")));
        QCOMPARE(journalLines(), lines);
        // No transcript before the first correction: the original is the empty text.
        Item plain = saved(ItemKind::voice, std::nullopt);
        // With no transcript before the first correction, the original is an empty string, not
        // absent.
        QCOMPARE(*Store::editTranscript(plain, "x")->transcriptOriginal, QString());
    }

    void saveMemoTable_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("photo");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("newKind");
        QTest::addColumn<QString>("newText"); // "<absent>" for none
        QTest::addColumn<QString>("folderWord");
        // The kinds go through the data table as ints and are converted back with ItemKind(kind)
        // in the test.
        const int text = int(ItemKind::text), voice = int(ItemKind::voice),
                  photoOnly = int(ItemKind::photoOnly);
        // Rows, from the first: text typed into a photo-only memo turns it into a text memo, with
        // the text trimmed. Whitespace-only input counts as empty: a text memo with a photo
        // becomes photo-only and loses its text file, voice memos stay voice, and a text memo with
        // no photo stays text with an empty text file.
        QTest::newRow("photo-only gets text") << photoOnly << true << " 새 글 " << text << "새 글"
                                              << "텍스트 메모";
        QTest::newRow("text with photo emptied") << text << true << " \n"
                                                 << photoOnly << "<absent>"
                                                 << "사진만";
        QTest::newRow("voice emptied") << voice << false << "" << voice << "<absent>"
                                       << "음성 메모";
        QTest::newRow("text without photo emptied") << text << false << " " << text << ""
                                                    << "텍스트 메모";
        QTest::newRow("voice with photo emptied") << voice << true << "" << voice << "<absent>"
                                                  << "음성 메모";
    }
    void saveMemoTable() {
        QFETCH(int, kind);
        QFETCH(bool, photo);
        QFETCH(QString, typed);
        QFETCH(int, newKind);
        QFETCH(QString, newText);
        QFETCH(QString, folderWord);
        ScratchStore store;
        // Loading first builds the list before saveMemo can rename the folder. The later checks
        // then need exactly one entry, at the new folder.
        Store::loadAll();
        const Item item = saved(
            ItemKind(kind),
            ItemKind(kind) == ItemKind::photoOnly ? std::nullopt : std::optional<QString>("옛 글"), photo);
        auto result = Store::saveMemo(item, typed);
        QVERIFY(result);
        QCOMPARE(int(result->kind), newKind);
        // The "<absent>" marker means no text in meta and no text file on disk.
        if (newText == "<absent>") {
            QVERIFY(!result->text);
            QVERIFY(!QFile::exists(result->dir + "/메모.txt"));
        } else {
            QCOMPARE(*result->text, newText);
            QCOMPARE(QString::fromUtf8(readAll(result->dir + "/메모.txt")), newText);
        }
        // The folder name changes with the kind, so it must contain the word for the new kind.
        QVERIFY(QFileInfo(result->dir).fileName().contains(folderWord));
        QCOMPARE(Store::loadAll().size(), 1);
        QCOMPARE(Store::loadAll().first().dir, result->dir);
        // A photo in the folder moves along with the renamed folder.
        if (photo)
            QVERIFY(QFile::exists(result->dir + "/사진.png"));
    }

    void saveMemoWritesNothingWhenUnchanged() {
        ScratchStore store;
        const Item item = saved(ItemKind::text, QStringLiteral("그대로"));
        const QDateTime before = QFileInfo(item.dir + "/메모.txt").lastModified();
        // The wait makes any rewrite show as a different modification time.
        QTest::qWait(20);
        // The typed text differs only by a trailing space. After trimming it equals the stored
        // text, so nothing is written: no editedAt, no journal line, same file time.
        auto result = Store::saveMemo(item, QStringLiteral("그대로 "));
        QVERIFY(result);
        QVERIFY(!result->editedAt);
        QCOMPARE(QFileInfo(item.dir + "/메모.txt").lastModified(), before);
        QCOMPARE(journalLines(), 0);
    }

    void refusals() {
        ScratchStore store;
        // The kind is changed to note after creation, then saved, giving a note item for the
        // refusal checks.
        Item note = Store::newItem(ItemKind::text, SourceContext::empty(), LinkStrength::none);
        note.kind = ItemKind::note;
        note = Store::writeMeta(note);
        // saveMemo refuses a note and returns nullopt.
        QVERIFY(!Store::saveMemo(note, "x"));
        QVERIFY(Store::setPinned(note, true)); // notes can be pinned

        Item removed = saved(ItemKind::text, QStringLiteral("지운 글"));
        // Setting removedAt marks the memo removed. Every edit below must then refuse and leave
        // meta.json unchanged byte for byte.
        removed.removedAt = isoString(utc(2026, 3, 1, 0, 0));
        removed = Store::writeMeta(removed);
        const QByteArray before = readAll(removed.dir + "/meta.json");
        QVERIFY(!Store::setPinned(removed, true));
        QVERIFY(!Store::editText(removed, "x"));
        QVERIFY(!Store::saveMemo(removed, "x"));
        QVERIFY(!Store::editTranscript(removed, "x"));
        QCOMPARE(readAll(removed.dir + "/meta.json"), before);

        // The same item pointed at a folder that does not exist; pinning it is refused.
        Item gone = removed.with(store.path("nowhere"));
        QVERIFY(!Store::setPinned(gone, true));
    }

    void stateFile() {
        ScratchStore store;
        // A missing state file loads as the default State.
        QCOMPARE(Store::loadState(), Store::State());
        QVERIFY(Store::saveState(Store::State()));
        // Fields that are absent are not written, so the default State saves as an empty object.
        QCOMPARE(readAll(Store::stateURL()), QByteArray("{}"));

        // Holds an unknown key and a null notesSync, neither of which may survive a save.
        writeBytes(Store::stateURL(),
                   R"({"mailProvider":"x","zzz":1,"notesSync":null,"notesRemoved":["b","a"],)"
                   R"("digestPending":{"since":"s","lastAttempt":"l","attempts":2}})");
        Store::State loaded = Store::loadState();
        QCOMPARE(*loaded.mailProvider, QStringLiteral("x"));
        QVERIFY(!loaded.notesSync);
        QCOMPARE(loaded.digestPending->attempts, 2);
        // The save rewrites the whole file: keys sorted and indented, the unknown key and the null
        // dropped, list order kept as "b","a", and the new stickiesSync written as false.
        Store::updateState([](Store::State& s) { s.stickiesSync = false; });
        const QByteArray saved = readAll(Store::stateURL());
        QCOMPARE(
            saved,
            QByteArray("{\n  \"digestPending\" : {\n    \"attempts\" : 2,\n    \"lastAttempt\" : \"l\",\n"
                       "    \"since\" : \"s\"\n  },\n  \"mailProvider\" : \"x\",\n"
                       "  \"notesRemoved\" : [\n    \"b\",\n    \"a\"\n  ],\n  \"stickiesSync\" : false\n}"));
    }

    void stateFieldByField_data() {
        // A field of the wrong type is dropped alone and told by name; every other field is kept.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("kept");
        QTest::addColumn<QString>("told");
        QTest::newRow("text for a Boolean")
            << QByteArray(R"({"notesSync":"yes","stickiesRemoved":["x.rtfd"],"stickiesLastSync":"t"})")
            << QByteArray(R"({"stickiesLastSync":"t","stickiesRemoved":["x.rtfd"]})")
            << R"("notesSync" is not a Boolean)";
        QTest::newRow("a tombstone beside a wrong choice")
            << QByteArray(R"({"screenshotLocationChosen":"yes","stickiesRemoved":["a.rtfd"]})")
            << QByteArray(R"({"stickiesRemoved":["a.rtfd"]})")
            << R"("screenshotLocationChosen" is not a Boolean)";
        // A digestPending without attempts is dropped whole, since the record cannot be read
        // without it.
        QTest::newRow("pending without attempts")
            << QByteArray(R"({"digestPending":{"since":"s","lastAttempt":"l"},"lastDigestAt":"d"})")
            << QByteArray(R"({"lastDigestAt":"d"})") << R"("digestPending" cannot be read)";
        // In a list (or a map of texts) only the bad element goes: a number among the tombstones must not
        // bring back every sticky the user deleted.
        QTest::newRow("a number among the sticky tombstones")
            << QByteArray(R"({"stickiesRemoved":["A.rtfd","B.rtfd",7]})")
            << QByteArray(R"({"stickiesRemoved":["A.rtfd","B.rtfd"]})")
            << R"("stickiesRemoved" element 3 is not a text)";
        QTest::newRow("a list holding a number")
            << QByteArray(R"({"notesRemoved":["a",1],"notesSync":false})")
            << QByteArray(R"({"notesRemoved":["a"],"notesSync":false})")
            << R"("notesRemoved" element 2 is not a text)";
        // Elements are counted from 1. Several problems are joined by "; " in field order.
        QTest::newRow("null and an object in folder ids")
            << QByteArray(R"({"notesFolderIds":[null,"f1",{}],"notesImportedFolders":["f1",false]})")
            << QByteArray(R"({"notesFolderIds":["f1"],"notesImportedFolders":["f1"]})")
            << R"("notesFolderIds" element 1 is not a text; "notesFolderIds" element 3 is not a text; )"
               R"("notesImportedFolders" element 2 is not a text)";
        QTest::newRow("a folder name that is a number")
            << QByteArray(R"({"notesFolderNames":{"f1":"일","f2":2},"requeuedOutboxFiles":["m.html",[]]})")
            << QByteArray(R"({"notesFolderNames":{"f1":"일"},"requeuedOutboxFiles":["m.html"]})")
            << R"("notesFolderNames" entry "f2" is not a text; "requeuedOutboxFiles" element 2 is not a text)";
        QTest::newRow("a list that is no list")
            << QByteArray(R"({"notesRemoved":"a","notesSync":false})") << QByteArray(R"({"notesSync":false})")
            << R"("notesRemoved" is not a list)";
        // Only the record without pending is dropped. The one kept is written back with its keys
        // sorted.
        QTest::newRow("one pending mail that cannot be read")
            << QByteArray(R"({"immediatePending":[{"itemId":"m","pending":{"since":"s","lastAttempt":"l",)"
                          R"("attempts":1}},{"itemId":"n"}]})")
            << QByteArray(R"({"immediatePending":[{"itemId":"m","pending":{"attempts":1,"lastAttempt":"l",)"
                          R"("since":"s"}}]})")
            << R"("immediatePending" holds a record that cannot be read)";
    }
    void stateFieldByField() {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, kept);
        QFETCH(QString, told);
        ScratchStore store;
        // The state file is written before any save, so its folder has to be made here.
        QDir().mkpath(dataDir());
        writeBytes(Store::stateURL(), content);
        // The log length before the load, so only messages from this slot are counted.
        const qsizetype mark = logText().size();
        // The loaded state encoded compactly must equal the kept bytes exactly: nothing besides
        // the bad parts may be lost.
        QCOMPARE(Store::lineEncoder.encode(Store::loadState().toJson()), kept);
        Store::loadState();
        const QString log = logText().mid(mark);
        // Loading twice still gives a single report of dropped fields.
        QCOMPARE(log.count("storage: state.json fields dropped, the rest kept: "), 1);
        QVERIFY2(log.contains(told), qPrintable(log));
        Store::updateState([](Store::State& s) { s.lastDigestAt = "now"; });
        // Dropping single fields keeps no aside copy on the next save, unlike a file that cannot
        // be read at all.
        QCOMPARE(QDir(dataDir()).entryList({"state.json.*"}, QDir::Files), QStringList());
        QCOMPARE(*Store::loadState().lastDigestAt, QStringLiteral("now"));
    }

    void unreadableState_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << QByteArray("{\"notesRemoved\": [");
        // Valid JSON whose top level is a list is as unreadable as broken JSON.
        QTest::newRow("a list") << QByteArray("[]");
    }
    void unreadableState() {
        QFETCH(QByteArray, content);
        ScratchStore store;
        QDir().mkpath(dataDir());
        writeBytes(Store::stateURL(), content);
        QCOMPARE(Store::loadState(), Store::State());
        // The next save keeps the damaged file aside instead of wiping it.
        Store::updateState([](Store::State& s) { s.lastDigestAt = "now"; });
        const QStringList aside = QDir(dataDir()).entryList({"state.json.*"}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        // The aside copy keeps the damaged bytes exactly.
        QCOMPARE(readAll(dataDir() + "/" + aside.first()), content);
        QVERIFY(logText().contains("storage: state.json could not be read ("));
        // The log names the aside file, so the user can find what was kept.
        QVERIFY(logText().contains("kept as " + aside.first()));
        QCOMPARE(*Store::loadState().lastDigestAt, QStringLiteral("now"));
    }

    // The application's own files where something else stands: each reader answers at once, takes the file
    // as unreadable and says so (a FIFO used to stop the launch in open(), /dev/zero to eat the memory).
    void ownFileThatIsNoFile_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("told");
        // Three things that are not a plain file of reasonable size: a FIFO, a link to /dev/zero
        // and a sparse file.
        const QStringList kinds{"fifo", "zero", "sparse"};
        for (const QString& kind : kinds) {
            // A sparse file is refused for its size; the other two are refused for not being
            // regular files.
            const QString why = kind == "sparse" ? "larger than" : "not a regular file";
            QTest::addRow("state.json, %s", qPrintable(kind))
                << "state.json" << kind << "storage: state.json cannot be read (" + why;
            // The config reader reports with its own wording, whatever stands there.
            QTest::addRow("config.json, %s", qPrintable(kind))
                << "config.json" << kind << "config.json not used: ";
            QTest::addRow("storage-moves.json, %s", qPrintable(kind))
                << "storage-moves.json" << kind << "storage: storage-moves.json cannot be read (" + why;
            QTest::addRow("ask-history.json, %s", qPrintable(kind))
                << "ask-history.json" << kind << "ask: ask-history.json cannot be read (" + why;
        }
    }
    void ownFileThatIsNoFile() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, told);
        ScratchStore store;
        QDir().mkpath(dataDir());
        const QString path = dataDir() + "/" + name;
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == "zero") {
            // A symbolic link, so the reader has to check what the link leads to, not the link
            // itself.
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Resizing an empty file to 40 GiB makes a sparse file that uses little disk but
            // reports that size.
            QVERIFY(file.resize(40LL * 1024 * 1024 * 1024));
        }
        if (name == "state.json") {
            QCOMPARE(Store::loadState(), Store::State());
            // The next save keeps what stands there aside and writes the state as a file.
            Store::updateState([](Store::State& s) { s.lastDigestAt = "now"; });
            QCOMPARE(*Store::loadState().lastDigestAt, QStringLiteral("now"));
            // AllEntries and System are needed because the aside copy may be a FIFO or a link,
            // which a plain file filter would not list.
            QCOMPARE(QDir(dataDir()).entryList({"state.json.*"}, QDir::AllEntries | QDir::System).size(), 1);
        } else if (name == "config.json") {
            QCOMPARE(Config::load(false), Config());
        } else if (name == "storage-moves.json") {
            QCOMPARE(StorageMoves::shared().count(), 0);
        } else {
            QVERIFY(AskHistory::load().isEmpty());
        }
        // On failure the tail of the log is printed to show what was said.
        QVERIFY2(logText().contains(told), qPrintable(logText().right(600)));
    }

    void concurrentStateWriters() {
        ScratchStore store;
        std::vector<std::thread> writers;
        // Four threads each append 25 distinct names, 100 in all, while the main thread rewrites
        // another field 25 times.
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([t] {
                for (int i = 0; i < 25; ++i)
                    Store::updateState([&](Store::State& s) {
                        // Each update reads the list, appends and writes it back. Two updates that
                        // overlapped would lose an append and the count would fall short of 100.
                        QStringList list = s.requeuedOutboxFiles.value_or(QStringList());
                        list << QString("%1-%2").arg(t).arg(i);
                        s.requeuedOutboxFiles = list;
                    });
            });
        for (int i = 0; i < 25; ++i)
            Store::updateState([&](Store::State& s) { s.notesRemoved = QStringList(QString::number(i)); });
        for (auto& writer : writers)
            writer.join();
        QCOMPARE(Store::loadState().requeuedOutboxFiles->size(), 100);
        // The main thread's last value, "24", must stand; the threads never touch this field.
        QCOMPARE(*Store::loadState().notesRemoved, QStringList("24"));
    }

    void pinAndBackgroundWritesBothSurvive() {
        ScratchStore store;
        const Item item = saved(ItemKind::text, QStringLiteral("글"));
        // The main loop waits for this flag so the two loops run at the same time.
        std::atomic<bool> started = false;
        std::thread background([&] {
            started = true;
            for (int i = 0; i < 40; ++i) {
                // modify gets the current meta on each pass and changes only digestedAt, so the
                // pin changes made meanwhile must survive it.
                Store::modify(item, [&](Item& current) {
                    current.digestedAt = QString::number(i);
                    return true;
                });
                Store::updateState([&](Store::State& s) { s.lastDigestAt = QString::number(i); });
            }
        });
        while (!started)
            std::this_thread::yield();
        for (int i = 0; i < 40; ++i) {
            // The last pass has i = 39, which is odd, so the memo ends unpinned.
            Store::setPinned(item, i % 2 == 0);
            Store::updateState([&](Store::State& s) { s.screenshotLocationChosen = true; });
        }
        background.join();
        const Item final = *Store::readMeta(item.dir);
        QCOMPARE(*final.digestedAt, QStringLiteral("39"));
        QVERIFY(!final.isPinned()); // the last pin call unpinned
        const Store::State state = Store::loadState();
        QCOMPARE(*state.lastDigestAt, QStringLiteral("39"));
        // Each thread set its own state field, and both must be present after the interleaving.
        QVERIFY(*state.screenshotLocationChosen);
    }

    void trashWithMovers() {
        ScratchStore store;
        const Item item = saved(ItemKind::text, QStringLiteral("지울 글"));
        const QString bin = store.path("bin");
        QDir().mkpath(bin);
        // The mover returns nullopt on success or an error text on failure. moveFolder returns an
        // empty string when the move succeeds.
        QVERIFY(Store::trash(item, utc(2026, 3, 5, 0, 0), [&](const QString& dir) -> std::optional<QString> {
            if (Store::moveFolder(dir, bin + "/" + QFileInfo(dir).fileName()).isEmpty())
                return std::nullopt;
            return QString("no");
        }));
        const QString moved = bin + "/" + QFileInfo(item.dir).fileName();
        // removedAt is read from the moved folder, so the meta was marked before the move.
        QCOMPARE(*Store::readMetaRaw(moved)->removedAt, QStringLiteral("2026-03-05T00:00:00.000Z"));
        QVERIFY(Store::loadAll().isEmpty());
        QVERIFY(Store::isGone(item));
        // The last journal entry is this item, marked removed.
        const QList<QByteArray> lines = readAll(Store::jsonlURL()).trimmed().split('\n');
        QCOMPARE(Item::decode(lines.last())->id, item.id);
        QVERIFY(Item::decode(lines.last())->removedAt);
        // Trashing a text memo creates no state file; only notes and stickies leave tombstones
        // there.
        QVERIFY(!QFile::exists(Store::stateURL()));
        QVERIFY(logText().contains("trash: " + item.id + " moved to Trash"));

        // A failing mover: still marked, still gone from lists, folder kept.
        const Item second = saved(ItemKind::text, QStringLiteral("둘째"));
        QVERIFY(
            Store::trash(second, QDateTime::currentDateTimeUtc(),
                         [](const QString&) -> std::optional<QString> { return QString("disk says no"); }));
        QVERIFY(QFileInfo(second.dir).isDir());
        QVERIFY(Store::isGone(second));
        QVERIFY(Store::loadAll().isEmpty());
        // The removed memo is listed only when removed items are asked for.
        QCOMPARE(Store::loadAll(true).size(), 1);
        QVERIFY(logText().contains("trash: " + second.id +
                                   " marked removed but could not move to Trash: disk says no"));
        // After the index is invalidated, the rebuild from disk finds the memo still marked
        // removed.
        Store::index().invalidate();
        QCOMPARE(Store::loadAll(true).size(), 1); // found again, marked, by a rebuild

        // Nothing to read: false, logged, nothing journalled.
        const int lines2 = journalLines();
        // An item pointed at a folder that does not exist has no meta: trash returns false and
        // journals nothing.
        QVERIFY(!Store::trash(item.with(store.path("nowhere")), QDateTime::currentDateTimeUtc(),
                              [](const QString&) { return std::nullopt; }));
        QCOMPARE(journalLines(), lines2);
        QVERIFY(logText().contains("trash: " + item.id + " has no meta, nothing to do"));
    }

    void trashTombstones() {
        ScratchStore store;
        const auto noMove = [](const QString&) -> std::optional<QString> { return std::nullopt; };
        // The ids are trashed in this order; the first sorts last, which shows the tombstones keep
        // trash order, not sorted order.
        for (const QString& id :
             {QStringLiteral("n-zzzz0001"), QStringLiteral("n-aaaa0002"), QStringLiteral("n-cccc0003")}) {
            Item note;
            note.id = id;
            note.createdAt = isoString(utc(2026, 3, 1, 0, 0));
            note.kind = ItemKind::note;
            // The first note gets N-0001 and the other two both end up with N-same, so the shared
            // id is recorded only once.
            note.notesId = id == "n-aaaa0002" ? QStringLiteral("N-same") : QStringLiteral("N-") + id.right(4);
            if (id == "n-cccc0003")
                note.notesId = QStringLiteral("N-same");
            note.dir = ItemNames::folder(note);
            QDir().mkpath(note.dir);
            QVERIFY(Store::trash(Store::writeMeta(note), QDateTime::currentDateTimeUtc(), noMove));
        }
        // Only the notes' notesId values become tombstones, once each and in trash order.
        QCOMPARE(*Store::loadState().notesRemoved, (QStringList{"N-0001", "N-same"}));
        QVERIFY(!Store::loadState().stickiesRemoved);

        Item sticky;
        sticky.id = "s-sticky01";
        sticky.createdAt = isoString(utc(2026, 3, 1, 0, 0));
        sticky.kind = ItemKind::sticky;
        // A sticky's tombstone is its stickyFile name.
        sticky.stickyFile = "abc.rtfd";
        sticky.dir = ItemNames::folder(sticky);
        QVERIFY(Store::trash(Store::writeMeta(sticky), QDateTime::currentDateTimeUtc(), noMove));
        QCOMPARE(*Store::loadState().stickiesRemoved, QStringList("abc.rtfd"));
    }

    void systemTrash() {
        ScratchStore store;
        const Item item = saved(ItemKind::text, QStringLiteral("휴지통으로"));
        // With no mover given, the folder goes to the desktop Trash.
        QVERIFY(Store::trash(item));
        QVERIFY(!QFileInfo::exists(item.dir));
        QVERIFY(Store::isGone(item));
        // Into the XDG Trash, never into the current folder.
        const QString trashFiles = qEnvironmentVariable("XDG_DATA_HOME") + "/Trash/files";
        QVERIFY(!QDir(trashFiles).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());

        // A memo folder that is a link to a folder elsewhere: the link goes to the Trash, the folder and what
        // it holds stay where they are.
        const Item linked = saved(ItemKind::text, QStringLiteral("링크 너머"));
        const QString elsewhere = store.path("elsewhere");
        // The memo folder is moved elsewhere and a link put at its old path, so the memo's folder
        // is now a link.
        QVERIFY(QDir().rename(linked.dir, elsewhere));
        QVERIFY(QFile::link(elsewhere, linked.dir));
        QVERIFY(writeBytes(elsewhere + "/keep.txt", "the user's own"));
        QVERIFY(Store::trash(linked));
        // Only the link is gone. The folder it led to, with the user's file and the memo text, is
        // still in place.
        QVERIFY(!QFileInfo(linked.dir).isSymLink());
        QCOMPARE(readAll(elsewhere + "/keep.txt"), QByteArray("the user's own"));
        QCOMPARE(readAll(elsewhere + "/메모.txt"), QByteArray("링크 너머"));
    }
};

// Runs every slot with a core application and no GUI.
QTEST_GUILESS_MAIN(TestStoreEdits)
#include "tst_store_edits.moc"
