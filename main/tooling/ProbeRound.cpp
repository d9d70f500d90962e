/*
 * Runs one memo through its whole round trip, from the capture card to the detail window and the
 * memo list, as a timed series of steps that print PASS or FAIL lines and end the process with a
 * status. Launch wires the app delegate's menu, hot keys and views, records the frontmost app,
 * fills the data folder with fixtures, creates one photo memo and shows its card. Every later step
 * is queued here at once with its delay, so their order rests only on those delay values. The
 * steps share the fields item, archive, outbox0 and prev: archive is set at 4.0 s and read by
 * every list step after it, outbox0 is set at 7.5 s and compared at 9.2 s, and prev is restored at
 * 9.4 s.
 */
#include "browser/Archive.h"
#include "browser/ArchiveCells.h"
#include "browser/DetailViews.h"
#include "capture/HotKeys.h"
#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/DesktopSession.h"
#include "shell/AppDelegate.h"
#include "shell/MainMenu.h"
#include "tooling/Fixtures.h"
#include "tooling/Probe.h"
#include "tooling/ProbeWalks.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSet>
#include <QTextEdit>

namespace {

QString verdict(bool pass) {
    return pass ? QStringLiteral("PASS") : QStringLiteral("FAIL");
}

// Empty when there is no item, so comparing the result with an id gives false rather than touching
// an empty optional.
std::optional<QString> idOf(const std::optional<Item>& item) {
    return item ? std::optional(item->id) : std::nullopt;
}

// Builds a Ctrl+Return press and hands it straight to the panel's performKeyEquivalent instead of
// posting it, so the save has run by the time the caller reads the card's state on the next line.
void sendCmdReturn(MemoEditor* editor) {
    QKeyEvent event(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier, QStringLiteral("\r"));
    editor->panel->performKeyEquivalent(&event);
}

// textCursor returns a copy, so the caret moved to the end must be set back on the view before
// inserting; without that the text would go wherever the caret was.
void typeAtEnd(QTextEdit* view, const QString& text) {
    QTextCursor caret = view->textCursor();
    caret.movePosition(QTextCursor::End);
    view->setTextCursor(caret);
    view->textCursor().insertText(text);
}

} // namespace

RoundProbe::RoundProbe() : ad(std::make_unique<AppDelegate>()) {}

RoundProbe::~RoundProbe() = default;

// Counts every entry in the outbox folder, hidden and system ones included but not "." and "..". A
// missing folder lists nothing and gives 0.
int RoundProbe::outbox() {
    return int(QDir(Store::outboxDir())
                   .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

// Does nothing until the memo list exists. It clicks at the row's vertical centre, 120 px right of
// its horizontal centre, clamped to the viewport's last column. Example: centre x 100 in a
// viewport 180 wide gives min(220, 179) = 179.
void RoundProbe::clickRow(int row) {
    if (!archive || !archive->list)
        return;
    const QRect rect = archive->list->visualRect(archive->list->model()->index(row, 0));
    const QPoint at(std::min(rect.center().x() + 120, archive->list->viewport()->width() - 1),
                    rect.center().y());
    Probe::click(archive->list->viewport(), at);
}

void RoundProbe::applicationDidFinishLaunching() {
    installMainMenu();
    installHotKeyHandler();
    ad->wireViews();
    // The app that was frontmost before launch is kept so the 9.4 s step can reactivate it and the
    // last step can compare against it.
    prev = Probe::frontApp();
    const QString previous = Probe::ident(prev ? std::optional(prev->bundleID) : std::nullopt);
    Probe::print("before: frontmost=" + previous + "  data=" + dataDir());
    // Stops with status 2 before any data is written, because focus and activation checks mean
    // nothing while the screen is locked.
    if (DesktopSession::screenLocked()) {
        Probe::print(QStringLiteral("SCREEN LOCKED: focus checks would be invalid; stopping"));
        return Probe::finish(2);
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Fixtures::populate(now);
    Item made =
        Store::newItem(now, ItemKind::photoOnly,
                       SourceContext{QStringLiteral("Safari"), std::nullopt, QStringLiteral("가상 가게"),
                                     QStringLiteral("https://example.com/x")},
                       LinkStrength::strong);
    // The picture is written into the memo's own folder, attached, and the loose source file is
    // then deleted. The stored metadata becomes item.
    const QString source = made.dirURL() + "/src.png";
    Fixtures::writePNG(
        Fixtures::picture(QStringLiteral("카드 시험"), QColor(48, 176, 199), QColor(0, 122, 255)), source);
    Store::attachPhoto(made, source);
    QFile::remove(source);
    item = Store::writeMeta(made).item;
    std::optional<QImage> thumb;
    if (auto photo = item->photoURL())
        thumb = QImage(*photo);
    ad->presentCardForProbe(*item, thumb);

    // These helpers reread the memo from disk on every call, so checks see what was saved and not
    // what the window holds in memory.
    const auto storedItem = [this] { return Store::readMeta(item->dirURL()); };
    const auto storedText = [storedItem]() -> std::optional<QString> {
        auto stored = storedItem();
        return stored ? stored->text : std::nullopt;
    };
    // Answers null once the card's editor has closed, so each step can tell that the editor is
    // gone.
    const auto editor = [this]() -> MemoEditor* {
        MemoEditor* open = ad->card->probeEditor();
        return open && !open->isClosed() ? open : nullptr;
    };
    const auto showing = [this] { return idOf(ad->detailForProbe()->current); };

    Probe::after(0.5, [this] { ad->card->beginText(); });
    // If the editor is not open one second after beginText, the run ends with status 1.
    Probe::after(1.5, [editor] {
        MemoEditor* open = editor();
        if (!open) {
            Probe::print(QStringLiteral("editor did not open"));
            return Probe::finish(1);
        }
        open->view->textView->textCursor().insertText(QStringLiteral("카드에서 바로 열기"));
    });
    Probe::after(1.8, [this, editor] {
        MemoEditor* open = editor();
        if (!open)
            return Probe::finish(1);
        sendCmdReturn(open);
        Probe::print("saved state: " + verdict(ad->card->state() == CardState::saved) + " hint visible");
    });
    // This runs 1.4 s after the save at 1.8 s. The card must still be in the saved state and
    // visible, and then a click at its centre should open the detail window.
    Probe::after(3.2, [this] {
        const bool still = ad->card->state() == CardState::saved && ad->card->isVisible();
        Probe::print(
            "still showing after 1.4s: " +
            (still ? QStringLiteral("PASS") : QStringLiteral("FAIL (mouse may have been away; 3s rule)")));
        CardPanel* panel = ad->card->probePanel();
        if (!panel) {
            Probe::print(QStringLiteral("card gone"));
            return;
        }
        Probe::click(panel, QPoint(panel->width() / 2, panel->height() / 2));
    });
    // The expected day list is the group whose key matches the memo's creation day, taken from all
    // stored items grouped as the archive groups them. The detail's list must equal it in the same
    // order. The archive must still be closed, because clicking the card opens only the detail.
    // The step then closes the detail and opens the archive for the steps that follow.
    Probe::after(4.0, [this, showing, storedText] {
        DetailWindow* detail = ad->detailForProbe();
        const bool open = detail->isOpen();
        QStringList expected;
        for (const DayGroup& group :
             Archive::groups(Store::loadAll(false, true), QDateTime::currentDateTimeUtc()))
            if (group.key == kstDayKey(item->created()))
                for (const Item& each : group.items)
                    expected << each.id;
        QStringList listed;
        for (const Item& each : detail->items)
            listed << each.id;
        ArchiveWindow* opened = ad->archiveForProbe();
        Probe::print("saved-card click → detail: open=" + Probe::boolText(open) +
                     " item=" + verdict(showing() == item->id) + " dayList=" + verdict(listed == expected) +
                     " archiveOpened=" + Probe::boolText(opened && opened->isOpen()) +
                     " (expect false) savedText=" +
                     Probe::boolText(storedText() == QStringLiteral("카드에서 바로 열기")));
        detail->performClose();
        archive = ad->archiveForProbeOpen();
    });
    // Raises and activates the archive window so the next key presses reach it even after a row
    // click has opened the detail.
    const auto front = [this] {
        if (archive && archive->window) {
            archive->window->raise();
            archive->window->activateWindow();
        }
    };
    // The list's items are copied before the click. The check passes only when there are at least
    // two rows and the detail shows the second one.
    Probe::after(4.8, [this, showing, front] {
        if (!archive)
            return Probe::finish(1);
        const QList<Item> items = archive->currentItems;
        clickRow(1);
        Probe::print("single click row 2: detail=" + verdict(items.size() > 1 && showing() == items[1].id) +
                     " open=" + Probe::boolText(ad->detailForProbe()->isOpen()));
        front();
    });
    // With the detail already open, clicking row 3 must switch the detail to that memo. The list
    // then takes focus so the arrow key in the next step moves its selection.
    Probe::after(5.4, [this, showing, front] {
        if (!archive)
            return Probe::finish(1);
        const QList<Item> items = archive->currentItems;
        clickRow(2);
        Probe::print("single click row 3 while open: switched=" +
                     verdict(items.size() > 2 && showing() == items[2].id));
        front();
        archive->list->setFocus(Qt::OtherFocusReason);
    });
    // A row of -1 means there is no current index. The down arrow must move the selection while
    // leaving the detail's memo as it was; Return must then open the selected row, with the row
    // checked against the list's bounds.
    Probe::after(6.0, [this, showing, front] {
        if (!archive)
            return Probe::finish(1);
        const std::optional<QString> before = showing();
        const int rowBefore =
            archive->list->currentIndex().isValid() ? archive->list->currentIndex().row() : -1;
        Probe::sendKey(archive->window, Qt::Key_Down, Qt::KeypadModifier, QString(QChar(0xF701)));
        const int rowAfter =
            archive->list->currentIndex().isValid() ? archive->list->currentIndex().row() : -1;
        Probe::print(QStringLiteral("↓ moves selection only: selection %1→%2 detailUnchanged=")
                         .arg(rowBefore)
                         .arg(rowAfter) +
                     verdict(showing() == before));
        Probe::sendKey(archive->window, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        const int row = archive->list->currentIndex().isValid() ? archive->list->currentIndex().row() : -1;
        Probe::print("Return opens selected: " + verdict(row >= 0 && row < archive->currentItems.size() &&
                                                         showing() == archive->currentItems[row].id));
        front();
    });
    // Ctrl+F must give focus to the search field. Only when a line edit holds focus is the search
    // text typed, sent as text with no key code.
    Probe::after(6.6, [this] {
        if (!archive)
            return Probe::finish(1);
        Probe::sendKey(archive->window, Qt::Key_F, Qt::ControlModifier, QStringLiteral("f"));
        QWidget* focus = archive->window ? archive->window->focusWidget() : nullptr;
        Probe::print("⌘F focuses search: " + verdict(focus && focus == archive->searchField));
        if (qobject_cast<QLineEdit*>(focus))
            Probe::sendKey(archive->window, 0, Qt::NoModifier, QStringLiteral("보기"));
    });
    // spansDays is true when the results come from at least two creation days, and the sidebar's
    // day selection must be empty while searching. Esc must empty the field and go back to today's
    // key. The memo is then shown alone in the detail for the pin and edit steps.
    Probe::after(6.9, [this] {
        if (!archive)
            return Probe::finish(1);
        QSet<QString> days;
        for (const Item& each : archive->currentItems)
            days << kstDayKey(each.created());
        Probe::print(
            "search '보기': results=" + QString::number(archive->currentItems.size()) +
            " sidebarCleared=" + Probe::boolText(!archive->sidebar->selectionModel()->hasSelection()) +
            " spansDays=" + Probe::boolText(days.size() >= 2));
        Probe::sendKey(archive->window, Qt::Key_Escape, Qt::NoModifier, QString(QChar(0x1b)));
        Probe::print("Esc clears search: " +
                     verdict(!archive->isSearching() && archive->searchField->text().isEmpty()) +
                     " todayBack=" +
                     Probe::boolText(archive->selectedKey == kstDayKey(QDateTime::currentDateTimeUtc())));
        ad->detailForProbe()->show(*item, {*item});
    });
    // The pin state is read from disk after each Ctrl+Shift+P, so the check passes only if the
    // first press stores a pin and the second removes it.
    Probe::after(7.5, [this, storedItem, storedText, showing] {
        DetailWindow* detail = ad->detailForProbe();
        const auto pinned = [storedItem] {
            auto stored = storedItem();
            return stored && stored->isPinned();
        };
        Probe::sendKey(detail->window, Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier,
                       QStringLiteral("P"));
        const bool first = pinned();
        Probe::sendKey(detail->window, Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier,
                       QStringLiteral("P"));
        const bool second = pinned();
        Probe::print("⌘⇧P pin then unpin: " + verdict(first && !second) + " (" + Probe::boolText(first) +
                     " → " + Probe::boolText(second) + ")");
        // The outbox count taken here is the baseline that the 9.2 s step uses to show that
        // editing sent no mail.
        outbox0 = outbox();
        if (!detail->memoView) {
            Probe::print(QStringLiteral("memo editor missing"));
            return;
        }
        detail->memoView->setFocus(Qt::OtherFocusReason);
        typeAtEnd(detail->memoView, QStringLiteral(" · 고침"));
        // The left arrow must move the caret inside the memo text rather than switch the detail to
        // another memo, and the text typed just before must not be on disk yet.
        Probe::sendKey(detail->window, Qt::Key_Left, Qt::KeypadModifier, QString(QChar(0xF702)));
        Probe::print(
            "typing: not saved yet=" + Probe::boolText(storedText() == QStringLiteral("카드에서 바로 열기")) +
            " arrow stayed on item=" + Probe::boolText(showing() == item->id));
    });
    // This runs 1.7 s after the typing at 7.5 s. The stored text must carry the edit and have
    // editedAt set. The archive row's text must match the stored text, and an absent row counts as
    // empty. The outbox must still hold as many entries as at 7.5 s.
    Probe::after(9.2, [this, storedItem, storedText] {
        const auto stored = storedItem();
        std::optional<QString> rowText;
        bool rowFound = false;
        if (ArchiveWindow* list = ad->archiveForProbe(); list && list->window)
            for (const Item& each : list->currentItems)
                if (each.id == item->id) {
                    rowText = each.text;
                    rowFound = true;
                    break;
                }
        Probe::print("autosave after idle: saved=" +
                     verdict(storedText() == QStringLiteral("카드에서 바로 열기 · 고침")) +
                     " editedAt=" + Probe::boolText(stored && stored->editedAt) + " archiveRowUpdated=" +
                     Probe::boolText((rowFound ? rowText : std::nullopt) == storedText()) +
                     " noNewEmail=" + verdict(outbox() == outbox0));
        // More text is typed without waiting for the idle save, so the next step can show that
        // closing writes it.
        if (DetailWindow* detail = ad->detailForProbe(); detail->memoView)
            typeAtEnd(detail->memoView, QStringLiteral(" · 닫기 전"));
    });
    // Only closing the detail can have saved the text typed 0.2 s earlier; the windows are then
    // closed and the first frontmost app is activated again.
    Probe::after(9.4, [this, storedText] {
        ad->detailForProbe()->performClose();
        Probe::print("flush on close: " +
                     verdict(storedText() == QStringLiteral("카드에서 바로 열기 · 고침 · 닫기 전")));
        if (archive && archive->window)
            archive->window->close();
        Probe::activate(prev);
    });
    // The status is 0 here whatever the verdicts were; failures show only in the printed lines.
    Probe::after(10.0, [previous] {
        Probe::print("end: frontmost=" + Probe::ident(Probe::frontmost()) + " (expect " + previous + ")");
        Probe::finish(0);
    });
}
