// A burst of Stickies changes makes one re-read: the quiet-period rule, then a real file watch on a folder in
// the scratch folder. Then the memo list's sidebar: rows, section totals, collapsing with the collapsed set
// remembered, the import rows of empty sections and the pinned row that is always there.

#include "browser/Archive.h"
#include "browser/ArchiveWindow.h"
#include "foundation/Store.h"
#include "imports/StickiesParse.h"
#include "imports/StickiesSync.h"
#include "platform/PrefsStore.h"
#include "selftest/Projections.h"
#include "selftest/Stages.h"

#include <QDir>
#include <QItemSelectionModel>

#include <algorithm>

namespace SelfTest::Stages {

namespace {

// First the Debounce rule alone on fixed times, then a real StickiesWatcher on fixture files
// written in the scratch folder.
void stickiesWatch(Run& run) {
    const QDateTime d0 = QDateTime::fromSecsSinceEpoch(1000000, Qt::UTC);
    // With a 2-second quiet period: a signal at 0 is too young at 1.0 s, a new signal at 1.5 s
    // pushes the fire time to 3.5 s, so 3.0 s waits and 3.6 s fires.
    Debounce debounce(2.0);
    debounce.signal(d0);
    const bool a = debounce.shouldFire(d0.addMSecs(1000));
    debounce.signal(d0.addMSecs(1500));
    const bool b = debounce.shouldFire(d0.addMSecs(3000));
    const bool c = debounce.shouldFire(d0.addMSecs(3600));
    // After fired() nothing is pending, so even at 10 s the check expects no fire.
    debounce.fired();
    const bool d = debounce.shouldFire(d0.addMSecs(10000));
    run.check(QStringLiteral("지켜보기: 신호가 이어지면 기다렸다가 잠잠해지면 한 번"), !a && !b && c && !d);

    const QString folder = run.file(QStringLiteral("watch-stickies"));
    QDir().mkpath(folder);
    int stickiesChangeCounter = 0;
    StickiesWatcher watcher;
    watcher.onChange = [&stickiesChangeCounter] { ++stickiesChangeCounter; };
    watcher.start(folder);
    // Half a second passes before the first write so the writes fall after the watch has started.
    Run::spinFor(0.5);
    // Three writes 1.3 s apart form one burst; the check expects a single onChange for all three.
    for (int i = 0; i < 3; ++i) {
        StickiesParse::writeFixture(folder + QStringLiteral("/w%1.rtfd").arg(i),
                                    QStringLiteral("지켜보기 %1").arg(i));
        Run::spinFor(1.3);
    }
    // Waits up to 8 s for the first change, then 2.5 s more so a second, unwanted change would
    // still be counted before stop.
    const qint64 waitEnd = QDateTime::currentMSecsSinceEpoch() + 8000;
    while (stickiesChangeCounter == 0 && QDateTime::currentMSecsSinceEpoch() < waitEnd)
        Run::spinFor(0.1);
    Run::spinFor(2.5);
    watcher.stop();
    run.check(QStringLiteral("지켜보기(FSEvents): 세 번 바꿔도 한 번만 다시 읽는다"),
              stickiesChangeCounter == 1,
              [&] { return QStringLiteral("changes=") + QString::number(stickiesChangeCounter); });
}

// Returns -1 when no entry passes, so callers test for a row of 0 or more before using it.
int indexWhere(const QList<SidebarEntry>& entries, const std::function<bool(const SidebarEntry&)>& test) {
    const auto found = std::find_if(entries.begin(), entries.end(), test);
    return found == entries.end() ? -1 : int(found - entries.begin());
}

// Only the first header of the section counts; nullopt when the section has no header, which fails
// the total check.
std::optional<int> firstHeaderTotal(const QList<SidebarEntry>& entries, SidebarSection section) {
    for (const SidebarEntry& entry : entries)
        if (entry.kind == SidebarEntry::Kind::header && entry.section == section)
            return entry.total;
    return std::nullopt;
}

QString optionalText(const std::optional<int>& value) {
    return value ? QStringLiteral("Optional(%1)").arg(*value) : QStringLiteral("nil");
}

// Returns -1 when nothing is selected, which the collapse check expects once the selected folder's
// row is gone.
int selectedSidebarRow(const ArchiveWindow& window) {
    const QModelIndexList rows = window.sidebar->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

// A window with no selectable predicate counts every row as not selectable.
bool selectable(const ArchiveWindow& window, int row) {
    return window.sidebar->selectable && window.sidebar->selectable(row);
}

// Every stored item except external ones; as the third window's loader it leaves the Notes and
// Stickies sections empty.
QList<Item> ownMemos() {
    QList<Item> own;
    for (const Item& item : Store::loadAll())
        if (!item.isExternal())
            own << item;
    return own;
}

bool hasItem(const QList<Item>& items, const QString& id) {
    return std::any_of(items.begin(), items.end(), [&](const Item& item) { return item.id == id; });
}

// w1 and w2 share one in-memory prefs, so the collapsed set written by one is read by the other;
// now is fixed to t0 so the day rows do not depend on the clock.
void sidebar(Run& run) {
    const QDateTime t0 = run.stickiesNow;
    MemoryPrefs prefs;
    const auto collapsedList = [&prefs] { return prefs.stringArray(ArchiveWindow::collapsedDefaultsKey); };

    ArchiveWindow w1;
    w1.now = [t0] { return t0; };
    w1.collapsedStore = &prefs;
    w1.build();
    w1.reload();
    run.check(QStringLiteral(
                  "왼쪽 목록: 물어보기 · 고정 · [오발린 메모] 날짜 · [애플 메모] 폴더 · [스티커 메모] 전체"),
              kinds(w1.entries) == QStringList{"ask", "all", "pinned", "H:orvalin", "day", "H:notes",
                                               "folder", "H:stickies", "stickies"},
              [&] { return quotedList(kinds(w1.entries)); });

    // The Stickies header must total 3 and the own-memo header must equal the item count summed
    // over Archive::groups at t0.
    const std::optional<int> stickiesTotal = firstHeaderTotal(w1.entries, SidebarSection::stickies);
    const std::optional<int> ownTotal = firstHeaderTotal(w1.entries, SidebarSection::orvalin);
    int dayItems = 0;
    for (const DayGroup& group : Archive::groups(Store::loadAll(), t0))
        dayItems += int(group.items.size());
    run.check(QStringLiteral("왼쪽 목록: 머리줄 합계"), stickiesTotal == 3 && ownTotal == dayItems,
              [&] { return QStringLiteral("stickies=") + optionalText(stickiesTotal); });

    const auto isNotesHeader = [](const SidebarEntry& entry) {
        return entry.kind == SidebarEntry::Kind::header && entry.section == SidebarSection::notes;
    };
    const int h = indexWhere(w1.entries, isNotesHeader);
    run.check(QStringLiteral("왼쪽 목록: 머리줄은 고르는 줄이 아니다"),
              h >= 0 && !selectable(w1, h) && selectable(w1, 0));

    const int folderRow = indexWhere(
        w1.entries, [](const SidebarEntry& entry) { return entry.kind == SidebarEntry::Kind::notesFolder; });
    // When no folder row is found, "-" is used as the key and the checks then fail through the
    // folderRow test.
    const QString folderKey = folderRow >= 0 ? w1.entries[folderRow].key() : QStringLiteral("-");
    // The folder is selected and its items recorded before collapsing, so the collapse can be
    // shown to leave that list in place.
    if (folderRow >= 0)
        w1.selectEntry(folderKey);
    const QStringList folderIDs = memoIDs(w1.currentItems);
    // Clicking the Notes header collapses that section.
    if (h >= 0)
        w1.clickSidebarRow(h);
    run.check(QStringLiteral("접기: 애플 메모를 접으면 폴더 줄이 사라지고 머리줄만"),
              folderRow >= 0 && h >= 0 &&
                  kinds(w1.entries) == QStringList{"ask", "all", "pinned", "H:orvalin", "day",
                                                   "H:notes(접힘)", "H:stickies", "stickies"},
              [&] { return quotedList(kinds(w1.entries)); });

    run.check(QStringLiteral("접기: 보던 목록은 그대로(왼쪽 강조만 없음)"),
              w1.selectedKey == folderKey && memoIDs(w1.currentItems) == folderIDs &&
                  selectedSidebarRow(w1) == -1);

    // The collapsed set is stored under the section name notes.
    run.check(QStringLiteral("접기: 기억한다"), collapsedList() == QStringList{QStringLiteral("notes")});

    {
        // The block ends w2 before w1 toggles Notes open again; w2 must come up with Notes still
        // collapsed.
        ArchiveWindow w2;
        w2.now = [t0] { return t0; };
        w2.collapsedStore = &prefs;
        w2.build();
        w2.reload();
        const QStringList words2 = kinds(w2.entries);
        run.check(QStringLiteral("접기: 다시 열어도 접힌 채"),
                  words2.contains(QStringLiteral("H:notes(접힘)")) &&
                      !words2.contains(QStringLiteral("folder")));

        const QString newID = run.newSticky ? run.newSticky->id : QStringLiteral("-");
        // Stickies is collapsed between the two selections, so the second select must open the
        // section again and land on the Stickies list holding that memo.
        w2.select(newID);
        w2.toggleSection(SidebarSection::stickies);
        w2.select(newID);
        run.check(QStringLiteral("접기: 접힌 묶음 속 메모로 가면 그 묶음을 편다"),
                  w2.selectedKey == ArchiveWindow::stickiesKey &&
                      kinds(w2.entries).contains(QStringLiteral("stickies")) &&
                      hasItem(w2.currentItems, newID));

        if (w2.window)
            w2.window->close();
    }
    // Toggling Notes again on w1 opens it and empties the stored set.
    w1.toggleSection(SidebarSection::notes);
    run.check(QStringLiteral("펴기: 다시 누르면 폴더 줄이 돌아온다"),
              kinds(w1.entries).contains(QStringLiteral("folder")) && collapsedList() == QStringList());

    QList<SidebarSection> importRowRecorder;
    ArchiveWindow w3;
    w3.now = [t0] { return t0; };
    w3.loader = ownMemos;
    w3.onImport = [&importRowRecorder](SidebarSection section) { importRowRecorder << section; };
    w3.build();
    w3.reload();
    run.check(QStringLiteral("빈 묶음: 애플 메모·스티커가 없으면 흐린 「가져오기…」 줄"),
              kinds(w3.entries) == QStringList{"ask", "all", "pinned", "H:orvalin", "day", "H:notes",
                                               "import:notes", "H:stickies", "import:stickies"},
              [&] { return quotedList(kinds(w3.entries)); });

    // The Stickies import row is found by value; clicking it must call onImport with that section
    // once, and the row itself is not selectable.
    const int i = int(w3.entries.indexOf(SidebarEntry::importRow(SidebarSection::stickies)));
    if (i >= 0)
        w3.clickSidebarRow(i);
    run.check(QStringLiteral("빈 묶음: 「가져오기…」를 누르면 그 가져오기 창"),
              i >= 0 && importRowRecorder == QList<SidebarSection>{SidebarSection::stickies} &&
                  !selectable(w3, i));

    // With no pinned memos the first three rows are still Ask, All with the own-memo count, and
    // Pinned with the pinned count.
    const QList<Item> own = ownMemos();
    run.check(QStringLiteral("고정된 메모: 없어도 물어보기 · 전체 아래에 늘 있다"),
              w3.entries.size() >= 3 &&
                  w3.entries.mid(0, 3) ==
                      QList<SidebarEntry>{SidebarEntry::ask(), SidebarEntry::all(int(own.size())),
                                          SidebarEntry::pinned(int(Archive::pinned(own).size()))});
}

} // namespace

// The watch checks run before the sidebar checks.
void stickiesWatchAndSidebar(Run& run) {
    stickiesWatch(run);
    sidebar(run);
}

} // namespace SelfTest::Stages
