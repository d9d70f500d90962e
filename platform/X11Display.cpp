#include "platform/X11Display.h"

#include "platform/Dispatch.h"

#include <QCoreApplication>
#include <QHash>
#include <QThread>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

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
std::atomic<bool> lostStarted{false};
std::atomic<bool> lostDone{false};

void runLost() {
    if (lostStarted.exchange(true))
        return;
    if (lostHandler)
        lostHandler();
    lostDone = true;
}

// Qt says why it ends the process just before it does (qWarning, then exit): the one moment left to keep
// what is only in memory.
void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (nextHandler)
        nextHandler(type, context, message);
    if (type == QtDebugMsg || type == QtInfoMsg || !isLossMessage(message) || lostStarted)
        return;
    if (Dispatch::isMainThread()) {
        runLost();
        return;
    }
    // Xlib's own handler ends the process from whichever thread met the broken connection: the GUI thread
    // keeps what it holds meanwhile, and this thread waits for it (a while: it may itself be stuck).
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { runLost(); }, Qt::QueuedConnection);
    for (int i = 0; i < 500 && !lostDone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

bool isLossMessage(const QString& message) {
    // Qt 6's xcb plugin: "The X11 connection broke (error 1). Did the X11 server die?" from its event
    // processing, "The X11 connection broke: I/O error (code 1)" from Xlib's I/O error handler.
    return message.startsWith(QLatin1String("The X11 connection broke"));
}

void whenLost(std::function<void()> lost) {
    lostHandler = std::move(lost);
    static std::once_flag installed;
    std::call_once(installed, [] { nextHandler = qInstallMessageHandler(onMessage); });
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
