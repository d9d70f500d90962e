#include "platform/AppActions.h"
#include "platform/Dispatch.h"

#include "platform/DesktopNotifications.h"
#include "platform/GlibThread.h"
#include "platform/SessionBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QHash>
#include <QPlatformSurfaceEvent>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

// GLib's own exporter: the shell reads an action without a parameter by the empty type signature it
// describes, which Qt's D-Bus module cannot write.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

namespace {

// The thread the exported actions are served on: it serves them whatever loop the GUI thread runs.
GlibThread busThread;

// A bus that does not answer (a hung session bus) must not hold the launch, nor the end. The launch's
// wait, like the start's for the bus, is longer in a sanitizer's slower build.
constexpr std::chrono::seconds busLimit{5 * SessionBus::startSlowdown};
constexpr std::chrono::seconds endLimit{1};

// Where the actions run: on the receiver's thread, while the receiver exists. The bus thread may serve a
// call after a wait for it gave up and the receiver went (a hung bus), so it reaches the receiver only under
// this lock, which the receiver clears as it goes.
struct Delivery {
    std::mutex lock;
    QObject* receiver = nullptr;
    // The actions on their way to the receiver, by name, with the startup id to run each with: requests for
    // an action that is still on its way join it (thousands sent at once run it once).
    QHash<QString, QString> onTheirWay;
};

// The exported actions, shared by the bus thread (which serves them) and the Qt side (which runs them).
struct Exported {
    QString identifier;
    QString path;
    QMap<QString, std::function<void(const QString&)>> actions;
    std::function<void()> busGone;
    const std::shared_ptr<Delivery> delivery = std::make_shared<Delivery>();
    GDBusConnection* connection = nullptr;
    GSimpleActionGroup* group = nullptr;
    gulong closedId = 0;
    guint exportId = 0;
    guint applicationId = 0;
    bool ownsName = false;
    QString uniqueName;
    // What the export came to: nothing or why not, and a word on the bus name.
    std::optional<QString> error;
    QString note;
};

void run(Exported& exported, const QString& action, const QString& startupId) {
    const auto fn = exported.actions.value(action);
    if (!fn)
        return;
    const std::shared_ptr<Delivery> delivery = exported.delivery;
    std::lock_guard guard(delivery->lock);
    if (!delivery->receiver)
        return;
    const auto waiting = delivery->onTheirWay.find(action);
    if (waiting != delivery->onTheirWay.end()) {
        // The latest request's id, unless it gave none.
        if (!startupId.isEmpty())
            *waiting = startupId;
        return;
    }
    delivery->onTheirWay.insert(action, startupId);
    Dispatch::onThreadOf(delivery->receiver, [fn, delivery, action] {
        QString id;
        {
            std::lock_guard guard(delivery->lock);
            id = delivery->onTheirWay.take(action);
        }
        fn(id);
    });
}

// The bus closed the connection: its daemon went away. GLib would raise SIGTERM (a bus connection of its
// own ends the process when closed), which would be told as a signal nobody sent.
void closed(GDBusConnection*, gboolean remotePeerVanished, GError*, gpointer data) {
    auto* exported = static_cast<Exported*>(data);
    if (!remotePeerVanished || !exported->busGone)
        return;
    const std::shared_ptr<Delivery> delivery = exported->delivery;
    std::lock_guard guard(delivery->lock);
    if (delivery->receiver)
        Dispatch::onThreadOf(delivery->receiver, exported->busGone);
}

void activated(GSimpleAction* action, GVariant*, gpointer data) {
    run(*static_cast<Exported*>(data), QString::fromUtf8(g_action_get_name(G_ACTION(action))), {});
}

// The application interface a desktop starts or calls an application through (GNOME's own notifications
// call ActivateAction, with the time of the user's click as a startup id).
const char* const applicationInterface = R"xml(<node><interface name="org.freedesktop.Application">
<method name="Activate"><arg type="a{sv}" name="platform_data" direction="in"/></method>
<method name="Open"><arg type="as" name="uris" direction="in"/><arg type="a{sv}" name="platform_data" direction="in"/></method>
<method name="ActivateAction"><arg type="s" name="action_name" direction="in"/><arg type="av" name="parameter" direction="in"/><arg type="a{sv}" name="platform_data" direction="in"/></method>
</interface></node>)xml";

void applicationCalled(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* exported = static_cast<Exported*>(data);
    QString action;
    GVariant* platform = nullptr;
    bool withParameter = false;
    if (g_str_equal(method, "Activate")) {
        action = QStringLiteral("activate");
        g_variant_get(parameters, "(@a{sv})", &platform);
    } else if (g_str_equal(method, "ActivateAction")) {
        const gchar* name = nullptr;
        GVariant* parameter = nullptr;
        g_variant_get(parameters, "(&s@av@a{sv})", &name, &parameter, &platform);
        action = QString::fromUtf8(name);
        withParameter = g_variant_n_children(parameter) > 0;
        g_variant_unref(parameter);
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                                              "No files are opened this way");
        return;
    }
    QString startupId;
    const gchar* id = nullptr;
    // Cut to one byte past the longest id used: enough to see that it is too long, never megabytes.
    if (g_variant_lookup(platform, "activation-token", "&s", &id) ||
        g_variant_lookup(platform, "desktop-startup-id", "&s", &id))
        startupId = QString::fromUtf8(
            id, qsizetype(::strnlen(id, size_t(DesktopNotifications::activationTokenLimit) + 1)));
    g_variant_unref(platform);
    if (!exported->actions.contains(action) || withParameter) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "No action %s without a parameter",
                                              action.toUtf8().constData());
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    run(*exported, action, startupId);
}

// On the bus thread: exports the actions; nothing, or why not.
std::optional<QString> exportOnBus(Exported& exported, QString* note) {
    GError* error = nullptr;
    exported.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!exported.connection) {
        const QString why = QStringLiteral("no session bus (") + QString::fromUtf8(error->message) + ")";
        g_error_free(error);
        return why;
    }
    g_dbus_connection_set_exit_on_close(exported.connection, FALSE);
    exported.closedId = g_signal_connect(exported.connection, "closed", G_CALLBACK(closed), &exported);
    exported.group = g_simple_action_group_new();
    for (auto it = exported.actions.cbegin(); it != exported.actions.cend(); ++it) {
        GSimpleAction* action = g_simple_action_new(it.key().toUtf8().constData(), nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(activated), &exported);
        g_action_map_add_action(G_ACTION_MAP(exported.group), G_ACTION(action));
        g_object_unref(action);
    }
    exported.exportId = g_dbus_connection_export_action_group(
        exported.connection, exported.path.toUtf8().constData(), G_ACTION_GROUP(exported.group), &error);
    if (!exported.exportId) {
        const QString why = exported.path + ": " + QString::fromUtf8(error->message);
        g_error_free(error);
        return why;
    }
    static GDBusNodeInfo* const application = g_dbus_node_info_new_for_xml(applicationInterface, nullptr);
    static const GDBusInterfaceVTable calls = {applicationCalled, nullptr, nullptr, {}};
    exported.applicationId =
        g_dbus_connection_register_object(exported.connection, exported.path.toUtf8().constData(),
                                          application->interfaces[0], &calls, &exported, nullptr, &error);
    if (!exported.applicationId) {
        const QString why = exported.path + ": " + QString::fromUtf8(error->message);
        g_error_free(error);
        return why;
    }
    exported.uniqueName = QString::fromUtf8(g_dbus_connection_get_unique_name(exported.connection));
    // The identifier as a bus name too, where no other program holds it (never queued behind one).
    GVariant* reply = g_dbus_connection_call_sync(
        exported.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", exported.identifier.toUtf8().constData(), 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (reply) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        exported.ownsName = answer == 1 || answer == 4; // the primary owner, or already it
        if (!exported.ownsName && note)
            *note = exported.identifier + " is held by another connection";
    } else {
        if (note)
            *note = exported.identifier + " not taken: " + QString::fromUtf8(error->message);
        g_error_free(error);
    }
    return std::nullopt;
}

// On the bus thread: takes the actions and the name back.
void unexportOnBus(Exported& exported) {
    if (!exported.connection)
        return;
    if (exported.exportId)
        g_dbus_connection_unexport_action_group(exported.connection, exported.exportId);
    if (exported.applicationId)
        g_dbus_connection_unregister_object(exported.connection, exported.applicationId);
    if (exported.ownsName)
        g_dbus_connection_call(exported.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ReleaseName",
                               g_variant_new("(s)", exported.identifier.toUtf8().constData()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    if (exported.group)
        g_object_unref(exported.group);
    if (exported.closedId)
        g_signal_handler_disconnect(exported.connection, exported.closedId);
    g_object_unref(exported.connection);
}

// The Qt side of the exported actions: they run on its thread, and it takes them back when it goes.
class Publication : public QObject {
public:
    Publication(Exported* exported, QObject* parent) : QObject(parent), exported(exported) {
        exported->delivery->receiver = this;
    }
    ~Publication() override {
        // No action reaches this object once this has run, whenever the bus thread serves a call; one on its
        // way is dropped with it.
        {
            std::lock_guard guard(exported->delivery->lock);
            exported->delivery->receiver = nullptr;
        }
        // Late on a hung bus: the job still frees it then.
        busThread.run(
            [gone = exported] {
                unexportOnBus(*gone);
                delete gone;
            },
            endLimit);
    }

private:
    Exported* exported;
};

// Names the application's connection and object path on its top-level X11 windows as each is made, before
// it is mapped: the window manager reads them when it takes the window on.
class WindowNaming : public QObject {
public:
    WindowNaming(QHash<QByteArray, QByteArray> properties, QObject* parent)
        : QObject(parent), properties(std::move(properties)) {
        for (QWindow* window : QGuiApplication::topLevelWindows())
            if (window->handle())
                name(window);
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PlatformSurface &&
            static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
                QPlatformSurfaceEvent::SurfaceCreated)
            if (auto* window = qobject_cast<QWindow*>(watched); window && window->isTopLevel())
                name(window);
        return false;
    }

private:
    void name(QWindow* window) {
        // Asked, not cast (qGuiApp casts): a core application without windows has no X11 side.
        auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        auto* x11 = gui ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        xcb_connection_t* c = x11 ? x11->connection() : nullptr;
        if (!c)
            return;
        // Qt's own connection: the properties reach the server after the window is made and before it maps.
        for (auto it = properties.cbegin(); it != properties.cend(); ++it)
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()), atom(c, it.key()),
                                atom(c, "UTF8_STRING"), 8, uint32_t(it.value().size()),
                                it.value().constData());
        xcb_flush(c);
    }
    xcb_atom_t atom(xcb_connection_t* c, const QByteArray& atomName) {
        if (const auto found = atoms.constFind(atomName); found != atoms.cend())
            return *found;
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, uint16_t(atomName.size()), atomName.constData()), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        if (value != XCB_ATOM_NONE)
            atoms.insert(atomName, value);
        return value;
    }

    const QHash<QByteArray, QByteArray> properties;
    QHash<QByteArray, xcb_atom_t> atoms;
};

} // namespace

namespace AppActions {

QString objectPath(const QString& identifier) {
    QString path = '/' + identifier;
    path.replace('.', '/').replace('-', '_');
    for (const QString& element : path.mid(1).split('/')) {
        if (element.isEmpty())
            return {};
        for (QChar c : element)
            if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != '_')
                return {};
    }
    return path;
}

std::optional<QString> publish(const QString& identifier, const Actions& actions, QObject* owner,
                               QString* note, std::function<void()> busGone) {
    const QString path = objectPath(identifier);
    if (path.isEmpty())
        return QStringLiteral("no object path for ") + identifier;
    // Without a bus GLib would try to start one of its own.
    if (!QDBusConnection::sessionBus().isConnected())
        return QStringLiteral("no session bus");
    auto* exported = new Exported{identifier, path, actions, std::move(busGone)};
    // Made before the actions are served, so that none is served without it.
    auto* publication = new Publication(exported, owner);
    if (!busThread.run([exported] { exported->error = exportOnBus(*exported, &exported->note); }, busLimit)) {
        // The job still runs when the bus answers; the publication takes it back then.
        return QStringLiteral("the session bus does not answer");
    }
    if (const std::optional<QString> error = exported->error) {
        delete publication;
        return error;
    }
    if (note)
        *note = exported->note;
    if (QGuiApplication::platformName() == u"xcb")
        new WindowNaming({{"_GTK_APPLICATION_ID", identifier.toUtf8()},
                          {"_GTK_UNIQUE_BUS_NAME", exported->uniqueName.toUtf8()},
                          {"_GTK_APPLICATION_OBJECT_PATH", path.toUtf8()}},
                         owner);
    return std::nullopt;
}

} // namespace AppActions
