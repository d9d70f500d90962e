/*
 * Drives ArchiveWindow through its public members to check its sidebar, lists, search, keys,
 * collapsed sections, thumbnail cache, saved frame and row cells. Each test builds windows with
 * makeWindow, which supplies a loader, a fixed clock, a constant Ask availability and an in-memory
 * preferences store, then reads entries, currentItems and the widgets back. Before each test, init
 * turns Korean on and removes the stored collapsed sections, so collapsed state carries over only
 * between the blocks of one test. Searches finish on a background job, so tests wait with
 * waitForSearch or run the event loop through Dispatch before reading results.
 */
#include "store_fixture.h"
#include "tst_archive_fixture.h"

#include "browser/Archive.h"
#include "browser/ArchiveCells.h"
#include "browser/ArchiveWindow.h"
#include "browser/Symbols.h"
#include "browser/WindowFrames.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/AppStyle.h"
#include "platform/Dispatch.h"
#include "platform/PrefsStore.h"

#include <QApplication>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Keeps sample times readable as wall-clock times in the zone kstDate uses; seconds default to 0
// because most samples fall on whole minutes.
QDateTime kst(int y, int mo, int d, int h, int mi, int s = 0) {
    return kstDate(y, mo, d, h, mi, s);
}

// Every window's clock returns this instant, so 2026-10-14 is always "today" and 2026-10-13 is
// always "yesterday" whatever the real date is; day keys and labels stay fixed.
const QDateTime fixedNow = kst(2026, 10, 14, 10, 0);
// A search runs on a background job: the tests wait for its results as long as a slow machine takes.
constexpr double searchWait = 60;

// Built once as a member of the test object, so the photo files it writes stay on disk for every
// test in the run. Ids carry the global counter from memo, so two memos made at the same second
// still differ.
struct Samples {
    // Deleted with its contents when Samples is destroyed; givePhoto makes one folder per memo
    // inside it.
    QTemporaryDir photos;
    // The list makeWindow hands to a window when no other list is given: five own memos, three
    // notes and two stickies.
    QList<Item> items;
    Item todayText, todayVoice, todayPhoto, yesterdayText, olderVoice, workNote, workNote2, recipeNote,
        sticky1, sticky2, removed;

    // The dates put three own memos on the 14th, one on the 13th and one on the 11th; this is why
    // the own section totals 5 and lists three day rows.
    Samples() {
        todayText = memo(kst(2026, 10, 14, 9, 41), ItemKind::text,
                         QStringLiteral("회의 끝나고 디자인 시안 다시 보기 — 버튼 색 대비가 너무 약함"),
                         QStringLiteral("Safari"));
        todayText.source.title = QStringLiteral("Design review · Figma");
        // A large 2880 × 1800 picture, so the thumbnail drawn in a list row must be scaled down
        // from it.
        givePhoto(todayText, photos.path(), sampleShot(2880, 1800, QColor(70, 120, 200)));
        todayVoice = memo(kst(2026, 10, 14, 9, 5), ItemKind::voice, std::nullopt, QStringLiteral("Slack"));
        todayVoice.transcript = QStringLiteral("내일 오전에 병원 예약 전화하고 서류 챙기기");
        // 65.2 seconds is shown as 1:05 in rowCells: 65 whole seconds are one minute and five
        // seconds.
        todayVoice.voiceSeconds = 65.2;
        // The only pinned memo, so the Pinned entry counts 1 and lists only this memo.
        todayVoice.pinned = true;
        todayVoice.pinnedAt = isoString(kst(2026, 10, 14, 9, 6));
        // A photo with no text: its row body falls back to a fixed placeholder text in rowCells.
        todayPhoto = memo(kst(2026, 10, 14, 8, 12), ItemKind::photoOnly, std::nullopt);
        givePhoto(todayPhoto, photos.path(), sampleShot(1440, 900, QColor(60, 160, 110)));
        // Thirty seconds before midnight, so it belongs to the 13th's group and is labelled as
        // yesterday at 11:59 pm.
        yesterdayText =
            memo(kst(2026, 10, 13, 23, 59, 30), ItemKind::text,
                 QStringLiteral("Quarterly numbers look off in the Q3 sheet — check the café totals"),
                 QStringLiteral("Numbers"));
        // No text, no transcript and no photo; it is the only memo on the 11th and becomes the
        // failed-transcript case in rowCells.
        olderVoice = memo(kst(2026, 10, 11, 14, 30), ItemKind::voice, std::nullopt);
        // note() sets createdAt 30 days before the modification time, yet the row shows the
        // modification day. workNote and workNote2 share folder F-1, so notes:F-1 holds two memos;
        // recipeNote alone makes notes:F-2.
        workNote =
            note(kst(2026, 10, 12, 18, 0), QStringLiteral("Work"), QStringLiteral("Launch checklist"),
                 QStringLiteral("Launch checklist\nBook the room\nSend invites"), QStringLiteral("F-1"));
        workNote2 = note(kst(2026, 10, 13, 8, 0), QStringLiteral("Work"), QStringLiteral("1:1 notes"),
                         QStringLiteral("Talk about hiring plan"), QStringLiteral("F-1"));
        recipeNote = note(kst(2026, 10, 1, 8, 0), QStringLiteral("레시피"), QStringLiteral("된장찌개"),
                          QStringLiteral("된장 두 숟가락, 애호박 반 개"), QStringLiteral("F-2"));
        // The blank line inside the text is not kept: rowCells expects the body without it.
        sticky1 = sticky(kst(2026, 10, 14, 7, 30), QStringLiteral("장보기\n\n우유, 달걀, 두부"));
        sticky2 = sticky(kst(2026, 10, 5, 7, 30), QStringLiteral("Wi-Fi password on the fridge"));
        // Has removedAt set and is kept out of items, so no window ever receives it.
        removed = memo(kst(2026, 10, 14, 9, 50), ItemKind::text, QStringLiteral("deleted memo"));
        removed.removedAt = isoString(kst(2026, 10, 14, 9, 55));
        // As the store's loader gives them: removed memos left out.
        items = {todayPhoto, todayVoice, todayText,  yesterdayText, olderVoice,
                 workNote,   workNote2,  recipeNote, sticky1,       sticky2};
    }
};

// A stand-in Ask pane that records what the window asks of it.
class FakeAskPane : public AskPane {
public:
    // The widget view() returns; field is its child, so it is deleted together with the pane.
    QWidget pane;
    QLineEdit* field = new QLineEdit(&pane);
    // Counts askClicked calls, so windowKeys can tell whether a key press reached the pane.
    int asked = 0;
    // Holds whatever loader the window passes in; windowKeys calls it to check that it returns the
    // window's full memo list.
    std::function<ItemList()> loader;
    QWidget* view() override { return &pane; }
    void setLoader(std::function<ItemList()> fn) override { loader = std::move(fn); }
    // The clock and the open callback are accepted and dropped, since no test reads them back.
    void setNow(std::function<QDateTime()>) override {}
    void setOnOpen(std::function<void(const Item&, const ItemList&)>) override {}
    QWidget* input() override { return field; }
    void askClicked() override { ++asked; }
};

// The entry keys in sidebar order; comparing whole lists checks both which rows exist and where
// they sit.
QStringList keys(const QList<SidebarEntry>& entries) {
    QStringList result;
    for (const SidebarEntry& entry : entries)
        result.append(entry.key());
    return result;
}

// Item ids in list order, so list contents can be compared as plain strings.
QStringList ids(const QList<Item>& items) {
    QStringList result;
    for (const Item& item : items)
        result.append(item.id);
    return result;
}

// Counts the paint events of the widget it watches.
class PaintCounter : public QObject {
public:
    int paints = 0;
    // Returns false so the paint still reaches the viewport; the filter only counts it.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

// Each private slot is one test; QTest calls init before every slot, so prefs and the language
// start the same each time.
class TestArchiveWindow : public QObject {
    Q_OBJECT

    Samples samples;
    // Shared by every window in one test, so a second window reads what the first one stored.
    MemoryPrefs prefs;

    // The items are copied into source and then captured by value, so the loader returns a
    // snapshot: changing the caller's list afterwards has no effect. The window is neither built
    // nor shown here; tests call select, show, or build and then reload.
    std::unique_ptr<ArchiveWindow> makeWindow(bool ask = false, QList<Item>* items = nullptr) {
        auto window = std::make_unique<ArchiveWindow>();
        QList<Item> source = items ? *items : samples.items;
        window->loader = [source] { return source; };
        window->now = [] { return fixedNow; };
        window->askAvailable = [ask] { return ask; };
        window->collapsedStore = &prefs;
        return window;
    }

private slots:
    // Installs the application style once, before the first test.
    void initTestCase() { AppStyle::install(); }
    // render switches the language and other tests collapse sections, so both are reset here to
    // keep each test independent of the ones before it.
    void init() {
        setIsKorean(true);
        prefs.removeObject(ArchiveWindow::collapsedDefaultsKey);
    }

    // Sidebar order: Ask, All, Pinned, the own header with days newest first, the notes header
    // with one row per folder id, then the stickies header with a single stickies row.
    void sidebarOrderAndKeys() {
        auto window = makeWindow(true);
        // Selecting nothing builds the window and picks the newest day, as the selectedKey check
        // below shows.
        window->select(std::nullopt);
        QCOMPARE(keys(window->entries),
                 (QStringList{"__ask__", "__all__", "__pinned__", "__header:orvalin", "2026-10-14",
                              "2026-10-13", "2026-10-11", "__header:notes", "notes:F-1", "notes:F-2",
                              "__header:stickies", "__stickies__"}));
        // Index 1 is All only because Ask occupies index 0 in a window with Ask.
        QCOMPARE(window->entries[1].count, 10); // every live item
        QCOMPARE(window->entries[2].count, 1);
        // Headers carry totals: 5 own memos at the own header, 3 notes at index 7, 2 stickies at
        // index 10.
        QCOMPARE(window->entries[3].total, 5);
        QCOMPARE(window->entries[7].total, 3);
        QCOMPARE(window->entries[10].total, 2);
        QCOMPARE(*window->selectedKey, QStringLiteral("2026-10-14"));
        QCOMPARE(window->window->windowTitle(), QStringLiteral("메모 목록"));
        // 860 × 580 is the first size; dayLabelsFitTheSidebar relies on the same size.
        QCOMPARE(window->window->size(), QSize(860, 580));

        // Without Ask: no Ask row, and a stored Ask selection falls back to today at the next reload.
        auto plain = makeWindow(false);
        plain->build();
        // Written directly instead of through select, so nothing checks the key until reload has
        // to repair it.
        plain->selectedKey = ArchiveWindow::askKey;
        plain->reload();
        // With Ask unavailable, Pinned follows All directly.
        QCOMPARE(keys(plain->entries).mid(0, 2), (QStringList{"__all__", "__pinned__"}));
        QVERIFY(!plain->validKeys.contains("__ask__"));
        QCOMPARE(*plain->selectedKey, QStringLiteral("2026-10-14"));

        // An empty store: All 0, Pinned 0, own header with today, import rows for Notes and Stickies.
        QList<Item> none;
        // An empty list still yields today's day row, and import rows take the place of folder and
        // stickies rows.
        auto bare = makeWindow(false, &none);
        bare->select(std::nullopt);
        QCOMPARE(keys(bare->entries),
                 (QStringList{"__all__", "__pinned__", "__header:orvalin", "2026-10-14", "__header:notes",
                              "__import:notes", "__header:stickies", "__import:stickies"}));
        // isVisibleTo is used because the window was never shown, so isVisible would be false
        // whatever the label's state.
        QVERIFY(bare->empty->isVisibleTo(bare->window));
        QCOMPARE(bare->empty->text(), QStringLiteral("이날은 남긴 것이 없어요"));
    }

    // Covers import rows, which call onImport without moving the selection, and key moves that
    // skip rows that cannot be selected.
    void headersAndImportRows() {
        QList<Item> own = {samples.todayText};
        auto window = makeWindow(false, &own);
        std::optional<SidebarSection> imported;
        // Captures imported by reference, so the callback's argument can be read right after the
        // click.
        window->onImport = [&](SidebarSection section) { imported = section; };
        window->select(std::nullopt);
        // indexOf returns qsizetype; the cast matches the int row that sidebarClicked takes.
        const int importRow = int(keys(window->entries).indexOf("__import:stickies"));
        window->sidebarClicked(importRow);
        QVERIFY(imported == SidebarSection::stickies);
        QCOMPARE(*window->selectedKey, QStringLiteral("2026-10-14")); // the highlight stays
        // logText reads the log, and clicking an import row writes a line naming its section.
        QVERIFY(logText().contains("archive: import row stickies"));

        // Arrow keys jump over headers: from All down to Pinned, then past the own header to today.
        window->window->show();
        // This window has no Ask, so its rows are All, Pinned, the own header, today, then headers
        // and import rows; Down from Pinned has to skip the own header to land on today.
        window->selectEntry("__pinned__");
        window->sidebar->setFocus();
        QTest::keyClick(window->sidebar, Qt::Key_Down);
        QCOMPARE(*window->selectedKey, QStringLiteral("2026-10-14"));
        QTest::keyClick(window->sidebar, Qt::Key_Up);
        QCOMPARE(*window->selectedKey, QStringLiteral("__pinned__"));
        // So do the other moves: the last row is an import row, and nothing selectable lies below it.
        QTest::keyClick(window->sidebar, Qt::Key_Down);
        // Down moved to today first; End aims at the last row, an import row, so both the key and
        // the view's selected row stay on today.
        QTest::keyClick(window->sidebar, Qt::Key_End);
        QCOMPARE(*window->selectedKey, QStringLiteral("2026-10-14"));
        QCOMPARE(window->sidebar->selectionModel()->selectedRows().value(0).row(),
                 int(keys(window->entries).indexOf("2026-10-14")));
        // PageUp goes to All, the topmost row that can be selected.
        QTest::keyClick(window->sidebar, Qt::Key_PageUp);
        QCOMPARE(*window->selectedKey, QStringLiteral("__all__"));
    }

    // The 30-point band of the design's transparent title bar stays only in a window never shown; a shown
    // window has the window manager's title bar above it and lays out from its top edge.
    void titleBandOnlyWhileNeverShown() {
        // Never shown: the search field sits at 38 (30 + 8), the sidebar at 40 (30 + 10), the list
        // at 74 (30 + 44) and the Ask area at 30. Once shown, each moves up by the 30-point band.
        auto window = makeWindow(true);
        window->select(std::nullopt);
        QVERIFY(!window->window->isVisible());
        QCOMPARE(window->searchField->y(), 38);
        QCOMPARE(window->sidebar->y(), 40);
        QCOMPARE(window->list->y(), 74);
        QCOMPARE(window->askPlace->y(), 30);
        window->window->show();
        QCOMPARE(window->searchField->y(), 8);
        QCOMPARE(window->sidebar->y(), 10);
        // The list starts right of the 170-wide sidebar and below the 44-high search strip, and
        // fills the rest of the window.
        QCOMPARE(window->list->geometry(),
                 QRect(170, 44, window->window->width() - 170, window->window->height() - 44));
        QCOMPARE(window->askPlace->y(), 0);
    }

    // Collapsing a section hides its rows but keeps their keys valid, stores the collapsed
    // sections in prefs, and is undone when a memo inside the section is shown.
    void collapsedSectionsAreRemembered() {
        {
            auto window = makeWindow();
            window->select(std::nullopt);
            // Folder F-1 holds workNote and workNote2, hence the two items.
            window->selectEntry("notes:F-1");
            QCOMPARE(window->currentItems.size(), 2);
            // Clicking a header collapses its section: its folder rows leave entries but stay in
            // validKeys, so the selected key still counts as valid and the list keeps its items.
            window->clickSidebarRow(int(keys(window->entries).indexOf("__header:notes")));
            QVERIFY(!keys(window->entries).contains("notes:F-1"));
            QVERIFY(window->validKeys.contains("notes:F-1"));
            QCOMPARE(window->currentItems.size(), 2); // the list stays, only the highlight goes
            // The selected row has left the sidebar, so no sidebar row stays highlighted.
            QVERIFY(window->sidebar->selectionModel()->selectedRows().isEmpty());
            // The store holds the collapsed sections by name.
            QCOMPARE(*prefs.stringArray(ArchiveWindow::collapsedDefaultsKey), QStringList{"notes"});
            window->toggleSection(SidebarSection::orvalin);
            QCOMPARE(*prefs.stringArray(ArchiveWindow::collapsedDefaultsKey),
                     (QStringList{"notes", "orvalin"}));
        }
        {
            // A new controller over the same store starts collapsed; showing a note expands its section.
            auto window = makeWindow();
            // build and reload without select, so the section state comes only from what the
            // previous block stored.
            window->build();
            window->reload();
            QVERIFY(window->entries[keys(window->entries).indexOf("__header:notes")].collapsed);
            QVERIFY(!keys(window->entries).contains("notes:F-1"));
            // Selecting by memo id finds the entry that holds it, expands the notes section and
            // drops it from the store; workNote2 is the first row of that folder's list.
            window->select(samples.workNote2.id);
            QCOMPARE(*window->selectedKey, QStringLiteral("notes:F-1"));
            QVERIFY(keys(window->entries).contains("notes:F-1"));
            QCOMPARE(*prefs.stringArray(ArchiveWindow::collapsedDefaultsKey), QStringList{"orvalin"});
            QCOMPARE(window->list->selectionModel()->selectedRows().value(0).row(), 0);
        }
        {
            // No store (a tooling run): collapsing works, nothing is remembered.
            auto window = makeWindow();
            // With no store, toggling changes only the in-memory set; the value the previous block
            // stored stays as it was.
            window->collapsedStore = nullptr;
            window->select(std::nullopt);
            window->toggleSection(SidebarSection::stickies);
            QVERIFY(window->collapsed.contains(SidebarSection::stickies));
            QCOMPARE(*prefs.stringArray(ArchiveWindow::collapsedDefaultsKey), QStringList{"orvalin"});
        }
    }

    // Today's list runs newest first: 9:41 text, 9:05 voice, 8:12 photo. A single-day list shows
    // no dates, while All mixes days and shows them.
    void listsPerEntry() {
        auto window = makeWindow();
        window->select(std::nullopt);
        QCOMPARE(ids(window->currentItems),
                 (QStringList{samples.todayText.id, samples.todayVoice.id, samples.todayPhoto.id}));
        QVERIFY(!window->showsDates());
        window->selectEntry("__all__");
        // Without Ask, All is entry 0, and its count matches the length of its list.
        QCOMPARE(window->currentItems.size(), window->entries[0].count);
        QCOMPARE(window->currentItems.first().id, samples.todayText.id);
        QVERIFY(window->showsDates());
        window->selectEntry("__pinned__");
        QCOMPARE(ids(window->currentItems), QStringList{samples.todayVoice.id});
        window->selectEntry("__stickies__");
        // sticky1 was modified on the 14th and sticky2 on the 5th, so sticky1 comes first.
        QCOMPARE(ids(window->currentItems), (QStringList{samples.sticky1.id, samples.sticky2.id}));

        // A store with no pinned memo: Pinned lists nothing, shows its own empty text, and the
        // folder-list timing line reports 0 rows.
        QList<Item> unpinned = {samples.todayText};
        auto other = makeWindow(false, &unpinned);
        other->select(std::nullopt);
        other->selectEntry("__pinned__");
        QVERIFY(other->currentItems.isEmpty());
        QCOMPARE(other->empty->text(), QStringLiteral("고정한 메모가 없어요"));
        QVERIFY(other->empty->isVisibleTo(other->window));
        QVERIFY(logText().contains(QRegularExpression("timing: folder list \\d+ms \\(0 rows\\)")));
    }

    // Opening a row hands onOpen the item together with the whole current list, and reload keeps
    // the selected list row.
    void openingAndReloadKeepSelection() {
        auto window = makeWindow();
        QList<Item> opened;
        QString openedID;
        window->onOpen = [&](const Item& item, const QList<Item>& list) {
            openedID = item.id;
            opened = list;
        };
        // Showing with an id selects the day that holds it; todayVoice is the second of today's
        // three rows.
        window->show(samples.todayVoice.id);
        QCOMPARE(window->list->selectionModel()->selectedRows().value(0).row(), 1);
        // Return opens the selected row: onOpen receives todayVoice and today's three memos.
        QTest::keyClick(window->list, Qt::Key_Return);
        QCOMPARE(openedID, samples.todayVoice.id);
        QCOMPARE(opened.size(), 3);
        QVERIFY(logText().contains("timing: detail open"));
        window->reload();
        QCOMPARE(window->list->selectionModel()->selectedRows().value(0).row(), 1);
        // The reload timing line reports all 10 loaded memos.
        QVERIFY(logText().contains(QRegularExpression("timing: archive reload \\d+ms \\(10 items\\)")));

        // A click on a row opens it together with its list.
        openedID.clear();
        // Row 2 is todayPhoto; one click on its centre opens it.
        const QRect second = window->list->visualRect(window->list->model()->index(2, 0));
        QTest::mouseClick(window->list->viewport(), Qt::LeftButton, {}, second.center());
        QCOMPARE(openedID, samples.todayPhoto.id);
        // Return with no callback set is swallowed.
        window->onOpen = nullptr;
        // Nothing observes the result; the test passes as long as Enter with no callback set
        // causes no failure.
        QTest::keyClick(window->list, Qt::Key_Enter);
    }

    // A shown list follows every change at once; a hidden one only notes it and reloads when it is shown
    // again, by any road.
    void hiddenListReloadsWhenShown() {
        // Unlike makeWindow's snapshot, this loader reads items by reference, so appends reach the
        // window; loads counts each call.
        QList<Item> items = samples.items;
        int loads = 0;
        auto window = makeWindow();
        window->loader = [&] {
            ++loads;
            return ItemList(items);
        };
        window->show();
        QCOMPARE(window->all.size(), 10);
        items.append(memo(fixedNow, ItemKind::text, QStringLiteral("하나 더")));
        // While the window is shown, a change reloads at once: 10 memos become 11.
        window->memosChanged();
        QCOMPARE(window->all.size(), 11);

        window->window->hide();
        items.append(memo(fixedNow, ItemKind::text, QStringLiteral("숨은 동안")));
        const int before = loads;
        // Two changes while hidden cause no load; stale is set instead, and the single reload
        // happens when the window is shown again, giving 12.
        window->memosChanged();
        window->memosChanged();
        QCOMPARE(loads, before);
        QCOMPARE(window->all.size(), 11);
        QVERIFY(window->stale);
        window->window->show();
        QCOMPARE(window->all.size(), 12);
        QVERIFY(!window->stale);
    }

    void searchFlow() {
        auto window = makeWindow(true);
        window->show(std::nullopt);
        // Waits for an active window, since the focus checks further down need one.
        QVERIFY(QTest::qWaitForWindowActive(window->window));
        // Spaces only are no search: the list keeps its rows and its selected row.
        window->list->selectionModel()->setCurrentIndex(window->list->model()->index(1, 0),
                                                        QItemSelectionModel::ClearAndSelect);
        // Whitespace alone starts no search: the list, the sidebar highlight and the selected row
        // 1 are left as they were.
        window->setQuery("   ");
        QVERIFY(!window->isSearching());
        QCOMPARE(window->currentItems.size(), 3);
        QCOMPARE(window->sidebar->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(window->list->selectionModel()->selectedRows().value(0).row(), 1);

        // "a" then at once "ab": only the second search's results are applied.
        window->setQuery("c");
        // A second query replaces the first at once. The results must equal a direct
        // Archive::search over all memos, and stay equal after another 0.1 s, so a late result for
        // the first query never overwrites them.
        window->setQuery("ca");
        window->waitForSearch(searchWait);
        QVERIFY(window->isSearching());
        QCOMPARE(window->currentItems, *Archive::search(window->all, "ca"));
        // While searching, no sidebar row is highlighted, and the results show dates because they
        // may span several days.
        QVERIFY(window->sidebar->selectionModel()->selectedRows().isEmpty());
        QVERIFY(window->showsDates());
        Dispatch::runLoopFor(0.1);
        QCOMPARE(window->currentItems, *Archive::search(window->all, "ca"));

        // Emptying the field while a search runs drops its results.
        window->setQuery("병원");
        // The field is emptied before the pending search ends; after 0.2 s the list is back to
        // today's three memos and not searching.
        window->setQuery("");
        Dispatch::runLoopFor(0.2);
        QCOMPARE(window->currentItems.size(), 3);
        QVERIFY(!window->isSearching());

        // Return in the field is the field's own: the search stays. Escape empties the field, brings back
        // the chosen list and its highlight, and focuses the list.
        window->selectEntry("__all__");
        // With All chosen, this query matches only todayVoice's transcript, hence one result.
        window->setQuery("병원");
        window->waitForSearch(searchWait);
        QCOMPARE(window->currentItems.size(), 1);
        window->searchField->setFocus();
        // Return in the search field leaves the query as it is.
        QTest::keyClick(window->searchField, Qt::Key_Return);
        QCOMPARE(window->query, QStringLiteral("병원"));
        // The field's clear button shows with the text and goes with it, as at first start.
        QWidget* clearButton = nullptr;
        // The clear button is found by its Qt-internal class name; its opacity is animated, so the
        // checks below wait for it to reach 1 or 0.
        for (QWidget* child : window->searchField->findChildren<QWidget*>())
            if (child->inherits("QLineEditIconButton"))
                clearButton = child;
        QVERIFY(clearButton);
        QTRY_COMPARE_WITH_TIMEOUT(clearButton->property("opacity").toDouble(), 1.0, 60000);
        // Escape clears both the query and the field, restores All's 10 memos with sidebar row 1
        // highlighted (Ask is row 0), and moves focus to the list.
        QTest::keyClick(window->searchField, Qt::Key_Escape);
        QCOMPARE(window->query, QString());
        QCOMPARE(window->searchField->text(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(clearButton->property("opacity").toDouble(), 0.0, 60000);
        QCOMPARE(window->currentItems.size(), 10);
        QCOMPARE(window->sidebar->selectionModel()->selectedRows().value(0).row(), 1);
        QVERIFY(window->list->hasFocus());

        // No match: the empty text, also with the Ask row chosen; Escape goes back to the Ask pane.
        window->selectEntry("__ask__");
        // With Ask chosen, the list is hidden behind the Ask pane.
        QVERIFY(window->isAsking());
        QVERIFY(!window->list->isVisibleTo(window->window));
        // A search started from Ask switches to the list, which shows the no-match text; Escape
        // returns to Ask and hides that text.
        window->setQuery("zzzz");
        window->waitForSearch(searchWait);
        QVERIFY(!window->isAsking());
        QVERIFY(window->list->isVisibleTo(window->window));
        QCOMPARE(window->empty->text(), QStringLiteral("찾는 메모가 없어요"));
        QVERIFY(window->empty->isVisibleTo(window->window));
        QTest::keyClick(window->searchField, Qt::Key_Escape);
        QVERIFY(window->isAsking());
        QVERIFY(!window->empty->isVisibleTo(window->window));
    }

    // Puts FakeAskPane in through the static factory. The factory is reset right after makeWindow,
    // yet pane is read later, so this test depends on the window making its pane while it is
    // constructed.
    void windowKeys() {
        FakeAskPane* pane = nullptr;
        ArchiveWindow::makeAskPane = [&pane] {
            auto made = std::make_unique<FakeAskPane>();
            pane = made.get();
            return std::unique_ptr<AskPane>(std::move(made));
        };
        auto window = makeWindow(true);
        ArchiveWindow::makeAskPane = nullptr;
        window->show(std::nullopt);
        QVERIFY(QTest::qWaitForWindowActive(window->window));
        // The window gives the pane a loader that returns the same memos the window holds.
        QCOMPARE(pane->loader().size(), window->all.size());

        window->list->setFocus();
        // Ctrl+F focuses the search field; the same letter with Shift added does not.
        QTest::keyClick(window->list, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(!window->searchField->hasFocus());
        QTest::keyClick(window->list, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(window->searchField->hasFocus());

        // Command-Return asks only in Ask mode.
        QTest::keyClick(window->searchField, Qt::Key_Return, Qt::ControlModifier);
        // Outside Ask mode, Ctrl+Return in the search field does not reach the pane.
        QCOMPARE(pane->asked, 0);
        // Choosing Ask shows the pane, hides the search field and focuses the pane's field; keypad
        // Enter with Ctrl then asks once.
        window->selectEntry("__ask__");
        QVERIFY(pane->view()->isVisibleTo(window->window));
        QVERIFY(!window->searchField->isVisibleTo(window->window));
        QVERIFY(pane->field->hasFocus());
        QTest::keyClick(pane->field, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
        QCOMPARE(pane->asked, 1);
    }

    void missingPhotoIsNotAskedForWithoutEnd() {
        Item lost = memo(kst(2026, 10, 14, 9, 30), ItemKind::text, QStringLiteral("사진이 사라진 메모"));
        lost.photoFile = QStringLiteral("사진.png"); // in a folder that does not exist
        QList<Item> own = {lost};
        // The memo's folder comes from memo() and does not exist, so loading its thumbnail fails.
        auto window = makeWindow(false, &own);
        window->show(std::nullopt);
        QVERIFY(QTest::qWaitForWindowExposed(window->window));
        QCOMPARE(window->currentItems.size(), 1);
        // Installed after the window is exposed, so only paints from here on are counted; repaint
        // forces at least one.
        PaintCounter counter;
        window->list->viewport()->installEventFilter(&counter);
        window->list->viewport()->repaint();
        QVERIFY(counter.paints >= 1);
        // The failed thumbnail must not redraw the row, which would ask for it again, and so on.
        Dispatch::runLoopFor(0.5);
        // Fewer than five paints in half a second means the failed load did not keep scheduling
        // redraws.
        QVERIFY2(counter.paints < 5, qPrintable(QString::number(counter.paints)));
    }

    // Scrolling through more photos than the cache's budget holds keeps it within the budget, and rows
    // scrolled back into view show their pictures again, made anew in the background.
    void scrolledBackRowsShowTheirPicturesAgain() {
        // Holds forty photos, separate from the samples' folder.
        QTemporaryDir dir;
        // Brings back the default budget even when a QVERIFY below returns early.
        const auto restore = qScopeGuard([] { setThumbBudget(thumbBudgetDefault); });
        setThumbBudget(0);
        // 12 × 240 × 150 × 4 = 1,728,000 bytes: twelve 240 × 150 thumbnails at 4 bytes per pixel.
        const qsizetype budget = 12 * 240 * 150 * 4; // twelve 480 × 300 photos on a plain screen
        setThumbBudget(budget);
        QList<Item> own;
        // Forty photo memos one minute apart, counting back from 9:00, with hues 0, 9, …, 351, so
        // every picture differs.
        for (int n = 0; n < 40; ++n) {
            Item item = memo(kst(2026, 10, 14, 9, 0).addSecs(-60 * n), ItemKind::photoOnly, std::nullopt);
            givePhoto(item, dir.path(), sampleShot(480, 300, QColor::fromHsv(n * 9, 200, 220)));
            own << item;
        }
        auto window = makeWindow(false, &own);
        window->show(std::nullopt);
        QVERIFY(QTest::qWaitForWindowExposed(window->window));
        QCOMPARE(window->currentItems.size(), 40);
        QListView* list = window->list;
        // cachedListThumb is looked up with this ratio, matching the thumbnails the rows request.
        const qreal ratio = list->viewport()->devicePixelRatioF();
        // Rows at the viewport's top and bottom pixels; when the bottom pixel is below the last
        // row, indexAt gives -1 and the last row is used instead.
        const auto rowsInView = [list] {
            const int first = list->indexAt(QPoint(1, 0)).row();
            const int last = list->indexAt(QPoint(1, list->viewport()->height() - 1)).row();
            return std::pair{first, last < 0 ? int(list->model()->rowCount()) - 1 : last};
        };
        // True only when every visible row has a cached thumbnail and the top row is a real row.
        const auto inViewShown = [&] {
            const auto [first, last] = rowsInView();
            for (int row = first; row <= last; ++row)
                if (cachedListThumb(window->currentItems[row], 240, ratio).isNull())
                    return false;
            return first >= 0;
        };
        QVERIFY(Dispatch::runLoopUntil(inViewShown, 10));
        const Item top = window->currentItems[0];
        QScrollBar* bar = list->verticalScrollBar();
        // Steps by half a viewport so consecutive views overlap; after each step the visible
        // thumbnails must appear and the cache must stay within budget.
        for (int value = 0; value <= bar->maximum(); value += list->viewport()->height() / 2) {
            bar->setValue(value);
            QVERIFY(Dispatch::runLoopUntil(inViewShown, 10));
            QVERIFY2(thumbBytes() <= budget, qPrintable(QString::number(thumbBytes())));
        }
        bar->setValue(bar->maximum());
        QVERIFY(Dispatch::runLoopUntil(inViewShown, 10));
        // With the budget holding twelve thumbnails, the top row's thumbnail has been evicted by
        // the time the list reaches the bottom.
        QVERIFY(cachedListThumb(top, 240, ratio).isNull()); // dropped on the way down
        bar->setValue(0);
        QVERIFY(Dispatch::runLoopUntil(inViewShown, 10));
        QVERIFY(thumbBytes() <= budget);
        // The row as drawn holds its picture again.
        QVERIFY(!window->viewForRow(0)->thumb->image().isNull());
    }

    // A drag of many resizes writes the saved frame once, after it settles. The key is removed
    // before and after, and settleDelay is restored on exit.
    void frameSavedOnceSettled() {
        const QString key = QStringLiteral("NSWindow Frame ") + ArchiveWindow::frameAutosaveName;
        userDefaults().removeObject(key);
        const auto removeFrame = qScopeGuard([&] { userDefaults().removeObject(key); });
        const double settle = WindowFrames::settleDelay;
        const auto restore = qScopeGuard([settle] { WindowFrames::settleDelay = settle; });
        auto window = makeWindow();
        window->show(std::nullopt);
        QVERIFY(QTest::qWaitForWindowExposed(window->window));
        // A drag sends an event per step: the preferences file is written once it settles, not per step. The
        // drag never settles between its steps, however long a step takes on a slow machine; after the last
        // it settles at once.
        WindowFrames::settleDelay = 3600;
        // With a one-hour settle delay, nine resizes in a row write nothing.
        for (int step = 0; step < 9; ++step) {
            window->window->resize(700 + step * 10, 500);
            QCoreApplication::processEvents();
        }
        QVERIFY(!userDefaults().string(key));
        // A short delay and one last resize: the frame is written within 60 s.
        WindowFrames::settleDelay = 0.05;
        window->window->resize(790, 500);
        QVERIFY(Dispatch::runLoopUntil([&] { return userDefaults().string(key).has_value(); }, 60));
        // Fields from the third onward are the width and the height, 790 and 500.
        QCOMPARE(userDefaults().string(key)->split(' ').mid(2), QStringList({"790", "500"}));
        window.reset();
    }

    // Checks what ItemCell and DayCell show for each kind of memo and for sidebar headers.
    void rowCells() {
        const QDateTime now = fixedNow;
        ItemCell cell;
        // 690 is the list width: 860 minus the 170-wide sidebar.
        cell.resize(690, ItemCell::height);
        // A pinned voice memo of 65.2 seconds made at 9:05 in a day's list.
        cell.fill(samples.todayVoice, false, now);
        // In a day's list the meta line has the duration 1:05 from 65.2 s, the time and the source
        // app, but no day.
        QCOMPARE(cell.meta->plainText(), QStringLiteral("1:05 ·  오전 9:05 · Slack"));
        QCOMPARE(cell.meta->runs().size(), 4); // lead, pin, space, time
        // The second run is the pin image, since the memo is pinned.
        QVERIFY(!cell.meta->runs()[1].image.isNull());
        // With no text, the body shows the transcript.
        QCOMPARE(cell.body->plainText(), *samples.todayVoice.transcript);
        // In a mixed list the tag and the day come first.
        cell.fill(samples.yesterdayText, true, now);
        // Passing true marks a mixed list: a tag and the day come first, and the 13th is yesterday
        // relative to fixedNow.
        QCOMPARE(cell.meta->plainText(), QStringLiteral("오발린 · 어제 · 오후 11:59 · Numbers"));
        cell.fill(samples.workNote, true, now);
        // A note's meta shows its modification day, Monday the 12th (not the creation date 30 days
        // earlier), and its folder; the body keeps two of the three lines.
        QCOMPARE(cell.meta->plainText(), QStringLiteral("애플 메모 · 10월 12일 월요일 · Work"));
        QCOMPARE(cell.body->plainText(), QStringLiteral("Launch checklist\nBook the room"));
        cell.fill(samples.sticky1, false, now);
        // A sticky's body drops the blank line, and its meta shows only that it is today's.
        QCOMPARE(cell.body->plainText(), QStringLiteral("장보기\n우유, 달걀, 두부"));
        QCOMPARE(cell.meta->plainText(), QStringLiteral("오늘"));

        struct Case {
            Item item;
            QString body;
        };
        Item photoOnly = samples.todayPhoto;
        Item blank = memo(now, ItemKind::text, QStringLiteral("  "));
        Item failed = samples.olderVoice;
        failed.transcriptStatus = QStringLiteral("failed");
        // A whitespace title and empty text give an empty body, and the note symbol placeholder
        // takes the thumbnail's place.
        Item bareNote = note(now, "Work", "  ", "");
        // A photo-only memo, a whitespace-only text and a voice memo whose transcriptStatus is
        // failed each get a fixed body text of their own.
        for (const Case& c : {Case{photoOnly, "사진만 남겼어요"}, Case{blank, "빈 메모"},
                              Case{failed, "말을 글로 옮기는 중이에요"}, Case{bareNote, ""}}) {
            cell.fill(c.item, false, now);
            QCOMPARE(cell.body->plainText(), c.body);
        }
        // The cell now holds bareNote, the last case of the loop.
        QVERIFY(!cell.placeholder->isHidden()); // a note without a picture shows the note symbol

        // A header's chevron turns from right to down when expanded.
        DayCell day;
        day.resize(170, 34);
        // The second argument true is the collapsed state, so the chevron points right; false
        // turns it down.
        day.setStyle(DayCell::Style::header, true);
        QCOMPARE(day.chevronSymbol, QStringLiteral("chevron.right"));
        day.setStyle(DayCell::Style::header, false);
        QCOMPARE(day.chevronSymbol, QStringLiteral("chevron.down"));
        // The action style clears the count even after setCount.
        day.setCount("3");
        day.setStyle(DayCell::Style::action);
        QCOMPARE(day.count->plainText(), QString());
    }

    // Each row gives a body text and the lines the cell must show for it.
    void rowBodyKeepsTwoLinesAndCutsTheLast_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("lines after the second")
            << "첫 줄\n둘째 줄\n셋째 줄" << QStringList{"첫 줄", "둘째 줄…"};
        QTest::newRow("two lines") << "첫 줄\n둘째 줄" << QStringList{"첫 줄", "둘째 줄"};
        QTest::newRow("one line") << "한 줄" << QStringList{"한 줄"};
    }
    void rowBodyKeepsTwoLinesAndCutsTheLast() {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        ItemCell cell;
        cell.resize(690, ItemCell::height);
        cell.fill(memo(fixedNow, ItemKind::text, text), false, fixedNow);
        // shownLines at the body's own width is what the row actually draws.
        QCOMPARE(cell.body->shownLines(cell.body->width()), lines);
        // A long paragraph wraps and its second line ends in the ellipsis within the width.
        cell.fill(memo(fixedNow, ItemKind::text, QString("가나다라 ").repeated(80)), false, fixedNow);
        const QStringList wrapped = cell.body->shownLines(cell.body->width());
        QCOMPARE(wrapped.size(), 2);
        QVERIFY(wrapped[1].endsWith(QChar(0x2026)));
        QVERIFY(QFontMetricsF(cell.body->runs().first().font).horizontalAdvance(wrapped[1]) <=
                cell.body->width());
    }

    // Draws each kind's symbol at 18 points and requires every image to differ from the ones
    // before it.
    void everyKindHasItsOwnSymbol() {
        QList<QImage> drawn;
        for (ItemKind kind :
             {ItemKind::text, ItemKind::voice, ItemKind::photoOnly, ItemKind::note, ItemKind::sticky}) {
            const auto image =
                Symbols::image(Archive::kindSymbol(kind), 18, Symbols::Weight::light, Qt::black);
            // Symbols::image returns an optional, which is empty when the symbol cannot be drawn.
            QVERIFY(image);
            QVERIFY2(!drawn.contains(*image), qPrintable(Archive::kindSymbol(kind)));
            drawn.append(*image);
        }
    }

    void dayLabelsFitTheSidebar() {
        // Twenty days of memos overflow the sidebar of the window at its first size: the scroll bar takes no
        // width, and every Korean day label, the selected one in semibold, fits its title column whole.
        QList<Item> items;
        // One memo on each of the 20 days from fixedNow back, so the sidebar gets 20 day rows.
        for (int day = 0; day < 20; ++day)
            items.append(memo(fixedNow.addDays(-day), ItemKind::text, QStringLiteral("메모")));
        auto window = makeWindow(false, &items);
        window->show();
        Dispatch::runLoopFor(0.05);
        QCOMPARE(window->window->size(), QSize(860, 580));
        // The sidebar scrolls, yet its viewport keeps the full 170 width and the list keeps 690,
        // so the scroll bar takes no width.
        QVERIFY(window->sidebar->verticalScrollBar()->maximum() > 0);
        QCOMPARE(window->sidebar->viewport()->width(), 170);
        QCOMPARE(window->list->viewport()->width(), 860 - 170);
        int days = 0;
        for (const SidebarEntry& entry : std::as_const(window->entries)) {
            if (entry.kind != SidebarEntry::Kind::day)
                continue;
            ++days;
            const QString label = Archive::dayLabel(entry.group.key, fixedNow, true);
            DayCell cell;
            cell.resize(window->sidebar->viewport()->width(), 30);
            cell.setTitle(label);
            // The third argument true styles the row as selected, in semibold, the widest case a
            // label must fit.
            cell.setStyle(DayCell::Style::row, false, true);
            const double width = QFontMetricsF(cell.title->runs().first().font).horizontalAdvance(label);
            QVERIFY2(
                width <= cell.title->width(),
                qPrintable(QStringLiteral("%1: %2 > %3").arg(label).arg(width).arg(cell.title->width())));
        }
        QCOMPARE(days, 20);
    }

    // A count of any size shows whole: its frame grows leftwards from the same right edge, the title gives
    // way, and small counts keep the frame they always had.
    void countsFitTheirDigits() {
        // Tries one-, five- and seven-digit counts in both row and header cells.
        for (const DayCell::Style style : {DayCell::Style::row, DayCell::Style::header})
            for (const QString& text :
                 {QStringLiteral("7"), QStringLiteral("10000"), QStringLiteral("1234567")}) {
                DayCell cell;
                cell.resize(170, style == DayCell::Style::header ? 24 : 30);
                cell.setStyle(style);
                cell.setTitle(QStringLiteral("10월 14일 화요일"));
                cell.setCount(text);
                const QFont font = cell.count->runs().first().font;
                // Names the style number and the count text in failure messages.
                const QString label = QStringLiteral("%1 %2").arg(int(style)).arg(text);
                QVERIFY2(QFontMetricsF(font).horizontalAdvance(text) <= cell.count->width(),
                         qPrintable(label));
                // Whatever its width, the count frame keeps its right edge at 170 − 18 = 152.
                QCOMPARE(cell.count->geometry().right() + 1, 170 - 18);
                QVERIFY2(cell.title->geometry().right() < cell.count->geometry().left(), qPrintable(label));
                // A single digit keeps the 32-wide frame.
                if (text.size() == 1)
                    QCOMPARE(cell.count->width(), 32);
            }
    }

    // Writes PNG renders of today, All and a search in Korean and in English, six in total;
    // skipped unless the directory variable is set.
    void render() {
        const QString out = qEnvironmentVariable("ORVALIN_RENDER_DIR");
        if (out.isEmpty())
            QSKIP("set ORVALIN_RENDER_DIR to write the renders");
        for (bool korean : {true, false}) {
            setIsKorean(korean);
            auto window = makeWindow(true);
            window->show(samples.todayVoice.id);
            // The wait's result is ignored: after up to 3 s the render is saved whether or not the
            // thumbnail is ready.
            Dispatch::runLoopUntil([&] { return !cachedListThumb(samples.todayText).isNull(); }, 3);
            Dispatch::runLoopFor(0.1);
            const QString suffix = korean ? "ko" : "en";
            window->window->grab().save(out + "/archive-today-" + suffix + ".png");
            window->selectEntry("__all__");
            Dispatch::runLoopUntil([&] { return !cachedListThumb(samples.todayPhoto).isNull(); }, 3);
            Dispatch::runLoopFor(0.1);
            window->window->grab().save(out + "/archive-all-" + suffix + ".png");
            window->setQuery(korean ? "병원" : "café");
            window->waitForSearch();
            Dispatch::runLoopFor(0.05);
            window->window->grab().save(out + "/archive-search-" + suffix + ".png");
        }
    }
};

// Creates the application, runs every private slot in order, and the moc include supplies the code
// Q_OBJECT needs for a class defined in this file.
QTEST_MAIN(TestArchiveWindow)
#include "tst_archive_window.moc"
