#include "platform/GlobalShortcutsPortal.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QTimer>

#include <algorithm>
#include <memory>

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

GlobalShortcutsPortal::~GlobalShortcutsPortal() {
    dropConnection();
}

void GlobalShortcutsPortal::dropConnection() {
    if (connectionName_.isEmpty())
        return;
    // Leaving the bus ends the sessions made through this connection on the portal's side. Not from inside
    // the connection's own delivery.
    const QString name = connectionName_;
    connectionName_.clear();
    QTimer::singleShot(0, [name] { QDBusConnection::disconnectFromBus(name); });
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
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, answerSeconds * 1000));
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
    QDBusConnection bus = bus_;
    QString sender = bus.baseService().mid(1);
    sender.replace(u'.', u'_');
    const QString path = objectPath + "/request/" + sender + "/" + token;
    const int round = round_;
    const auto settled = std::make_shared<bool>(false);
    // Each answer belongs to the bind call that asked; a later call has made it moot.
    const auto guarded = [this, round, settled, answered](uint code, const QVariantMap& results) {
        *settled = true;
        if (round == round_)
            answered(code, results);
    };
    pending_.insert(path, guarded);
    bus.connect(service, path, requestInterface, QStringLiteral("Response"), this,
                SLOT(response(uint, QVariantMap, QDBusMessage)));
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);
    QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, interface, method);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, answerSeconds * 1000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, bus, path, method, round, settled](QDBusPendingCallWatcher* w) {
                const QDBusPendingReply<QDBusObjectPath> reply = *w;
                w->deleteLater();
                if (reply.isError()) {
                    *settled = true;
                    pending_.remove(path);
                    QDBusConnection(bus).disconnect(service, path, requestInterface,
                                                    QStringLiteral("Response"), this,
                                                    SLOT(response(uint, QVariantMap, QDBusMessage)));
                    if (round == round_)
                        finish(method + ": " + reply.error().message());
                    return;
                }
                // A portal that names the request object itself: listen there too.
                const QString named = reply.value().path();
                if (named != path && pending_.contains(path)) {
                    pending_.insert(named, pending_.take(path));
                    QDBusConnection(bus).connect(service, named, requestInterface, QStringLiteral("Response"),
                                                 this, SLOT(response(uint, QVariantMap, QDBusMessage)));
                }
            });
    // A desktop that never answers (a dialog nobody sees, a backend that hangs) must not hold the keys back
    // for the whole run: after the time limit the request has failed, and leaving the bus with its connection
    // ends any session a late answer would still have made.
    QTimer::singleShot(answerSeconds * 1000, this, [this, round, method, settled] {
        if (*settled || round != round_ || !done_)
            return;
        ++round_;
        finish(method + ": no answer within " + QString::number(answerSeconds) + " s");
    });
}

void GlobalShortcutsPortal::response(uint code, const QVariantMap& results, const QDBusMessage& message) {
    const QString path = message.path();
    auto answered = pending_.take(path);
    QDBusConnection(bus_).disconnect(service, path, requestInterface, QStringLiteral("Response"), this,
                                     SLOT(response(uint, QVariantMap, QDBusMessage)));
    if (answered)
        answered(code, results);
}

PortalShortcutList GlobalShortcutsPortal::asked() const {
    PortalShortcutList shortcuts;
    for (const Wanted& one : wanted_)
        shortcuts.append({one.id,
                          {{QStringLiteral("description"), one.description},
                           {QStringLiteral("preferred_trigger"), one.preferredTrigger}}});
    return shortcuts;
}

void GlobalShortcutsPortal::bind(const QList<Wanted>& wanted,
                                 std::function<void(const std::optional<QString>&)> done) {
    ++round_;
    wanted_ = wanted;
    done_ = std::move(done);
    session_.clear();
    triggers_.clear();
    // Each round has a connection of its own: a portal that restarted while its desktop side kept our old
    // session (named after our connection and token) would refuse a new one under the same name, and
    // leaving the bus ends an earlier round's session wherever it is still alive.
    dropConnection();
    connectionName_ = QStringLiteral("orvalin-shortcuts-%1").arg(round_);
    bus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_);
    if (!bus_.isConnected()) {
        finish(QStringLiteral("no session bus"));
        return;
    }
    // Without the presses a bound key would be taken from every other application for nothing.
    if (!bus_.connect(service, objectPath, interface, QStringLiteral("Activated"), this,
                      SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)))) {
        finish(QStringLiteral("cannot listen for Activated"));
        return;
    }
    bus_.connect(service, objectPath, interface, QStringLiteral("ShortcutsChanged"), this,
                 SLOT(shortcutsChanged(QDBusObjectPath, PortalShortcutList)));
    // The first version of the desktop side takes the shortcuts from the session's options and binds them
    // there (its BindShortcuts only opens its settings); later versions drop the option and bind in
    // BindShortcuts. Both get the list.
    request(QStringLiteral("CreateSession"), {},
            {{QStringLiteral("session_handle_token"), QStringLiteral("orvalin")},
             {QStringLiteral("shortcuts"), QVariant::fromValue(asked())}},
            [this](uint code, const QVariantMap& results) { createdSession(code, results); });
}

void GlobalShortcutsPortal::createdSession(uint code, const QVariantMap& results) {
    session_ = pathText(results.value(QStringLiteral("session_handle")));
    if (code != 0 || session_.isEmpty()) {
        finish(QStringLiteral("CreateSession: ") +
               (code != 0 ? responseText(code) : QStringLiteral("no session")));
        return;
    }
    // A desktop that bound the shortcuts with the session says so with the list; one that names every
    // shortcut asked for is done, and BindShortcuts would only open its settings page on every start.
    const QString listKey = QStringLiteral("shortcuts");
    if (results.contains(listKey)) {
        const PortalShortcutList bound = qdbus_cast<PortalShortcutList>(results.value(listKey));
        keep(bound);
        QStringList named;
        for (const PortalShortcut& one : bound)
            named.append(one.id);
        if (std::all_of(wanted_.begin(), wanted_.end(),
                        [&](const Wanted& one) { return named.contains(one.id); })) {
            finish(std::nullopt);
            return;
        }
    }
    bindShortcuts();
}

void GlobalShortcutsPortal::bindShortcuts() {
    request(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(asked()), QString()}, {},
            [this](uint code, const QVariantMap& results) {
                if (code != 0) {
                    finish(QStringLiteral("BindShortcuts: ") + responseText(code));
                    return;
                }
                // An answer without the list leaves what the session reported.
                if (results.contains(QStringLiteral("shortcuts")))
                    keep(qdbus_cast<PortalShortcutList>(results.value(QStringLiteral("shortcuts"))));
                finish(std::nullopt);
            });
}

void GlobalShortcutsPortal::keep(const PortalShortcutList& shortcuts) {
    triggers_.clear();
    for (const PortalShortcut& shortcut : shortcuts) {
        // Several keys come joined by commas ("Ctrl+Alt+H, Meta+H"): the first is the one shown.
        const QString trigger = shortcut.properties.value(QStringLiteral("trigger_description"))
                                    .toString()
                                    .section(QStringLiteral(", "), 0, 0)
                                    .trimmed();
        if (!trigger.isEmpty())
            triggers_.insert(shortcut.id, trigger);
    }
}

void GlobalShortcutsPortal::finish(const std::optional<QString>& error) {
    if (error) {
        // A session that failed halfway would hold keys nobody listens to.
        session_.clear();
        dropConnection();
    }
    if (auto done = std::move(done_))
        done(error);
}

PortalNameWatch::PortalNameWatch(std::function<void(const QString&, bool)> changed, QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
    // Every change of owner on the bus, filtered here: a service watcher cannot follow a name space.
    QDBusConnection::sessionBus().connect(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
        SLOT(nameOwnerChanged(QString, QString, QString)));
}

void PortalNameWatch::nameOwnerChanged(const QString& name, const QString& oldOwner,
                                       const QString& newOwner) {
    if (name != GlobalShortcutsPortal::service && !name.startsWith(GlobalShortcutsPortal::backendNamespace))
        return;
    // A hand-over straight from one owner to the next is a departure and an arrival.
    if (!oldOwner.isEmpty())
        changed_(name, false);
    if (!newOwner.isEmpty())
        changed_(name, true);
}

void GlobalShortcutsPortal::activated(const QDBusObjectPath& session, const QString& id, qulonglong,
                                      const QVariantMap&) {
    if (!session_.isEmpty() && session.path() == session_ && onActivated)
        onActivated(id);
}

void GlobalShortcutsPortal::shortcutsChanged(const QDBusObjectPath& session,
                                             const PortalShortcutList& shortcuts) {
    if (session_.isEmpty() || session.path() != session_)
        return;
    keep(shortcuts);
    if (onChanged)
        onChanged();
}
