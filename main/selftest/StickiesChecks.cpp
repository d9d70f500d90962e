// Stickies without Stickies: a fixture folder of sticky packages in the scratch folder stands in for the
// application's own. Reading packages (which entries count, text, pictures, dates, a missing folder), the
// first and second import, then the sync of an edited and a new sticky, the summary, the memo list and
// search, read-only stickies, and the removal mark that keeps a deleted sticky from coming back.

#include "browser/Archive.h"
#include "browser/ArchiveWindow.h"
#include "foundation/Json.h"
#include "foundation/Store.h"
#include "imports/StickiesImporter.h"
#include "imports/StickiesParse.h"
#include "mail/Digest.h"
#include "selftest/Projections.h"
#include "selftest/Stages.h"
#include "tooling/Fixtures.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace SelfTest::Stages {

namespace {

// The entries of the Stickies root whose names do not begin with "."; none when it cannot be listed.
int importedStickiesCount() {
    // QDir::Hidden and QDir::System widen the listing to every kind of entry, and NoDotAndDotDot
    // drops "." and "..", so the dot-name filter below is the only rule that decides what counts.
    // A root that cannot be listed gives an empty list and so a count of 0.
    const QStringList names =
        QDir(StickiesImporter::root())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // count_if returns the iterator difference type, hence the cast; for example the names ".x",
    // "a.rtfd" and "b.rtfd" give 2.
    return int(std::count_if(names.begin(), names.end(),
                             [](const QString& name) { return !name.startsWith(u'.'); }));
}

// One import; an import that fails counts -1 everywhere, so every check that reads it fails.
StickiesImportResult importStickies(const QString& folder, bool initial, const QDateTime& at) {
    // The flag tells the importer whether this is the first import, and the time is passed through
    // as the moment of the import.
    const StickiesOutcome<StickiesImportResult> outcome = StickiesImporter::run(folder, initial, at);
    if (outcome.ok())
        return *outcome.value;
    // Every counter is set to -1 because no check expects a negative number, so comparisons such
    // as new_ == 3, updated == 0 or unchanged == 3 all fail on a failed import.
    StickiesImportResult failed;
    failed.new_ = failed.updated = failed.unchanged = failed.skippedRemoved = failed.failed = failed.seen =
        -1;
    return failed;
}

// QMap iterates in key order, so when several items share the prefix, the one with the smallest
// key wins. Items without text are skipped, and nullopt means none matched.
std::optional<Item> withTextPrefix(const QMap<QString, Item>& index, const QString& prefix) {
    for (const Item& item : index)
        if (item.text && item.text->startsWith(prefix))
            return item;
    return std::nullopt;
}

// The keys of the importer's index are package file names, as the tombstone check's
// contains(posterFile) relies on; the found item is returned by value.
std::optional<Item> byPackage(const QMap<QString, Item>& index, const QString& name) {
    const auto found = index.constFind(name);
    return found == index.constEnd() ? std::nullopt : std::optional(*found);
}

// A text in quotes with its line breaks, tabs, quotes and backslashes escaped.
QString debugQuoted(const QString& text) {
    QString escaped;
    // Each character is handled on its own. For example, the four characters a, ", b and a line
    // feed become "a\"b\n" with the surrounding quotes.
    for (const QChar c : text) {
        if (c == u'\n')
            escaped += QStringLiteral("\\n");
        else if (c == u'\r')
            escaped += QStringLiteral("\\r");
        else if (c == u'\t')
            escaped += QStringLiteral("\\t");
        else if (c == u'"' || c == u'\\')
            escaped += QString(u'\\') + c;
        else
            escaped += c;
    }
    return u'"' + escaped + u'"';
}

// The standard description of a date: its UTC date and time, "2026-10-13 00:05:00 +0000".
QString dateText(const QDateTime& date) {
    // The conversion to UTC comes first so that the fixed " +0000" suffix is true whatever time
    // zone the date carries.
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

// An error as the failure detail shows it: "missing", "denied" or failed("reason").
QString errorText(const StickiesError& error) {
    // Only the failed kind carries a message worth showing; a message such as bad "x" prints as
    // failed("bad \"x\""), while the other kinds use their own description.
    return error.kind == StickiesError::Kind::failed
               ? QStringLiteral("failed(") + debugQuoted(error.message) + u')'
               : error.description();
}

// The result is false when the memo is absent, so a positive check fails if the memo was never
// found, while a negated check still passes.
bool holdsID(const QList<Item>& items, const std::optional<Item>& memo) {
    return memo && memoIDs(items).contains(memo->id);
}

} // namespace

// Sets up the fixture and then stores the start time, the folder, and the poster and phone items
// in run; the next Stickies stage reads all of these, so this stage must run before it.
void stickiesReadingAndImport(Run& run) {
    // One instant is taken and saved, so this stage and the next date the fixture, the imports and
    // the expected orderings against the same t0.
    const QDateTime t0 = QDateTime::currentDateTimeUtc();
    run.stickiesNow = t0;
    run.stickiesFolder = run.file(QStringLiteral("stickies-fixture"));
    const QString folder = run.stickiesFolder;
    // Points StickiesConfig at the fixture folder for the rest of the run; the clean-up hook
    // clears the override again when the run ends.
    StickiesConfig::folderOverride = folder;
    run.onCleanUp([] { StickiesConfig::folderOverride.reset(); });

    Fixtures::populateStickies(t0, folder, false);
    // A plain file is placed among the packages, so the listing check below proves that it is left
    // out. If the file cannot be opened it is simply absent, and the check still expects 3.
    QSaveFile stray(folder + QStringLiteral("/readme.txt"));
    if (stray.open(QIODevice::WriteOnly)) {
        stray.write("not a sticky");
        stray.commit();
    }
    // A listing that fails becomes an empty list, so the count check fails and its detail shows no
    // names.
    const StickiesOutcome<QList<StickyFile>> listed = StickiesParse::list(folder);
    const QList<StickyFile> files = listed.value.value_or(QList<StickyFile>());

    run.check(QStringLiteral("스티커 읽기: .rtfd 꾸러미만 센다(3개)"), files.size() == 3, [&] {
        QStringList names;
        for (const StickyFile& file : files)
            names << file.name;
        return quotedList(names);
    });

    // The picture package is found by a name fragment; when it is missing, posterRead stays empty
    // and a single failing check replaces the two checks below.
    const auto posterFile = std::find_if(files.begin(), files.end(), [](const StickyFile& file) {
        return file.name.contains(QStringLiteral("포스터"));
    });
    const std::optional<StickiesOutcome<StickyContent>> posterRead =
        posterFile == files.end() ? std::nullopt : std::optional(StickiesParse::read(posterFile->url));
    if (!posterRead || !posterRead->ok()) {
        // Prints only on failure, in place of the two checks of the picture package.
        run.check(QStringLiteral("스티커 읽기: 그림 있는 꾸러미"), false);
    } else {
        const StickyContent& content = *posterRead->value;
        // U+FFFC is the object replacement character that would mark the picture's spot in the
        // text; it must be gone, and exactly one image of more than 1000 bytes must come back.
        run.check(QStringLiteral("스티커 읽기: 글(그림 자리 표시 문자 없음) · 그림 1장"),
                  content.text.startsWith(QStringLiteral("포스터 색 후보")) &&
                      !content.text.contains(QChar(0xFFFC)) && content.images.size() == 1 &&
                      content.images.first().data.size() > 1000,
                  [&] { return debugQuoted(content.text) + u' ' + QString::number(content.images.size()); });
        // 172800 s is 48 h, so the package is expected to be dated two days before t0. msecsTo
        // gives the gap in ms, and anything under 2 s counts as equal.
        const QDateTime expected = t0.addSecs(-172800);
        run.check(QStringLiteral("스티커 읽기: 고친 날 = 꾸러미 날짜"),
                  std::abs(double(posterFile->modified.msecsTo(expected))) / 1000.0 < 2.0,
                  [&] { return dateText(posterFile->modified); });
    }

    // run.file only builds a path inside the scratch folder; this one is never created, so the
    // listing has to report the missing kind rather than an empty list.
    const StickiesOutcome<QList<StickyFile>> missing =
        StickiesParse::list(run.file(QStringLiteral("no-such-stickies")));
    run.check(QStringLiteral("스티커 읽기: 없는 폴더는 missing"),
              !missing.ok() && missing.error.kind == StickiesError::Kind::missing,
              [&] { return missing.ok() ? QString() : errorText(missing.error); });

    // This is the first import (initial = true) at t0; the index is read only after it, so it
    // holds what this import wrote.
    const StickiesImportResult first = importStickies(folder, true, t0);
    const QMap<QString, Item> idx = StickiesImporter::index();
    // Both items are kept in run for the sync stage, which edits the phone sticky and later
    // trashes the poster.
    run.poster = withTextPrefix(idx, QStringLiteral("포스터"));
    run.phone = withTextPrefix(idx, QStringLiteral("전화할 곳"));
    const std::optional<Item>& phone = run.phone;
    const std::optional<Item>& poster = run.poster;
    // Besides three new items, the importer root must hold exactly three visible entries, and the
    // phone sticky must carry its first line as title, the initial-import mark and the external
    // flag.
    run.check(QStringLiteral("스티커 들이기: 새 3 · kind sticky · 제목 · 처음 가져온 표시"),
              first.new_ == 3 && importedStickiesCount() == 3 && phone && phone->kind == ItemKind::sticky &&
                  phone->noteTitle == QStringLiteral("전화할 곳") && phone->importedInitial == true &&
                  phone->isExternal(),
              [&] { return first.description(); });

    const std::optional<QString> posterPhoto = poster ? poster->photoURL() : std::nullopt;
    // The package's picture becomes image file 1 as png, and the file must exist on disk; the
    // phone sticky, which has no picture, must have no photo file.
    run.check(QStringLiteral("스티커 들이기: 그림은 사진 칸(왼쪽)으로"),
              poster && poster->photoFile == ItemFile::image(1, QStringLiteral("png")) && posterPhoto &&
                  QFileInfo::exists(*posterPhoto) && !(phone && phone->photoFile));

    // The same packages with the same dates, imported again as a non-initial import, must all come
    // back unchanged and leave the count at 3.
    const StickiesImportResult second = importStickies(folder, false, t0);
    run.check(QStringLiteral("스티커 들이기: 두 번 해도 중복 없음(꾸러미 이름으로)"),
              second.new_ == 0 && second.updated == 0 && second.unchanged == 3 &&
                  importedStickiesCount() == 3,
              [&] { return second.description(); });
}

// Relies on the fields the reading stage stored in run. The trash step comes last because the
// digest, list, search and read-only checks before it all use the poster sticky.
void stickiesSyncSummaryListAndTombstone(Run& run) {
    const QDateTime t0 = run.stickiesNow;
    const QString folder = run.stickiesFolder;
    const std::optional<Item>& poster = run.poster;
    const std::optional<Item>& phone = run.phone;
    // "-" stands in for an unknown package name, so the paths and index lookups built from it
    // match no package and the dependent checks fail.
    const QString phoneFile = phone && phone->stickyFile ? *phone->stickyFile : QStringLiteral("-");
    const QString posterFile = poster && poster->stickyFile ? *poster->stickyFile : QStringLiteral("-");

    // The pin is set before the edit so that the check below shows the pin surviving an in-place
    // update.
    if (phone)
        Store::setPinned(*phone, true);
    const QString phonePackage = folder + "/" + phoneFile;
    StickiesParse::writeFixture(phonePackage,
                                QStringLiteral("전화할 곳\n인쇄소에 견적 다시 받기\n금요일 오전으로 바꿈"));
    // The package is dated t0 + 60 s, later than the first import at t0, so the sync at t0 + 120 s
    // must see it as changed.
    Fixtures::setStickyDate(phonePackage, t0.addSecs(60));
    const StickiesImportResult edit = importStickies(folder, false, t0.addSecs(120));
    // The edited item is looked up again by package name; an equal dir shows it was updated in its
    // own folder rather than recreated.
    const std::optional<Item> p2 = byPackage(StickiesImporter::index(), phoneFile);
    run.editedSticky = p2;
    run.check(QStringLiteral("스티커 동기화: 고친 것만 그 자리에서(고정 유지 · 정리 내용 자격 생김)"),
              edit.updated == 1 && edit.new_ == 0 && importedStickiesCount() == 3 && p2 && phone &&
                  p2->dir == phone->dir && p2->text && p2->text->contains(QStringLiteral("금요일 오전")) &&
                  p2->isPinned() && p2->importedInitial == false,
              [&] { return edit.description(); });

    const QString newName = QStringLiteral("E91F-새것.rtfd");
    // A fourth package appears between syncs, and the sync at t0 + 180 s must add it as new
    // without the initial mark.
    StickiesParse::writeFixture(folder + "/" + newName, QStringLiteral("새로 쓴 스티커\n화요일 회의 준비"));
    const StickiesImportResult added = importStickies(folder, false, t0.addSecs(180));
    const std::optional<Item> nw = byPackage(StickiesImporter::index(), newName);
    run.newSticky = nw;
    run.check(QStringLiteral("스티커 동기화: 새로 쓴 건 처음 가져온 표시 없이"),
              added.new_ == 1 && nw && nw->importedInitial == false, [&] { return added.description(); });

    // The poster was only imported in the initial run, so it must stay out of the digest
    // candidates, while the edited and the new sticky must be in.
    const QList<Item> candidates = Digest::candidates(Store::loadAll());
    run.check(QStringLiteral("정리 내용: 처음 가져온 스티커는 빠지고, 고친 것·새 것만"),
              !holdsID(candidates, poster) && holdsID(candidates, p2) && holdsID(candidates, nw));

    // The encoded request must name the Stickies source and carry the edited text, must not carry
    // the poster's text, and must hold no image.
    const QByteArray body = Json::Encoder{}.encode(Digest::requestBody(candidates));
    const QString request = QString::fromUtf8(body);
    run.check(QStringLiteral("정리 내용 요청: 스티커 출처 표시 · 그림 없음"),
              request.contains(QStringLiteral("Stickies")) &&
                  request.contains(QStringLiteral("금요일 오전")) &&
                  !request.contains(QStringLiteral("포스터 색 후보")) && Digest::bodyHasNoImage(body));

    const QList<Item> all = Store::loadAll();
    bool stickyInDays = false;
    // No sticky may appear in any day group of the archive for t0; the flag stays false only if
    // every item of every group fails isSticky.
    for (const DayGroup& group : Archive::groups(all, t0))
        for (const Item& item : group.items)
            stickyInDays = stickyInDays || item.isSticky();
    run.check(QStringLiteral("보관함: 날짜 목록에 스티커 없음"), !stickyInDays);

    // The expected order runs from most recently modified down: the edit dated t0 + 60 s, then the
    // newly written one, and last the oldest fixture, whose text begins with "주말 장보기". The total
    // of 4 is three fixtures plus the new one.
    const QList<Item> st = Archive::stickies(all);
    run.check(QStringLiteral(
                  "보관함: 스티커 전체 = 최근에 고친 것이 위(1분 뒤로 고친 것 → 방금 쓴 것 → … → 9일 전)"),
              st.size() == 4 && st[0].id == (p2 ? p2->id : QString()) &&
                  st[1].id == (nw ? nw->id : QString()) &&
                  st.last().text.value_or(QString()).startsWith(QStringLiteral("주말 장보기")),
              [&] {
                  QStringList titles;
                  for (const Item& item : st)
                      titles << item.noteTitle.value_or(QString());
                  return quotedList(titles);
              });

    // The list key of the poster's id must be the stickies pane key rather than a day key.
    run.check(QStringLiteral("보관함: 스티커 목록 보기 → 스티커 칸"),
              Archive::listKey(poster ? poster->id : QStringLiteral("-"), all, t0) ==
                  ArchiveWindow::stickiesKey);

    // A search result of nullopt becomes an empty list, which fails the check.
    run.check(QStringLiteral("검색: 스티커도 찾는다"),
              holdsID(Archive::search(all, QStringLiteral("남색")).value_or(QList<Item>()), poster));

    // saveMemo must refuse a sticky, so the sticky stays read-only inside the app.
    run.check(QStringLiteral("스티커는 오발린에서 안 고친다(읽기만)"),
              poster && !Store::saveMemo(*poster, QStringLiteral("바꿈")));

    if (poster) {
        // After trashing, the package is still in the folder; the import at t0 + 240 s must skip
        // it as removed, keep it out of the index, and list its file name in the state's
        // stickiesRemoved.
        Store::trash(*poster, QDateTime::currentDateTimeUtc(), run.fakeTrashMover);
        const StickiesImportResult tombstone = importStickies(folder, false, t0.addSecs(240));
        run.check(QStringLiteral("지운 스티커: 묘비가 남아 다시 가져오지 않는다"),
                  tombstone.skippedRemoved == 1 && !StickiesImporter::index().contains(posterFile) &&
                      Store::loadState().stickiesRemoved.value_or(QStringList()).contains(posterFile),
                  [&] { return tombstone.description(); });
    }
}

} // namespace SelfTest::Stages
