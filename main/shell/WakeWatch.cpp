/*
 * Connects prepareForSleep to logind's PrepareForSleep signal on the system bus and runs onWake
 * when that signal reports waking. Nothing arrives until start succeeds, and a failed start is
 * logged and reported as false.
 */
#include "shell/WakeWatch.h"

#include "foundation/Log.h"

#include <QDBusConnection>
#include <QDBusError>

WakeWatch::WakeWatch(QObject* parent) : QObject(parent) {}

bool WakeWatch::start() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        log(QStringLiteral("wake: no system bus (") + bus.lastError().message() + "); no wake handling");
        return false;
    }
    const bool ok =
        bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                    SLOT(prepareForSleep(bool)));
    if (!ok)
        log(QStringLiteral("wake: cannot listen for PrepareForSleep; no wake handling"));
    return ok;
}

// The signal before sleeping (true), or an unset onWake, does nothing.
void WakeWatch::prepareForSleep(bool sleeping) {
    if (!sleeping && onWake)
        onWake();
}
