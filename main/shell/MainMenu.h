#pragma once
// The application's main menu as a model: each item a title, a key with its modifier mask and an action
// name. It is never shown (there is no menu bar); its keys work in every window of the application: the
// command flag is Ctrl, and the action goes to the focused widget, then up through its parents, so the
// standard editing keys reach whichever text field has the keyboard.

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class QKeyEvent;
class QWidget;

struct MainMenuItem {
    QString title;
    QString action;    // the action name, "copy:"; empty for a separator
    QString key;       // the key as given, "z" or "Z" (an upper-case letter implies Shift)
    uint32_t mods = 0; // the platform's modifier flags (MainMenu::command, option, …)
    // Where the action goes; none sends it to the focused widget and then up through its parents.
    QObject* target = nullptr;
    bool isSeparator() const { return action.isEmpty(); }
};

struct MainMenuSubmenu {
    QString title;
    QList<MainMenuItem> items;
};

namespace MainMenu {

// The modifier masks as the model keeps them (raw flag values); they become Ctrl, Alt, Meta and Shift only
// where a shortcut is made.
inline constexpr uint32_t shift = 1u << 17;
inline constexpr uint32_t control = 1u << 18;
inline constexpr uint32_t option = 1u << 19;
inline constexpr uint32_t command = 1u << 20;

// The two submenus, titled in the current interface language.
QList<MainMenuSubmenu> model();
// The key combination of an item on this desktop; empty for an item without a key.
QKeySequence shortcut(const MainMenuItem& item);
// The item whose key the key press is, in the installed menu.
std::optional<MainMenuItem> itemFor(const QKeyEvent& event);
// The action of that item.
std::optional<QString> actionFor(const QKeyEvent& event);
// Sends the action to the widget and then its parents; the first that has it performs it. Answers whether
// any did.
bool perform(const QString& action, QWidget* focus);
// The widget that an action would reach from the focused widget, as perform finds it; none when none has it.
QWidget* target(const QString& action, QWidget* focus);
// The installed model (empty before installMainMenu).
const QList<MainMenuSubmenu>& installed();
// The status menu's Quit key, Ctrl+Q. It quits from every window of the application, and while one of its
// menus is open (the status menu itself included), through the status menu's own Quit handed over here;
// until one is, the key does nothing.
QKeySequence quitKey();
void setQuit(std::function<void()> quit);

} // namespace MainMenu

// Builds the main menu and makes its keys work; later calls rebuild the model only.
void installMainMenu();

// Catches the menu's keys on their way to the focused widget, and the Quit key on its way to an open menu.
class MainMenuKeys : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
