// Readable folder names: how kind and content choose a memo's folder name, the layout of own memos, Apple
// Notes and Stickies, the short id and the cleaning of names; and a stored memo's folder following its
// content (own memo, Apple Note, sticky) while old paths keep working. Then the two migration scenarios.

#include "foundation/Dates.h"
#include "foundation/ItemNames.h"
#include "foundation/Store.h"
#include "imports/NotesFixtureSource.h"
#include "imports/NotesImporter.h"
#include "imports/StickiesImporter.h"
#include "imports/StickiesParse.h"
#include "selftest/Builders.h"
#include "selftest/MigrationScenarios.h"
#include "selftest/Stages.h"
#include "tooling/Fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace SelfTest::Stages {

namespace {

// Checks ItemNames and folder renames against the real store and importers. names builds unsaved
// items at a fixed time and compares folder paths, sanitize results and short ids with literal
// expectations. ownMemoRename, noteRename and stickyRename each save or re-import an item whose
// content changed, then check that its folder name follows while the id stays and the old
// directory is gone. noteRename edits a FixtureNotesSource between imports, and stickyRename
// rewrites the sticky package set up by an earlier stage. folderNamesAndMigration runs these, then
// the two migration scenarios inside separate stores.
QString lastComponent(const QString& path) {
    return QFileInfo(path).fileName();
}

QString folderName(const std::optional<Item>& memo) {
    return memo ? lastComponent(memo->dir) : QString();
}

// Loads the whole store each time. A moved folder that was also left indexed at its old path would
// count as 2.
int countWithID(const QString& id) {
    const QList<Item> all = Store::loadAll();
    return int(std::count_if(all.begin(), all.end(), [&](const Item& item) { return item.id == id; }));
}

std::optional<Item> withID(const QList<Item>& items, const QString& id) {
    for (const Item& item : items)
        if (item.id == id)
            return item;
    return std::nullopt;
}

std::optional<Item> indexEntry(const QHash<QString, Item>& index, const QString& key) {
    const auto found = index.constFind(key);
    return found == index.constEnd() ? std::nullopt : std::optional<Item>(*found);
}

void names(Run& run, const QDateTime& t) {
    // The day segment uses the local day key of the same time whose 09.33 prefix appears in each
    // expected name.
    const QString day = localDayKey(t);
    Item textItem = blank(QStringLiteral("093315-gdmmxz"), ItemKind::text, t);
    textItem.text = QStringLiteral("글");
    textItem.photoFile = ItemFile::photo(QStringLiteral("png"));
    Item voiceItem = blank(QStringLiteral("093316-vvvvvv"), ItemKind::voice, t);
    voiceItem.text = textItem.text;
    voiceItem.voiceFile = ItemFile::voice;
    voiceItem.photoFile = textItem.photoFile;
    Item photoItem = blank(QStringLiteral("093317-pppppp"), ItemKind::photoOnly, t);
    photoItem.photoFile = textItem.photoFile;
    Item note = blank(QStringLiteral("n-abcdef0123456789abcd"), ItemKind::note, t);
    note.folder = QStringLiteral("가게/메모");
    note.noteTitle = QStringLiteral("장보기: 우유와 달걀\n둘째 줄");
    note.text = QStringLiteral("장보기");
    Item sticky = blank(QStringLiteral("s-4f1a2b0000000000000000"), ItemKind::sticky, t);
    sticky.text = QStringLiteral("\n  전화할 곳 \n인쇄소");

    // The text item also has a photo and must still be named a text memo; the voice item, with
    // text and photo too, must be named a voice memo.
    const QString textFolder = ItemNames::folder(textItem);
    run.check(QStringLiteral("이름: 오발린 메모/날짜/「09.33 텍스트 메모 (gdmmxz)」 · 사진+글=텍스트 · "
                             "음성(+글·사진)=음성 · 사진만"),
              textFolder.endsWith(QStringLiteral("/오발린 메모/") + day +
                                  QStringLiteral("/09.33 텍스트 메모 (gdmmxz)")) &&
                  lastComponent(ItemNames::folder(voiceItem)) == QStringLiteral("09.33 음성 메모 (vvvvvv)") &&
                  lastComponent(ItemNames::folder(photoItem)) == QStringLiteral("09.33 사진만 (pppppp)"),
              [&] { return textFolder; });

    // The decomposed input must come back composed, with as many code points as the precomposed
    // form. Sixty of one syllable must be cut to 40.
    const QString decomposed = QStringLiteral("가게 메모").normalized(QString::NormalizationForm_D);
    const QString cleanedDecomposed = ItemNames::sanitize(decomposed, 40, QStringLiteral("x"));
    const QString precomposed = QStringLiteral("가게 메모").normalized(QString::NormalizationForm_C);
    const QString cleanedLong = ItemNames::sanitize(QString(60, QChar(u'가')), 40, QStringLiteral("x"));
    run.check(
        QStringLiteral("이름 다듬기: 「/」「:」 없음 · 줄바꿈·연속 공백 하나로 · 앞뒤 공백·점 · NFC · 40자 · "
                       "비면 대신 이름"),
        ItemNames::sanitize(QStringLiteral(" 장보기: 우유/달걀\n\n 내일   아침 "), 40, QStringLiteral("x")) ==
                QStringLiteral("장보기- 우유-달걀 내일 아침") &&
            ItemNames::sanitize(QStringLiteral("..숨김 파일"), 40, QStringLiteral("x")) ==
                QStringLiteral("숨김 파일") &&
            cleanedDecomposed.toUcs4().size() == precomposed.toUcs4().size() &&
            cleanedLong.toUcs4().size() == 40 &&
            ItemNames::sanitize(QStringLiteral(" \n\t "), 40, QStringLiteral("제목 없음")) ==
                QStringLiteral("제목 없음"));

    // The note's folder "가게/메모" becomes the single segment "가게-메모", and the title's newline
    // becomes a space. Every short id is the six characters after the first dash.
    const QString noteFolder = ItemNames::folder(note);
    run.check(QStringLiteral(
                  "이름: 애플 메모/<폴더>/「날짜 제목 (짧은 id)」 · 스티커 메모/「날짜 첫 줄 (짧은 id)」"),
              noteFolder.endsWith(QStringLiteral("/애플 메모/가게-메모/") + day +
                                  QStringLiteral(" 장보기- 우유와 달걀 둘째 줄 (abcdef)")) &&
                  ItemNames::folder(sticky).endsWith(QStringLiteral("/스티커 메모/") + day +
                                                     QStringLiteral(" 전화할 곳 (4f1a2b)")) &&
                  ItemNames::shortID(QStringLiteral("093315-gdmmxz")) == QStringLiteral("gdmmxz") &&
                  ItemNames::shortID(QStringLiteral("n-abcdef0123")) == QStringLiteral("abcdef") &&
                  ItemNames::shortID(QStringLiteral("s-4f1a2b99")) == QStringLiteral("4f1a2b"),
              [&] { return noteFolder; });
}

void ownMemoRename(Run& run) {
    Item m = Store::newItem(run.now.addSecs(3000), ItemKind::photoOnly, SourceContext::empty(),
                            LinkStrength::none);
    const QString photoName = QStringLiteral("사진.png");
    QFile photo(m.dir + "/" + photoName);
    if (photo.open(QIODevice::WriteOnly))
        photo.write("png");
    photo.close();
    m.photoFile = photoName;
    m = Store::writeMeta(m).item;
    // p0 is the "photo only" folder; saving text must move the whole folder away from it.
    const QString p0 = m.dir;
    run.check(QStringLiteral("이름 바꾸기: 처음엔 「사진만」"),
              lastComponent(m.dir).contains(QStringLiteral(" 사진만 (")));

    const std::optional<Item> saved = Store::saveMemo(m, QStringLiteral("이제 글을 붙임"));
    const QString p1 = saved ? saved->dir : QString();
    // Raw metadata read from the new folder must record that folder as its own dir, so the stored
    // path was rewritten on the move.
    const std::optional<Item> raw = Store::readMetaRaw(p1);
    run.check(QStringLiteral(
                  "이름 바꾸기: 글을 쓰면 「텍스트 메모」로 폴더째 옮긴다(사진·meta 함께) · 옛 폴더는 없다"),
              lastComponent(p1).contains(QStringLiteral(" 텍스트 메모 (")) && !Store::exists(p0) &&
                  QFileInfo::exists(p1 + "/" + photoName) && raw && raw->dir == p1,
              [&] { return p1; });

    // Reading by the stale path must still find the same id, and the stale item's dirURL must
    // resolve to the new folder.
    const std::optional<Item> byOldPath = Store::readMeta(p0);
    const std::optional<Item> listed = withID(Store::loadAll(), m.id);
    run.check(
        QStringLiteral("이름 바꾸기: 옛 경로를 들고 있어도 찾아간다(readMeta · dirURL) · 색인에 하나만"),
        byOldPath && byOldPath->id == m.id && m.dirURL() == p1 && countWithID(m.id) == 1 && listed &&
            listed->dir == p1);

    const std::optional<Item> current = Store::readMeta(p1);
    const std::optional<Item> emptied = current ? Store::saveMemo(*current, QString()) : std::nullopt;
    run.check(QStringLiteral("이름 바꾸기: 글을 비우면 다시 「사진만」"),
              folderName(emptied).contains(QStringLiteral(" 사진만 (")) && countWithID(m.id) == 1);
}

// Swallows exceptions: a failed folder listing imports with no folders, and a failed run returns a
// default result. Callers ignore the return value and read NotesImporter::index instead.
NotesImportResult importNotes(FixtureNotesSource& source, const QDateTime& at) {
    QList<NoteFolder> folders;
    try {
        folders = source.folders();
    } catch (...) {
        folders.clear();
    }
    try {
        return NotesImporter::run(source, folders, {}, std::nullopt, at);
    } catch (...) {
        return {};
    }
}

void noteRename(Run& run, const QDateTime& t) {
    const QString noteId = QStringLiteral("N-rename-1");
    // Two Notes folders, with the note starting in F-a ("아이디어").
    FixtureNotesSource source(
        {NoteFolder{QStringLiteral("F-a"), QStringLiteral("아이디어"), 1},
         NoteFolder{QStringLiteral("F-b"), QStringLiteral("가게"), 0}},
        {{QStringLiteral("F-a"),
          {NoteRecord{noteId, QStringLiteral("옛 제목"), std::nullopt, std::nullopt, false,
                      QStringLiteral("옛 제목\n본문"), QStringLiteral("F-a"), QStringLiteral("아이디어")}}}});
    importNotes(source, t);
    const std::optional<Item> old = indexEntry(NotesImporter::index(), noteId);

    // The title and text change with a modified time 60 s later, and the import runs 120 s after
    // the first.
    source.records[QStringLiteral("F-a")][0].name = QStringLiteral("새 제목");
    source.records[QStringLiteral("F-a")][0].plaintext = QStringLiteral("새 제목\n본문");
    source.records[QStringLiteral("F-a")][0].modified = t.addSecs(60);
    importNotes(source, t.addSecs(120));
    const std::optional<Item> renamed = indexEntry(NotesImporter::index(), noteId);
    run.check(QStringLiteral("이름 바꾸기(애플 메모): 제목이 바뀌면 폴더 이름도 · 같은 메모(id 그대로)"),
              folderName(old).contains(QStringLiteral(" 옛 제목 (")) &&
                  folderName(renamed).contains(QStringLiteral(" 새 제목 (")) && old && renamed &&
                  old->id == renamed->id && !QFileInfo::exists(old ? old->dir : QStringLiteral("/")),
              [&] { return renamed ? renamed->dir : QString(); });

    // The record moves to F-b with a later modified time, and F-a is emptied, so the importer must
    // move the folder and clear the old one.
    source.records[QStringLiteral("F-b")] = {
        NoteRecord{noteId, QStringLiteral("새 제목"), std::nullopt, t.addSecs(200), false,
                   QStringLiteral("새 제목\n본문"), QStringLiteral("F-b"), QStringLiteral("가게")}};
    source.records[QStringLiteral("F-a")] = {};
    importNotes(source, t.addSecs(300));
    const std::optional<Item> moved = indexEntry(NotesImporter::index(), noteId);
    const QStringList oldFolder =
        QDir(Store::appleNotesRoot() + QStringLiteral("/아이디어"))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Any entry left in the old Notes folder with "(" and the new title counts as a copy left
    // behind.
    const bool leftBehind = std::any_of(oldFolder.begin(), oldFolder.end(), [](const QString& name) {
        return name.contains(u'(') && name.contains(QStringLiteral("새 "));
    });
    run.check(
        QStringLiteral("이름 바꾸기(애플 메모): 메모 앱 폴더를 옮기면 그 폴더 밑으로 · 빈 옛 폴더는 치운다"),
        moved && lastComponent(QFileInfo(moved->dir).path()) == QStringLiteral("가게") && !leftBehind &&
            renamed && moved->id == renamed->id,
        [&] { return moved ? moved->dir : QStringLiteral("-"); });
}

void stickyRename(Run& run) {
    // Depends on the sticky file registered by an earlier phone stage. Without it, one failing
    // check is recorded and the rest are skipped.
    const QString stickyFile = run.phone && run.phone->stickyFile ? *run.phone->stickyFile : QString();
    const QMap<QString, Item> index = StickiesImporter::index();
    if (stickyFile.isEmpty() || !index.contains(stickyFile)) {
        run.check(QStringLiteral("이름 바꾸기(스티커): 준비"), false);
        return;
    }
    const Item st = index.value(stickyFile);
    const QString package = run.file(QStringLiteral("stickies-fixture")) + "/" + stickyFile;
    // Rewrites the package text with a new first line and dates it 900 s later, so the 950 s
    // import treats it as changed.
    StickiesParse::writeFixture(package, QStringLiteral("다시 전화할 곳\n인쇄소"));
    Fixtures::setStickyDate(package, run.stickiesNow.addSecs(900));
    StickiesImporter::run(run.file(QStringLiteral("stickies-fixture")), false, run.stickiesNow.addSecs(950));
    const QMap<QString, Item> after = StickiesImporter::index();
    const std::optional<Item> st2 =
        after.contains(stickyFile) ? std::optional<Item>(after.value(stickyFile)) : std::nullopt;
    run.check(QStringLiteral("이름 바꾸기(스티커): 첫 줄이 바뀌면 폴더 이름도"),
              folderName(st2).contains(QStringLiteral(" 다시 전화할 곳 (")) && st2 && st2->id == st.id &&
                  !QFileInfo::exists(st.dir),
              [&] { return st2 ? st2->dir : QStringLiteral("-"); });
}

} // namespace

void folderNamesAndMigration(Run& run) {
    // A fixed 09:33 KST time, which gives the "09.33" prefix expected in names.
    const QDateTime t = Fixtures::kstTime(QDateTime::currentDateTimeUtc(), 0, 9, 33);
    names(run, t);
    ownMemoRename(run);
    noteRename(run, t);
    stickyRename(run);
    // Each migration scenario runs in its own named store, so its results do not mix with the
    // items used above.
    withStore(run, QStringLiteral("fresh"), [&run] { freshMigrationScenario(run); });
    withStore(run, QStringLiteral("resume"), [&run] { resumeMigrationScenario(run); });
}

} // namespace SelfTest::Stages
