#pragma once
// Whether the desktop's panel is dark or light, so that the tray glyph can be drawn to be seen on it: the
// colour-scheme preference of the freedesktop settings portal, the desktop's own habits, and the palette
// the platform gave before the application's style replaced it.

#include "platform/DesktopSession.h"

#include <QColor>
#include <QDBusVariant>
#include <QObject>
#include <QPalette>

#include <optional>

namespace ColorScheme {

// org.freedesktop.appearance color-scheme: 0 no preference, 1 prefer dark, 2 prefer light.
enum class Preference { none, dark, light };
Preference fromPortalValue(uint value);

// The palette the platform theme gave, kept by the application style before it puts its own in place.
inline std::optional<QPalette> platformPalette;

// GNOME's top bar is dark in both its styles; elsewhere the panel follows the preference, else (KDE, whose
// platform theme hands over its real palette) the platform's window colour; with nothing known, dark, as most
// desktops' panels are.
bool panelIsDark(DesktopKind desktop, std::optional<Preference> preference,
                 const std::optional<QPalette>& palette);
// Light on dark panels, dark on light ones.
QColor glyphColour(bool darkPanel);

// The portal's colour-scheme preference: asked once without waiting, then followed. Nothing is told without a
// portal.
class Watch : public QObject {
    Q_OBJECT
public:
    explicit Watch(QObject* parent = nullptr);
    // What the portal said last; none until it answered.
    std::optional<Preference> preference;
    // Whether the running desktop's panel is dark, by what is known now.
    bool panelIsDark() const;
signals:
    void changed();
private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void take(const QVariant& value);
};

} // namespace ColorScheme
