#pragma once
// Another X client, which may hold Ctrl+Alt+<key> on the root window before or after the program under test.

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

class OtherClient {
public:
    OtherClient() : connection(xcb_connect(nullptr, nullptr)) {
        if (ok())
            root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    }
    ~OtherClient() { xcb_disconnect(connection); }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    bool ok() const { return connection && !xcb_connection_has_error(connection); }

    // Whether the grab was granted (no other client held the key). A keysym without a key grabs nothing: a
    // grab of keycode 0 would be one of every key.
    bool grab(xcb_keysym_t keysym) {
        const xcb_keycode_t code = keycode(keysym);
        if (!code)
            return false;
        xcb_generic_error_t* error =
            xcb_request_check(connection, xcb_grab_key_checked(connection, 1, root, ctrlAlt, code,
                                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return !error;
    }
    // Lets the key go; once this returns the server has done so.
    void ungrab(xcb_keysym_t keysym) {
        const xcb_keycode_t code = keycode(keysym);
        if (!code)
            return;
        std::free(xcb_request_check(connection, xcb_ungrab_key_checked(connection, code, root, ctrlAlt)));
    }

private:
    static constexpr uint16_t ctrlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;

    xcb_keycode_t keycode(xcb_keysym_t keysym) {
        if (!ok())
            return 0;
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        xcb_key_symbols_free(symbols);
        return code;
    }

    xcb_connection_t* connection;
    xcb_window_t root = 0;
};
