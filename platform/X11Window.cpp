#include "platform/X11Window.h"

#include "platform/X11Display.h"

#include <QGuiApplication>
#include <QStringDecoder>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <vector>

namespace X11Window {

namespace {

struct Property {
    QByteArray bytes;
    uint32_t type = XCB_NONE;
};

// The property's bytes and the type they are written in, or nothing.
std::optional<Property> typedProperty(xcb_connection_t* conn, uint32_t window, uint32_t name, uint32_t type) {
    if (!name)
        return std::nullopt;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, name, type, 0, 1 << 20), nullptr);
    if (!reply)
        return std::nullopt;
    std::optional<Property> found;
    if (reply->type != XCB_NONE) {
        const int length = xcb_get_property_value_length(reply);
        found = Property{QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), length),
                         reply->type};
    }
    std::free(reply);
    return found;
}

// The property's bytes, or nothing.
std::optional<QByteArray> property(xcb_connection_t* conn, uint32_t window, uint32_t name, uint32_t type) {
    auto found = typedProperty(conn, window, name, type);
    return found ? std::optional<QByteArray>(std::move(found->bytes)) : std::nullopt;
}

std::vector<uint32_t> cardinals(const QByteArray& bytes) {
    std::vector<uint32_t> values(size_t(bytes.size()) / 4);
    memcpy(values.data(), bytes.constData(), values.size() * 4);
    return values;
}

std::optional<uint32_t> cardinal(xcb_connection_t* conn, uint32_t window, uint32_t name, uint32_t type) {
    const auto bytes = property(conn, window, name, type);
    if (!bytes || bytes->size() < 4)
        return std::nullopt;
    return cardinals(*bytes).front();
}

std::optional<QString> fromUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// COMPOUND_TEXT (what Xt and Motif programs write) through Xlib's own conversion, in the process's locale.
// Xlib wants a display of its own for it; it only looks up the two type atoms there, which are interned once
// when it is opened, so no request reaches the server on a conversion. Conversions share one lock: the
// display is not set up for threads.
std::optional<QString> fromCompoundText(const QByteArray& bytes) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    static Display* display = [] {
        const char* name = std::getenv("DISPLAY");
        Display* opened = name && *name ? XOpenDisplay(name) : nullptr;
        if (opened) {
            XInternAtom(opened, "UTF8_STRING", False);
            XInternAtom(opened, "COMPOUND_TEXT", False);
        }
        return opened;
    }();
    if (!display)
        return std::nullopt;
    XTextProperty text;
    text.value = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData()));
    text.encoding = XInternAtom(display, "COMPOUND_TEXT", False);
    text.format = 8;
    text.nitems = static_cast<unsigned long>(bytes.size());
    char** list = nullptr;
    int count = 0;
    // Above Success: that many characters had no equivalent and came out as a stand-in.
    const int result = Xutf8TextPropertyToTextList(display, &text, &list, &count);
    std::optional<QString> decoded;
    if (result == Success && list && count > 0)
        decoded = fromUtf8(QByteArray(list[0]));
    if (list)
        XFreeStringList(list);
    return decoded;
}

// A title as its property's type says it is written: UTF8_STRING as UTF-8, STRING as Latin-1, COMPOUND_TEXT
// through Xlib. None when it cannot be read as text: left out rather than kept garbled.
std::optional<QString> decoded(const Property& title) {
    if (title.type == X11Display::atom("UTF8_STRING"))
        return fromUtf8(title.bytes);
    if (title.type == XCB_ATOM_STRING)
        return QString::fromLatin1(title.bytes);
    if (title.type == X11Display::atom("COMPOUND_TEXT"))
        return fromCompoundText(title.bytes);
    return std::nullopt;
}

QString title(xcb_connection_t* conn, uint32_t window) {
    const uint32_t utf8 = X11Display::atom("UTF8_STRING");
    if (auto own = typedProperty(conn, window, X11Display::atom("_NET_WM_NAME"), utf8);
        own && own->type == utf8)
        if (auto text = decoded(*own))
            return *text;
    if (auto plain = typedProperty(conn, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY))
        return decoded(*plain).value_or(QString());
    return {};
}

bool isViewable(xcb_connection_t* conn, uint32_t window) {
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr);
    const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return viewable;
}

// A normal application window: no type, or the normal type among its types.
bool isNormal(xcb_connection_t* conn, uint32_t window) {
    const auto types = property(conn, window, X11Display::atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
    if (!types || types->isEmpty())
        return true;
    const uint32_t normal = X11Display::atom("_NET_WM_WINDOW_TYPE_NORMAL");
    for (uint32_t type : cardinals(*types))
        if (type == normal)
            return true;
    return false;
}

// Top-level client windows from front to back.
std::vector<uint32_t> windowsFrontToBack(xcb_connection_t* conn) {
    std::vector<uint32_t> windows;
    if (auto stacking = property(conn, X11Display::root(), X11Display::atom("_NET_CLIENT_LIST_STACKING"),
                                 XCB_ATOM_WINDOW)) {
        windows = cardinals(*stacking); // bottom to top
    } else if (xcb_query_tree_reply_t* tree =
                   xcb_query_tree_reply(conn, xcb_query_tree(conn, X11Display::root()), nullptr)) {
        // No window manager: the root's children in stacking order, bottom to top.
        const xcb_window_t* children = xcb_query_tree_children(tree);
        windows.assign(children, children + xcb_query_tree_children_length(tree));
        std::free(tree);
    }
    return {windows.rbegin(), windows.rend()};
}

} // namespace

std::optional<FrontApplication> frontApplication() {
    xcb_connection_t* conn = X11Display::connection();
    if (!conn)
        return std::nullopt;
    const auto active =
        cardinal(conn, X11Display::root(), X11Display::atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!active || *active == 0)
        return std::nullopt;
    FrontApplication front;
    front.window = *active;
    front.pid = cardinal(conn, *active, X11Display::atom("_NET_WM_PID"), XCB_ATOM_CARDINAL).value_or(0);
    if (auto wmClass = property(conn, *active, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
        const QList<QByteArray> parts = wmClass->split('\0');
        if (!parts.isEmpty())
            front.instanceName = QString::fromLocal8Bit(parts.value(0));
        front.className = QString::fromLocal8Bit(parts.value(1));
    }
    front.name = title(conn, *active);
    return front;
}

QStringList windowTitles(int64_t pid) {
    QStringList titles;
    xcb_connection_t* conn = X11Display::connection();
    if (!conn || pid <= 0)
        return titles;
    const uint32_t pidAtom = X11Display::atom("_NET_WM_PID");
    for (uint32_t window : windowsFrontToBack(conn)) {
        if (cardinal(conn, window, pidAtom, XCB_ATOM_CARDINAL).value_or(0) != uint32_t(pid))
            continue;
        if (!isViewable(conn, window) || !isNormal(conn, window))
            continue;
        const QString name = title(conn, window);
        if (!name.isEmpty())
            titles << name;
    }
    return titles;
}

uint32_t serverTime() {
    // A property change comes back with the server's time. On a connection of its own: the shared one's
    // events belong to the hot keys.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return XCB_CURRENT_TIME;
    int screenNumber = 0;
    xcb_connection_t* conn = xcb_connect(display, &screenNumber);
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        return XCB_CURRENT_TIME;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    uint32_t time = XCB_CURRENT_TIME;
    if (it.rem) {
        const xcb_window_t window = xcb_generate_id(conn);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, it.data->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        xcb_change_property(conn, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, "");
        xcb_flush(conn);
        pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
        for (bool waiting = true; waiting;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
                if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                    time = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
                    waiting = false;
                }
                std::free(event);
            }
            if (waiting && (xcb_connection_has_error(conn) || ::poll(&fd, 1, 1000) <= 0))
                break;
        }
    }
    xcb_disconnect(conn);
    return time;
}

void syncWithWindows() {
    // Asked, not cast (qGuiApp casts): a core application without windows has no X11 side.
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = gui ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c)
        return;
    // A round trip: its answer comes once the server has handled everything sent before it.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void takeStartupId(uint32_t window, const QString& startupId) {
    xcb_connection_t* c = X11Display::connection();
    // "_TIME<time>" names no startup sequence, only the time of the user's action (GNOME's own notifications
    // send such an id): the request to come forward made with the time now does.
    if (!c || !window || startupId.isEmpty() || startupId.startsWith(QLatin1String("_TIME")))
        return;
    const QByteArray id = startupId.toUtf8();
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, X11Display::atom("_NET_STARTUP_ID"),
                        X11Display::atom("UTF8_STRING"), 8, uint32_t(id.size()), id.constData());
    // The startup notification protocol's "remove" message, in pieces of 20 bytes to the root window, its
    // value quoted where it has a space, a quote or a backslash.
    QByteArray value = id;
    if (value.contains(' ') || value.contains('"') || value.contains('\\'))
        value = '"' + value.replace("\\", "\\\\").replace("\"", "\\\"") + '"';
    const QByteArray message = "remove: ID=" + value + '\0';
    for (qsizetype at = 0; at < message.size(); at += 20) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = window;
        event.type = X11Display::atom(at == 0 ? "_NET_STARTUP_INFO_BEGIN" : "_NET_STARTUP_INFO");
        std::memcpy(event.data.data8, message.constData() + at,
                    size_t(std::min<qsizetype>(20, message.size() - at)));
        xcb_send_event(c, 0, X11Display::root(), XCB_EVENT_MASK_PROPERTY_CHANGE,
                       reinterpret_cast<const char*>(&event));
    }
    xcb_flush(c);
}

} // namespace X11Window
