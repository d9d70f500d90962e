#include "platform/GlobalShortcutsPortal.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace {

const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

// The session handle comes as a text in older portals and as an object path in newer ones.
QString pathText(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

QString responseText(uint code) {
    switch (code) {
    case 1:
        return QStringLiteral("the user cancelled");
    case 2:
        return QStringLiteral("the desktop refused");
    default:
        return QStringLiteral("response ") + QString::number(code);
    }
}

} // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

GlobalShortcutsPortal::GlobalShortcutsPortal(QObject* parent)
    : QObject(parent), bus_(QDBusConnection::sessionBus()) {
    registerTypes();
}

void GlobalShortcutsPortal::registerTypes() {
    static const bool done = [] {
        // Slots are matched to signals by their parameter type names, which must be known by then.
        qRegisterMetaType<QDBusObjectPath>();
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<PortalShortcutList>();
        return true;
    }();
    Q_UNUSED(done);
}

void GlobalShortcutsPortal::probe(std::function<void(std::optional<uint>, const QString&)> answer) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        answer(std::nullopt, QStringLiteral("no session bus"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, objectPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << interface << QStringLiteral("version");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [answer](QDBusPendingCallWatcher* w) {
                         const QDBusPendingReply<QDBusVariant> reply = *w;
                         w->deleteLater();
                         if (reply.isError())
                             answer(std::nullopt, reply.error().name() + ": " + reply.error().message());
                         else
                             answer(reply.value().variant().toUInt(), QString());
                     });
}

void GlobalShortcutsPortal::request(const QString& method, QList<QVariant> arguments, QVariantMap options,
                                    std::function<void(uint, const QVariantMap&)> answered) {
    // The answer may come before the call returns: listen on the request object the portal will make from
    // our token before calling.
    const QString token = QStringLiteral("orvalin%1").arg(++tokens_);
    QString sender = bus_.baseService().mid(1);
    sender.replace(u'.', u'_');
    const QString path = objectPath + "/request/" + sender + "/" + token;
    pending_.insert(path, answered);
    bus_.connect(service, path, requestInterface, QStringLiteral("Response"), this,
                 SLOT(response(uint, QVariantMap, QDBusMessage)));
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);
    QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, interface, method);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 30000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, path, method](QDBusPendingCallWatcher* w) {
                const QDBusPendingReply<QDBusObjectPath> reply = *w;
                w->deleteLater();
                if (reply.isError()) {
                    pending_.remove(path);
                    bus_.disconnect(service, path, requestInterface, QStringLiteral("Response"), this,
                                    SLOT(response(uint, QVariantMap, QDBusMessage)));
                    fail(method + ": " + reply.error().message());
                    return;
                }
                // A portal that names the request object itself: listen there too.
                const QString named = reply.value().path();
                if (named != path && pending_.contains(path)) {
                    pending_.insert(named, pending_.take(path));
                    bus_.connect(service, named, requestInterface, QStringLiteral("Response"), this,
                                 SLOT(response(uint, QVariantMap, QDBusMessage)));
                }
            });
}

void GlobalShortcutsPortal::response(uint code, const QVariantMap& results, const QDBusMessage& message) {
    const QString path = message.path();
    auto answered = pending_.take(path);
    bus_.disconnect(service, path, requestInterface, QStringLiteral("Response"), this,
                    SLOT(response(uint, QVariantMap, QDBusMessage)));
    if (answered)
        answered(code, results);
}

void GlobalShortcutsPortal::bind(const QList<Wanted>& wanted,
                                 std::function<void(const std::optional<QString>&)> done) {
    wanted_ = wanted;
    done_ = std::move(done);
    if (!bus_.isConnected()) {
        fail(QStringLiteral("no session bus"));
        return;
    }
    // Without the presses a bound key would be taken from every other application for nothing.
    if (!bus_.connect(service, objectPath, interface, QStringLiteral("Activated"), this,
                      SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)))) {
        fail(QStringLiteral("cannot listen for Activated"));
        return;
    }
    bus_.connect(service, objectPath, interface, QStringLiteral("ShortcutsChanged"), this,
                 SLOT(shortcutsChanged(QDBusObjectPath, PortalShortcutList)));
    request(QStringLiteral("CreateSession"), {},
            {{QStringLiteral("session_handle_token"), QStringLiteral("orvalin")}},
            [this](uint code, const QVariantMap& results) { createdSession(code, results); });
}

void GlobalShortcutsPortal::createdSession(uint code, const QVariantMap& results) {
    session_ = pathText(results.value(QStringLiteral("session_handle")));
    if (code != 0 || session_.isEmpty()) {
        fail(QStringLiteral("CreateSession: ") +
             (code != 0 ? responseText(code) : QStringLiteral("no session")));
        return;
    }
    PortalShortcutList shortcuts;
    for (const Wanted& one : wanted_)
        shortcuts.append({one.id,
                          {{QStringLiteral("description"), one.description},
                           {QStringLiteral("preferred_trigger"), one.preferredTrigger}}});
    request(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts), QString()}, {},
            [this](uint code, const QVariantMap& results) {
                if (code != 0) {
                    fail(QStringLiteral("BindShortcuts: ") + responseText(code));
                    return;
                }
                keep(qdbus_cast<PortalShortcutList>(results.value(QStringLiteral("shortcuts"))));
                if (auto done = std::move(done_))
                    done(std::nullopt);
            });
}

void GlobalShortcutsPortal::keep(const PortalShortcutList& shortcuts) {
    triggers_.clear();
    for (const PortalShortcut& shortcut : shortcuts) {
        const QString trigger = shortcut.properties.value(QStringLiteral("trigger_description")).toString();
        if (!trigger.trimmed().isEmpty())
            triggers_.insert(shortcut.id, trigger.trimmed());
    }
}

void GlobalShortcutsPortal::fail(const QString& why) {
    if (auto done = std::move(done_))
        done(why);
}

void GlobalShortcutsPortal::activated(const QDBusObjectPath& session, const QString& id, qulonglong,
                                      const QVariantMap&) {
    if (session.path() == session_ && onActivated)
        onActivated(id);
}

void GlobalShortcutsPortal::shortcutsChanged(const QDBusObjectPath& session,
                                             const PortalShortcutList& shortcuts) {
    if (session.path() != session_)
        return;
    keep(shortcuts);
    if (onChanged)
        onChanged();
}
