#include "platform/DesktopNotifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDeadlineTimer>
#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariantMap>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString defaultAction = QStringLiteral("default");
const QString gtkService = QStringLiteral("org.gtk.Notifications");
const QString gtkPath = QStringLiteral("/org/gtk/Notifications");

// The longest the end of the application waits for the service to take a notification back.
constexpr int withdrawTimeoutMs = 1000;
// GNOME's answer for an application entry it does not list (yet), and how soon a notice it refused as such
// is filed again.
const QString unknownEntry = QStringLiteral("org.gtk.Notifications.InvalidApp");
constexpr int refiledAfterSeconds = 2;

// The clicks the service reports for our notifications, by their ids, kept until the notification closes;
// the notifications still open when the application ends are taken back.
class Clicks : public QObject {
    Q_OBJECT
public:
    static Clicks* instance() {
        static QPointer<Clicks> clicks;
        if (!clicks) {
            clicks = new Clicks(QCoreApplication::instance());
            // Matched by path and interface, not by the service's name: for a name Qt asks the bus who owns
            // it and waits for the answer, on this thread, as long as the bus takes (25 s where it hangs).
            // Each notification's signals are taken from the connection that gave it its id.
            QDBusConnection bus = QDBusConnection::sessionBus();
            bus.connect(QString(), path, service, QStringLiteral("ActionInvoked"), clicks,
                        SLOT(invoked(uint, QString, QDBusMessage)));
            bus.connect(QString(), path, service, QStringLiteral("ActivationToken"), clicks,
                        SLOT(token(uint, QString, QDBusMessage)));
            bus.connect(QString(), path, service, QStringLiteral("NotificationClosed"), clicks,
                        SLOT(closed(uint, uint, QDBusMessage)));
            // After the application's own steps at its end, which were connected first.
            connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, clicks, &Clicks::withdraw);
        }
        return clicks;
    }
    // What a click does, and the connection (the service's unique name) that gave the notification its id.
    struct Shown {
        std::function<void(const QString&)> onClicked;
        QString by;
    };
    QHash<uint, Shown> handlers;
    // The service sends a click's activation token just before the click.
    QHash<uint, QString> tokens;
    // Notifications filed with the desktop under an application entry: the entry and the notification's id.
    QList<std::pair<QString, QString>> filed;

public slots:
    void invoked(uint id, const QString& action, const QDBusMessage& message) {
        if (!ours(id, message))
            return;
        const QString activationToken = tokens.take(id);
        if (action != defaultAction)
            return;
        // The service may close the notification in the same breath: the handler is taken first.
        if (const auto handler = handlers.value(id).onClicked)
            handler(activationToken);
    }
    void token(uint id, const QString& activationToken, const QDBusMessage& message) {
        // Kept cut to one character past the limit: enough to see it is too long, never megabytes.
        if (ours(id, message))
            tokens.insert(id, activationToken.left(DesktopNotifications::activationTokenLimit + 1));
    }
    void closed(uint id, uint, const QDBusMessage& message) {
        if (!ours(id, message))
            return;
        handlers.remove(id);
        tokens.remove(id);
    }
    void withdraw() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        QList<QDBusPendingCall> calls;
        for (const uint id : handlers.keys())
            calls.append(bus.asyncCall(
                QDBusMessage::createMethodCall(service, path, service, QStringLiteral("CloseNotification"))
                    << id,
                withdrawTimeoutMs));
        // The desktop keeps these even across its own restarts.
        for (const auto& [entry, id] : filed)
            calls.append(bus.asyncCall(QDBusMessage::createMethodCall(gtkService, gtkPath, gtkService,
                                                                      QStringLiteral("RemoveNotification"))
                                           << entry << id,
                                       withdrawTimeoutMs));
        handlers.clear();
        tokens.clear();
        filed.clear();
        // Sent and answered before the process ends, which would otherwise drop them; the wait is bounded
        // here, not by the bus's thread, which a bus that does not answer may hold.
        const QDeadlineTimer deadline(withdrawTimeoutMs);
        for (const QDBusPendingCall& call : calls)
            while (!call.isFinished() && !deadline.hasExpired())
                QThread::msleep(2);
    }

private:
    using QObject::QObject;
    bool ours(uint id, const QDBusMessage& message) const {
        const auto shown = handlers.constFind(id);
        return shown != handlers.constEnd() && shown->by == message.service();
    }
};

} // namespace

namespace {

void postToService(const DesktopNotifications::Notice& notice,
                   std::function<void(bool, const QString&)> done);

// Files the notice with the desktop under its application entry; where the desktop takes no such
// notifications, or refuses this one (an entry it does not list), it goes to the notification service. An
// entry just written is one the desktop may not have read yet (GNOME Shell reads the application list a
// moment after it changes): refused as unknown, the notice is filed again a little later, within the wait
// the notice gives.
void fileWithDesktop(const DesktopNotifications::Notice& notice,
                     std::function<void(bool, const QString&)> done, int waitedSeconds = 0) {
    static int count = 0;
    const QString id =
        !notice.filedId.isEmpty()
            ? notice.filedId
            : QStringLiteral("notice-%1-%2").arg(QCoreApplication::applicationPid()).arg(++count);
    QVariantMap fields{{QStringLiteral("title"), notice.title},
                       {QStringLiteral("body"), notice.body},
                       {QStringLiteral("default-action"), "app." + notice.applicationAction}};
    QDBusMessage call =
        QDBusMessage::createMethodCall(gtkService, gtkPath, gtkService, QStringLiteral("AddNotification"));
    call << notice.desktopEntry << id << fields;
    QPointer<Clicks> clicks = Clicks::instance();
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 5000));
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, watcher,
        [notice, done, clicks, id, waitedSeconds](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusPendingReply<> reply = *w;
            if (reply.isError()) {
                const int waited = waitedSeconds + refiledAfterSeconds;
                if (reply.error().name() == unknownEntry && waited <= notice.entryWaitSeconds && clicks) {
                    QTimer::singleShot(refiledAfterSeconds * 1000, clicks,
                                       [notice, done, waited] { fileWithDesktop(notice, done, waited); });
                    return;
                }
                return postToService(notice, done);
            }
            if (clicks)
                clicks->filed.append({notice.desktopEntry, id});
            if (done)
                done(true, {});
        });
}

} // namespace

void DesktopNotifications::post(const Notice& notice, std::function<void(bool, const QString&)> done) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (done)
            done(false, QStringLiteral("no session bus"));
        return;
    }
    if (!notice.applicationAction.isEmpty() && !notice.desktopEntry.isEmpty())
        return fileWithDesktop(notice, std::move(done));
    postToService(notice, std::move(done));
}

namespace {

void postToService(const DesktopNotifications::Notice& notice,
                   std::function<void(bool, const QString&)> done) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QPointer<Clicks> clicks = notice.onClicked ? Clicks::instance() : nullptr;
    QStringList actions;
    if (notice.onClicked)
        actions << defaultAction << notice.clickLabel;
    QVariantMap hints;
    if (!notice.desktopEntry.isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), notice.desktopEntry);
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    // app name, id to replace (none), icon, summary, body, actions, hints, time-out (the server's default).
    call << notice.appName << uint(0) << notice.icon << notice.title << notice.body << actions << hints
         << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done, clicks, onClicked = notice.onClicked](QDBusPendingCallWatcher* w) {
                         const QDBusPendingReply<uint> reply = *w;
                         if (!reply.isError() && clicks && onClicked)
                             clicks->handlers.insert(reply.value(), {onClicked, reply.reply().service()});
                         if (done)
                             done(!reply.isError(), reply.isError() ? reply.error().message() : QString());
                         w->deleteLater();
                     });
}

} // namespace

bool DesktopNotifications::usableActivationToken(QStringView token) {
    if (token.size() > activationTokenLimit)
        return false;
    for (const QChar c : token)
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    return true;
}

void DesktopNotifications::withdrawFiled(const QString& desktopEntry, const QString& filedId) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(gtkService, gtkPath, gtkService, QStringLiteral("RemoveNotification"));
    call << desktopEntry << filedId;
    // Only where the desktop's shell is up; nothing is started for it.
    call.setAutoStartService(false);
    bus.send(call);
}

void DesktopNotifications::post(const QString& appName, const QString& title, const QString& body,
                                std::function<void(bool, const QString&)> done) {
    Notice notice;
    notice.appName = appName;
    notice.title = title;
    notice.body = body;
    post(notice, std::move(done));
}

#include "DesktopNotifications.moc"
