#include "platform/GlobalShortcutsPortal.h"

#include "platform/PortalRequest.h"

#include "platform/DesktopSession.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "platform/IniText.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QKeySequence>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <memory>

namespace {

const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
// KDE's backend makes a component of the shortcut daemon named after the session's token.
const QString sessionToken = QStringLiteral("orvalin");
const QString kdeComponentInterface = QStringLiteral("org.kde.kglobalaccel.Component");
const QString systemPortalFolder = QStringLiteral("/usr/share/xdg-desktop-portal/portals");

QStringList listValue(const QByteArray& text, const QString& key) {
    return IniText::value(text, QStringLiteral("portal"), key)
        .value_or(QString())
        .split(u';', Qt::SkipEmptyParts);
}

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

QStringList GlobalShortcutsPortal::shortcutBackends(const QString& portalFolder,
                                                    const QStringList& desktops) {
    struct Backend {
        QString name;
        QStringList useIn;
    };
    QList<Backend> serving;
    const QDir folder(portalFolder);
    for (const QString& file : folder.entryList({QStringLiteral("*.portal")}, QDir::Files, QDir::Name)) {
        const auto text = FileRead::whole(folder.filePath(file), nullptr, 1 << 16);
        if (!text)
            continue;
        const QString name = IniText::value(*text, QStringLiteral("portal"), QStringLiteral("DBusName"))
                                 .value_or(QString())
                                 .trimmed();
        if (!name.isEmpty() && listValue(*text, QStringLiteral("Interfaces")).contains(backendInterface))
            serving.append({name, listValue(*text, QStringLiteral("UseIn"))});
    }
    for (const QString& desktop : desktops) {
        QStringList meant;
        for (const Backend& one : serving)
            if (one.useIn.contains(desktop, Qt::CaseInsensitive))
                meant.append(one.name);
        if (!meant.isEmpty())
            return meant;
    }
    QStringList all;
    for (const Backend& one : serving)
        all.append(one.name);
    return all;
}

QStringList GlobalShortcutsPortal::shortcutBackends() {
    const QString pointed = qEnvironmentVariable("XDG_DESKTOP_PORTAL_DIR");
    return shortcutBackends(pointed.isEmpty() ? systemPortalFolder : pointed,
                            qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts));
}

void GlobalShortcutsPortal::probe(std::function<void(std::optional<uint>, const QString&)> answer,
                                  bool patient) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        answer(std::nullopt, QStringLiteral("no session bus"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, objectPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << interface << QStringLiteral("version");
    // The bus's longest wait is no limit at all.
    auto* watcher =
        new QDBusPendingCallWatcher(bus.asyncCall(call, patient ? INT_MAX : answerSeconds * 1000));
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
    const QString path = PortalRequest::path(bus, objectPath, token);
    const int round = round_;
    const auto pending = std::make_shared<Pending>();
    // Each answer belongs to the bind call that asked; a later call has made it moot.
    pending->answered = [this, round, answered](uint code, const QVariantMap& results) {
        if (round == round_)
            answered(code, results);
    };
    pending->paths.append(path);
    pending_.insert(path, pending);
    // The portal's signals are matched by path and interface, not by its name: for a name Qt asks the bus
    // who owns it and waits for the answer on this thread, as long as a bus that does not answer takes. The
    // sender is checked against the connection that answered the call.
    bus.connect(QString(), path, requestInterface, QStringLiteral("Response"), this,
                SLOT(response(uint, QVariantMap, QDBusMessage)));
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);
    QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, interface, method);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, answerSeconds * 1000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, bus, method, round, pending](QDBusPendingCallWatcher* w) {
                const QDBusPendingReply<QDBusObjectPath> reply = *w;
                w->deleteLater();
                if (pending->paths.isEmpty())
                    return;
                if (reply.isError()) {
                    for (const QString& one : std::as_const(pending->paths)) {
                        pending_.remove(one);
                        QDBusConnection(bus).disconnect(QString(), one, requestInterface,
                                                        QStringLiteral("Response"), this,
                                                        SLOT(response(uint, QVariantMap, QDBusMessage)));
                    }
                    pending->paths.clear();
                    if (round == round_)
                        finish(method + ": " + reply.error().message());
                    return;
                }
                pending->answerer = reply.reply().service();
                if (method == QLatin1String("CreateSession") && round == round_)
                    portalName_ = pending->answerer;
                // A portal that names the request object itself: listen there too.
                const QString named = reply.value().path();
                if (!pending->paths.contains(named)) {
                    pending->paths.append(named);
                    pending_.insert(named, pending);
                    QDBusConnection(bus).connect(QString(), named, requestInterface,
                                                 QStringLiteral("Response"), this,
                                                 SLOT(response(uint, QVariantMap, QDBusMessage)));
                }
                // An answer that came before the call's own, from the connection that answered it.
                const auto early =
                    std::find_if(pending->early.cbegin(), pending->early.cend(),
                                 [&](const Pending::Early& one) { return one.sender == pending->answerer; });
                if (early != pending->early.cend()) {
                    const Pending::Early taken = *early;
                    settle(pending, taken.code, taken.results);
                } else {
                    pending->early.clear();
                }
            });
    // A desktop that never answers (a dialog nobody sees, a backend that hangs) must not hold the keys back
    // for the whole run: after the time limit the request has failed, and leaving the bus with its connection
    // ends any session a late answer would still have made.
    QTimer::singleShot(answerSeconds * 1000, this, [this, round, method, pending] {
        if (pending->paths.isEmpty() || round != round_ || !done_)
            return;
        ++round_;
        finish(method + ": no answer within " + QString::number(answerSeconds) + " s");
    });
}

void GlobalShortcutsPortal::response(uint code, const QVariantMap& results, const QDBusMessage& message) {
    const auto pending = pending_.value(message.path());
    if (!pending)
        return;
    if (pending->answerer.isEmpty()) {
        // Whose it is is known once the call is answered.
        constexpr qsizetype earlySenders = 4;
        const bool seen =
            std::any_of(pending->early.cbegin(), pending->early.cend(),
                        [&](const Pending::Early& one) { return one.sender == message.service(); });
        if (!seen && pending->early.size() < earlySenders)
            pending->early.append({message.service(), code, results});
        return;
    }
    if (message.service() == pending->answerer)
        settle(pending, code, results);
}

void GlobalShortcutsPortal::settle(const std::shared_ptr<Pending>& request, uint code,
                                   const QVariantMap& results) {
    for (const QString& path : std::as_const(request->paths)) {
        pending_.remove(path);
        QDBusConnection(bus_).disconnect(QString(), path, requestInterface, QStringLiteral("Response"), this,
                                         SLOT(response(uint, QVariantMap, QDBusMessage)));
    }
    request->paths.clear();
    request->early.clear();
    if (const auto answered = std::move(request->answered))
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
    portalName_.clear();
    reported_.clear();
    triggers_.clear();
    heldElsewhere_.clear();
    withoutKey_.clear();
    // Each round has a connection of its own: a portal that restarted while its desktop side kept our old
    // session (named after our connection and token) would refuse a new one under the same name, and
    // leaving the bus ends an earlier round's session wherever it is still alive.
    dropConnection();
    connectionName_ = QStringLiteral("orvalin-shortcuts-%1").arg(round_);
    // Joined off this thread: joining waits for the bus's answer, as long as a bus that does not answer
    // takes. A connection whose round has moved on by then leaves the bus again.
    QPointer<GlobalShortcutsPortal> self(this);
    Dispatch::inBackground([self, round = round_, name = connectionName_] {
        const QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        Dispatch::onMain([self, round, name, bus] {
            if (self && round == self->round_ && name == self->connectionName_)
                self->joined(bus);
            else
                QDBusConnection::disconnectFromBus(name);
        });
    });
}

void GlobalShortcutsPortal::joined(const QDBusConnection& bus) {
    bus_ = bus;
    if (!bus_.isConnected()) {
        finish(QStringLiteral("no session bus"));
        return;
    }
    // Without the presses a bound key would be taken from every other application for nothing.
    // Taken only from the connection that answered CreateSession: the session's path can be guessed.
    if (!bus_.connect(QString(), objectPath, interface, QStringLiteral("Activated"), this,
                      SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap, QDBusMessage)))) {
        finish(QStringLiteral("cannot listen for Activated"));
        return;
    }
    bus_.connect(QString(), objectPath, interface, QStringLiteral("ShortcutsChanged"), this,
                 SLOT(shortcutsChanged(QDBusObjectPath, PortalShortcutList, QDBusMessage)));
    // The first version of the desktop side takes the shortcuts from the session's options and binds them
    // there (its BindShortcuts only opens its settings); later versions drop the option and bind in
    // BindShortcuts. Both get the list.
    request(QStringLiteral("CreateSession"), {},
            {{QStringLiteral("session_handle_token"), sessionToken},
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
            confirmAssigned([this] { finish(std::nullopt); });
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
                confirmAssigned([this] { finish(std::nullopt); });
            });
}

void GlobalShortcutsPortal::refresh(std::function<void()> done) {
    keep(reported_);
    confirmAssigned(std::move(done));
}

void GlobalShortcutsPortal::keep(const PortalShortcutList& shortcuts) {
    reported_ = shortcuts;
    triggers_.clear();
    heldElsewhere_.clear();
    withoutKey_.clear();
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

void GlobalShortcutsPortal::confirmAssigned(std::function<void()> then) {
    if (DesktopSession::current() != DesktopKind::kde) {
        then();
        return;
    }
    // KDE's backend reports the key it asked its daemon for, even when the daemon gave none because another
    // application holds it, reports none for a key the daemon keeps empty from an earlier run, and keeps
    // reporting the old key when the daemon comes back with another: the daemon's own assignment (read
    // only) decides, each key whole. A daemon that cannot be asked leaves the portal's answer.
    QDBusMessage call =
        QDBusMessage::createMethodCall(kdeDaemon, QStringLiteral("/component/") + sessionToken,
                                       kdeComponentInterface, QStringLiteral("allShortcutInfos"));
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 5000), this);
    const int round = round_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, round, then = std::move(then)](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusMessage reply = w->reply();
                if (round != round_)
                    return;
                QStringList empty;
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                    // a(ssssssaiai): id, description, component and context names, keys, default keys.
                    const QDBusArgument infos = reply.arguments().first().value<QDBusArgument>();
                    infos.beginArray();
                    while (!infos.atEnd()) {
                        QString id, description, component, componentName, context, contextName;
                        QList<int> keys, defaults;
                        infos.beginStructure();
                        infos >> id >> description >> component >> componentName >> context >> contextName >>
                            keys >> defaults;
                        infos.endStructure();
                        const auto key =
                            std::find_if(keys.begin(), keys.end(), [](int key) { return key != 0; });
                        if (key == keys.end()) {
                            empty.append(id);
                        } else if (std::any_of(wanted_.begin(), wanted_.end(),
                                               [&](const Wanted& one) { return one.id == id; })) {
                            // The key the daemon grabs now: one changed while it was away comes back with
                            // it, and the portal tells nothing of that.
                            triggers_.insert(id, QKeySequence(*key).toString(QKeySequence::PortableText));
                        }
                    }
                    infos.endArray();
                }
                askWhoHolds(empty, then);
            });
}

void GlobalShortcutsPortal::askWhoHolds(const QStringList& ids, std::function<void()> then) {
    // Every question answered (or failed), then once.
    auto left = std::make_shared<int>(1);
    const auto oneDone = [left, then] {
        if (--*left == 0)
            then();
    };
    const int round = round_;
    for (const Wanted& one : wanted_) {
        if (!ids.contains(one.id))
            continue;
        const bool reported = triggers_.remove(one.id) > 0;
        const QKeySequence key = QKeySequence::fromString(one.preferredTrigger, QKeySequence::PortableText);
        if (key.count() != 1) {
            // Nothing to ask about: as the portal said.
            if (reported)
                heldElsewhere_.append(one.id);
            continue;
        }
        // Whether a component other than ours holds the key, in the daemon's own words.
        QDBusMessage call = QDBusMessage::createMethodCall(kdeDaemon, QStringLiteral("/kglobalaccel"),
                                                           QStringLiteral("org.kde.KGlobalAccel"),
                                                           QStringLiteral("isGlobalShortcutAvailable"));
        call << key[0].toCombined() << sessionToken;
        ++*left;
        auto* watcher =
            new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 5000), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, round, id = one.id, reported, oneDone](QDBusPendingCallWatcher* w) {
                    w->deleteLater();
                    if (round != round_)
                        return;
                    const QDBusPendingReply<bool> free = *w;
                    if (free.isError()) {
                        if (reported)
                            heldElsewhere_.append(id);
                    } else {
                        (free.value() ? withoutKey_ : heldElsewhere_).append(id);
                    }
                    oneDone();
                });
    }
    oneDone();
}

void GlobalShortcutsPortal::finish(const std::optional<QString>& error) {
    if (error) {
        // A session that failed halfway would hold keys nobody listens to.
        session_.clear();
        portalName_.clear();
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
    if (name == GlobalShortcutsPortal::kdeDaemon) {
        if (DesktopSession::current() != DesktopKind::kde)
            return;
    } else if (name != GlobalShortcutsPortal::service) {
        if (!name.startsWith(GlobalShortcutsPortal::backendNamespace))
            return;
        // Where no portal file tells which backend serves the shortcuts, any backend may.
        const QStringList serving = GlobalShortcutsPortal::shortcutBackends();
        if (!serving.isEmpty() && !serving.contains(name))
            return;
    }
    // A hand-over straight from one owner to the next is a departure and an arrival.
    if (!oldOwner.isEmpty())
        changed_(name, false);
    if (!newOwner.isEmpty())
        changed_(name, true);
}

void GlobalShortcutsPortal::activated(const QDBusObjectPath& session, const QString& id, qulonglong,
                                      const QVariantMap&, const QDBusMessage& message) {
    if (!session_.isEmpty() && session.path() == session_ && message.service() == portalName_ && onActivated)
        onActivated(id);
}

void GlobalShortcutsPortal::shortcutsChanged(const QDBusObjectPath& session,
                                             const PortalShortcutList& shortcuts,
                                             const QDBusMessage& message) {
    if (session_.isEmpty() || session.path() != session_ || message.service() != portalName_)
        return;
    keep(shortcuts);
    confirmAssigned([this] {
        if (onChanged)
            onChanged();
    });
}
