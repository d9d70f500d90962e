#include "platform/DesktopSession.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStringList>

namespace DesktopSession {

DesktopKind fromCurrentDesktop(const QString& value) {
    for (const QString& raw : value.split(u':', Qt::SkipEmptyParts)) {
        const QString entry = raw.trimmed().toLower();
        if (entry == u"gnome" || entry == u"gnome-classic" || entry == u"gnome-flashback")
            return DesktopKind::gnome;
        if (entry == u"kde" || entry == u"plasma")
            return DesktopKind::kde;
        if (entry == u"xfce" || entry == u"xfce4")
            return DesktopKind::xfce;
    }
    return DesktopKind::other;
}

DesktopKind current() {
    if (desktopOverride)
        return *desktopOverride;
    const DesktopKind kind = fromCurrentDesktop(qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
    if (kind != DesktopKind::other)
        return kind;
    return fromCurrentDesktop(qEnvironmentVariable("DESKTOP_SESSION"));
}

QString name(DesktopKind kind) {
    switch (kind) {
    case DesktopKind::gnome:
        return QStringLiteral("gnome");
    case DesktopKind::kde:
        return QStringLiteral("kde");
    case DesktopKind::xfce:
        return QStringLiteral("xfce");
    case DesktopKind::other:
        break;
    }
    return QStringLiteral("other");
}

bool wayland() {
    if (waylandOverride)
        return *waylandOverride;
    const QString type = qEnvironmentVariable("XDG_SESSION_TYPE").trimmed().toLower();
    if (type == u"wayland")
        return true;
    if (type == u"x11")
        return false;
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

std::optional<QString> preferredQtPlatform(const QProcessEnvironment& environment) {
    const auto set = [&environment](const char* name) {
        return !environment.value(QString::fromLatin1(name)).isEmpty();
    };
    if (set("QT_QPA_PLATFORM") || !set("DISPLAY"))
        return std::nullopt;
    const QString type = environment.value(QStringLiteral("XDG_SESSION_TYPE")).trimmed().toLower();
    if (type != u"wayland" && !set("WAYLAND_DISPLAY"))
        return std::nullopt;
    return QStringLiteral("xcb;wayland");
}

bool screenLocked() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    // "auto" is logind's name for the caller's own session (or the user's graphical one).
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/auto"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.login1.Session") << QStringLiteral("LockedHint");
    const QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

} // namespace DesktopSession
