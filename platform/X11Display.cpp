#include "platform/X11Display.h"

#include "platform/Dispatch.h"

#include <QGuiApplication>
#include <QHash>
#include <QThread>

#include <dlfcn.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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

std::function<void()> lostHandler; // set and run on the GUI thread only
QtMessageHandler nextHandler = nullptr;
// The connection the application's windows are on, while the application object is there.
std::atomic<xcb_connection_t*> windowsConnection{nullptr};

std::mutex lostMutex;
std::condition_variable lostChanged;
bool lostStarted = false; // under lostMutex
bool lostDone = false;    // under lostMutex; the handler usually ends the process before

void runLost() {
    {
        std::lock_guard lock(lostMutex);
        if (lostStarted)
            return;
        lostStarted = true;
    }
    lostChanged.notify_all();
    if (lostHandler)
        lostHandler();
    {
        std::lock_guard lock(lostMutex);
        lostDone = true;
    }
    lostChanged.notify_all();
}

// The display is gone and the process is about to end: what is only in memory is kept first, on the GUI
// thread. Another thread that met the end (Xlib's handler ends the process from whichever thread met the
// broken connection) hands it over and waits: a while for the GUI thread to take it (it may itself be
// stuck), then for the save in progress, which the C library's exit would otherwise tear down under it. A
// second report on the GUI thread comes from within the save, and returns to it.
void lost() {
    if (Dispatch::isMainThread()) {
        runLost();
        return;
    }
    bool queue = false;
    {
        std::lock_guard lock(lostMutex);
        queue = !lostStarted;
    }
    if (queue)
        Dispatch::onMain([] { runLost(); });
    std::unique_lock lock(lostMutex);
    if (lostChanged.wait_for(lock, std::chrono::seconds(5), [] { return lostStarted; }))
        lostChanged.wait_for(lock, std::chrono::seconds(60), [] { return lostDone; });
}

// Qt says why it ends the process just before it does (qWarning, then exit): the one moment left to keep
// what is only in memory. Logging rules may silence the message; the exit hook below does not need it.
void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (nextHandler)
        nextHandler(type, context, message);
    if (type == QtDebugMsg || type == QtInfoMsg || !isLossMessage(message))
        return;
    lost();
}

} // namespace

bool isLossMessage(const QString& message) {
    // Qt 6's xcb plugin: "The X11 connection broke (error 1). Did the X11 server die?" from its event
    // processing, "The X11 connection broke: I/O error (code 1)" from Xlib's I/O error handler.
    return message.startsWith(QLatin1String("The X11 connection broke"));
}

void whenLost(std::function<void()> handler) {
    lostHandler = std::move(handler);
    static std::once_flag installed;
    std::call_once(installed, [] {
        nextHandler = qInstallMessageHandler(onMessage);
        // Asked, not cast (qGuiApp casts): a core application without windows has no X11 side.
        auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        auto* x11 = gui ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11)
            return;
        windowsConnection = x11->connection();
        // Qt closes the connection as the application object goes; an exit after that is no loss.
        qAddPostRoutine([] { windowsConnection = nullptr; });
    });
}

void beforeExit() {
    xcb_connection_t* conn = windowsConnection.load();
    if (conn && xcb_connection_has_error(conn))
        lost();
}

xcb_connection_t* connection() {
    return shared().conn;
}

uint32_t root() {
    return shared().root;
}

QString unavailableReason() {
    return shared().reason;
}

namespace {
std::atomic<xcb_connection_t*> heldCheck{nullptr};
} // namespace

void letGo() {
    if (xcb_connection_t* conn = heldCheck.exchange(nullptr))
        xcb_disconnect(conn);
}

std::optional<QString> whyNotOpened(const QByteArray& display, bool holdOpen) {
    int screenNumber = 0;
    xcb_connection_t* conn = xcb_connect(display.constData(), &screenNumber);
    const int error = conn ? xcb_connection_has_error(conn) : XCB_CONN_ERROR;
    if (conn && error == 0 && holdOpen) {
        if (xcb_connection_t* earlier = heldCheck.exchange(conn))
            xcb_disconnect(earlier);
    } else if (conn) {
        xcb_disconnect(conn);
    }
    switch (error) {
    case 0:
        return std::nullopt;
    case XCB_CONN_ERROR:
        return QStringLiteral("the X server cannot be reached, or refused the connection");
    case XCB_CONN_CLOSED_PARSE_ERR:
        return QStringLiteral("not the name of a display");
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        return QStringLiteral("the X server has no such screen");
    default:
        return QStringLiteral("the connection failed (xcb error %1)").arg(error);
    }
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

// Qt ends the process for a broken connection with exit(), from the GUI thread's event processing or from
// Xlib's handler on any thread, and says so only in a warning that logging rules may silence. This exit
// stands in front of the C library's (the program exports it, so the libraries' calls reach it) and asks the
// connection itself before any of the C library's exit handlers runs: the objects the save needs are all
// still in place.
extern "C" [[gnu::visibility("default")]] void exit(int status) noexcept {
    X11Display::beforeExit();
    using Exit = void (*)(int);
    static const auto next = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "exit"));
    if (next)
        next(status);
    std::fflush(nullptr);
    ::_exit(status);
}
