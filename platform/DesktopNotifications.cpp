#include "platform/DesktopNotifications.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

void DesktopNotifications::post(const QString& appName, const QString& title, const QString& body,
                                std::function<void(bool, const QString&)> done) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (done)
            done(false, QStringLiteral("no session bus"));
        return;
    }
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, QStringLiteral("/org/freedesktop/Notifications"), service, QStringLiteral("Notify"));
    // app name, id to replace (none), icon, summary, body, actions, hints, time-out (the server's default).
    call << appName << uint(0) << QString() << title << body << QStringList() << QVariantMap() << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done](QDBusPendingCallWatcher* w) {
                         const QDBusPendingReply<uint> reply = *w;
                         if (done)
                             done(!reply.isError(), reply.isError() ? reply.error().message() : QString());
                         w->deleteLater();
                     });
}
