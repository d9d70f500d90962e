/*
 * Turns the stored virtual key codes and modifier bits into X key symbols and modifiers, and grabs
 * those keys on the root window of the shared X connection. The single grabber learns which
 * modifier bit Num Lock sets and listens on the connection's socket. Each grab takes the key under
 * all four Caps Lock and Num Lock combinations, checking each request, and undoes the ones already
 * taken when one is refused. drain reads the queued events, strips the lock bits from each press
 * and reports only the first press of a held key.
 */
#include "platform/X11HotKeys.h"

#include "platform/X11Display.h"

#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <utility>

namespace X11Keys {

namespace {

// Virtual key codes (positions on an ANSI keyboard) and the X key symbol found at that position.
constexpr std::pair<uint32_t, uint32_t> keyTable[] = {
    {0, XK_a},
    {1, XK_s},
    {2, XK_d},
    {3, XK_f},
    {4, XK_h},
    {5, XK_g},
    {6, XK_z},
    {7, XK_x},
    {8, XK_c},
    {9, XK_v},
    {11, XK_b},
    {12, XK_q},
    {13, XK_w},
    {14, XK_e},
    {15, XK_r},
    {16, XK_y},
    {17, XK_t},
    {18, XK_1},
    {19, XK_2},
    {20, XK_3},
    {21, XK_4},
    {22, XK_6},
    {23, XK_5},
    {24, XK_equal},
    {25, XK_9},
    {26, XK_7},
    {27, XK_minus},
    {28, XK_8},
    {29, XK_0},
    {30, XK_bracketright},
    {31, XK_o},
    {32, XK_u},
    {33, XK_bracketleft},
    {34, XK_i},
    {35, XK_p},
    {36, XK_Return},
    {37, XK_l},
    {38, XK_j},
    {39, XK_apostrophe},
    {40, XK_k},
    {41, XK_semicolon},
    {42, XK_backslash},
    {43, XK_comma},
    {44, XK_slash},
    {45, XK_n},
    {46, XK_m},
    {47, XK_period},
    {48, XK_Tab},
    {49, XK_space},
    {50, XK_grave},
    {51, XK_BackSpace},
    {53, XK_Escape},
    {65, XK_KP_Decimal},
    {67, XK_KP_Multiply},
    {69, XK_KP_Add},
    {75, XK_KP_Divide},
    {76, XK_KP_Enter},
    {78, XK_KP_Subtract},
    {81, XK_KP_Equal},
    {82, XK_KP_0},
    {83, XK_KP_1},
    {84, XK_KP_2},
    {85, XK_KP_3},
    {86, XK_KP_4},
    {87, XK_KP_5},
    {88, XK_KP_6},
    {89, XK_KP_7},
    {91, XK_KP_8},
    {92, XK_KP_9},
    {96, XK_F5},
    {97, XK_F6},
    {98, XK_F7},
    {99, XK_F3},
    {100, XK_F8},
    {101, XK_F9},
    {103, XK_F11},
    {105, XK_F13},
    {106, XK_F16},
    {107, XK_F14},
    {109, XK_F10},
    {111, XK_F12},
    {113, XK_F15},
    {114, XK_Help},
    {115, XK_Home},
    {116, XK_Prior},
    {117, XK_Delete},
    {118, XK_F4},
    {119, XK_End},
    {120, XK_F2},
    {121, XK_Next},
    {122, XK_F1},
    {123, XK_Left},
    {124, XK_Right},
    {125, XK_Down},
    {126, XK_Up},
};

} // namespace

// A linear search of the table; a code missing from it has no symbol.
std::optional<uint32_t> keysymFor(uint32_t keyCode) {
    for (const auto& [code, keysym] : keyTable)
        if (code == keyCode)
            return keysym;
    return std::nullopt;
}

// None both for a code outside the table and for a symbol Xlib has no name for.
std::optional<QString> keysymNameFor(uint32_t keyCode) {
    const std::optional<uint32_t> keysym = keysymFor(keyCode);
    const char* name = keysym ? XKeysymToString(KeySym(*keysym)) : nullptr;
    if (!name)
        return std::nullopt;
    return QString::fromLatin1(name);
}

// For example, Control plus Shift (0x1200) gives XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT; bits
// other than the four are ignored.
uint16_t xModifiersFor(uint32_t mods) {
    uint16_t x = 0;
    if (mods & controlBit)
        x |= XCB_MOD_MASK_CONTROL;
    if (mods & optionBit)
        x |= XCB_MOD_MASK_1;
    if (mods & shiftBit)
        x |= XCB_MOD_MASK_SHIFT;
    if (mods & commandBit)
        x |= XCB_MOD_MASK_4;
    return x;
}

} // namespace X11Keys

namespace {

// The modifier bit that Num Lock sets on this server (usually Mod2).
uint16_t findNumLockMask(xcb_connection_t* conn) {
    // The modifier map holds eight rows (Shift, Lock, Control, Mod1 to Mod5) of
    // keycodes_per_modifier codes each; the first row holding any keycode of Num_Lock gives the
    // mask, e.g. row 4 gives 1 << 4, Mod2. Empty slots (code 0) are skipped.
    uint16_t mask = 0;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(conn);
    xcb_keycode_t* numLockCodes = symbols ? xcb_key_symbols_get_keycode(symbols, XK_Num_Lock) : nullptr;
    xcb_get_modifier_mapping_reply_t* map =
        xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr);
    if (map && numLockCodes) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map);
        const int perModifier = map->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8 && !mask; ++modifier)
            for (int i = 0; i < perModifier && !mask; ++i) {
                const xcb_keycode_t code = codes[modifier * perModifier + i];
                for (const xcb_keycode_t* n = numLockCodes; code && *n != XCB_NO_SYMBOL; ++n)
                    if (*n == code)
                        mask = uint16_t(1u << modifier);
            }
    }
    // Both replies come from malloc, and either may be null here.
    std::free(map);
    std::free(numLockCodes);
    if (symbols)
        xcb_key_symbols_free(symbols);
    // When the lookup fails or Num Lock sits on no modifier, Mod2 is assumed.
    return mask ? mask : uint16_t(XCB_MOD_MASK_2);
}

} // namespace

X11HotKeyGrabber& X11HotKeyGrabber::shared() {
    static X11HotKeyGrabber grabber;
    return grabber;
}

X11HotKeyGrabber::X11HotKeyGrabber() {
    xcb_connection_t* conn = X11Display::connection();
    if (!conn)
        return;
    // Without a connection the constructor stops here: no notifier, and grab answers noDisplay.
    numLockMask_ = findNumLockMask(conn);
    notifier_ = new QSocketNotifier(xcb_get_file_descriptor(conn), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &X11HotKeyGrabber::drain);
}

bool X11HotKeyGrabber::available() const {
    return X11Display::connection() != nullptr;
}

uint16_t X11HotKeyGrabber::lockMask() const {
    return uint16_t(XCB_MOD_MASK_LOCK | numLockMask_);
}

int X11HotKeyGrabber::grab(uint32_t keysym, uint16_t modifiers, Grab* out) {
    xcb_connection_t* conn = X11Display::connection();
    if (!conn)
        return GrabStatus::noDisplay;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(conn);
    xcb_keycode_t* codes = symbols ? xcb_key_symbols_get_keycode(symbols, keysym) : nullptr;
    // Only the first keycode that produces the symbol is grabbed.
    const xcb_keycode_t keycode = codes ? codes[0] : 0;
    std::free(codes);
    if (symbols)
        xcb_key_symbols_free(symbols);
    if (keycode == 0 || keycode == XCB_NO_SYMBOL)
        return GrabStatus::noSuchKey;
    // The key in held_: keycode in the upper bits, modifiers in the lower 16, e.g. keycode 38 with
    // Control (0x4) gives 0x260004.
    const quint32 key = quint32(keycode) << 16 | modifiers;
    if (held_.contains(key))
        return GrabStatus::badAccess;

    // All four lock combinations are grabbed, so that a press counts whatever Caps Lock and Num
    // Lock are set to.
    const uint16_t variants[] = {0, XCB_MOD_MASK_LOCK, numLockMask_,
                                 uint16_t(XCB_MOD_MASK_LOCK | numLockMask_)};
    int status = GrabStatus::ok;
    int done = 0;
    for (const uint16_t variant : variants) {
        xcb_void_cookie_t cookie =
            xcb_grab_key_checked(conn, 1, X11Display::root(), uint16_t(modifiers | variant), keycode,
                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // Each request is checked at once; the first error ends the loop, and its X error code,
        // such as BadAccess, becomes the status.
        if (xcb_generic_error_t* error = xcb_request_check(conn, cookie)) {
            status = error->error_code;
            std::free(error);
            break;
        }
        ++done;
    }
    const Grab made{keycode, modifiers};
    if (status != GrabStatus::ok) {
        // Release the variants already taken, so a refused key holds nothing.
        for (int i = 0; i < done; ++i)
            xcb_ungrab_key(conn, keycode, X11Display::root(), uint16_t(modifiers | variants[i]));
        xcb_flush(conn);
    } else {
        held_.insert(key);
        if (out)
            *out = made;
    }
    // Checking a request can pull pending events off the socket without the notifier seeing them.
    QMetaObject::invokeMethod(this, &X11HotKeyGrabber::drain, Qt::QueuedConnection);
    return status;
}

void X11HotKeyGrabber::ungrab(const Grab& grab) {
    xcb_connection_t* conn = X11Display::connection();
    if (!conn || !grab.keycode)
        return;
    // The same four variants as grab are released; released variants that were never held do no
    // harm here.
    held_.remove(quint32(grab.keycode) << 16 | grab.modifiers);
    const uint16_t variants[] = {0, XCB_MOD_MASK_LOCK, numLockMask_,
                                 uint16_t(XCB_MOD_MASK_LOCK | numLockMask_)};
    for (const uint16_t variant : variants)
        xcb_ungrab_key(conn, grab.keycode, X11Display::root(), uint16_t(grab.modifiers | variant));
    xcb_flush(conn);
}

void X11HotKeyGrabber::drain() {
    xcb_connection_t* conn = X11Display::connection();
    if (!conn)
        return;
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
        // The high bit only marks an event sent by another client; it is masked so that such
        // events are handled too.
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_RELEASE) {
            const auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
            lastRelease_ = {release->detail, release->time};
        } else if (type == XCB_KEY_PRESS) {
            const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
            // A held key comes back as release-and-press pairs sharing one time stamp: only the first
            // press of a hold counts.
            const bool repeat = lastRelease_.keycode == press->detail && lastRelease_.time == press->time;
            // Lock bits are removed and only the low eight modifier bits kept, so the press
            // matches the modifiers given to grab, e.g. Control with Num Lock on (0x14) becomes
            // 0x4.
            const Grab pressed{press->detail, uint16_t(press->state & ~lockMask() & 0xff)};
            if (!repeat && onKeyPress)
                onKeyPress(pressed);
        }
        // Every event is freed, including those of types not handled here.
        std::free(event);
    }
    // A lost server leaves the socket readable for good: stop listening rather than spin.
    if (xcb_connection_has_error(conn) && notifier_)
        notifier_->setEnabled(false);
}
