// The Apple Notes import window's buttons in its phases, the memo list window's title, re-reading one
// imported note that was edited in Notes, and the item index (a save or an edit shows at once; a long note
// keeps a preview while the search reads its whole text). Ends the run when the note to re-read is missing.

#include "browser/Archive.h"
#include "browser/ArchiveWindow.h"
#include "foundation/ItemIndex.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "imports/NotesFixtureSource.h"
#include "imports/NotesImportWindow.h"
#include "imports/NotesImporter.h"
#include "selftest/Builders.h"
#include "selftest/Projections.h"
#include "selftest/Stages.h"

#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace SelfTest::Stages {

namespace {

// The identifier of the note that reRead looks up in the importer's index after importing every
// folder of the re-read source; if the index lacks it, the rest of the run is cut short.
const QString reReadNote = QStringLiteral("x-coredata://N/ICNote/p201");

// Asks the source for its folders and turns a NotesError into an empty list, so a source that
// refuses access yields no folders instead of throwing out of the check.
QList<NoteFolder> foldersOf(NotesSource& source) {
    try {
        return source.folders();
    } catch (const NotesError&) {
        return {};
    }
}

// A null widget counts as not shown, so a button that build() never created fails the shown side
// of a check instead of crashing; isHidden reads the widget's own hidden flag, not whether any
// window is on screen.
bool shown(const QWidget* widget) {
    return widget && !widget->isHidden();
}

// The ordinary state: Cancel and Import, no finishing button.
bool choosingButtons(const NotesImportWindow& window) {
    return shown(window.cancelButton) && shown(window.importButton) && !shown(window.finishButton);
}

// Drives one window through choosing, done, denied and choosing again, in that order; each phase
// must replace the buttons left by the one before, which the last check shows by coming back to
// the ordinary state after the denied state.
void importWindowAndTitle(Run& run) {
    NotesImportWindow window;
    window.source = FixtureNotesSource::sample(run.now);
    // build() comes before apply because the button and status pointers read below belong to the
    // built window.
    window.build();
    window.apply(foldersOf(*window.source));
    run.check(QStringLiteral("가져오기 창: 보통 상태는 취소·가져오기"), choosingButtons(window));

    // Sets the done phase directly with its status text, without running an import, so only how
    // that phase is drawn is checked.
    window.setPhaseForRender(NotesImportWindow::Phase::done, QStringLiteral("3개 가져왔어요"));
    run.check(QStringLiteral("가져오기 창: 다 끝나면 「완료」 하나"),
              !shown(window.cancelButton) && !shown(window.importButton) && shown(window.finishButton) &&
                  window.finishButton->text() == T(QStringLiteral("완료"), QStringLiteral("Done")) &&
                  window.status->text() == QStringLiteral("3개 가져왔어요"));

    // Applying an error right after the done phase checks that the finishing button's label
    // changes from Done to Close while Import stays hidden.
    window.apply(NotesError::denied());
    run.check(QStringLiteral("가져오기 창: 허락 안 되면 「닫기」 하나"),
              shown(window.finishButton) &&
                  window.finishButton->text() == T(QStringLiteral("닫기"), QStringLiteral("Close")) &&
                  !shown(window.importButton));

    // Applying folders again is the same call the window gets when opened; it must undo the denied
    // state.
    window.apply(foldersOf(*window.source));
    run.check(QStringLiteral("가져오기 창: 다시 열면 보통 상태"), choosingButtons(window));

    ArchiveWindow list;
    list.build();
    run.check(QStringLiteral("보관함 창 이름: 메모 목록"),
              list.window &&
                  list.window->windowTitle() == T(QStringLiteral("메모 목록"), QStringLiteral("Memo List")));
}

// Turns a refresh result into short text for a check's failure message; the empty return after the
// switch covers a kind value outside the four cases.
QString refreshText(const NotesImporter::Refresh& refresh) {
    switch (refresh.kind) {
    case NotesImporter::Refresh::Kind::updated:
        return QStringLiteral("updated(") + refresh.item.id + u')';
    case NotesImporter::Refresh::Kind::failed:
        return QStringLiteral("failed(\"") + refresh.message + QStringLiteral("\")");
    case NotesImporter::Refresh::Kind::unchanged:
        return QStringLiteral("unchanged");
    case NotesImporter::Refresh::Kind::missing:
        return QStringLiteral("missing");
    }
    return {};
}

// Returns false when the note to re-read is missing: the run ends there.
bool reRead(Run& run) {
    // The same shared source is later edited in place by simulateEdit, so the second refresh reads
    // the edit from it.
    const std::shared_ptr<FixtureNotesSource> src = run.reReadSource(run.now);
    const QList<NoteFolder> folders = foldersOf(*src);
    // Every folder id is selected, so the import covers the whole source.
    QSet<QString> ids;
    for (const NoteFolder& folder : folders)
        ids.insert(folder.id);
    // An import failure is swallowed here; the index lookup right after decides whether the stage
    // goes on.
    try {
        NotesImporter::run(*src, folders, ids, std::nullopt, run.now);
    } catch (const NotesError&) {
    }
    const QHash<QString, Item> index = NotesImporter::index();
    if (!index.contains(reReadNote)) {
        run.check(QStringLiteral("다시 읽기: 준비"), false);
        run.endEarly();
        return false;
    }
    const Item note = index.value(reReadNote);
    // The note is pinned before any refresh so the update check can prove that rewriting a note
    // keeps its pin.
    Store::setPinned(note, true);
    // The metadata file's modification time before the first refresh; an unchanged refresh must
    // leave it equal.
    const auto before = metaModified(note.dir);

    const NotesImporter::Refresh same = NotesImporter::refresh(*src, note.dir);
    run.check(QStringLiteral("다시 읽기: 안 바뀐 메모는 파일을 안 건드린다"),
              same.kind == NotesImporter::Refresh::Kind::unchanged && metaModified(note.dir) == before,
              [&] { return refreshText(same); });

    // The edit is stamped 500 seconds after the run's time, and the rewritten note's modified date
    // must equal exactly this value: a run at 10:00:00 expects 10:08:20.
    const QDateTime editedAt = run.now.addSecs(500);
    src->simulateEdit(reReadNote, editedAt);
    const NotesImporter::Refresh edited = NotesImporter::refresh(*src, note.dir);
    if (edited.kind != NotesImporter::Refresh::Kind::updated) {
        // Prints only on failure, in place of the two checks of the rewritten note.
        run.check(QStringLiteral("다시 읽기: 고친 메모를 고친다"), false);
    } else {
        const Item& u = edited.item;
        const std::optional<Item> m = Store::readMeta(u.dir);
        // The returned item and the metadata read back from disk must agree on text, keep the
        // note's own id and folder, and keep the pin, so an update rewrites the note in place
        // rather than adding a new item; importedInitial must be false afterwards.
        run.check(QStringLiteral("다시 읽기: 고친 메모는 글·고친 날을 그 자리에서 고치고 고정은 그대로"),
                  u.text && u.text->contains(QStringLiteral("메모 앱에서 고친 줄")) && m &&
                      m->text == u.text && m->modified() == editedAt && m->isPinned() &&
                      m->importedInitial == false && m->id == note.id && m->dir == u.dir);
        // The memo file is read on its own because the metadata alone would not show whether the
        // note's text file was rewritten.
        const std::optional<QString> memoFile = readTextFile(u.dir + "/" + ItemFile::memo);
        run.check(QStringLiteral("다시 읽기: 노트 파일(메모.txt)도 고쳐진다"),
                  memoFile && memoFile->contains(QStringLiteral("메모 앱에서 고친 줄")));
    }

    // A path that holds no imported note must give missing rather than failed.
    run.check(QStringLiteral("다시 읽기: 없는 메모는 missing"),
              NotesImporter::refresh(*src, QStringLiteral("/tmp/orvalin-none")).kind ==
                  NotesImporter::Refresh::Kind::missing);
    return true;
}

// First item whose id matches exactly, or nullopt when none does.
std::optional<Item> firstWithID(const QList<Item>& items, const QString& id) {
    const auto found =
        std::find_if(items.begin(), items.end(), [&](const Item& item) { return item.id == id; });
    return found == items.end() ? std::nullopt : std::optional(*found);
}

// Every check reloads the whole store with loadAll, so it tests that a save or edit shows up in
// the next full load, not only in the item held here.
void itemIndex(Run& run) {
    // Made as photoOnly and switched to text before writeMeta, so the stored item carries the kind
    // and text set here.
    Item indexMemo =
        Store::newItem(run.now.addSecs(900), ItemKind::photoOnly, SourceContext::empty(), LinkStrength::none);
    indexMemo.kind = ItemKind::text;
    indexMemo.text = QStringLiteral("색인 시험 메모");
    Store::writeMeta(indexMemo);
    const QList<Item> afterSave = Store::loadAll();
    run.check(QStringLiteral("색인: 저장하면 바로 목록에"),
              std::any_of(afterSave.begin(), afterSave.end(), [&](const Item& item) {
                  return item.id == indexMemo.id && item.text == QStringLiteral("색인 시험 메모");
              }));

    Store::editText(indexMemo, QStringLiteral("색인 시험 메모 (고침)"));
    const std::optional<Item> edited = firstWithID(Store::loadAll(), indexMemo.id);
    run.check(QStringLiteral("색인: 고치면 바로 바뀐다"),
              edited && edited->text == QStringLiteral("색인 시험 메모 (고침)"));

    Item longNote = Store::newItem(run.now, ItemKind::photoOnly, SourceContext::empty(), LinkStrength::none);
    longNote.kind = ItemKind::note;
    longNote.notesId = QStringLiteral("x-coredata://N/long");
    longNote.folder = QStringLiteral("아이디어");
    longNote.folderId = QStringLiteral("x-coredata://F/ICFolder/p1");
    // The check below expects the loaded item's text to be cut to exactly ItemIndex::previewChars
    // characters while fullText gives back the whole repeated text.
    longNote.text = QStringLiteral("긴 메모 줄입니다. ").repeated(200);
    // Modified equals created, so the note is written as never edited.
    longNote.modifiedAt = longNote.createdAt;
    Store::writeMeta(longNote);
    const std::optional<Item> held = firstWithID(Store::loadAll(), longNote.id);
    // fullText is called only when the item was found in the reload; otherwise whole stays empty
    // and the check fails.
    const std::optional<QString> whole = held ? Store::fullText(*held) : std::nullopt;
    run.check(QStringLiteral("색인: 애플 메모는 미리보기만 들고 있고, 본문 전체는 필요할 때 읽는다"),
              held && held->text.value_or(QString()).size() == ItemIndex::previewChars && whole &&
                  whole->size() == longNote.text->size());

    // A nullopt search result counts as no matches, so the check then fails instead of throwing.
    const QList<Item> found =
        Archive::search(Store::loadAll(), QStringLiteral("긴 메모 줄입니다")).value_or(QList<Item>());
    run.check(QStringLiteral("색인: 검색은 본문 전체로(미리보기 밖의 말도 찾는다)"),
              memoIDs(found).contains(longNote.id));
}

} // namespace

// The index checks run only when reRead found its note, since reRead has already ended the run
// otherwise.
void importWindowNotesReReadAndIndex(Run& run) {
    importWindowAndTitle(run);
    if (reRead(run))
        itemIndex(run);
}

} // namespace SelfTest::Stages
