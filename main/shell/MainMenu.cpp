/*
 * Keeps the installed menu model, one application-wide event filter and the quit handler in
 * file-level state; installMainMenu fills the model and installs the filter once. On each key
 * press the filter matches the press against the model's shortcuts. It then either invokes the
 * item's own target or hands the action to perform, which walks from the focused widget up through
 * its parents. Each one is offered a zero-argument method named after the action or, for delete
 * and paste-as-plain-text, the text widgets' own editing calls. The quit key is handled apart, and
 * only once setQuit has supplied a handler.
 */
#include "shell/MainMenu.h"

#include "foundation/Settings.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

namespace {

// Empty until installMainMenu; itemFor matches nothing before then.
QList<MainMenuSubmenu> installedModel;
MainMenuKeys* keys = nullptr;
// Empty until setQuit; every quit-key branch below checks it, so the key does nothing until then.
std::function<void()> quitHandler;

// The press as a key combination, with only the modifiers the menus know.
QKeySequence pressed(const QKeyEvent& event) {
    // Other modifiers such as the keypad flag are dropped, so Ctrl with a keypad digit still
    // compares equal to the plain Ctrl+digit of shortcut.
    const Qt::KeyboardModifiers relevant =
        Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::ShiftModifier;
    return QKeySequence(QKeyCombination(event.modifiers() & relevant, Qt::Key(event.key())));
}

MainMenuItem item(const QString& ko, const QString& en, const QString& action, const QString& key,
                  uint32_t mods) {
    return {T(ko, en), action, key, mods};
}

// An empty action is what isSeparator tests for.
MainMenuItem separator() {
    return {};
}

// The method a widget offers for an action ("copy:" → copy()).
QByteArray methodFor(const QString& action) {
    QString name = action;
    if (name.endsWith(':'))
        name.chop(1);
    if (name == QLatin1String("delete"))
        name = QStringLiteral("deleteSelection"); // "delete" cannot name a method
    return (name + "()").toLatin1();
}

// False when the widget has no such method; otherwise the invoke call's own result. The direct
// connection runs the method now, on this thread, so the answer says whether it ran.
bool invoke(QWidget* widget, const QString& action) {
    const QByteArray signature = methodFor(action);
    const int index = widget->metaObject()->indexOfMethod(signature.constData());
    if (index < 0)
        return false;
    return widget->metaObject()->method(index).invoke(widget, Qt::DirectConnection);
}

// What the standard text widgets do for the two actions they have no method for.
bool builtIn(QWidget* widget, const QString& action) {
    const QString clip = QGuiApplication::clipboard()->text();
    if (action == QLatin1String("delete:")) {
        // A read-only field answers false, so perform moves on to its parent. QLineEdit::del
        // removes the selection or the character right of the cursor; the two text edits only
        // remove a selection and still answer true when there is none.
        if (auto* line = qobject_cast<QLineEdit*>(widget)) {
            if (line->isReadOnly())
                return false;
            line->del();
            return true;
        }
        if (auto* text = qobject_cast<QTextEdit*>(widget)) {
            if (text->isReadOnly())
                return false;
            text->textCursor().removeSelectedText();
            return true;
        }
        if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
            if (plain->isReadOnly())
                return false;
            plain->textCursor().removeSelectedText();
            return true;
        }
    }
    if (action == QLatin1String("pasteAsPlainText:")) {
        if (auto* line = qobject_cast<QLineEdit*>(widget)) {
            if (line->isReadOnly())
                return false;
            line->insert(clip);
            return true;
        }
        if (auto* text = qobject_cast<QTextEdit*>(widget)) {
            if (text->isReadOnly())
                return false;
            text->insertPlainText(clip);
            return true;
        }
        if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
            if (plain->isReadOnly())
                return false;
            plain->insertPlainText(clip);
            return true;
        }
    }
    return false;
}

// A window closes on the close key only when it has a close button.
bool closeWindow(QWidget* window) {
    if (!window || !window->isVisible())
        return false;
    // Frameless windows, popups and tooltips have no close button; nor has a customized frame that
    // leaves out the close-button hint.
    const Qt::WindowFlags flags = window->windowFlags();
    if (flags.testFlag(Qt::FramelessWindowHint) || window->windowType() == Qt::Popup ||
        window->windowType() == Qt::ToolTip)
        return false;
    if (flags.testFlag(Qt::CustomizeWindowHint) && !flags.testFlag(Qt::WindowCloseButtonHint))
        return false;
    window->close();
    return true;
}

} // namespace

namespace MainMenu {

QList<MainMenuSubmenu> model() {
    // Lower-case keys with command become Ctrl+letter, "Z" becomes Ctrl+Shift+Z, and "V" with
    // command|option becomes Ctrl+Alt+Shift+V. Delete has no key, so itemFor never returns it.
    MainMenuSubmenu app{QStringLiteral("Orvalin"), {item("닫기", "Close", "performClose:", "w", command)}};
    MainMenuSubmenu edit{
        T("편집", "Edit"),
        {item("실행 취소", "Undo", "undo:", "z", command), item("실행 복귀", "Redo", "redo:", "Z", command),
         separator(), item("오려두기", "Cut", "cut:", "x", command),
         item("복사하기", "Copy", "copy:", "c", command), item("붙여넣기", "Paste", "paste:", "v", command),
         item("붙여넣고 스타일 일치시키기", "Paste and Match Style", "pasteAsPlainText:", "V",
              command | option),
         item("삭제", "Delete", "delete:", QString(), 0), separator(),
         item("모두 선택", "Select All", "selectAll:", "a", command)}};
    return {app, edit};
}

QKeySequence shortcut(const MainMenuItem& entry) {
    if (entry.key.isEmpty())
        return {};
    // Only the first character counts. For "Z" with command: 0x5A is Qt::Key_Z, ORed with Control,
    // and Shift because it is upper case.
    const QChar c = entry.key.at(0);
    // Letters and digits share their codes with Qt's key names.
    int combination = int(c.toUpper().unicode());
    if (entry.mods & command)
        combination |= Qt::ControlModifier;
    if (entry.mods & option)
        combination |= Qt::AltModifier;
    if (entry.mods & control)
        combination |= Qt::MetaModifier;
    // An upper-case letter adds Shift even without the shift flag; digits are never upper case.
    if ((entry.mods & shift) || c.isUpper())
        combination |= Qt::ShiftModifier;
    return QKeySequence(combination);
}

std::optional<MainMenuItem> itemFor(const QKeyEvent& event) {
    const QKeySequence key = pressed(event);
    // The first match in model order wins; separators and keyless items are skipped.
    for (const MainMenuSubmenu& submenu : installedModel)
        for (const MainMenuItem& entry : submenu.items)
            if (!entry.isSeparator() && !entry.key.isEmpty() && shortcut(entry) == key)
                return entry;
    return std::nullopt;
}

std::optional<QString> actionFor(const QKeyEvent& event) {
    const auto entry = itemFor(event);
    return entry ? std::optional(entry->action) : std::nullopt;
}

bool perform(const QString& action, QWidget* focus) {
    // Closing tries only a performClose() method on the focus and its parents, never builtIn; then
    // it closes the focus's window, or the active window when nothing has focus.
    if (action == QLatin1String("performClose:")) {
        for (QWidget* w = focus; w; w = w->parentWidget())
            if (invoke(w, action))
                return true;
        return closeWindow(focus ? focus->window() : QApplication::activeWindow());
    }
    for (QWidget* w = focus; w; w = w->parentWidget())
        if (invoke(w, action) || builtIn(w, action))
            return true;
    return false;
}

// The same walk as perform without acting. A text widget counts only for the two text actions and
// only when writable, as in builtIn. For performClose: only a method counts here; the
// window-closing fallback is not reported.
QWidget* target(const QString& action, QWidget* focus) {
    const QByteArray signature = methodFor(action);
    const bool textAction =
        action == QLatin1String("delete:") || action == QLatin1String("pasteAsPlainText:");
    for (QWidget* w = focus; w; w = w->parentWidget()) {
        if (w->metaObject()->indexOfMethod(signature.constData()) >= 0)
            return w;
        if (!textAction)
            continue;
        if (auto* line = qobject_cast<QLineEdit*>(w); line && !line->isReadOnly())
            return w;
        if (auto* text = qobject_cast<QTextEdit*>(w); text && !text->isReadOnly())
            return w;
        if (auto* plain = qobject_cast<QPlainTextEdit*>(w); plain && !plain->isReadOnly())
            return w;
    }
    return nullptr;
}

const QList<MainMenuSubmenu>& installed() {
    return installedModel;
}

QKeySequence quitKey() {
    // The item is built here only to derive the key (command and "q" give Ctrl+Q); it is never in
    // the model.
    return shortcut(MainMenuItem{QString(), QStringLiteral("terminate:"), QStringLiteral("q"), command});
}

void setQuit(std::function<void()> quit) {
    quitHandler = std::move(quit);
}

} // namespace MainMenu

bool MainMenuKeys::eventFilter(QObject* watched, QEvent* event) {
    // The quit key is ours in every window: a menu a window offers (the status menu where no tray shows it)
    // also carries it, and Qt's shortcuts would take the press before it reaches us.
    if (event->type() == QEvent::ShortcutOverride && quitHandler &&
        pressed(*static_cast<QKeyEvent*>(event)) == MainMenu::quitKey()) {
        event->accept();
        return true;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    // The filter sits on the application and so also sees presses sent to non-widget objects; only
    // widgets are handled.
    QWidget* receiver = qobject_cast<QWidget*>(watched);
    if (!receiver)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // An open menu takes the keyboard, while the focused widget stays in the window below it: the quit key
    // closes the menus first, as choosing the menu's Quit row does, and quits once they are gone.
    QWidget* popup = QApplication::activePopupWidget();
    if (quitHandler && popup && receiver->window() == popup && pressed(*key) == MainMenu::quitKey()) {
        // Closing one popup can leave another active (a submenu's parent). The loop stops when
        // none is left, or when the active one stays the same after a close.
        for (QWidget* open = popup; open;) {
            open->close();
            QWidget* next = QApplication::activePopupWidget();
            open = next == open ? nullptr : next;
        }
        // Queued, so the quit runs after the closed menus' events are processed; the handler is
        // read again at that time.
        QMetaObject::invokeMethod(
            qApp,
            [] {
                if (quitHandler)
                    quitHandler();
            },
            Qt::QueuedConnection);
        return true;
    }
    // Only at the first receiver: an unhandled press then travels up the parents as usual.
    QWidget* focus = QApplication::focusWidget();
    // Qt hands an unhandled press to each parent in turn, and each delivery passes this filter.
    // Acting only at the focus widget, or at a window when nothing has focus, keeps one press from
    // triggering the action again at every parent.
    if ((focus && receiver != focus) || (!focus && !receiver->isWindow()))
        return false;
    // Outside a menu the handler runs at once, not queued.
    if (quitHandler && pressed(*key) == MainMenu::quitKey()) {
        quitHandler();
        return true;
    }
    const auto entry = MainMenu::itemFor(*key);
    if (!entry)
        return false;
    // An item with a widget target goes only there, with no walk up the parents; a non-widget
    // target falls through to perform.
    if (auto* target = qobject_cast<QWidget*>(entry->target))
        return invoke(target, entry->action);
    // False lets the press reach the widget as usual.
    return MainMenu::perform(entry->action, focus ? focus : receiver);
}

void installMainMenu() {
    // Each call rebuilds the model, so titles follow the current interface language. The filter is
    // made once and parented to the application; before a QApplication exists only the model is
    // set, and a later call adds the filter.
    installedModel = MainMenu::model();
    if (!keys && qApp) {
        keys = new MainMenuKeys(qApp);
        qApp->installEventFilter(keys);
    }
}
