/*
 * Drives a scripted walk through the card's memo editor, the archive list and the detail window,
 * printing PASS or FAIL for each keyboard behaviour it checks. applicationDidFinishLaunching fills
 * the fixtures and schedules every step up front on fixed delays from 0.4 s to 6.6 s. The memo
 * editor gets typing, select-all, undo and redo checks and menu-route lookups. The archive opens
 * row 2 with Return, detailWalk tests select-all in the memo, arrow stepping and Space on a voice
 * item and then asks to delete, and deletion checks the Escape-dismissed sheet before deleting
 * into a fake trash folder. All steps share the card controller, the archive and the detail
 * window, so each step relies on the state the earlier ones left.
 */
#include "browser/Archive.h"
#include "browser/ArchiveCells.h"
#include "browser/DetailViews.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "shell/MainMenu.h"
#include "tooling/CardRender.h"
#include "tooling/Fixtures.h"
#include "tooling/Probe.h"
#include "tooling/ProbeWalks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QTextEdit>

namespace {

// One shortcut to look up: the label to print, the menu item's key and its modifier mask.
struct RouteEntry {
    QString label;
    QString key;
    uint32_t mods;
};

// route compares key and mods for exact equality, so each entry must be spelled the way the
// installed menu records the item. The last entry uses an uppercase V with command and option
// only.
const QList<RouteEntry> routeTable = {
    {QStringLiteral("⌘X"), QStringLiteral("x"), MainMenu::command},
    {QStringLiteral("⌘C"), QStringLiteral("c"), MainMenu::command},
    {QStringLiteral("⌘V"), QStringLiteral("v"), MainMenu::command},
    {QStringLiteral("⌥⇧⌘V"), QStringLiteral("V"), MainMenu::command | MainMenu::option}};

// How a text view answers whether an editing action is available now.
bool validates(QTextEdit* view, const QString& action) {
    // A null view answers false for every action.
    if (!view)
        return false;
    const bool selection = view->textCursor().hasSelection();
    const bool editable = !view->isReadOnly();
    // Cut and delete both need an editable view and a selection; copy needs only the selection.
    if (action == QLatin1String("cut:") || action == QLatin1String("delete:"))
        return editable && selection;
    if (action == QLatin1String("copy:"))
        return selection;
    if (action == QLatin1String("paste:"))
        return editable && view->canPaste();
    // Plain-text paste checks only for non-empty clipboard text, while paste asks the view's
    // canPaste.
    if (action == QLatin1String("pasteAsPlainText:"))
        return editable && !QGuiApplication::clipboard()->text().isEmpty();
    if (action == QLatin1String("undo:"))
        return editable && view->document()->isUndoAvailable();
    if (action == QLatin1String("redo:"))
        return editable && view->document()->isRedoAvailable();
    // Any action not listed counts as available.
    return true;
}

QString quotedPlain(const QString& text) {
    return "\"" + text + "\"";
}

// Texts of the wanted kind found by a walk in view order; a match is not looked into further.
void collect(QWidget* view, QStringList& labels, QStringList& buttons) {
    // A matching label or button is a leaf, and its children are not visited. Visibility is judged
    // against the top-level window, so a label under a hidden parent is skipped.
    if (auto* label = qobject_cast<QLabel*>(view)) {
        if (!label->text().isEmpty() && label->isVisibleTo(view->window()))
            labels << label->text();
        return;
    }
    if (auto* button = qobject_cast<QAbstractButton*>(view)) {
        if (!button->text().isEmpty() && button->isVisibleTo(view->window()))
            buttons << button->text();
        return;
    }
    for (QObject* child : view->children())
        if (auto* widget = qobject_cast<QWidget*>(child))
            collect(widget, labels, buttons);
}

// Null when the detail window shows nothing, so a comparison with an expected id fails rather than
// matching.
std::optional<QString> currentID(const DetailWindow& detail) {
    return detail.current ? std::optional(detail.current->id) : std::nullopt;
}

// Reloads every item from the store on each call and scans them in turn, so the answer reflects
// the disk right after a delete.
bool stored(const QString& id) {
    for (const Item& item : Store::loadAll(false, true))
        if (item.id == id)
            return true;
    return false;
}

} // namespace

MenuProbe::MenuProbe() : archive(std::make_unique<ArchiveWindow>()) {}

MenuProbe::~MenuProbe() = default;

// Finds the first item, across all installed submenus, whose key and mods both match. It then asks
// MainMenu which widget would receive that item's action, given the current focus widget. The
// enabled flag comes from validates on the expected view, not on the target found.
QString MenuProbe::route(const QString& key, uint32_t mods, QTextEdit* expect) {
    const QList<MainMenuSubmenu>& menu = MainMenu::installed();
    if (menu.isEmpty())
        return QStringLiteral("no menu item");
    const MainMenuItem* found = nullptr;
    for (const MainMenuSubmenu& submenu : menu) {
        for (const MainMenuItem& entry : submenu.items)
            if (entry.key == key && entry.mods == mods) {
                found = &entry;
                break;
            }
        if (found)
            break;
    }
    // A matching item with no action is reported the same as no match.
    if (!found || found->action.isEmpty())
        return QStringLiteral("no menu item");
    QWidget* target = MainMenu::target(found->action, QApplication::focusWidget());
    QString name = QStringLiteral("nil");
    // The expected text edit and its viewport both count as that text view.
    if (target && (target == expect || (expect && target == expect->viewport())))
        name = QStringLiteral("this text view");
    else if (target) {
        const QString className = QString::fromLatin1(target->metaObject()->className());
        // Qt classes keep their own name, and the app's other classes get the Orvalin. prefix.
        name = "Optional(" + (className.startsWith('Q') ? className : "Orvalin." + className) + ")";
    }
    return found->action + " → " + name + ") enabled=" + Probe::boolText(validates(expect, found->action));
}

void MenuProbe::arrow(QWidget* window, bool right) {
    // Sends Right or Left with the keypad modifier and a fixed character per direction as the
    // key's text.
    Probe::sendKey(window, right ? Qt::Key_Right : Qt::Key_Left, Qt::KeypadModifier,
                   QString(QChar(right ? 0xF703 : 0xF702)));
}

void MenuProbe::applicationDidFinishLaunching() {
    installMainMenu();
    prev = Probe::frontApp();
    Probe::print("data dir: " + dataDir() +
                 "  before: frontmost=" + Probe::ident(prev ? std::optional(prev->bundleID) : std::nullopt));
    Fixtures::populate(QDateTime::currentDateTimeUtc());

    // Yields null once the memo editor has closed. Each step calls it again instead of keeping a
    // pointer, because the editor can close between steps.
    const auto editor = [this]() -> MemoEditor* {
        MemoEditor* open = cc.probeEditor();
        return open && !open->isClosed() ? open : nullptr;
    };
    Probe::after(0.4, [this] {
        // Shows the card with the fixture thumbnail and an audio path in the data dir, then opens
        // its text memo editor.
        cc.show(CardRequest{CardRender::fixtureThumb(), dataDir() + "/probe.m4a", std::nullopt},
                [](const CardOutcome&, bool) { return true; });
        cc.beginText();
    });
    Probe::after(1.6, [editor] {
        MemoEditor* open = editor();
        if (!open) {
            Probe::print(QStringLiteral("editor did not open"));
            return Probe::finish(1);
        }
        Probe::print("editor: key=" + Probe::boolText(Probe::isKey(open->panel)) + " firstResponder=" +
                     Probe::boolText(open->panel->focusWidget() == open->view->textView));
        open->view->textView->textCursor().insertText(QStringLiteral("가나다 abc"));
    });
    Probe::after(1.8, [editor] {
        MemoEditor* open = editor();
        if (!open)
            return Probe::finish(1);
        QTextEdit* text = open->view->textView;
        // The labels say ⌘, while the key events carry ControlModifier.
        Probe::sendKey(open->panel, Qt::Key_A, Qt::ControlModifier, QStringLiteral("a"));
        const QTextCursor cursor = text->textCursor();
        const int location = cursor.selectionStart(),
                  length = cursor.selectionEnd() - cursor.selectionStart();
        const int n = int(text->toPlainText().size());
        // PASS only when the selection starts at 0 and covers all n characters. For 가나다 abc, n is
        // 7.
        Probe::print(QStringLiteral("⌘A: selected %1+%2 of %3 → ").arg(location).arg(length).arg(n) +
                     (location == 0 && length == n ? "PASS" : "FAIL"));
        for (const RouteEntry& entry : routeTable)
            Probe::print(entry.label + " route: " + route(entry.key, entry.mods, text));
    });
    Probe::after(2.0, [editor] {
        MemoEditor* open = editor();
        if (!open)
            return Probe::finish(1);
        // The view's cursor still holds the select-all from 1.8 s, so inserting replaces the whole
        // text with XYZ.
        open->view->textView->textCursor().insertText(QStringLiteral("XYZ"));
    });
    Probe::after(2.2, [editor] {
        MemoEditor* open = editor();
        if (!open)
            return Probe::finish(1);
        const QString before = open->view->textView->toPlainText();
        // Undo must bring back 가나다 abc, so the replacement has to count as a single undo step.
        Probe::sendKey(open->panel, Qt::Key_Z, Qt::ControlModifier, QStringLiteral("z"));
        const QString now = open->view->textView->toPlainText();
        Probe::print("⌘Z: " + quotedPlain(before) + " → " + quotedPlain(now) + " " +
                     (now == QStringLiteral("가나다 abc") ? "PASS" : "FAIL"));
    });
    Probe::after(2.4, [this, editor] {
        MemoEditor* open = editor();
        if (!open)
            return Probe::finish(1);
        // Redo must reapply the replacement, leaving exactly XYZ.
        Probe::sendKey(open->panel, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("Z"));
        const QString now = open->view->textView->toPlainText();
        Probe::print("⇧⌘Z: → " + quotedPlain(now) + " " + (now == QStringLiteral("XYZ") ? "PASS" : "FAIL"));
        // Cancels the editor and then escapes the card, so the archive steps start with no card
        // open.
        open->view->doCommandBy(EditorCommand::cancelOperation);
        cc.escape();
    });
    Probe::after(3.0, [this] {
        // Opening a row in the archive shows the item and its list in the shared detail window.
        archive->onOpen = [this](const Item& item, const ItemList& list) { detail.show(item, list); };
        archive->show(std::nullopt);
    });
    Probe::after(3.8, [this] {
        if (!archive->window)
            return Probe::finish(1);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QStringList days;
        for (const DayGroup& group : archive->groups)
            days << Archive::dayLabel(group.key, now, isKorean());
        Probe::print("archive: key=" + Probe::boolText(Probe::isKey(archive->window)) +
                     " days=" + Probe::list(days) +
                     " today=" + QString::number(archive->currentItems.size()) + " items");
        // The id of row 2 is taken before Return. With fewer than two items it is null, and the
        // check fails.
        const std::optional<QString> rowID =
            archive->currentItems.size() > 1 ? std::optional(archive->currentItems[1].id) : std::nullopt;
        // Model row 1 is the second row.
        archive->list->setCurrentIndex(archive->list->model()->index(1, 0));
        archive->list->setFocus(Qt::OtherFocusReason);
        Probe::sendKey(archive->window, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        Probe::print("Return on row 2: detail open=" + Probe::boolText(detail.isOpen()) +
                     " showing=" + (rowID && currentID(detail) == rowID ? "row 2 item PASS" : "FAIL"));
    });
    Probe::after(4.6, [this] { detailWalk(); });
    Probe::after(5.0, [this] {
        if (!detail.window)
            return Probe::finish(1);
        // The sheet comes from askDelete at the end of detailWalk. Escape should dismiss it
        // without deleting, which deletion checks at 5.4 s.
        QMessageBox* sheet = detail.sheet;
        if (!sheet) {
            Probe::print(QStringLiteral("delete sheet: NOT SHOWN"));
            return;
        }
        QStringList labels, buttons;
        collect(sheet, labels, buttons);
        Probe::print("delete sheet: texts=" + Probe::list(labels) + " buttons=" + Probe::list(buttons));
        Probe::sendKey(sheet, Qt::Key_Escape, Qt::NoModifier, QString(QChar(0x1b)));
    });
    Probe::after(5.4, [this] { deletion(); });
    Probe::after(6.0, [this] {
        if (!archive->window)
            return Probe::finish(1);
        archive->window->raise();
        archive->window->activateWindow();
        // ⌘W should close the archive; then the previously front app is brought back.
        Probe::sendKey(archive->window, Qt::Key_W, Qt::ControlModifier, QStringLiteral("w"));
        Probe::print("⌘W on archive: closed=" + Probe::boolText(!archive->isOpen()));
        Probe::activate(prev);
    });
    Probe::after(6.6, [this] {
        Probe::print("end: frontmost=" + Probe::ident(Probe::frontmost()) + " (expect " +
                     Probe::ident(prev ? std::optional(prev->bundleID) : std::nullopt) + ")");
        Probe::finish(0);
    });
}

void MenuProbe::detailWalk() {
    // detailWalk needs the memo view, which the fixtures provide on the item opened from row 2.
    if (!detail.window || !detail.memoView) {
        Probe::print(QStringLiteral("detail: no memo view (expected voice item with memo)"));
        return Probe::finish(1);
    }
    QWidget* window = detail.window;
    QTextEdit* memo = detail.memoView;
    memo->setFocus(Qt::OtherFocusReason);
    Probe::sendKey(window, Qt::Key_A, Qt::ControlModifier, QStringLiteral("a"));
    const QTextCursor cursor = memo->textCursor();
    const int selected = cursor.selectionEnd() - cursor.selectionStart();
    const int length = int(memo->toPlainText().size());
    // PASS needs a non-empty memo to be fully selected.
    Probe::print(QStringLiteral("detail ⌘A in memo: ") +
                 (selected == length && length != 0 ? "PASS" : "FAIL") +
                 QStringLiteral(" (%1/%2)  ⌘C route: ").arg(selected).arg(length) +
                 route(QStringLiteral("c"), MainMenu::command, memo));

    // The arrows step through the list only while no text view has the keyboard: leave the memo first.
    memo->clearFocus();
    QStringList ids;
    for (const Item& item : detail.items)
        ids << item.id;
    const qsizetype n = ids.size();
    // The starting id is recorded, then the current id after each of n+1 Right presses, one more
    // press than there are items.
    QStringList visited{currentID(detail).value_or(QString())};
    for (qsizetype i = 0; i < n + 1; ++i) {
        arrow(window, true);
        visited << currentID(detail).value_or(QString());
    }
    const QString last = ids.isEmpty() ? QString() : ids.last();
    const bool atLast = visited.last() == last;
    // stayed needs the last two recorded ids to both be the last item, which shows the list stops
    // at the end instead of wrapping. With 3 items, 5 ids are recorded and the final two must both
    // equal the third id.
    const bool stayed = atLast && visited.size() >= 2 && visited[visited.size() - 2] == last;
    Probe::print(QStringLiteral("→ x%1: ends at last=").arg(n + 1) + Probe::boolText(atLast) +
                 " (stops, no wrap) PASS=" + Probe::boolText(stayed));
    // n+1 Left presses reach the first item from anywhere in a list of n items.
    for (qsizetype i = 0; i < n + 1; ++i)
        arrow(window, false);
    Probe::print(QStringLiteral("← back to first: ") +
                 (!ids.isEmpty() && currentID(detail) == ids.first() ? "PASS" : "FAIL"));

    // Finds the first voice item with a finished transcript. Stepping Right index times reaches it
    // because the Left presses above left the list on the first item.
    for (qsizetype index = 0; index < detail.items.size(); ++index) {
        const Item& item = detail.items[index];
        if (item.kind != ItemKind::voice || item.transcriptStatus != QStringLiteral("done"))
            continue;
        for (qsizetype i = 0; i < index; ++i)
            arrow(window, true);
        // The first Space toggles playback and the second toggles it back.
        Probe::sendKey(window, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        Probe::print("Space on voice item " + currentID(detail).value_or(QString()) +
                     ": toggled play (silent fixture) " +
                     (window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty() ? "?" : "sent"));
        Probe::sendKey(window, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        break;
    }
    // Opens the delete sheet that the 5.0 s step inspects.
    detail.askDelete();
}

void MenuProbe::deletion() {
    if (!detail.window || !detail.current)
        return Probe::finish(1);
    // Copied, because deleteCurrent changes what current refers to.
    const Item shown = *detail.current;
    // A closed sheet is deleted later, when the event loop next gets round to it: closed is gone.
    const bool sheetGone = !detail.sheet || !detail.sheet->isVisible();
    Probe::print("after Esc on sheet: sheetGone=" + Probe::boolText(sheetGone) +
                 " itemStillThere=" + Probe::boolText(stored(shown.id)));
    // The trash mover is replaced with a move into FakeTrash under the data dir. It returns the
    // move's error text, or null when the move succeeds.
    const QString trash = dataDir() + "/FakeTrash";
    QDir().mkpath(trash);
    detail.trashMover = [trash](const QString& dir) -> std::optional<QString> {
        const QString error = Store::moveFolder(dir, trash + "/" + QFileInfo(dir).fileName());
        return error.isEmpty() ? std::nullopt : std::optional(error);
    };
    // Reloading the archive on trash is what makes the row count below change.
    detail.onTrashed = [this](const Item&) { archive->reload(); };
    // The row count and the folder name are captured before deleting, so the line can show before
    // and after.
    const qsizetype rows = archive->currentItems.size();
    const QString folderName = QFileInfo(shown.dirURL()).fileName();
    detail.deleteCurrent();
    Probe::print("delete " + shown.id + ": gone=" + Probe::boolText(!stored(shown.id)) +
                 " inFakeTrash=" + Probe::boolText(QFileInfo::exists(trash + "/" + folderName)) +
                 " advancedTo=" + currentID(detail).value_or(QStringLiteral("closed")) + " archiveRows " +
                 QString::number(rows) + "→" + QString::number(archive->currentItems.size()));
    // Escape should close the detail window if the delete left it open.
    if (detail.window)
        Probe::sendKey(detail.window, Qt::Key_Escape, Qt::NoModifier, QString(QChar(0x1b)));
    Probe::print("Esc: detail closed=" + Probe::boolText(!detail.isOpen()));
}
