/*
 * Describes hot keys, stores them as JSON in the user preferences, and keeps a process-wide
 * registry that runs an action for whichever registered key is pressed. registerHotKeyState stores
 * the action under an id and drops any old registration. It then either grabs the key through the
 * X11 grabber or, on the desktop's paths, takes the state from desktopKeys. A success is recorded
 * in hotKeyRefs. Presses arrive from the grabber callback that installHotKeyHandler sets, or from
 * the desktop through hotKeyPressed. Both need a hotKeyRefs entry and a non-empty hotKeyActions
 * entry for the same id.
 */
#include "capture/HotKeys.h"

#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/PrefsStore.h"
#include "platform/X11Display.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

// Builds the symbols in the fixed order control, option, shift, command, then the label: control
// and option with key H give "⌃⌥H".
QString HotKeySpec::display() const {
    QString text;
    if (mods & X11Keys::controlBit)
        text += QStringLiteral("⌃");
    if (mods & X11Keys::optionBit)
        text += QStringLiteral("⌥");
    if (mods & X11Keys::shiftBit)
        text += QStringLiteral("⇧");
    if (mods & X11Keys::commandBit)
        text += QStringLiteral("⌘");
    return text + key;
}

// Numbers go out as doubles because a JSON number is one, and a double holds every 32-bit value
// exactly; fromJson reads them back under the same three keys.
QByteArray HotKeySpec::toJson() const {
    QJsonObject object{{QStringLiteral("keyCode"), double(keyCode)},
                       {QStringLiteral("mods"), double(mods)},
                       {QStringLiteral("key"), key}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

namespace {

// Accepts only finite whole numbers 0 to 4294967295, so the final cast never truncates: 18 gives
// 18, while 4.5, -1 and 4294967296 give nothing.
std::optional<uint32_t> wholeUInt32(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number < 0 || number > 4294967295.0 || std::floor(number) != number)
        return std::nullopt;
    return uint32_t(number);
}

} // namespace

// A missing key reads as an undefined value and fails its type check, so one bad or absent field
// rejects the whole spec; extra keys are ignored.
std::optional<HotKeySpec> HotKeySpec::fromJson(const QByteArray& bytes) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const auto keyCode = wholeUInt32(object.value(QStringLiteral("keyCode")));
    const auto mods = wholeUInt32(object.value(QStringLiteral("mods")));
    const QJsonValue key = object.value(QStringLiteral("key"));
    if (!keyCode || !mods || !key.isString())
        return std::nullopt;
    return HotKeySpec{*keyCode, *mods, key.toString()};
}

// *unread is only ever set to true, never cleared, so the caller must start it false. Stored bytes
// that do not parse also yield the fallback; name "open" reads "hotkey.open".
HotKeySpec HotKeySpec::load(const QString& name, const HotKeySpec& fallback, bool* unread) {
    PrefsStore& prefs = userDefaults();
    // Asked first: a read that works is kept, so the value below comes from what was read.
    if (unread && !prefs.isReadable())
        *unread = true;
    // Only a data value counts; a text, number or dictionary stored under the key means "not set".
    const std::optional<QByteArray> stored = prefs.data(QStringLiteral("hotkey.") + name);
    if (!stored)
        return fallback;
    return fromJson(*stored).value_or(fallback);
}

// Only 1 to 4, the raw values of the four ids, convert; 0 and anything above 4 give nothing.
std::optional<HotKeyID> hotKeyIDFromRawValue(uint32_t raw) {
    if (raw >= 1 && raw <= 4)
        return HotKeyID(raw);
    return std::nullopt;
}

namespace {
// The one table both name lookups walk, so name and id always map the same way in each direction.
const std::pair<HotKeyID, const char*> hotKeyNames[] = {{HotKeyID::open, "open"},
                                                        {HotKeyID::text, "text"},
                                                        {HotKeyID::voice, "voice"},
                                                        {HotKeyID::escape, "escape"}};
} // namespace

// An id missing from the table gives an empty string.
QString hotKeyName(HotKeyID id) {
    for (const auto& [known, name] : hotKeyNames)
        if (known == id)
            return QString::fromLatin1(name);
    return QString();
}

// Exact, case-sensitive match: "Open" gives nothing.
std::optional<HotKeyID> hotKeyFromName(const QString& name) {
    for (const auto& [known, text] : hotKeyNames)
        if (name == QLatin1String(text))
            return known;
    return std::nullopt;
}

// The flag is set before the availability check, so an unavailable grabber is reported once and
// never tried again on later calls.
void installHotKeyHandler() {
    if (hotKeyHandlerInstalled)
        return;
    hotKeyHandlerInstalled = true;
    X11HotKeyGrabber& grabber = X11HotKeyGrabber::shared();
    if (!grabber.available()) {
        log(QStringLiteral("hotkey: global hot keys unavailable (") + X11Display::unavailableReason() + ")");
        return;
    }
    // The pressed key selects the registration; its id selects the action.
    grabber.onKeyPress = [](const X11HotKeyGrabber::Grab& pressed) {
        // Walks ids in ascending order; a press must match both keycode and modifiers, and only
        // the first matching registration runs.
        for (const auto& [id, grab] : hotKeyRefs) {
            if (grab.keycode != pressed.keycode || grab.modifiers != pressed.modifiers)
                continue;
            hotKeyPressed(id);
            return;
        }
    };
}

// An id kept in hotKeyActions after unregisterHotKey no longer runs, because its hotKeyRefs entry
// is gone.
void hotKeyPressed(uint32_t id) {
    if (!hotKeyRefs.count(id))
        return;
    auto action = hotKeyActions.find(id);
    if (action != hotKeyActions.end() && action->second) {
        // The copy keeps the callable alive even if the action replaces or erases its own map
        // entry while running.
        const std::function<void()> run = action->second; // the action may change the registry
        run();
    }
}

void hotKeyPressed(const QString& name) {
    if (const auto id = hotKeyFromName(name))
        hotKeyPressed(rawValue(*id));
}

// unavailable, and any value outside the enum, falls through to the final return.
QString toString(KeyState state) {
    switch (state) {
    case KeyState::ok:
        return QStringLiteral("ok");
    case KeyState::held:
        return QStringLiteral("CONFLICT");
    case KeyState::off:
        return QStringLiteral("OFF");
    case KeyState::unavailable:
        break;
    }
    return QStringLiteral("UNAVAILABLE");
}

namespace {

// Codes of the failure line for keys the desktop holds, beside the grab's own.
constexpr int keyOff = -3;
// stateOf has no case for this code: it reaches the default and reads back as unavailable, so
// statusOf and stateOf round-trip every state.
constexpr int desktopGone = -4;

KeyState stateOf(int status) {
    switch (status) {
    case GrabStatus::ok:
        return KeyState::ok;
    case GrabStatus::badAccess:
        return KeyState::held;
    case keyOff:
        return KeyState::off;
    default:
        // No X display, or a key this keyboard cannot make: nothing another application did.
        return KeyState::unavailable;
    }
}

// Turns a desktop-held state into a grab-style code, so desktop keys go through the same success
// and log path as our own grabs.
int statusOf(KeyState state) {
    switch (state) {
    case KeyState::ok:
        return GrabStatus::ok;
    case KeyState::held:
        return GrabStatus::badAccess;
    case KeyState::off:
        return keyOff;
    case KeyState::unavailable:
        break;
    }
    return desktopGone;
}

// Suffix for the failure log; noSuchKey and other grab codes get none.
QString failureWords(int status) {
    switch (status) {
    case GrabStatus::badAccess:
        return QStringLiteral(" (another app holds it)");
    case keyOff:
        return QStringLiteral(" (off in the desktop's settings)");
    case desktopGone:
        return QStringLiteral(" (the desktop's shortcut service is gone)");
    default:
        return QString();
    }
}

} // namespace

bool registerHotKey(const HotKeySpec& spec, uint32_t id, std::function<void()> action) {
    return registerHotKeyState(spec, id, std::move(action)) == KeyState::ok;
}

// The action is stored even when registration fails. The old grab is released before the new one
// is tried. A key code without a keysym keeps the initial noSuchKey status.
KeyState registerHotKeyState(const HotKeySpec& spec, uint32_t id, std::function<void()> action) {
    hotKeyActions[id] = std::move(action);
    unregisterHotKey(id);
    int status = GrabStatus::noSuchKey;
    X11HotKeyGrabber::Grab grab;
    if (hotKeyPath == HotKeyPath::portal || hotKeyPath == HotKeyPath::desktopShortcuts) {
        // The desktop holds the key for the whole run; the registration only decides whether a press runs.
        const auto desktop = desktopKeys.find(id);
        // An id with no desktop entry counts as ok, so it registers with a default-constructed
        // grab and no grab of ours.
        status = statusOf(desktop != desktopKeys.end() ? desktop->second.state : KeyState::ok);
    } else if (const auto keysym = X11Keys::keysymFor(spec.keyCode)) {
        status = X11HotKeyGrabber::shared().grab(*keysym, X11Keys::xModifiersFor(spec.mods), &grab);
    }
    // Only success enters hotKeyRefs, which is what lets hotKeyPressed run the action.
    if (status == GrabStatus::ok) {
        hotKeyRefs[id] = grab;
        return KeyState::ok;
    }
    log(QStringLiteral("hotkey register failed id=") + QString::number(id) + " " + spec.display() +
        " err=" + QString::number(status) + failureWords(status));
    return stateOf(status);
}

// Unknown ids are ignored; the action in hotKeyActions is kept.
void unregisterHotKey(uint32_t id) {
    auto it = hotKeyRefs.find(id);
    if (it == hotKeyRefs.end())
        return;
    if (it->second.keycode) // a key the desktop holds for us has no grab of ours
        X11HotKeyGrabber::shared().ungrab(it->second);
    hotKeyRefs.erase(it);
}

bool hotKeyPathCarries(HotKeyID id) {
    switch (hotKeyPath) {
    case HotKeyPath::x11:
        return true;
    case HotKeyPath::portal:
    case HotKeyPath::desktopShortcuts:
        return id != HotKeyID::escape;
    case HotKeyPath::none:
        break;
    }
    return false;
}

// On the desktop's paths registering can succeed before an entry exists, yet this stays false
// until the desktop reports the key as ok.
bool hotKeyWorks(HotKeyID id) {
    const auto registered = hotKeyRefs.find(rawValue(id));
    if (registered == hotKeyRefs.end() || !hotKeyPathCarries(id))
        return false;
    if (hotKeyPath == HotKeyPath::x11)
        return registered->second.keycode != 0; // none while a late portal is being tried
    const auto desktop = desktopKeys.find(rawValue(id));
    return desktop != desktopKeys.end() && desktop->second.state == KeyState::ok;
}

// Clears every registration but leaves hotKeyActions in place.
void unregisterAllHotKeys() {
    for (const auto& [id, grab] : hotKeyRefs)
        if (grab.keycode)
            X11HotKeyGrabber::shared().ungrab(grab);
    hotKeyRefs.clear();
    stopFollowingDesktopShortcuts();
}

// Ids stay in hotKeyRefs with a default-constructed grab, so desktop presses still run their
// actions. Later registering skips the ungrab and grabs anew.
void releaseHotKeyGrabs() {
    for (auto& [id, grab] : hotKeyRefs)
        if (grab.keycode) {
            X11HotKeyGrabber::shared().ungrab(grab);
            grab = X11HotKeyGrabber::Grab();
        }
}
