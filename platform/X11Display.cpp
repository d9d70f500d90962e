#include "platform/X11Display.h"

#include <QHash>

#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>

namespace X11Display {

namespace {

struct Shared {
    xcb_connection_t* conn = nullptr;
    uint32_t root = 0;
    QString reason;
};

Shared& shared() {
    static Shared s = [] {
        Shared made;
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            made.reason = QStringLiteral("no DISPLAY");
            return made;
        }
        int screenNumber = 0;
        xcb_connection_t* conn = xcb_connect(display, &screenNumber);
        if (!conn || xcb_connection_has_error(conn)) {
            if (conn)
                xcb_disconnect(conn);
            made.reason = QStringLiteral("cannot connect to ") + QString::fromLocal8Bit(display);
            return made;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        made.conn = conn;
        made.root = it.rem ? it.data->root : 0;
        return made;
    }();
    return s;
}

} // namespace

xcb_connection_t* connection() {
    return shared().conn;
}

uint32_t root() {
    return shared().root;
}

QString unavailableReason() {
    return shared().reason;
}

uint32_t atom(const char* name) {
    static std::mutex mutex;
    static QHash<QByteArray, uint32_t> atoms;
    xcb_connection_t* conn = connection();
    if (!conn)
        return 0;
    const QByteArray key(name);
    std::lock_guard lock(mutex);
    if (auto it = atoms.constFind(key); it != atoms.constEnd())
        return *it;
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(key.size()), key.constData()), nullptr);
    const uint32_t value = reply ? reply->atom : 0;
    std::free(reply);
    if (value)
        atoms.insert(key, value);
    return value;
}

} // namespace X11Display
