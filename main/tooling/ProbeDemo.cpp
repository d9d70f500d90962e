/*
 * Runs the demo build end to end as one scripted walk. It wires the app delegate with demo
 * services, seeds demo data, then simulates a screenshot, types and saves a card memo, follows it
 * to its detail and the archive, edits a note, sends a digest, asks a scripted question, imports
 * stickies and watches an edited one, and finally points screenshots at a fake home. The steps at
 * launch are all scheduled together at offsets from launch. From the hand-off on, each step is
 * scheduled inside the block of the step before it, with Probe::after or, where it waits for work
 * elsewhere, Probe::when. Steps share state through the members ad, prev and item, and any step
 * can stop the run through Probe::finish, so no later step runs.
 */
#include "ask/AskHistory.h"
#include "ask/AskView.h"
#include "browser/Archive.h"
#include "browser/ArchiveCells.h"
#include "browser/DetailViews.h"
#include "capture/HotKeys.h"
#include "capture/ScreenshotLocation.h"
#include "capture/ScreenshotLocationWindow.h"
#include "foundation/Config.h"
#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "imports/StickiesImportWindow.h"
#include "imports/StickiesParse.h"
#include "imports/StickiesSync.h"
#include "platform/BundleInfo.h"
#include "platform/DesktopSession.h"
#include "shell/AppDelegate.h"
#include "shell/MainMenu.h"
#include "tooling/DemoData.h"
#include "tooling/DemoWiring.h"
#include "tooling/Probe.h"
#include "tooling/ProbeWalks.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QTextEdit>

#include <algorithm>

namespace {

// Drops duplicates, then sorts, so printed lists do not depend on load order; for example {"b",
// "a", "b"} becomes {"a", "b"}.
QStringList sortedUnique(QStringList values) {
    values.removeDuplicates();
    std::sort(values.begin(), values.end());
    return values;
}

// Builds one line from the sidebar. A header shows as "[section total]", with a marker added when
// it is collapsed. An import row shows its section, and the stickies-all row shows its count.
// Entries of any other kind are left out, so a header of total 3 that is collapsed prints
// "[<section> 3 접힘]".
QString sidebarSummary(const ArchiveWindow& archive) {
    QStringList pieces;
    for (const SidebarEntry& entry : archive.entries) {
        if (entry.kind == SidebarEntry::Kind::header)
            pieces << "[" + toString(entry.section) + " " + QString::number(entry.total) +
                          (entry.collapsed ? QStringLiteral(" 접힘") : QString()) + "]";
        else if (entry.kind == SidebarEntry::Kind::importRow)
            pieces << "가져오기(" + toString(entry.section) + ")";
        else if (entry.kind == SidebarEntry::Kind::stickiesAll)
            pieces << "전체(" + QString::number(entry.count) + ")";
    }
    return pieces.join(' ');
}

// The first non-empty text of the sheet's labels, searched depth first.
QStringList firstSheetText(QWidget* view) {
    // A label ends the search at its node even when its text is empty: it answers an empty list,
    // its own children are not searched, and the caller moves on to the next sibling.
    if (auto* label = qobject_cast<QLabel*>(view))
        return label->text().isEmpty() ? QStringList() : QStringList{label->text()};
    // Children are visited in the order children() returns them, and the first label with text
    // ends the whole search.
    for (QObject* child : view->children())
        if (auto* widget = qobject_cast<QWidget*>(child))
            if (QStringList found = firstSheetText(widget); !found.isEmpty())
                return found;
    return {};
}

// Reads the system's screenshot location, so the last step can compare it before and after the
// demo window acts.
std::optional<QString> screenshotLocation() {
    return SystemScreenshotPrefs().readLocation();
}

} // namespace

// The demo wiring goes onto the delegate's services at construction, before launch, so every view
// that wireViews later builds uses them.
DemoProbe::DemoProbe() : ad(std::make_unique<AppDelegate>()) {
    DemoWiring::install(ad->services);
}

DemoProbe::~DemoProbe() = default;

// The identity line is printed first, so even a run that stops at once shows which build and data
// folder it used.
void DemoProbe::applicationDidFinishLaunching() {
    Probe::print("demo=" + Probe::boolText(isDemo()) +
                 " bundle=" + Probe::ident(BundleInfo::main().identifier()) + " data=" + dataDir());
    // The front application is taken before any window of this process opens, so the last step can
    // give the keyboard back to it.
    prev = Probe::frontApp();
    // A locked screen ends the run with status 2 before menus, views or data are touched.
    if (DesktopSession::screenLocked()) {
        Probe::print(QStringLiteral("SCREEN LOCKED; stopping"));
        return Probe::finish(2);
    }
    installMainMenu();
    ad->wireViews();
    // Seeding comes before loadAll, so the counts below include the demo data.
    DemoData::seedIfEmpty(QDateTime::currentDateTimeUtc());

    const QList<Item> loaded = Store::loadAll();
    QStringList kinds, folders;
    for (const Item& each : loaded)
        kinds << toString(each.kind);
    for (const NoteFolder& folder : Archive::noteFolders(loaded))
        folders << folder.name;
    // "config keys" prints true when either API key of the demo config is set.
    const Config config = Config::load(isDemo());
    Probe::print(
        "seeded: items=" + QString::number(loaded.size()) + " kinds=" + Probe::list(sortedUnique(kinds)) +
        " pinned=" + QString::number(Archive::pinned(loaded).size()) +
        " noteFolders=" + Probe::list(folders) + " askHistory=" + QString::number(AskHistory::load().size()) +
        " config keys=" + Probe::boolText(config.anthropicApiKey || config.resendApiKey));
    // The ids stored before the screenshot let the step at 3.0 s find the card's new item as the
    // first loaded item that is not in this set.
    QSet<QString> before;
    for (const Item& each : loaded)
        before << each.id;
    ad->simulateScreenshot();
    // The count of registered hotkeys is printed next to its expected value, 0.
    Probe::print("simulate screenshot: card visible=" + Probe::boolText(ad->card->isVisible()) +
                 " global hotkeys registered=" + QString::number(hotKeyRefs.size()) + " (expect 0)");

    // A closed editor counts as none. A step that needs the editor therefore ends with status 1
    // instead of acting on a closed one.
    const auto editor = [this]() -> MemoEditor* {
        MemoEditor* open = ad->card->probeEditor();
        return open && !open->isClosed() ? open : nullptr;
    };
    // These offsets all count from launch and not from each other, so they must stay in increasing
    // order for the steps to run in sequence.
    Probe::after(0.5, [this] { ad->card->beginText(); });
    Probe::after(1.4, [editor] {
        MemoEditor* open = editor();
        if (!open) {
            Probe::print(QStringLiteral("editor did not open"));
            return Probe::finish(1);
        }
        // The text goes in through the cursor as one insertion, not as key events.
        open->view->textView->textCursor().insertText(QStringLiteral("데모 카드 메모"));
    });
    Probe::after(1.7, [this, editor] {
        MemoEditor* open = editor();
        if (!open)
            return Probe::finish(1);
        // Ctrl+Return is handed straight to the panel's performKeyEquivalent, so the saved state
        // can be read as soon as it returns.
        QKeyEvent event(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier, QStringLiteral("\r"));
        open->panel->performKeyEquivalent(&event);
        Probe::print("saved state shown: " + Probe::boolText(ad->card->state() == CardState::saved) +
                     " hint=" + T(QStringLiteral("눌러서 보기"), QStringLiteral("Click to view")));
    });
    Probe::after(2.4, [this] {
        // A missing panel only prints and returns without finishing. The detail step at 3.0 s
        // still runs and reports what it finds.
        CardPanel* panel = ad->card->probePanel();
        if (!panel) {
            Probe::print(QStringLiteral("card gone before click"));
            return;
        }
        // The click lands at the panel's centre; for a 320×120 panel that is (160, 60).
        Probe::click(panel, QPoint(panel->width() / 2, panel->height() / 2));
    });
    // The set of ids is captured by value, because the launch function has returned by the time
    // this step runs.
    Probe::after(3.0, [this, before] {
        for (const Item& each : Store::loadAll())
            if (!before.contains(each.id)) {
                // When no new item is found, item stays empty and "made" below is none.
                item = each;
                break;
            }
        DetailWindow* detail = ad->detailForProbe();
        const std::optional<QString> shown =
            detail->current ? std::optional(detail->current->id) : std::nullopt;
        const std::optional<QString> made = item ? std::optional(item->id) : std::nullopt;
        const QSize size = detail->window ? detail->window->frameGeometry().size() : QSize(0, 0);
        // PASS needs the detail window open and the id it shows equal to the id of the item the
        // card made.
        Probe::print(QStringLiteral("click 남겼어요 → detail: ") +
                     (detail->isOpen() && shown == made ? "PASS" : "FAIL") +
                     " text=" + (item && item->text ? *item->text : QStringLiteral("-")) +
                     " photoLayout=" + Probe::boolText(detail->hasPhotoLayout) +
                     QStringLiteral(" size=%1×%2").arg(size.width()).arg(size.height()));
        // Pressing the list button should open the archive. The next step checks that the detail
        // has closed.
        if (detail->listButton)
            detail->listButton->click();
    });
    Probe::after(3.6, [this] {
        ArchiveWindow* archive = ad->archiveForProbe();
        const std::optional<QString> key = archive ? archive->selectedKey : std::nullopt;
        // The archive is expected to select the day of the new item, as kstDayKey gives it from
        // the item's creation time.
        const std::optional<QString> dayKey = item ? std::optional(kstDayKey(item->created())) : std::nullopt;
        bool rowSelected = false;
        if (archive && archive->list) {
            const QModelIndex current = archive->list->currentIndex();
            // The row is checked against the size of currentItems before it is indexed, and it
            // must be selected as well as current.
            rowSelected = current.isValid() && archive->list->selectionModel()->isSelected(current) &&
                          current.row() < archive->currentItems.size() && item &&
                          archive->currentItems[current.row()].id == item->id;
        }
        Probe::print("목록 보기 → archive: open=" + Probe::boolText(archive && archive->isOpen()) + " day=" +
                     Probe::boolText(key == dayKey) + " row selected=" + Probe::boolText(rowSelected) +
                     " detail closed=" + Probe::boolText(!ad->detailForProbe()->isOpen()));
        if (!archive)
            return;
        // Opens the first row of the first notes folder in the sidebar, so the step at 4.3 s sees
        // a note's detail.
        for (const SidebarEntry& entry : archive->entries)
            if (entry.kind == SidebarEntry::Kind::notesFolder) {
                archive->selectEntry(entry.key());
                archive->openRow(0);
                break;
            }
    });
    Probe::after(4.3, [this] {
        DetailWindow* detail = ad->detailForProbe();
        Probe::print("note detail: isNote=" + Probe::boolText(detail->current && detail->current->isNote()) +
                     " 고치기 button=" + Probe::boolText(detail->noteEditButton != nullptr));
        if (detail->noteEditButton)
            detail->noteEditButton->click();
    });
    Probe::after(4.8, [this] {
        DetailWindow* detail = ad->detailForProbe();
        // The sheet is read only while the detail window exists; a sheet that was never shown
        // prints NOT SHOWN.
        QMessageBox* sheet = detail->window ? detail->sheet.data() : nullptr;
        if (!sheet) {
            Probe::print(QStringLiteral("demo sheet: NOT SHOWN"));
            return;
        }
        Probe::print("demo sheet: " + Probe::list(firstSheetText(sheet)));
        // The sheet is closed through its first button when it has one, and otherwise with
        // done(1000).
        if (!sheet->buttons().isEmpty())
            sheet->buttons().first()->click();
        else
            sheet->done(1000);
    });
    // The note is read back on the Notes queue; the next steps wait for its text to arrive.
    Probe::after(5.8, [this] {
        // After 10 s without the edited line, stepsFromHandOff still runs and prints
        // refreshed=false.
        Probe::when(
            [this] {
                DetailWindow* detail = ad->detailForProbe();
                const auto full = detail->current ? Store::fullText(*detail->current) : std::nullopt;
                return full && full->contains(QStringLiteral("메모 앱에서 고친 줄"));
            },
            10, [this] { stepsFromHandOff(); });
    });
}

// Everything from here on is nested: each later step is scheduled inside the block of the step
// before it, so its delay counts from when that block ran.
void DemoProbe::stepsFromHandOff() {
    DetailWindow* detail = ad->detailForProbe();
    const std::optional<QString> full = detail->current ? Store::fullText(*detail->current) : std::nullopt;
    Probe::print("after hand-off: detail text refreshed=" +
                 Probe::boolText(full && full->contains(QStringLiteral("메모 앱에서 고친 줄"))) +
                 " pending=" + Probe::boolText(detail->pendingNoteEdit.has_value()));
    // The outbox count is taken before the send. The wait below ends when the count grows, or
    // after 10 s.
    const int outbox0 = RoundProbe::outbox();
    ad->sendDigestNow();

    Probe::when(
        [outbox0] { return RoundProbe::outbox() > outbox0; }, 10,
        [this, outbox0] {
            Probe::print("정리 내용 지금 보내기 → outbox +" +
                         QString::number(RoundProbe::outbox() - outbox0) + " (no API in demo)");
            ArchiveWindow* archive = ad->archiveForProbe();
            if (archive) {
                archive->selectEntry(ArchiveWindow::askKey);
                if (AskView* ask = AskView::of(archive->askView.get())) {
                    ask->input->setPlainText(DemoData::sampleQuestions().value(0));
                    ask->askClicked();
                }
            }

            // An answer counts as arrived once the shown entry carries a status. The archive and
            // the view are looked up again on each poll.
            const auto answered = [this] {
                ArchiveWindow* archive = ad->archiveForProbe();
                AskView* ask = archive ? AskView::of(archive->askView.get()) : nullptr;
                return ask && ask->shown && ask->shown->status;
            };
            Probe::when(answered, 10, [this] {
                ArchiveWindow* archive = ad->archiveForProbe();
                AskView* ask = archive ? AskView::of(archive->askView.get()) : nullptr;
                const std::optional<AskEntry> entry = ask ? ask->shown : std::nullopt;
                Probe::print("ask (scripted): status=" +
                             (entry && entry->status ? *entry->status : QStringLiteral("-")) + " cited=" +
                             QString::number(entry ? entry->cited.size() : 0) + " answer has 구름정원=" +
                             Probe::boolText(entry && entry->answer &&
                                             entry->answer->contains(QStringLiteral("구름정원"))));
                // The ask line is printed even without an archive, and only then does the run end
                // with status 1.
                if (!archive)
                    return Probe::finish(1);
                Probe::print("sidebar sections: " + sidebarSummary(*archive));
                // Looks for the import row of the stickies section; -1 means there is none, and
                // the run goes on to the next step anyway.
                int importRow = -1;
                for (qsizetype row = 0; row < archive->entries.size(); ++row)
                    if (archive->entries[row].kind == SidebarEntry::Kind::importRow &&
                        archive->entries[row].section == SidebarSection::stickies) {
                        importRow = int(row);
                        break;
                    }
                if (importRow < 0)
                    Probe::print(QStringLiteral("no stickies import row"));
                else
                    archive->clickSidebarRow(importRow);

                Probe::after(1.0, [this] {
                    StickiesImportWindow* window = ad->stickiesWindowForProbe();
                    if (!window) {
                        Probe::print(QStringLiteral("stickies window: NOT OPEN"));
                        return Probe::finish(1);
                    }
                    // The names are indexed by int(window->phase), so their order has to follow
                    // the order of that enumeration.
                    static const char* phases[] = {"loading", "choosing", "importing",
                                                   "done",    "denied",   "failed"};
                    // The lambda keeps the window pointer found here, and the step at 1.2 s reuses
                    // it through its phase capture.
                    const auto phase = [window] { return QString::fromLatin1(phases[int(window->phase)]); };
                    Probe::print(
                        "stickies window: phase=" + phase() + " count=" + window->countLabel->text() +
                        " sync box=" + Probe::boolText(window->syncBox->isChecked()) +
                        " title=" + (window->window ? window->window->windowTitle() : QStringLiteral("-")));
                    // The import is started here, and its result is read 1.2 s later rather than
                    // waited for.
                    window->startImport();

                    Probe::after(1.2, [this, phase] {
                        StickiesImportWindow* window = ad->stickiesWindowForProbe();
                        ArchiveWindow* archive = ad->archiveForProbe();
                        if (!window || !archive)
                            return Probe::finish(1);
                        Probe::print("stickies import: phase=" + phase() +
                                     " status=" + window->status->text() +
                                     " finish=" + window->finishButton->text() + " single=" +
                                     Probe::boolText(window->importButton->isHidden() &&
                                                     window->cancelButton->isHidden()));
                        // Finish is clicked before the sidebar is printed, so the summary shows
                        // the sidebar after the import.
                        window->finishButton->click();
                        Probe::print("sidebar after import: " + sidebarSummary(*archive) +
                                     " watching=" + Probe::boolText(StickiesSync::isEnabled()));
                        archive->selectEntry(ArchiveWindow::stickiesKey);
                        // Opens the first stickies row that has a photo, so the detail can show
                        // its photo layout; without one, nothing opens.
                        for (qsizetype row = 0; row < archive->currentItems.size(); ++row)
                            if (archive->currentItems[row].hasPhoto()) {
                                archive->openRow(int(row));
                                break;
                            }

                        Probe::after(0.6, [this] {
                            DetailWindow* detail = ad->detailForProbe();
                            const bool hintBefore = detail->readOnlyHintVisible();
                            Probe::print(
                                "sticky detail: title=" +
                                (detail->window ? detail->window->windowTitle() : QStringLiteral("-")) +
                                " photoLayout=" + Probe::boolText(detail->hasPhotoLayout) +
                                " editable=" + Probe::boolText(!detail->editors.isEmpty()) +
                                " hintBefore=" + Probe::boolText(hintBefore));
                            // A plain "a" is sent straight to the read-only view after focusing
                            // it. The lines below check that the hint now shows and that the text
                            // is unchanged.
                            if (auto* view = qobject_cast<ReadOnlyTextView*>(detail->memoView);
                                view && detail->window) {
                                view->setFocus(Qt::OtherFocusReason);
                                QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier,
                                              QStringLiteral("a"));
                                QCoreApplication::sendEvent(view, &key);
                            }
                            // Both texts are trimmed before the comparison, so whitespace at the
                            // ends does not count; when both are none, they compare equal.
                            std::optional<QString> shown =
                                detail->memoView ? std::optional(detail->memoView->toPlainText().trimmed())
                                                 : std::nullopt;
                            std::optional<QString> full =
                                detail->current ? Store::fullText(*detail->current) : std::nullopt;
                            if (full)
                                full = full->trimmed();
                            Probe::print("sticky detail: typed → hint=" +
                                         Probe::boolText(detail->readOnlyHintVisible()) +
                                         " text unchanged=" + Probe::boolText(shown == full));
                            // New contents are written to the sticky's file in the stickies
                            // folder. The step 4.5 s later checks that the watch has read them
                            // again.
                            if (detail->current && detail->current->stickyFile)
                                StickiesParse::writeFixture(
                                    StickiesConfig::folder() + "/" + *detail->current->stickyFile,
                                    QStringLiteral("포스터 색 후보\n올리브 · 크림 · 짙은 남색\n스티커 "
                                                   "앱에서 고친 줄"));

                            Probe::after(4.5, [this] {
                                DetailWindow* detail = ad->detailForProbe();
                                const QString line = QStringLiteral("스티커 앱에서 고친 줄");
                                // The re-read is judged from the store, by the current item's id,
                                // apart from what the detail view shows.
                                bool reread = false;
                                if (detail->current)
                                    for (const Item& each : Store::loadAll())
                                        if (each.id == detail->current->id) {
                                            reread = each.text && each.text->contains(line);
                                            break;
                                        }
                                Probe::print("stickies watch: edited sticky re-read=" +
                                             Probe::boolText(reread) + " detail shows it=" +
                                             Probe::boolText(detail->memoView &&
                                                             detail->memoView->toPlainText().contains(line)));
                                // The detail and archive windows are closed, then the archive is
                                // reloaded and set to All, to compare its row count with every
                                // stored item.
                                detail->performClose();
                                ArchiveWindow* archive = ad->archiveForProbe();
                                if (archive) {
                                    if (archive->window)
                                        archive->window->close();
                                    archive->reload();
                                    archive->selectEntry(ArchiveWindow::allKey);
                                    QStringList sources;
                                    for (const Item& each : archive->currentItems)
                                        sources << each.sourceTag();
                                    Probe::print(
                                        "전체: rows=" + QString::number(archive->currentItems.size()) +
                                        " of " + QString::number(Store::loadAll().size()) +
                                        " sources=" + Probe::list(sortedUnique(sources)));
                                }
                                // The real setting is read before the fake home and the window
                                // exist, so the last check can tell whether it was left alone.
                                const std::optional<QString> realBefore = screenshotLocation();
                                DemoData::ensureFakeHome(QDateTime::currentDateTimeUtc());
                                ad->showScreenshotLocation(true);
                                ScreenshotLocationWindow* window = ad->screenshotWindowForProbe();
                                if (!window) {
                                    Probe::print(QStringLiteral("screenshot window: NOT OPEN"));
                                    return Probe::finish(1);
                                }
                                Probe::print("screenshot window: title=" + window->heading->text() +
                                             " demoNote=" + Probe::boolText(!window->demoNote->isHidden()) +
                                             " path=" + window->pathLabel->text() + " move=" +
                                             (window->moveBox->isHidden() ? QStringLiteral("hidden")
                                                                          : window->moveBox->text()) +
                                             " primary=" + window->primary->text());
                                // The move box is checked and the window refreshed before the
                                // primary click, so the move choice is part of what the click acts
                                // on.
                                window->moveBox->setChecked(true);
                                window->refresh();
                                window->primaryClicked();
                                // fakePrefSet is true when the demo's own screenshot settings file
                                // contains "Screenshots"; an unreadable file gives "-" and false.
                                QFile pref(dataDir() + "/demo-screencapture.json");
                                const QString prefText = pref.open(QIODevice::ReadOnly)
                                                             ? QString::fromUtf8(pref.readAll())
                                                             : QStringLiteral("-");
                                // Lists every entry left on the fake desktop, hidden ones
                                // included, sorted so the line comes out the same on each run.
                                QStringList desktop =
                                    QDir(ScreenshotLocation::desktop())
                                        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
                                std::sort(desktop.begin(), desktop.end());
                                Probe::print(
                                    "screenshot start: status=" +
                                    window->status->text().replace('\n', QStringLiteral(" / ")) +
                                    " fakePrefSet=" +
                                    Probe::boolText(prefText.contains(QStringLiteral("Screenshots"))) +
                                    " fakeDesktopLeft=" + Probe::list(desktop) + " realPrefUnchanged=" +
                                    Probe::boolText(screenshotLocation() == realBefore));
                                if (window->window)
                                    window->window->close();
                                // The keyboard goes back to the application that was in front at
                                // launch. Its identifier is printed 0.6 s later.
                                Probe::activate(prev);

                                Probe::after(0.6, [] {
                                    Probe::print("end: frontmost=" + Probe::ident(Probe::frontmost()));
                                    // This is the only place the walk ends with status 0, after
                                    // every step has printed.
                                    Probe::finish(0);
                                });
                            });
                        });
                    });
                });
            });
        });
}
