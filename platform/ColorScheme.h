#pragma once
// How to draw the tray glyph so that it is seen on the panel it sits on. Where an X11 tray's pixels are seen,
// the tray's own colour if it stands out from them, else black or white, whichever does more; else the
// tray's own colour where it tells it, else the desktop's colour scheme (the freedesktop settings portal's
// preference; KDE's own settings, with KDE's defaults where they set none), else a form that stands out on
// light and dark alike. Followed while running, and drawn again only when the choice changes.

#include "platform/DesktopSession.h"
#include "platform/X11Tray.h"

#include <QColor>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QRect>
#include <QSet>
#include <QStringList>

#include <functional>
#include <optional>

class QTimer;

namespace ColorScheme {

// org.freedesktop.appearance color-scheme: 0 no preference, 1 prefer dark, 2 prefer light.
enum class Preference { none, dark, light };
Preference fromPortalValue(uint value);

// How the desktop shows a status item: through a StatusNotifierItem host (KDE Plasma, GNOME's AppIndicator
// extension, newer XFCE panels), in an X11 system tray (XEmbed), or not known.
enum class TrayRoute { statusNotifier, xembed, unknown };

// What is known about the panel.
struct Panel {
    DesktopKind desktop = DesktopKind::other;
    TrayRoute route = TrayRoute::unknown;
    std::optional<QColor> trayColour; // the X11 tray's own colour for icons
    // The colour the X11 tray shows where the icon sits: around the icon it embeds, or in the tray's own
    // part of XFCE's panel, which also shows the StatusNotifierItems.
    std::optional<QColor> trayBackground;
    // The tray's pixels around the glyph and under its strokes, as the panel shows them where the glyph
    // leaves it alone; empty where only the colour is known.
    QList<QRgb> trayPixels;
    std::optional<Preference> preference; // the settings portal's
    std::optional<QColor> kdePanel;       // KDE's panel colour from its settings
    std::optional<bool> xfceDarkMode;     // the XFCE panel's own dark-mode switch, where xfconf answers
    // The colour the X11 tray named for its icons while XFCE's switch stood otherwise: passed over, it
    // still tells which panel the switch left.
    std::optional<QColor> staleTrayColour;
};

// The glyph's colour, and a contrasting edge around it where the panel's colour is not known.
struct Look {
    QColor colour;
    std::optional<QColor> outline;
    // "dark", "light", "tray colour", "mixed" (a panel of tones that no one colour stands out from) or
    // "unknown": which panel it was chosen for, for the log.
    QString panel;
    bool operator==(const Look& other) const {
        return colour == other.colour && outline == other.outline && panel == other.panel;
    }
};
Look chooseLook(const Panel& panel);
// Light on dark panels, dark on light ones.
Look lookFor(bool darkPanel);
// How far two colours stand apart to the eye: the ratio of their relative luminances (each + 0.05), 1 … 21.
double contrast(const QColor& a, const QColor& b);
// What a glyph needs to be read at a glance on its background.
inline constexpr double enoughContrast = 4.5;
// What a glyph needs to be made out at all; below it, on most of the panel under it, a glyph of one colour
// gives way to the edged form.
inline constexpr double legibleContrast = 3.0;
// The contrast a colour reaches with nine in ten of the pixels (at least): what most of a panel of several
// tones gives a glyph of that colour. 1 without pixels.
double reachedWithMost(const QColor& colour, const QList<QRgb>& pixels);
// Black or white, whichever stands out more from the colour: one of them reaches 4.5:1 on any.
Look lookOn(const QColor& background);

// KDE's default colour scheme (Breeze Light) gives its window colour, which the default Plasma style's panel
// takes, in Plasma 5.27 and 6 alike.
inline const QColor kdeDefaultPanel = QColor(239, 240, 241);
inline const QColor kdeDarkPanel = QColor(32, 35, 38);
// The Plasma panel's colour: a Plasma style with its own colours (Breeze Dark, Breeze Light) decides; else
// the colour scheme's window colour in kdeglobals (or in the named scheme's file); else KDE's defaults.
// Folders are the config folders (user's first) and the data folders.
QColor kdePanelColour(const QStringList& configDirs, const QStringList& dataDirs);
// The same from the session's folders ($XDG_CONFIG_HOME, $XDG_CONFIG_DIRS, the data folders).
QColor kdePanelColour();

// Watches everything the choice depends on and tells when the look changes. On XFCE the panel's dark-mode
// switch is read through xfconf at the start and followed; the tray colours the panel named are passed over
// while the switch stands elsewhere than it stood then, as the panel does not name them again until it
// restarts: a dark colour while the switch is on was named before a switch, whenever that was.
class Watch : public QObject {
    Q_OBJECT
public:
    // iconGeometry: where the status item sits on the screen (empty while unknown); shownGlyph: the icon it
    // shows now, whose pixels on the screen are left out of the panel's.
    explicit Watch(std::function<QRect()> iconGeometry = {}, QObject* parent = nullptr);
    Watch(std::function<QRect()> iconGeometry, std::function<QIcon()> shownGlyph, QObject* parent = nullptr);
    // What is known now, and the look chosen by it: the glyph as drawn.
    Panel panel;
    Look look() const { return shown; }
    // Reads the tray and the desktop's settings again; emits changed() when the look changed, and
    // refreshed() in any case.
    void refresh();
    // How often an X11 tray's colours are read again: the X server tells nothing when a panel is repainted.
    static inline int pollMilliseconds = 2000;
    // How long after a switch of XFCE's dark mode the tray's pixels are left unread, while the panel
    // repaints.
    static inline int repaintMilliseconds = 1000;
    // How long a tray back after a restart may go unread before the glyph's look is chosen without its
    // pixels.
    static inline int returnMilliseconds = 30000;
signals:
    void changed();
    void refreshed();
private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);
    void xfconfChanged(const QString& channel, const QString& property, const QDBusVariant& value);
    void xfconfRemoved(const QString& channel, const QString& property);
    // The same as they come on the bus: taken only from the service's owner.
    void portalSignalled(const QString& group, const QString& key, const QDBusVariant& value,
                         const QDBusMessage& message);
    void xfconfSignalled(const QString& channel, const QString& property, const QDBusVariant& value,
                         const QDBusMessage& message);
    void xfconfRemovalSignalled(const QString& channel, const QString& property, const QDBusMessage& message);
    void ownerChanged(const QString& name, const QString& oldOwner, const QString& newOwner,
                      const QDBusMessage& message);

private:
    // Follows who owns a service's name: asked once without waiting, then told by the bus at each change.
    void followOwner(const QString& name);
    void takeOwner(const QString& name, const QString& owner);
    bool fromOwner(const QString& name, const QDBusMessage& message);
    QHash<QString, QString> owners;   // a service's name -> its unique name; empty while it has none
    QHash<QString, int> ownerChanges; // per name: an answer asked before a change is stale
    QSet<QString> missedWhileUnknown; // names whose signal came before their owner was known: read again
    void take(const QVariant& value);
    void takeDarkMode(bool dark);
    void readTray();
    void askPortal();
    void askStatusNotifierHost();
    void askXfconf();
    void update(const std::function<void()>& change);
    bool holdingForRepaint() const;
    QIcon glyph() const { return shownGlyph ? shownGlyph() : QIcon(); }
    const X11Tray::GlyphShapes& shapes();
    // The panel's pixels around the glyph in the tray's part of XFCE's panel; none (outer) while nothing new
    // was read: the panel is being surveyed.
    std::optional<std::optional<X11Tray::Backdrop>> readProgram(uint32_t tray);
    void startSurvey(uint32_t tray);
    qint64 shapesKey = 0;
    X11Tray::GlyphShapes shapesOfGlyph;
    // The tray's program's panel, surveyed on a worker once per window, size or place of the glyph; read at
    // each poll where the glyph sits.
    std::optional<X11Tray::Survey> surveyed;
    uint32_t surveyedTray = 0;
    X11Tray::GlyphShapes surveyedGlyph;
    bool surveying = false;
    bool surveyFailed = false; // the last survey found no window of the tray's program
    int readingsSinceSurvey = 0;
    int surveyAgainAfter = 1; // readings, while the glyph is not found among the panel's pixels
    int glyphMissing = 0;     // readings in a row that found the glyph's strokes out of their square
    QElapsedTimer glyphLost;  // since the glyph found in the panel was lost there (a move, a resize)
    // From a switch of XFCE's dark mode until the panel read shows the switch: the readings since, and the
    // panel's colour before it.
    std::optional<int> heldReadings;
    std::optional<QColor> mixedOn; // the panel's colour when the edged form was chosen for its mixed tones
    // From the moment a panel whose pixels were read cannot be read (its tray gone, restarting, or another)
    // until it is read again; the time since the tray came back.
    bool trayReturning = false;
    QElapsedTimer trayBack;
    std::optional<X11Tray::Backdrop> lastTaken; // the tray's pixels as last read and taken
    bool lookFromPixels = false;                // the look shown was chosen with the tray's pixels read
    std::optional<QColor> backgroundAtSwitch;
    std::function<QRect()> iconGeometry;
    std::function<QIcon()> shownGlyph;
    std::optional<bool> statusNotifierHost;
    std::optional<uint32_t> trayManager;   // the tray manager window last seen
    std::optional<QColor> namedColour;     // the colour it names for icons, as last read
    std::optional<bool> darkModeWhenNamed; // the panel's dark mode when it named that colour
    Look shown;
    QTimer* poll = nullptr;
    QTimer* repaintWait = nullptr; // running from a switch of XFCE's dark mode until the panel has repainted
};

} // namespace ColorScheme
