/*
 * In-memory Notes source that serves folders and records from maps given at construction. While
 * denied is set, folders, notes and note throw the same denial as the AppleScript source; show
 * only appends the note id to shown. simulateEdit changes stored records so that later notes or
 * note calls see a newer modification date and an extra body line. sample builds a fixed set of
 * three folders whose times are offsets from a given now.
 */
#include "imports/NotesFixtureSource.h"

#include "foundation/Settings.h"
#include "imports/NotesParse.h"

FixtureNotesSource::FixtureNotesSource(const QList<NoteFolder>& folders,
                                       const QMap<QString, QList<NoteRecord>>& records)
    : folderList(folders), records(records) {}

QList<NoteFolder> FixtureNotesSource::folders() {
    if (denied)
        throw NotesError::denied();
    QList<NoteFolder> out;
    for (const NoteFolder& folder : folderList)
        if (!NotesParse::isTrashFolder(folder.name))
            out.append(folder);
    return out;
}

QList<NoteRecord> FixtureNotesSource::notes(const QString& folderId, const QString&,
                                            const std::optional<QDateTime>& modifiedAfter) {
    if (denied)
        throw NotesError::denied();
    // An unknown folder id gives an empty list. With modifiedAfter, only records modified strictly
    // later remain, and records without a modification date are dropped.
    const QList<NoteRecord> stored = records.value(folderId);
    if (!modifiedAfter)
        return stored;
    QList<NoteRecord> out;
    for (const NoteRecord& record : stored)
        if (record.modified && *record.modified > *modifiedAfter)
            out.append(record);
    return out;
}

void FixtureNotesSource::show(const QString& noteId) {
    shown.append(noteId);
}

std::optional<NoteRecord> FixtureNotesSource::note(const QString& id,
                                                   const std::optional<QDateTime>& ifModifiedAfter) {
    if (denied)
        throw NotesError::denied();
    // Searches every folder and returns the first record with the id. When that record is not
    // newer than ifModifiedAfter, its body is dropped from the copy returned.
    for (const QList<NoteRecord>& list : std::as_const(records))
        for (const NoteRecord& record : list) {
            if (record.id != id)
                continue;
            NoteRecord out = record;
            if (ifModifiedAfter && out.modified && *out.modified <= *ifModifiedAfter)
                out.plaintext.reset();
            return out;
        }
    return std::nullopt;
}

void FixtureNotesSource::simulateEdit(const QString& id, const QDateTime& now) {
    for (QList<NoteRecord>& list : records)
        for (NoteRecord& record : list) {
            if (record.id != id)
                continue;
            // A record without a body takes its name as the text before the added line; each call
            // appends one more line.
            record.plaintext = record.plaintext.value_or(record.name) + QLatin1Char('\n') +
                               TODO_COPY(QStringLiteral("(메모 앱에서 고친 줄 · 데모)"));
            record.modified = now;
            // break leaves only this folder's list, so a record with the same id in another folder
            // is edited too.
            break; // the first such record of this folder
        }
}

std::shared_ptr<FixtureNotesSource> FixtureNotesSource::sample(const QDateTime& now) {
    // Times are offsets from now in seconds: at(-7200) is two hours before it, and at(-86400) is
    // one day before it.
    const auto at = [&](qint64 seconds) { return now.addSecs(seconds); };
    const QString p1 = QStringLiteral("x-coredata://F/ICFolder/p1");
    const QString p2 = QStringLiteral("x-coredata://F/ICFolder/p2");
    const QString p9 = QStringLiteral("x-coredata://F/ICFolder/p9");
    const QString ideas = QStringLiteral("아이디어"), shop = QStringLiteral("가게 메모"),
                  trash = QStringLiteral("최근 삭제된 항목");
    // The note counts 3, 1 and 1 match the records stored under each folder below.
    const QList<NoteFolder> folders{{p1, ideas, 3}, {p2, shop, 1}, {p9, trash, 1}};
    // Joins the parts with line breaks; in every record below, the first part repeats the note's
    // title.
    const auto body = [](std::initializer_list<const char*> parts) {
        QStringList out;
        for (const char* part : parts)
            out << QString::fromUtf8(part);
        return std::optional<QString>(out.join(QLatin1Char('\n')));
    };
    QMap<QString, QList<NoteRecord>> records;
    // Of p1's three records, only the last has its flag set to true and no body.
    records[p1] = {
        {QStringLiteral("x-coredata://N/ICNote/p101"), QStringLiteral("구독 상품 생각"), at(-1036800),
         at(-7200), false,
         body({"구독 상품 생각", "월 몇천 원이면 부담 없이 써 볼 것 같다", "아침 정리본이 핵심"}), p1, ideas},
        {QStringLiteral("x-coredata://N/ICNote/p102"), QStringLiteral("동네 카페 이름"), at(-2592000),
         at(-2419200), false,
         body({"동네 카페 이름", "골목 끝 파란 문 카페, 이름은 구름정원", "라테가 진했다"}), p1, ideas},
        {QStringLiteral("x-coredata://N/ICNote/p103"), QStringLiteral("잠긴 메모"), at(-3456000),
         at(-3456000), true, std::nullopt, p1, ideas},
    };
    records[p2] = {{QStringLiteral("x-coredata://N/ICNote/p201"), QStringLiteral("봄 행사 준비"), at(-432000),
                    at(-86400), false,
                    body({"봄 행사 준비", "포스터 두 장, 스티커 백 장", "토요일 오전에 설치"}), p2, shop}};
    // The trash folder also holds a record, so notes and note still reach it if folders() leaves
    // that folder out.
    records[p9] = {{QStringLiteral("x-coredata://N/ICNote/p901"), QStringLiteral("지운 메모"), at(-259200),
                    at(-259200), false, body({"지운 메모", "버린 생각"}), p9, trash}};
    return std::make_shared<FixtureNotesSource>(folders, records);
}
