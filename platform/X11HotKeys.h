#pragma once
// System-wide key grabs on the X root window, standing in for the system hot-key service.
// Keys are named by virtual key codes and a modifier mask as stored in the preferences; this layer turns them
// into X key symbols and modifiers, grabs every Caps Lock / Num Lock variant, and reports presses of grabbed
// keys.

#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class QSocketNotifier;

namespace X11Keys {

// Modifier bits of the stored mask.
inline constexpr uint32_t commandBit = 0x0100;
inline constexpr uint32_t shiftBit = 0x0200;
inline constexpr uint32_t optionBit = 0x0800;
inline constexpr uint32_t controlBit = 0x1000;

// The X key symbol for a virtual key code (ANSI layout); none for a code without one.
std::optional<uint32_t> keysymFor(uint32_t keyCode);
// The key symbol's name for that code ("h", "1", "Escape", "KP_1"), as desktops write shortcuts.
std::optional<QString> keysymNameFor(uint32_t keyCode);
// Control -> Control, Option -> Alt (Mod1), Shift -> Shift, Command -> Super (Mod4). Other bits are dropped.
uint16_t xModifiersFor(uint32_t mods);

} // namespace X11Keys

// Outcome of a grab: 0 when held; an X error code (10 = BadAccess: another client holds the key);
// or one of the negative local codes below.
namespace GrabStatus {
inline constexpr int ok = 0;
inline constexpr int badAccess = 10;
inline constexpr int noDisplay = -1; // no X server: hot keys degrade to nothing
inline constexpr int noSuchKey = -2; // the key code has no X key symbol, or the keyboard lacks it
} // namespace GrabStatus

class X11HotKeyGrabber : public QObject {
    Q_OBJECT
public:
    struct Grab {
        uint8_t keycode = 0;
        uint16_t modifiers = 0;
    };

    // The one grabber of the process; made on the GUI thread at first use.
    static X11HotKeyGrabber& shared();

    bool available() const;
    // Grabs the key with every lock variant; on any refusal nothing stays grabbed. Answers a GrabStatus.
    // A key this process already holds is refused too (BadAccess): X would grant it twice, and releasing
    // one holder would silently release the other.
    int grab(uint32_t keysym, uint16_t modifiers, Grab* out);
    void ungrab(const Grab& grab);

    // Called on the GUI thread for every press of a grabbed key, lock modifiers removed.
    std::function<void(const Grab& pressed)> onKeyPress;

private:
    X11HotKeyGrabber();
    void drain();
    uint16_t lockMask() const;

    struct Release {
        uint8_t keycode = 0;
        uint32_t time = 0;
    };

    QSocketNotifier* notifier_ = nullptr;
    Release lastRelease_;
    QSet<quint32> held_; // keycode << 16 | modifiers of every grab in place
    uint16_t numLockMask_ = 0;
};
