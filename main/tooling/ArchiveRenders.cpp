// The memo list window in nine states and the detail window for six kinds of memo, over sample data in a
// throw-away data folder.

#include "tooling/ArchiveRender.h"

#include "browser/Archive.h"
#include "browser/ArchiveCells.h"
#include "browser/ArchiveWindow.h"
#include "browser/DetailViews.h"
#include "browser/DetailWindow.h"
#include "browser/Symbols.h"
#include "foundation/Dates.h"
#include "foundation/Store.h"
#include "imports/NotesFixtureSource.h"
#include "imports/NotesImporter.h"
#include "platform/AppStyle.h"
#include "platform/Dispatch.h"
#include "tooling/Fixtures.h"

#include <QItemSelectionModel>
#include <QScopeGuard>
#include <QTextCursor>
#include <QTextEdit>

#include <memory>

namespace ArchiveRender {

namespace {

// Every render sees 18:00 Korea time of today, so day labels and ages do not depend on the hour.
QDateTime renderClock() {
    return Fixtures::kstTime(QDateTime::currentDateTimeUtc(), 0, 18, 0);
}

// Fills the store with sample memos, then notes, then stickies; the memos made first are copied
// out only when a list is given, and each voice memo's length is measured before any window is
// built.
void sharedSampleData(const QDateTime& now, QList<Item>* memos) {
    const QList<Item> made = Fixtures::populate(now);
    if (memos)
        *memos = made;
    // The list measures a recording whose length was not stored in the background, after its first drawing;
    // the pictures show the lengths, measured here first.
    for (const Item& memo : made)
        if (memo.kind == ItemKind::voice)
            Archive::voiceSeconds(memo);
    Fixtures::populateNotes(now);
    Fixtures::populateStickies(now, std::nullopt, true);
}

// The render's sizes hold even below the window's minimum, which guards only the user's resizing.
void setContentSize(QWidget* window, const QSize& size) {
    // boundedTo lowers the minimum only where it exceeds the wanted size, so a 900×600 minimum
    // with an 860×300 size becomes 860×300 and the resize is not clamped back up.
    window->setMinimumSize(window->minimumSize().boundedTo(size));
    window->resize(size);
}

// Each shot gets a fresh window with the fixed clock; an empty loader keeps the window's own
// source. The steps run in a set order: build, size, reload, then the optional action, then the
// snapshot. The window is closed after the picture is taken.
std::optional<QImage> archiveShot(const QDateTime& now, int height,
                                  const std::function<QList<Item>()>& loader,
                                  const std::function<void(ArchiveWindow&)>& action, bool askOn = false) {
    ArchiveWindow archive;
    archive.now = [now] { return now; };
    if (loader)
        archive.loader = loader;
    // The first shot's caption lists the Ask row, which the configuration alone may leave out.
    if (askOn)
        archive.askAvailable = [] { return true; };
    archive.build();
    setContentSize(archive.window, QSize(860, height));
    archive.reload();
    if (action)
        action(archive);
    std::optional<QImage> image = snapshotWindow(archive.window);
    archive.window->close();
    return image;
}

} // namespace

// All shots read the same throw-away store, pinned and thumbnailed once before the first window is
// built, so every state shows the same memos.
QString renderArchive(const QString& path) {
    return Fixtures::withTempStore<QString>(QStringLiteral("render-archive"), [&](const QString&) {
        const QDateTime now = renderClock();
        sharedSampleData(now, nullptr);
        const QList<Item> items = Store::loadAll();
        // Each test pins only the first item that matches it, one note and one sticky, so the
        // pinned list mixes two sources; break leaves only the inner loop.
        for (const auto& test :
             {std::function<bool(const Item&)>([](const Item& i) { return i.isNote(); }),
              std::function<bool(const Item&)>([](const Item& i) { return i.isSticky(); })})
            for (const Item& item : items)
                if (test(item)) {
                    Store::setPinned(item, true, now);
                    break;
                }

        // The list draws only cached thumbnails and fetches the rest in the background: make them now.
        for (const Item& item : Store::loadAll())
            if (item.hasPhoto())
                listThumb(item, 240);

        // With stickies filtered out of the loaded list, their section has nothing to show, which
        // is the state that shot's caption names.
        const auto notSticky = [] {
            QList<Item> out;
            for (const Item& item : Store::loadAll())
                if (!item.isSticky())
                    out << item;
            return out;
        };
        const QString today = kstDayKey(now);
        // Keeps only own, unpinned memos from other days than the render's today, so today's group
        // comes out empty.
        const auto pastOwn = [today] {
            QList<Item> out;
            for (const Item& item : Store::loadAll())
                if (!item.isExternal() && !item.isPinned() && kstDayKey(item.created()) != today)
                    out << item;
            return out;
        };
        // Each search action waits for the search to finish, so the snapshot shows the results and
        // not the list from before the query.
        const auto search = [](const QString& text) {
            return [text](ArchiveWindow& w) {
                w.setQuery(text);
                w.waitForSearch();
            };
        };
        QList<Shot> shots;
        shots << Shot{
            QStringLiteral(
                "메모 목록 · 오늘 (물어보기 · 전체 · 고정된 메모 · 오발린 메모 · 애플 메모 · 스티커 메모)"),
            archiveShot(
                now, 760, {},
                [](ArchiveWindow& w) {
                    // Selects the second row, replacing any selection, only when the list and its
                    // model exist and there is more than one row.
                    if (w.list && w.list->model() && w.list->model()->rowCount() > 1)
                        w.list->selectionModel()->select(w.list->model()->index(1, 0),
                                                         QItemSelectionModel::ClearAndSelect);
                },
                true)};
        shots << Shot{
            QStringLiteral("전체 (모든 출처 · 최신 순 · 줄마다 출처와 날짜)"),
            archiveShot(now, 760, {}, [](ArchiveWindow& w) { w.selectEntry(ArchiveWindow::allKey); })};
        shots << Shot{
            QStringLiteral("스티커 메모 · 전체 (제목 + 첫 줄, 고친 날, 그림 있는 건 작은 그림)"),
            archiveShot(now, 460, {}, [](ArchiveWindow& w) { w.selectEntry(ArchiveWindow::stickiesKey); })};
        shots << Shot{QStringLiteral("애플 메모 접음 · 스티커 메모는 비어 있어 「가져오기…」"),
                      archiveShot(now, 560, notSticky,
                                  [](ArchiveWindow& w) { w.toggleSection(SidebarSection::notes); })};
        shots << Shot{QStringLiteral("애플 메모 · 아이디어 폴더 (제목 + 첫 줄, 고친 날)"),
                      archiveShot(now, 420, {}, [](ArchiveWindow& w) {
                          // Selects the first notes folder entry with that name; with none,
                          // nothing is selected and the default view is drawn.
                          for (const SidebarEntry& entry : w.entries)
                              if (entry.kind == SidebarEntry::Kind::notesFolder &&
                                  entry.name == QStringLiteral("아이디어")) {
                                  w.selectEntry(entry.key());
                                  break;
                              }
                      })};
        shots << Shot{
            QStringLiteral("고정된 메모 (섞인 목록이라 줄마다 출처 · 날짜)"),
            archiveShot(now, 500, {}, [](ArchiveWindow& w) { w.selectEntry(ArchiveWindow::pinnedKey); })};
        shots << Shot{QStringLiteral("검색: 보기 (출처 · 날짜 표시, 왼쪽 선택 해제)"),
                      archiveShot(now, 460, {}, search(QStringLiteral("보기")))};
        shots << Shot{QStringLiteral("검색 결과 없음"),
                      archiveShot(now, 300, {}, search(QStringLiteral("없는 말")))};
        shots << Shot{QStringLiteral("오늘이 비었을 때 · 애플 메모와 스티커가 비면 「가져오기…」"),
                      archiveShot(now, 320, pastOwn, {})};
        // The nine shots go into one column, and the sheet's message is the render's result.
        return stack(shots, path, false);
    });
}

namespace {

// A case whose memo is empty still yields a shot with its caption, but with no picture, so stack
// leaves it out of the sheet.
struct DetailCase {
    QString caption;
    std::optional<Item> memo;
    bool hint = false;
};

std::unique_ptr<DetailWindow> makeDetail(const QDateTime& now) {
    auto detail = std::make_unique<DetailWindow>();
    detail->now = [now] { return now; };
    detail->build();
    return detail;
}

// Builds a detail window at the given size, fills it, waits for any recording length, then
// snapshots it under a caption that carries the size and, when the content is taller than the
// visible area, a scroll marker.
Shot detailShot(const DetailCase& c, const QSize& size, const QList<Item>& dayList, const QDateTime& now) {
    if (!c.memo)
        return {c.caption, std::nullopt};
    auto detail = makeDetail(now);
    detail->window->resize(size);
    const bool external = c.memo->isExternal();
    // An external memo is prepared with a list holding only itself; an own memo gets today's list.
    detail->prepare(*c.memo, external ? QList<Item>{*c.memo} : dayList);
    if (c.hint)
        detail->showReadOnlyHint();
    // A recording's length is read in the background: the picture shows it once it is there.
    Dispatch::runLoopUntil([&] { return !detail->audioPlayer() || detail->audioPlayer()->duration() > 0; },
                           5);
    // External memos always count as fitting; e.g. for the default size the caption reads
    // "<caption> · W×H" with no marker when content height ≤ visible height.
    const bool fits = external || detail->contentHeight() <= detail->visibleHeight();
    const QString caption = c.caption + QStringLiteral(" · ") + QString::number(size.width()) + "×" +
                            QString::number(size.height()) +
                            (fits ? QString() : QStringLiteral(" · 스크롤 생김"));
    std::optional<QImage> image = snapshotWindow(detail->window);
    detail->window->close();
    return {caption, image};
}

// The global dark flag is set only while this window is built and drawn; the scope guard puts the
// old value back on every exit path.
Shot editorShot(const QString& caption, const Item& memo, const QList<Item>& dayList, bool focused, bool dark,
                const QDateTime& now) {
    // The dark shot builds and draws its window in the dark appearance; the application stays light.
    const bool wasDark = BrowserColors::dark;
    BrowserColors::dark = dark;
    const auto restore = qScopeGuard([wasDark] { BrowserColors::dark = wasDark; });
    auto detail = makeDetail(now);
    if (dark)
        detail->window->setPalette(AppStyle::darkPalette());
    detail->window->resize(DetailWindow::defaultSize);
    detail->prepare(memo, dayList);
    // Focusing moves the cursor to the end of the memo text and marks as focused the edit box that
    // wraps that text view.
    if (focused && detail->memoView) {
        QTextCursor cursor = detail->memoView->textCursor();
        cursor.movePosition(QTextCursor::End);
        detail->memoView->setTextCursor(cursor);
        detail->memoView->setFocus();
        for (EditBoxView* box : detail->window->findChildren<EditBoxView*>())
            if (box->textView == detail->memoView)
                box->setFocused(true);
    }
    std::optional<QImage> image = snapshotWindow(detail->window);
    detail->window->close();
    return {caption, image};
}

} // namespace

// Writes three sheets: every case at the default size to path, the three editor states to
// "-edit.png", and every case again at the minimum size to "-min.png".
QString renderDetail(const QString& path) {
    return Fixtures::withTempStore<QString>(QStringLiteral("render-detail"), [&](const QString&) {
        const QDateTime now = renderClock();
        QList<Item> memos;
        sharedSampleData(now, &memos);

        // A long note, a title plus 60 numbered lines, created 9 days (777600 s) and modified 1
        // day before the render's now, is imported through the fixture source so it reaches the
        // store like any other imported note.
        const QString folderId = QStringLiteral("x-coredata://F/long");
        QStringList lines{QStringLiteral("주간 회고")};
        QStringList body;
        for (int i = 1; i <= 60; ++i)
            body << QString::number(i) +
                        QStringLiteral(
                            ". 이번 주에 해 본 것과 다음 주에 바꿀 것을 적어 둔다. 가게 손님 응대 순서, "
                            "포장 방법, 사진 찍는 시간대.");
        NoteRecord note;
        note.id = QStringLiteral("x-coredata://N/long1");
        note.name = QStringLiteral("주간 회고");
        note.created = now.addSecs(-777600);
        note.modified = now.addSecs(-86400);
        note.plaintext = QStringLiteral("주간 회고\n") + body.join('\n');
        note.folderId = folderId;
        note.folder = QStringLiteral("긴 글");
        FixtureNotesSource source({NoteFolder{folderId, QStringLiteral("긴 글"), 1}}, {{folderId, {note}}});
        // A failure to list folders leaves the list empty and the import still runs; a failed
        // import leaves the long-note case without a memo, so its shot is simply dropped.
        try {
            QList<NoteFolder> folders;
            try {
                folders = source.folders();
            } catch (const NotesError&) {
            }
            NotesImporter::run(source, folders, {}, std::nullopt, now);
        } catch (const NotesError&) {
        }

        const QList<Item> items = Store::loadAll();
        QList<Item> dayList;
        // Only today's group is used; without one, dayList stays empty.
        for (const DayGroup& group : Archive::groups(items, now))
            if (group.key == kstDayKey(now))
                dayList = group.items;
        // Returns the first match in the store's load order, or none, which turns that case into a
        // dropped shot.
        const auto first = [&](const std::function<bool(const Item&)>& test) -> std::optional<Item> {
            for (const Item& item : items)
                if (test(item))
                    return item;
            return std::nullopt;
        };
        const QList<DetailCase> cases{
            {QStringLiteral("사진 + 메모"), memos.value(0), false},
            {QStringLiteral("사진 + 음성 + 받아쓴 글"), memos.value(1), false},
            {QStringLiteral("음성만(사진 없음)"),
             first([](const Item& i) { return i.kind == ItemKind::voice && !i.hasPhoto() && i.transcript; }),
             false},
            {QStringLiteral("애플 메모 · 긴 글"),
             first([](const Item& i) { return i.notesId == QStringLiteral("x-coredata://N/long1"); }), false},
            {QStringLiteral("스티커 메모 · 그림 있음 · 치려고 하면 안내"),
             first([](const Item& i) { return i.isSticky() && i.hasPhoto(); }), true},
            {QStringLiteral("스티커 메모 · 글만"),
             first([](const Item& i) { return i.isSticky() && !i.hasPhoto(); }), false},
        };
        QList<Shot> main, small;
        for (const DetailCase& c : cases)
            main << detailShot(c, DetailWindow::defaultSize, dayList, now);
        QList<Shot> editors;
        // Editor shots use the second sample memo and appear only when at least two were made;
        // they are focused light, unfocused light and focused dark.
        if (memos.size() > 1) {
            const Item& memo = memos[1];
            editors << editorShot(QStringLiteral("메모 칸에 들어갔을 때 · 글 바탕 + 옅은 강조색 테두리"),
                                  memo, dayList, true, false, now);
            editors << editorShot(
                QStringLiteral("들어가지 않았을 때 · 그냥 글처럼(마우스를 올리면 I자 커서)"), memo, dayList,
                false, false, now);
            editors << editorShot(QStringLiteral("다크 모드 · 메모 칸에 들어갔을 때"), memo, dayList, true,
                                  true, now);
        }
        for (const DetailCase& c : cases)
            small << detailShot(c, DetailWindow::minimumSize, dayList, now);
        // The three messages are joined with line breaks, main sheet first.
        return stack(main, path) + "\n" + stack(editors, derivedPath(path, QStringLiteral("-edit.png"))) +
               "\n" + stack(small, derivedPath(path, QStringLiteral("-min.png")));
    });
}

} // namespace ArchiveRender
