#include "platform/ColorScheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

namespace ColorScheme {

namespace {

const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString interface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// Read wraps the value in one more variant than ReadOne does; unwrap whatever is there.
std::optional<uint> unwrap(QVariant value) {
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth)
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint number = value.toUInt(&ok);
    return ok ? std::optional<uint>(number) : std::nullopt;
}

} // namespace

Preference fromPortalValue(uint value) {
    switch (value) {
    case 1:
        return Preference::dark;
    case 2:
        return Preference::light;
    default:
        return Preference::none;
    }
}

bool panelIsDark(DesktopKind desktop, std::optional<Preference> preference,
                 const std::optional<QPalette>& palette) {
    if (desktop == DesktopKind::gnome)
        return true;
    if (preference == Preference::dark)
        return true;
    if (preference == Preference::light)
        return false;
    if (desktop == DesktopKind::kde && palette)
        return palette->color(QPalette::Active, QPalette::Window).lightnessF() < 0.5;
    return true;
}

QColor glyphColour(bool darkPanel) {
    return darkPanel ? QColor(Qt::white) : QColor(Qt::black);
}

Watch::Watch(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    bus.connect(service, path, interface, QStringLiteral("SettingChanged"), this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Read"));
    call << appearance << colorSchemeKey;
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* watcher) {
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            take(reply.arguments().first());
        watcher->deleteLater();
    });
}

bool Watch::panelIsDark() const {
    return ColorScheme::panelIsDark(DesktopSession::current(), preference, platformPalette);
}

void Watch::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group == appearance && key == colorSchemeKey)
        take(QVariant::fromValue(value));
}

void Watch::take(const QVariant& value) {
    const auto number = unwrap(value);
    if (!number)
        return;
    const Preference next = fromPortalValue(*number);
    if (preference == next)
        return;
    preference = next;
    emit changed();
}

} // namespace ColorScheme
