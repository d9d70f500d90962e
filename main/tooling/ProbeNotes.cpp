/*
 * Probes notes imported from a fixture source beside the memos, and the archive's Ask pane,
 * printing PASS or FAIL per check. The constructor sets the Ask pane factory before the archive is
 * made. Launch wires the detail window to the fixture notes source, a fake trash folder and
 * archive reloads, forces the Ask row on and swaps in a canned responder. Timed steps then open a
 * note from the 아이디어 folder, check that it is read-only and that typing shows a hint, and check
 * that Open in Notes asked the source for that note. They then delete it and check for one
 * tombstone, ask a question, and click the first citation card to open the cited item.
 */
#include "ask/AskCard.h"
#include "ask/AskHistory.h"
#include "ask/AskView.h"
#include "browser/ArchiveCells.h"
#include "browser/DetailViews.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "imports/NotesFixtureSource.h"
#include "platform/DesktopSession.h"
#include "platform/ScriptRunner.h"
#include "shell/MainMenu.h"
#include "shell/NotesWiring.h"
#include "tooling/Fixtures.h"
#include "tooling/Probe.h"
#include "tooling/ProbeWalks.h"

#include <QFileInfo>
#include <QPushButton>
#include <QTextEdit>

namespace {

// Answers at once with the first two memos it was given, cited in a fixed sentence.
void cannedAnswer(const QString&, const QList<Item>& picked,
                  std::function<void(std::optional<QString>)> reply) {
    // Takes at most two ids. With one memo, first and last are the same id; with none, both are
    // empty and the used array is empty.
    QStringList ids;
    for (qsizetype i = 0; i < std::min<qsizetype>(2, picked.size()); ++i)
        ids << picked[i].id;
    const QString first = ids.isEmpty() ? QString() : ids.first();
    const QString last = ids.isEmpty() ? QString() : ids.last();
    QStringList used;
    for (const QString& id : ids)
        used << "\"" + id + "\"";
    // The reply is JSON: an answer sentence citing the ids in brackets, and a used array of the
    // quoted ids, such as ["a","b"] for memos a and b.
    reply("{\"answer\":\"구름정원이에요 [" + first + "]. 메뉴판 글씨체 메모도 있어요 [" + last +
          "]\",\"used\":[" + used.join(',') + "]}");
}

// Null labels and empty text both print as a dash.
QString labelText(InkLabel* label) {
    return label && !label->text().isEmpty() ? label->text() : QStringLiteral("-");
}

} // namespace

// A factory that is already set is kept; the default AskView pane is used only when none is set.
NotesProbe::NotesProbe() {
    // The memo list takes its Ask pane when it is made.
    if (!ArchiveWindow::makeAskPane)
        ArchiveWindow::makeAskPane = [] { return AskView::makePane(); };
    // Made after the factory is settled, so the new archive picks up the Ask pane.
    archive = std::make_unique<ArchiveWindow>();
}

NotesProbe::~NotesProbe() = default;

void NotesProbe::applicationDidFinishLaunching() {
    installMainMenu();
    prev = Probe::frontApp();
    Probe::print("before: frontmost=" + Probe::ident(prev ? std::optional(prev->bundleID) : std::nullopt) +
                 "  data=" + dataDir());
    // Exits with code 2 before fixtures are written.
    if (DesktopSession::screenLocked()) {
        Probe::print(QStringLiteral("SCREEN LOCKED; stopping"));
        return Probe::finish(2);
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Fixtures::populate(now);
    // The notes source is kept so that a later step can read which ids it was asked to show.
    src = Fixtures::populateNotes(now);
    detail.notesSource = notesHandOff(src);
    detail.onChanged = [this](const Item&) { archive->reload(); };
    detail.onTrashed = [this](const Item&) { archive->reload(); };
    // Deleted notes land beside the memos rather than in the desktop's Trash.
    detail.trashMover = [](const QString& dir) -> std::optional<QString> {
        const QString error = Store::moveFolder(dir, dataDir() + "/FakeTrash-" + QFileInfo(dir).fileName());
        return error.isEmpty() ? std::nullopt : std::optional(error);
    };
    archive->onOpen = [this](const Item& item, const ItemList& list) { detail.show(item, list); };
    // The answers are canned, so the Ask row is shown whether or not this machine has a model key.
    archive->askAvailable = [] { return true; };
    // Built before the responder is set, because the Ask view exists only after build.
    archive->build();
    if (AskView* ask = AskView::of(archive->askView.get()))
        ask->responder = cannedAnswer;
    archive->show(std::nullopt);

    Probe::after(0.8, [this] {
        bool ask = false;
        QStringList folders;
        std::optional<QString> ideas;
        // Records whether an Ask entry exists, lists each notes folder with its count and keeps
        // the key of the first folder named 아이디어.
        for (const SidebarEntry& entry : archive->entries) {
            if (entry.kind == SidebarEntry::Kind::ask)
                ask = true;
            if (entry.kind == SidebarEntry::Kind::notesFolder) {
                folders << entry.name + "(" + QString::number(entry.count) + ")";
                if (!ideas && entry.name == QStringLiteral("아이디어"))
                    ideas = entry.key();
            }
        }
        // Stays true only if no item under the day groups is a note, which checks that notes
        // appear only under their folders.
        bool noNotes = true;
        for (const DayGroup& group : archive->groups)
            for (const Item& item : group.items)
                noNotes = noNotes && !item.isNote();
        Probe::print("sidebar: ask=" + Probe::boolText(ask) + " notesFolders=" + Probe::list(folders) +
                     " daysHaveNoNotes=" + Probe::boolText(noNotes));
        if (!ideas) {
            Probe::print(QStringLiteral("no Notes folder 아이디어"));
            return Probe::finish(1);
        }
        // Selects that folder and clicks the centre of its first row, which opens the detail
        // window through onOpen.
        archive->selectEntry(*ideas);
        const QRect row = archive->list->visualRect(archive->list->model()->index(0, 0));
        Probe::click(archive->list->viewport(), row.center());
    });
    Probe::after(1.5, [this] {
        if (!detail.current) {
            Probe::print(QStringLiteral("note detail did not open"));
            return Probe::finish(1);
        }
        // Copied, so the full text after typing can be compared with the text before.
        const Item shown = *detail.current;
        Probe::print("note detail: isNote=" + Probe::boolText(shown.isNote()) +
                     " title=" + shown.noteTitle.value_or(QStringLiteral("-")) +
                     " badge=" + labelText(detail.headerBadge) + " meta=" + labelText(detail.headerMeta) +
                     " readOnly=" + Probe::boolText(detail.memoView && detail.memoView->isReadOnly()));
        if (detail.window && detail.memoView) {
            detail.memoView->setFocus(Qt::OtherFocusReason);
            // Sends 가 as key text alone. On a read-only note it must leave the text as it was, and
            // PASS needs the read-only hint to show.
            Probe::sendKey(detail.window, 0, Qt::NoModifier, QStringLiteral("가"));
        }
        const bool unchanged = detail.current && Store::fullText(*detail.current) == Store::fullText(shown);
        Probe::print(QStringLiteral("typing into a note shows the hint: ") +
                     (detail.readOnlyHintVisible() ? "PASS" : "FAIL") +
                     " text unchanged=" + Probe::boolText(unchanged));
        // The button is found by its title, which T picks by interface language, so both spellings
        // must match the detail window's.
        const QString title = T(QStringLiteral("메모 앱에서 열기"), QStringLiteral("Open in Notes"));
        QPushButton* handOff = nullptr;
        if (detail.window)
            for (QPushButton* button : detail.window->findChildren<QPushButton*>())
                if (button->text() == title) {
                    handOff = button;
                    break;
                }
        if (handOff)
            handOff->click();
        else
            Probe::print(QStringLiteral("Open in Notes button: NOT FOUND"));
    });
    Probe::after(2.0, [this] {
        // The hand-off runs on the Notes queue: what it was asked to show is read once that queue is through.
        appleScriptQueue().sync([] {});
        // shown must hold exactly this one notesId, so a missing show call or an extra one fails.
        const QString id =
            detail.current && detail.current->notesId ? *detail.current->notesId : QStringLiteral("?");
        Probe::print("Open in Notes → source.show(id): " + (src->shown == QStringList{id}
                                                                ? QStringLiteral("PASS")
                                                                : "FAIL " + Probe::list(src->shown)));
        detail.deleteCurrent();
        // Exactly one removed note in the stored state passes.
        const auto removed = Store::loadState().notesRemoved.value_or(QStringList());
        Probe::print(QStringLiteral("delete note → tombstone: ") + (removed.size() == 1 ? "PASS" : "FAIL"));
        detail.performClose();
        if (archive->window) {
            archive->window->raise();
            archive->window->activateWindow();
        }
        // Brings the archive forward and switches it to the Ask pane for the next step.
        archive->selectEntry(ArchiveWindow::askKey);
    });
    Probe::after(2.6, [this] {
        AskView* ask = AskView::of(archive->askView.get());
        const bool shown = archive->isAsking() && ask && !ask->isHidden();
        // The input must hold the window's focus, so the typed question lands there.
        const bool responder = ask && archive->window && archive->window->focusWidget() == ask->input;
        Probe::print("ask view shown: " + Probe::boolText(shown) +
                     " firstResponder=input:" + Probe::boolText(responder));
        if (ask)
            ask->input->textCursor().insertText(QStringLiteral("지난달에 적은 카페 이름 찾아줘"));
        // Return with ControlModifier submits the question to the canned responder.
        Probe::sendKey(archive->window, Qt::Key_Return, Qt::ControlModifier, QStringLiteral("\r"));
    });
    Probe::after(3.2, [this] {
        AskView* ask = AskView::of(archive->askView.get());
        // Reports the shown entry's status, the number of cited ids and the number of saved
        // history entries.
        const std::optional<AskEntry> entry = ask ? ask->shown : std::nullopt;
        Probe::print("⌘↩ ask: status=" + (entry && entry->status ? *entry->status : QStringLiteral("-")) +
                     " cited=" + QString::number(entry ? entry->cited.size() : 0) +
                     " history=" + QString::number(AskHistory::load().size()));
        const QList<AskCard*> cards = ask ? ask->findChildren<AskCard*>() : QList<AskCard*>();
        Probe::print("citation cards: " + QString::number(cards.size()));
        // Pressing the first citation card should open its item in the detail window.
        if (!cards.isEmpty())
            cards.first()->mouseDown();
    });
    Probe::after(3.8, [this] {
        AskView* ask = AskView::of(archive->askView.get());
        std::optional<QString> cited;
        if (ask && ask->shown && !ask->shown->cited.isEmpty())
            cited = ask->shown->cited.first();
        const std::optional<QString> showing =
            detail.current ? std::optional(detail.current->id) : std::nullopt;
        // PASS needs the detail window open on the first cited id; isOpen keeps the check from
        // passing when both ids are null.
        Probe::print(QStringLiteral("card click → detail: ") +
                     (detail.isOpen() && showing == cited ? "PASS" : "FAIL"));
        detail.performClose();
        if (archive->window)
            archive->window->close();
        Probe::activate(prev);
    });
    // After the windows close and the previous app is reactivated, the frontmost app is printed
    // and the run exits with 0.
    Probe::after(4.4, [] {
        Probe::print("end: frontmost=" + Probe::ident(Probe::frontmost()));
        Probe::finish(0);
    });
}
