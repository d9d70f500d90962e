#pragma once
// Global hot keys: the key descriptions, their ids, and the process-wide registry that runs the action of
// whichever registered key was pressed while another application is in front.

#include "platform/X11HotKeys.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

struct HotKeySpec {
    uint32_t keyCode = 0; // the virtual key code
    uint32_t mods = 0;    // command 0x0100, shift 0x0200, option 0x0800, control 0x1000
    QString key;          // the key's label as shown to the user

    static constexpr uint32_t ctrlOpt = 0x1800;
    static const HotKeySpec defaultOpen;
    static const HotKeySpec defaultText;
    static const HotKeySpec defaultVoice;
    static const HotKeySpec escape;

    bool operator==(const HotKeySpec&) const = default;

    // The modifier symbols in the order ⌃ ⌥ ⇧ ⌘, then the key.
    QString display() const;
    // The stored replacement "hotkey.<name>" in the user defaults, else the fallback. Sets *unread when the
    // preferences could not be read for a passing reason: the fallback then only stands in for a key that
    // may be stored.
    static HotKeySpec load(const QString& name, const HotKeySpec& fallback, bool* unread = nullptr);

    QByteArray toJson() const;
    // A JSON object with all three keys; keyCode and mods whole numbers 0...4294967295, key a text.
    static std::optional<HotKeySpec> fromJson(const QByteArray& bytes);
};

inline const HotKeySpec HotKeySpec::defaultOpen{4, HotKeySpec::ctrlOpt, QStringLiteral("H")};
inline const HotKeySpec HotKeySpec::defaultText{18, HotKeySpec::ctrlOpt, QStringLiteral("1")};
inline const HotKeySpec HotKeySpec::defaultVoice{19, HotKeySpec::ctrlOpt, QStringLiteral("2")};
inline const HotKeySpec HotKeySpec::escape{53, 0, QStringLiteral("Esc")};

enum class HotKeyID : uint32_t { open = 1, text = 2, voice = 3, escape = 4 };

inline uint32_t rawValue(HotKeyID id) {
    return uint32_t(id);
}
std::optional<HotKeyID> hotKeyIDFromRawValue(uint32_t raw);
// The name of an id on the command line and towards the desktop: "open", "text", "voice", "escape".
QString hotKeyName(HotKeyID id);
std::optional<HotKeyID> hotKeyFromName(const QString& name);

// The registry; used on the GUI thread only.
inline std::map<uint32_t, std::function<void()>> hotKeyActions;
inline std::map<uint32_t, X11HotKeyGrabber::Grab> hotKeyRefs;
inline bool hotKeyHandlerInstalled = false;

// Installs the one handler for presses of grabbed keys; later calls do nothing.
void installHotKeyHandler();
// What stands behind a key now: it works; another application holds it (or the desktop gave it to another);
// the user took it away or left it without a key in the desktop's settings; the service that carries it
// (the desktop's, or the X display) is not there.
enum class KeyState { ok, held, off, unavailable };
// The word the log uses for a state: "ok", "CONFLICT", "OFF", "UNAVAILABLE".
QString toString(KeyState state);

// Registers spec under id so that pressing it runs action; false (and a log line) when it cannot.
bool registerHotKey(const HotKeySpec& spec, uint32_t id, std::function<void()> action);
// The same, answering what stands behind the key.
KeyState registerHotKeyState(const HotKeySpec& spec, uint32_t id, std::function<void()> action);
inline KeyState registerHotKeyState(const HotKeySpec& spec, HotKeyID id, std::function<void()> action) {
    return registerHotKeyState(spec, rawValue(id), std::move(action));
}
inline bool registerHotKey(const HotKeySpec& spec, HotKeyID id, std::function<void()> action) {
    return registerHotKey(spec, rawValue(id), std::move(action));
}
// Releases the registration under id, if any; the action stays.
void unregisterHotKey(uint32_t id);
inline void unregisterHotKey(HotKeyID id) {
    unregisterHotKey(rawValue(id));
}
// Also stops following the desktop's own shortcut settings: a quitting copy writes nothing more there.
void unregisterAllHotKeys();
// Lets go of our own key grabs while keeping every registration, so that another holder (the desktop's
// shortcut service) can take the keys; registering again grabs anew where the path is ours.
void releaseHotKeyGrabs();

// ---- How presses reach us in this session: our own X11 grabs, the desktop's shortcut portal, the desktop's
// own custom shortcuts (each runs `Orvalin --hot-key <name>`), or not at all.
enum class HotKeyPath { x11, portal, desktopShortcuts, none };
QString toString(HotKeyPath path);
inline HotKeyPath hotKeyPath = HotKeyPath::x11;

// Where the desktop holds the keys for us (portal, desktop shortcuts): per id, what stands behind the key,
// and the key as the desktop shows it. An id without an entry is not settled yet, or is not one the desktop
// holds (Esc): registering it simply succeeds.
struct DesktopKey {
    KeyState state = KeyState::ok;
    QString shown;
    bool operator==(const DesktopKey&) const = default;
};
inline std::map<uint32_t, DesktopKey> desktopKeys;
// Runs on the GUI thread when the desktop reports other keys (the user changed them in its settings), when
// its service goes or comes back, and when the keys move to another path.
inline std::function<void()> onDesktopKeysChanged;

// A press handed in by the desktop: runs the action of id when id is registered, as a grabbed key does.
void hotKeyPressed(uint32_t id);
// The same for a key named "open", "text" or "voice"; another name does nothing.
void hotKeyPressed(const QString& name);
// The key as the status menu shows it: what the desktop reports for id, else the key's own display.
QString shownKey(HotKeyID id, const HotKeySpec& spec);
// Whether the path of this session can carry a press of id at all: our grabs carry every key, the
// desktop's paths only the keys it holds for us (never Esc), and without an X display nothing does.
bool hotKeyPathCarries(HotKeyID id);
// Whether a press of the key registered under id reaches us now: our own grab holds it, or the desktop
// holds it for us and reports it working.
bool hotKeyWorks(HotKeyID id);
// A key as desktops write it ("Ctrl+Alt+H", "<Control><Alt>h", "CTRL+ALT+h") in our symbols ("⌃⌥H");
// a text that is no such key comes back as it is.
QString displayOfTrigger(const QString& trigger);
// A hot key in the portal's shortcut notation ("CTRL+ALT+h") and as a GNOME accelerator ("<Control><Alt>h");
// nothing for a key code without a key symbol.
std::optional<QString> portalTrigger(const HotKeySpec& spec);
std::optional<QString> gnomeAccelerator(const HotKeySpec& spec);

// Chooses the path for this session, logs it and why, and has the desktop hold the keys where it must; a
// portal that refuses, gives no key or does not answer hands over to the next path, and one that restarts
// is asked again.
// ready runs on the GUI thread once registering can be tried: at once for x11 and none, after the desktop
// has answered otherwise. program is what a desktop shortcut runs, with "--hot-key <name>" added.
void prepareHotKeys(const std::vector<std::pair<HotKeyID, HotKeySpec>>& keys, const QString& program,
                    std::function<void()> ready);
// Stops following the changes the user makes to the desktop's own shortcuts; answers still on their way are
// dropped.
void stopFollowingDesktopShortcuts();
// Takes the desktop shortcuts we added off the user's list and forgets that we added them; nothing, or why
// it failed. Blocks.
std::optional<QString> removeDesktopShortcuts();
