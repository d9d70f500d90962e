// Apple Notes without Notes: reading the script replies (records, dates, folders), importing a fixture
// source, the sync and its time window, imported notes in the summary, the memo list and its search, and the
// removal mark that keeps a deleted note from coming back. Leaves the imported notes p101 (pinned, edited),
// p201 and p202 in the scratch data folder, and note p102 in the stand-in Trash.

#include "browser/Archive.h"
#include "foundation/Dates.h"
#include "foundation/Json.h"
#include "foundation/Store.h"
#include "imports/NotesFixtureSource.h"
#include "imports/NotesImporter.h"
#include "imports/NotesParse.h"
#include "mail/Digest.h"
#include "selftest/Builders.h"
#include "selftest/Projections.h"
#include "selftest/Stages.h"

#include <QDirIterator>

#include <algorithm>
#include <cmath>

namespace SelfTest::Stages {

namespace {

// Hands the importer every note of a folder, whatever the time window: shows what the importer itself
// leaves alone.
class IgnoreFilterSource : public NotesSource {
public:
    // The wrapper keeps the same fixture object the test edits, so records changed or added later
    // are seen through it too.
    explicit IgnoreFilterSource(std::shared_ptr<FixtureNotesSource> inner) : inner(std::move(inner)) {}
    std::shared_ptr<FixtureNotesSource> inner;

    QList<NoteFolder> folders() override { return inner->folders(); }
    // Drops the caller's time window and asks the fixture for the whole folder, so any old note
    // that comes back untouched was left alone by the importer's own checks, not by the source.
    QList<NoteRecord> notes(const QString& folderId, const QString& folderName,
                            const std::optional<QDateTime>&) override {
        return inner->notes(folderId, folderName, std::nullopt);
    }
    // Opening a note plays no part in these checks, so it does nothing.
    void show(const QString&) override {}
    // Single-note lookups keep their window and pass it straight to the fixture.
    std::optional<NoteRecord> note(const QString& id,
                                   const std::optional<QDateTime>& ifModifiedAfter) override {
        return inner->note(id, ifModifiedAfter);
    }
};

// A calendar time in the machine's own zone; invalid when that time does not exist there.
QDateTime localTime(int year, int month, int day, int hour, int minute, int second = 0) {
    // Comparing the built date and time back with the requested ones catches a time Qt had to move
    // or could not place, such as one inside a clock-change gap; such a time gives an invalid
    // QDateTime, which parsing() takes as a reason to stop.
    const QDateTime when(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
    return when.isValid() && when.date() == QDate(year, month, day) &&
                   when.time() == QTime(hour, minute, second)
               ? when
               : QDateTime();
}

// Dates print in UTC ISO form, so failure details read the same in every zone; an absent date
// prints "nil".
QString optionalDate(const std::optional<QDateTime>& date) {
    return date ? date->toUTC().toString(Qt::ISODate) : QStringLiteral("nil");
}

QString quoted(const QString& text) {
    return u'"' + text + u'"';
}

// Failure detail for a record; the body is quoted, or shown as nil when absent, as for a locked
// note.
QString recordText(const NoteRecord& record) {
    return QStringLiteral("NoteRecord(id: ") + quoted(record.id) + QStringLiteral(", name: ") +
           quoted(record.name) + QStringLiteral(", created: ") + optionalDate(record.created) +
           QStringLiteral(", modified: ") + optionalDate(record.modified) + QStringLiteral(", locked: ") +
           (record.locked ? QStringLiteral("true") : QStringLiteral("false")) +
           QStringLiteral(", plaintext: ") +
           (record.plaintext ? quoted(*record.plaintext) : QStringLiteral("nil")) + QStringLiteral(")");
}

QString folderText(const NoteFolder& folder) {
    return QStringLiteral("NoteFolder(id: ") + quoted(folder.id) + QStringLiteral(", name: ") +
           quoted(folder.name) + QStringLiteral(", count: ") + QString::number(folder.count) + u')';
}

// Joins the described elements as "[a, b]"; an empty list gives "[]".
template <typename T, typename F> QString arrayText(const QList<T>& values, F describe) {
    QStringList texts;
    for (const T& value : values)
        texts << describe(value);
    return u'[' + texts.join(QStringLiteral(", ")) + u']';
}

// Shows every count; a failed importer run shows -1 in each.
QString resultText(const NotesImportResult& result) {
    return QStringLiteral("NotesImportResult(new: %1, updated: %2, unchanged: %3, locked: %4, "
                          "skippedRemoved: %5, seen: %6)")
        .arg(result.new_)
        .arg(result.updated)
        .arg(result.unchanged)
        .arg(result.locked)
        .arg(result.skippedRemoved)
        .arg(result.seen);
}

// One JSON line written with the store's own line encoder, or "nil" when the item is absent.
QString itemText(const std::optional<Item>& item) {
    return item ? QString::fromUtf8(Store::lineEncoder.encode(item->toJson())) : QStringLiteral("nil");
}

// The imported notes on disk: every "meta.json" below the Apple Notes folder, at any depth.
int importedNotesCount() {
    const QString root = Store::appleNotesRoot();
    int count = 0;
    QDirIterator entries(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        // Strips the root and its separator. The match needs "/meta.json" with a slash, so a
        // meta.json lying directly in the root is not counted, only ones at least one folder down.
        const QString relative = entries.next().mid(root.size() + 1);
        if (relative.endsWith(QStringLiteral("/meta.json")))
            ++count;
    }
    return count;
}

// Reads the whole index on each call and returns a copy of the matching item, or nothing when that
// Notes id is not indexed.
std::optional<Item> indexed(const QString& notesId) {
    const QHash<QString, Item> map = NotesImporter::index();
    const auto found = map.constFind(notesId);
    return found == map.constEnd() ? std::nullopt : std::optional(*found);
}

bool holdsID(const QList<Item>& items, const QString& id) {
    return memoIDs(items).contains(id);
}

// The five lists of a records reply.
AppleEventDescriptor recordsReply(const QList<QList<AppleEventDescriptor>>& columns) {
    // Each column becomes its own list descriptor, then all are wrapped in one outer list;
    // parsing() passes them in the order ids, names, created, modified, locked.
    QList<AppleEventDescriptor> lists;
    for (const auto& column : columns)
        lists << ls(column);
    return ls(lists);
}

// Returns false when a date of the table does not exist: the run cannot go on.
bool parsing(Run& run) {
    // All five reference times are built before any check: d3, d4 and d5 match text dates below,
    // while d1 and d2 go in as native date descriptors.
    const QDateTime d1 = localTime(2026, 9, 1, 8, 30), d2 = localTime(2026, 10, 15, 21, 6, 12),
                    d3 = localTime(2026, 10, 3, 21, 6, 12), d4 = localTime(2026, 10, 15, 0, 5),
                    d5 = localTime(2026, 10, 15, 12, 30);
    if (!d1.isValid() || !d2.isValid() || !d3.isValid() || !d4.isValid() || !d5.isValid()) {
        run.check(QStringLiteral("애플 메모 해석: 기준 날짜가 이 시간대에 있다"), false);
        // endEarly together with the false return keeps appleNotes from going on to the import
        // stage.
        run.endEarly();
        return false;
    }

    using D = AppleEventDescriptor;
    // Three notes. The created column mixes native dates with a Korean text date and the modified
    // column with an English one, so record idB gets both its dates by text parsing; only idC is
    // locked.
    const AppleEventDescriptor reply = recordsReply({
        {str(QStringLiteral("idA")), str(QStringLiteral("idB")), str(QStringLiteral("idC"))},
        {str(QStringLiteral("가게 메모")), str(QStringLiteral("Shopping")), str(QStringLiteral("잠긴 것"))},
        {D::date(d1), str(QStringLiteral("2026년 10월 3일 토요일 오후 9:06:12")), D::date(d1)},
        {D::date(d2), str(QStringLiteral("Thursday, October 15, 2026 at 9:06:12 PM")), D::date(d2)},
        {D::boolean(false), D::boolean(false), D::boolean(true)},
    });
    // The third body is empty because idC is locked; the check below expects its plaintext to be
    // absent, not an empty string.
    const AppleEventDescriptor texts =
        ls({str(QStringLiteral("가게 메모\n본문")), str(QStringLiteral("Shopping\nmilk")), str(QString())});
    const QList<NoteRecord> records =
        NotesParse::records(reply, texts, QStringLiteral("f1"), QStringLiteral("아이디어"));

    QStringList ids, names;
    QList<bool> locked;
    for (const NoteRecord& record : records) {
        ids << record.id;
        names << record.name;
        locked << record.locked;
    }
    run.check(QStringLiteral("애플 메모 해석: 목록 다섯 개 → 메모 셋(id·이름·잠김)"),
              ids == QStringList{QStringLiteral("idA"), QStringLiteral("idB"), QStringLiteral("idC")} &&
                  names == QStringList{QStringLiteral("가게 메모"), QStringLiteral("Shopping"),
                                       QStringLiteral("잠긴 것")} &&
                  locked == QList<bool>{false, false, true},
              [&] { return arrayText(records, recordText); });

    // Within a second of the expected time; an absent date never matches.
    const auto near = [](const std::optional<QDateTime>& date, const QDateTime& expected) {
        // Compared in seconds: a gap of 999 ms passes, one of exactly 1000 ms fails, and a missing
        // date fails at once.
        return date && std::abs(double(date->msecsTo(expected)) / 1000.0) < 1.0;
    };
    run.check(QStringLiteral("애플 메모 해석: 날짜 값(초 단위)"),
              !records.isEmpty() && near(records[0].created, d1) && near(records[0].modified, d2));

    // Guarded so a short result gives nothing to compare instead of reading past the end.
    const std::optional<QDateTime> secondCreated = records.size() >= 2 ? records[1].created : std::nullopt;
    run.check(QStringLiteral("애플 메모 해석: 한국어 날짜 글(오후 9:06:12)"), secondCreated == d3,
              [&] { return optionalDate(secondCreated); });
    run.check(QStringLiteral("애플 메모 해석: 영어 날짜 글"),
              records.size() >= 2 && records[1].modified == d2);
    // Covers the 12-hour edge: "오전 12:05:00" must become 00:05 (d4) and "오후 12:30" must stay 12:30
    // (d5), the second also without seconds.
    run.check(QStringLiteral("애플 메모 해석: 한국어 오전 12시·오후 12시"),
              NotesParse::parseDate(QStringLiteral("2026년 10월 15일 목요일 오전 12:05:00")) == d4 &&
                  NotesParse::parseDate(QStringLiteral("2026년 10월 15일 오후 12:30")) == d5);
    run.check(QStringLiteral("애플 메모 해석: 잠긴 메모는 본문을 안 읽는다"),
              !records.isEmpty() && !records.last().plaintext &&
                  records.first().plaintext == QStringLiteral("가게 메모\n본문"));

    // Two ids, one name and three empty columns: the shortest column has no entries, so no record
    // is built, and the mismatch must not crash the parser.
    const AppleEventDescriptor uneven = recordsReply(
        {{str(QStringLiteral("x")), str(QStringLiteral("y"))}, {str(QStringLiteral("하나"))}, {}, {}, {}});
    run.check(QStringLiteral("애플 메모 해석: 목록 길이가 어긋나면 짧은 쪽까지(죽지 않는다)"),
              NotesParse::records(uneven, std::nullopt, QStringLiteral("f"), QStringLiteral("f")).isEmpty());

    // Each folder row is id, name, count; both trash-named rows, one per language, must be
    // dropped, leaving only f1 with its count of 3.
    const QList<NoteFolder> folders = NotesParse::folders(
        ls({ls({str(QStringLiteral("f1")), str(QStringLiteral("아이디어")), D::integer(3)}),
            ls({str(QStringLiteral("f9")), str(QStringLiteral("최근 삭제된 항목")), D::integer(2)}),
            ls({str(QStringLiteral("f8")), str(QStringLiteral("Recently Deleted")), D::integer(1)})}));
    run.check(QStringLiteral("애플 메모 해석: 폴더 목록 · 최근 삭제된 항목은 뺀다(한·영)"),
              folders == QList<NoteFolder>{{QStringLiteral("f1"), QStringLiteral("아이디어"), 3}},
              [&] { return arrayText(folders, folderText); });
    return true;
}

void importSyncAndList(Run& run) {
    // The sample fixture is dated from run.now, which the sync windows below offset by seconds.
    const std::shared_ptr<FixtureNotesSource> source = FixtureNotesSource::sample(run.now);
    QList<NoteFolder> chosen;
    // A throwing folder listing leaves chosen empty; the later checks then fail on their counts
    // instead of stopping the run.
    try {
        chosen = source->folders();
    } catch (const NotesError&) {
    }
    // Ids of the chosen folders, passed as the initial set to the first run only, so just its
    // notes get the first-import mark.
    QSet<QString> chosenIds;
    for (const NoteFolder& folder : chosen)
        chosenIds.insert(folder.id);
    // The trash folder is looked up in the fixture's own folder list so it can be handed to the
    // importer on purpose in the first run.
    const auto trashFolder =
        std::find_if(source->folderList.begin(), source->folderList.end(),
                     [](const NoteFolder& f) { return NotesParse::isTrashFolder(f.name); });
    const QString p1 = QStringLiteral("x-coredata://F/ICFolder/p1");
    const QString p2 = QStringLiteral("x-coredata://F/ICFolder/p2");
    // Later steps edit records[p1][0] and append to records[p2], so both must exist; without a
    // trash folder the first check has nothing to test.
    if (trashFolder == source->folderList.end() || source->records.value(p1).isEmpty() ||
        !source->records.contains(p2)) {
        run.check(QStringLiteral("들이기: 견본 메모 원천이 갖춰져 있다"), false);
        return;
    }
    // The importer's runs; a run that throws counts nothing and fails the check that reads it.
    const auto importRun = [&](NotesSource& from, const QList<NoteFolder>& folders,
                               const QSet<QString>& initial, const std::optional<QDateTime>& after,
                               const QDateTime& at) {
        try {
            return NotesImporter::run(from, folders, initial, after, at);
        } catch (const NotesError&) {
            // -1 in every count makes each check on this result fail, including seen == 0 and
            // unchanged > 2.
            NotesImportResult failed;
            failed.new_ = failed.updated = failed.unchanged = failed.locked = failed.skippedRemoved =
                failed.seen = -1;
            return failed;
        }
    };

    // The trash folder is added to the folder list but not to the initial set; the importer must
    // still skip it, so note p901 must not be among the loaded items.
    const NotesImportResult r1 =
        importRun(*source, chosen + QList<NoteFolder>{*trashFolder}, chosenIds, std::nullopt, run.now);
    const QList<Item> loaded = Store::loadAll();
    const bool trashNoteLoaded = std::any_of(loaded.begin(), loaded.end(), [](const Item& item) {
        return item.notesId == QStringLiteral("x-coredata://N/ICNote/p901");
    });
    run.check(QStringLiteral("들이기: 새 메모 3 · 잠긴 메모 1 건너뜀 · 지운 메모 폴더는 안 읽음"),
              r1.new_ == 3 && r1.locked == 1 && importedNotesCount() == 3 && !trashNoteLoaded,
              [&] { return resultText(r1); });

    // Same source again, empty initial set, no window: nothing new or updated, the three notes
    // counted unchanged and still three on disk.
    const NotesImportResult r2 = importRun(*source, chosen, {}, std::nullopt, run.now);
    run.check(QStringLiteral("들이기: 두 번 해도 중복 없음"),
              r2.new_ == 0 && r2.updated == 0 && r2.unchanged == 3 && importedNotesCount() == 3,
              [&] { return resultText(r2); });

    const auto noteA = indexed(QStringLiteral("x-coredata://N/ICNote/p102"));
    const auto noteB = indexed(QStringLiteral("x-coredata://N/ICNote/p101"));
    const auto noteC = indexed(QStringLiteral("x-coredata://N/ICNote/p201"));
    if (!noteA || !noteB || !noteC) {
        run.check(QStringLiteral("들이기: 가져온 메모 셋이 색인에 있다"), false);
        return;
    }
    run.check(QStringLiteral("들이기: kind note · 폴더 · 제목 · 처음 가져온 표시"),
              noteA->kind == ItemKind::note && noteA->folder == QStringLiteral("아이디어") &&
                  noteA->noteTitle == QStringLiteral("동네 카페 이름") && noteA->importedInitial == true &&
                  noteA->text && noteA->text->contains(QStringLiteral("구름정원")));

    // Pinned before the edit so the rewrite check can show that the pin survives.
    Store::setPinned(*noteB, true);
    // A reference into the fixture, so this edit changes what the next run reads.
    NoteRecord& p101 = source->records[p1][0];
    p101.plaintext = QStringLiteral("구독 상품 생각\n월 몇천 원, 주 단위도 생각해 보기");
    // Modified one minute after run.now, inside a window that starts at run.now; the run itself is
    // stamped two minutes after.
    p101.modified = run.now.addSecs(60);
    const NotesImportResult r3 = importRun(*source, chosen, {}, run.now, run.now.addSecs(120));
    const auto rewritten = indexed(QStringLiteral("x-coredata://N/ICNote/p101"));
    // An in-place rewrite keeps the note's folder on disk and its pin, but drops the first-import
    // mark and any digest time, so the edited note becomes a digest candidate.
    run.check(QStringLiteral("동기화: 고친 메모만 그 자리에서 고친다(고정 유지 · 정리 내용 자격 생김)"),
              r3.updated == 1 && r3.new_ == 0 && rewritten && rewritten->dir == noteB->dir &&
                  rewritten->text && rewritten->text->contains(QStringLiteral("주 단위도")) &&
                  rewritten->isPinned() && rewritten->importedInitial == false && !rewritten->digestedAt,
              [&] { return resultText(r3) + u' ' + itemText(rewritten); });

    // The window starts an hour after run.now, after every fixture change, so the fixture reports
    // no notes at all and seen must be 0.
    const NotesImportResult r4 =
        importRun(*source, chosen, {}, run.now.addSecs(3600), QDateTime::currentDateTimeUtc());
    run.check(QStringLiteral("동기화 창: 마지막 동기화 뒤에 고친 것만 읽는다"), r4.seen == 0);

    // Same window, but the wrapper hands over every note anyway; the importer must still add and
    // update none, counting them unchanged.
    IgnoreFilterSource everything(source);
    const NotesImportResult r5 =
        importRun(everything, chosen, {}, run.now.addSecs(3600), QDateTime::currentDateTimeUtc());
    run.check(QStringLiteral("동기화 창: 원천이 다 줘도 오래된 건 손대지 않는다"),
              r5.new_ == 0 && r5.updated == 0 && r5.unchanged > 2, [&] { return resultText(r5); });

    // A new note in folder p2, created and modified 200 s after run.now, just inside the next
    // run's window that starts at 150 s.
    source->records[p2].append({QStringLiteral("x-coredata://N/ICNote/p202"), QStringLiteral("새로 쓴 메모"),
                                run.now.addSecs(200), run.now.addSecs(200), false,
                                QStringLiteral("새로 쓴 메모\n토요일 장보기"), p2,
                                QStringLiteral("가게 메모")});
    const NotesImportResult r6 =
        importRun(*source, chosen, {}, run.now.addSecs(150), QDateTime::currentDateTimeUtc());
    const auto fresh = indexed(QStringLiteral("x-coredata://N/ICNote/p202"));
    run.check(QStringLiteral("동기화: 새로 쓴 메모는 처음 가져온 표시 없이 들어온다"),
              r6.new_ == 1 && fresh && fresh->importedInitial == false);

    // Candidates come from everything on disk: p102 and p201 still carry the first-import mark and
    // must be out, the edited p101 and the new p202 in.
    const QList<Item> candidates = Digest::candidates(Store::loadAll());
    run.check(QStringLiteral("정리 내용: 처음 가져온 메모는 빠진다"),
              !holdsID(candidates, noteC->id) && !holdsID(candidates, noteA->id));
    run.check(QStringLiteral("정리 내용: 고친 메모와 새 메모는 들어간다"),
              holdsID(candidates, noteB->id) && fresh && holdsID(candidates, fresh->id));
    // The encoded request must name the source and the folder and carry the edited text, with no
    // text of the excluded notes and no image.
    const QByteArray body = Json::Encoder{}.encode(Digest::requestBody(candidates));
    const QString request = QString::fromUtf8(body);
    run.check(
        QStringLiteral("정리 내용 요청: 애플 메모 출처·폴더 표시, 다른 메모는 안 간다"),
        request.contains(QStringLiteral("Apple Notes")) && request.contains(QStringLiteral("가게 메모")) &&
            request.contains(QStringLiteral("주 단위도")) && !request.contains(QStringLiteral("구름정원")) &&
            !request.contains(QStringLiteral("스티커 백 장")) && Digest::bodyHasNoImage(body));
    // The older rule still holds: a photo-only item with no photo is never a candidate.
    run.check(QStringLiteral("정리 내용: 사진만·빈 항목 규칙은 그대로"),
              std::none_of(candidates.begin(), candidates.end(), [](const Item& item) {
                  return item.kind == ItemKind::photoOnly && !item.hasPhoto();
              }));

    const QList<Item> list = Store::loadAll();
    bool noteInDays = false;
    // The archive's day groups must hold no Notes item; notes are listed through their folders
    // instead.
    for (const DayGroup& group : Archive::groups(list, run.now))
        for (const Item& item : group.items)
            noteInDays = noteInDays || item.isNote();
    run.check(QStringLiteral("보관함: 날짜 목록에 애플 메모 없음"), !noteInDays);

    const QList<NoteFolder> noteFolders = Archive::noteFolders(list);
    QStringList folderNames;
    for (const NoteFolder& folder : noteFolders)
        folderNames << folder.name;
    // Sorted so the comparison does not depend on the order noteFolders returns.
    std::sort(folderNames.begin(), folderNames.end());
    const auto countOf = [&](const QString& name) -> std::optional<int> {
        for (const NoteFolder& folder : noteFolders)
            if (folder.name == name)
                return folder.count;
        return std::nullopt;
    };
    // Two per folder: p101 and p102 in one, p201 and the new p202 in the other.
    run.check(QStringLiteral("보관함: 애플 메모 폴더와 개수"),
              folderNames == QStringList{QStringLiteral("가게 메모"), QStringLiteral("아이디어")} &&
                  countOf(QStringLiteral("아이디어")) == 2 && countOf(QStringLiteral("가게 메모")) == 2,
              [&] { return arrayText(noteFolders, folderText); });
    // p101 was modified later than p102, so it must come first inside folder p1.
    run.check(QStringLiteral("보관함: 폴더 안은 최근에 고친 것이 위"),
              memoIDs(Archive::notes(list, p1)) == QStringList{noteB->id, noteA->id});
    // search returns an optional list; no result becomes an empty list, so the check simply fails.
    run.check(QStringLiteral("검색: 애플 메모도 찾는다"),
              holdsID(Archive::search(list, QStringLiteral("구름정원")).value_or(QList<Item>()), noteA->id));

    // The note's files are trashed through run.fakeTrashMover, and the note is marked as removed
    // in the stored state.
    Store::trash(*noteA, QDateTime::currentDateTimeUtc(), run.fakeTrashMover);
    // No window, so the fixture reports p102 again; its removal mark must make the importer skip
    // it, keep it out of the index and keep its id in notesRemoved.
    const NotesImportResult r7 =
        importRun(*source, chosen, {}, std::nullopt, QDateTime::currentDateTimeUtc());
    run.check(QStringLiteral("지운 애플 메모: 묘비가 남아 다시 가져오지 않는다"),
              r7.skippedRemoved == 1 && !indexed(QStringLiteral("x-coredata://N/ICNote/p102")) &&
                  Store::loadState()
                      .notesRemoved.value_or(QStringList())
                      .contains(QStringLiteral("x-coredata://N/ICNote/p102")));
}

} // namespace

void appleNotes(Run& run) {
    // The import stage runs only when every reference date of parsing() exists in the local zone.
    if (parsing(run))
        importSyncAndList(run);
}

} // namespace SelfTest::Stages
