#pragma once
// GNOME's own custom keyboard shortcuts (the settings daemon's media-keys custom keybindings), read and
// written inside this process through GIO, in the store gsettings uses: entries of ours are appended to the
// user's list and no other entry is changed. A key already used by another custom shortcut or a system
// shortcut is reported as held. install and remove wait on the store (for a bounded time): call them off the
// GUI thread.

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QTimer;

namespace GnomeShortcuts {

inline const QString listSchema = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
inline const QString listKey = QStringLiteral("custom-keybindings");
inline const QString entrySchema =
    QStringLiteral("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding");
inline const QString entryFolder =
    QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/");
// Schemas whose string and string-list keys hold the desktop's own shortcuts.
inline const QStringList systemSchemas{QStringLiteral("org.gnome.desktop.wm.keybindings"),
                                       QStringLiteral("org.gnome.mutter.keybindings"),
                                       QStringLiteral("org.gnome.mutter.wayland.keybindings"),
                                       QStringLiteral("org.gnome.shell.keybindings"), listSchema};

// One entry of the list: its settings path and its three keys.
struct Entry {
    QString path;
    QString name;
    QString command;
    QString binding; // an accelerator such as "<Control><Alt>h"
};

// An entry we want: slug is the last element of its settings path.
struct Wanted {
    QString slug;
    QString name;
    QString command;
    QString binding;
};

struct Outcome {
    QString slug;
    QString binding;               // the key the entry has (the user may have changed it in the settings)
    std::optional<QString> heldBy; // what already uses the key; the entry is then not added
    bool added = false;            // appended by this call (else it was there already, or is held)
    bool kept = false;             // on the list already
    bool removed = false;          // added by us once and since taken off by the user: left away
    // The entry is there, but without a key: the user emptied it, or it holds a text the desktop cannot
    // read as a key.
    bool unset = false;
};

// Text forms of the settings values: one quoted string, a list of them ("@as []" when empty).
QString stringText(const QString& text);
QString stringsText(const QStringList& texts);
// A string or a list of strings as gsettings prints it; nothing for any other value.
std::optional<QStringList> parseStrings(const QString& text);
// An accelerator in one canonical form ("<Primary><Alt>H" and "<Control><Alt>h" give the same); nothing for
// one the desktop grabs no key for: empty, "disabled", modifiers alone, or a text it cannot read
// ("garbage<<", an unknown key name).
std::optional<QString> normalAccelerator(const QString& accelerator);
// What already uses the accelerator: another custom entry ("custom shortcut 'Name'") or a system key
// ("schema key"); nothing when it is free. system pairs a "schema key" label with the key's accelerators.
std::optional<QString> heldBy(const QString& accelerator, const QList<Entry>& others,
                              const QList<std::pair<QString, QStringList>>& system);

// Adds each wanted entry that is missing and free, keeps each that is there (its command brought up to date,
// its key as the user left it). An entry whose slug is in addedBefore but is missing from the list was taken
// off by the user and is not added again. Reads only, when nothing must change. Answers one outcome per
// wanted entry, or why the list could not be read or written (a store that does not answer within seconds
// included).
std::variant<QList<Outcome>, QString> install(const QList<Wanted>& wanted,
                                              const QStringList& addedBefore = {});
// Takes the entries with these slugs off the list and clears their keys; nothing, or why it failed.
std::optional<QString> remove(const QStringList& slugs);

// Follows, while it lives, changes to the list, to the entries with these slugs and to every other entry on
// the list (one of the user's may let go of a key we want) made anywhere (the desktop's settings,
// gsettings). It follows them inside this process through GIO, from the store gsettings uses, on one thread
// of the process: no child process however long the list, and an entry that leaves the list is no longer
// followed. changed runs on the GUI thread once for a burst of changes. Without the schemas it follows
// nothing. Making and ending one waits on that thread for a few seconds at most.
class Monitor : public QObject {
public:
    Monitor(const QStringList& slugs, std::function<void()> changed, QObject* parent = nullptr);
    ~Monitor() override;

private:
    struct Watch;
    struct Link;
    std::unique_ptr<Watch> watch_;
    std::shared_ptr<Link> link_;
    QTimer* quiet_ = nullptr;
};

} // namespace GnomeShortcuts
