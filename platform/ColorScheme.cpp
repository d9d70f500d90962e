#include "platform/ColorScheme.h"

#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "platform/IniText.h"
#include "platform/Paths.h"
#include "platform/X11Display.h"
#include "platform/X11Tray.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDir>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <functional>

namespace ColorScheme {

namespace {

// Two readings of a tray closer than this (in contrast) show the same panel.
constexpr double samePanel = 1.02;

const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString interface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString xfconfService = QStringLiteral("org.xfce.Xfconf");
const QString xfconfPath = QStringLiteral("/org/xfce/Xfconf");
const QString xfconfInterface = QStringLiteral("org.xfce.Xfconf");
const QString panelChannel = QStringLiteral("xfce4-panel");
const QString darkModeProperty = QStringLiteral("/panels/dark-mode");

// The value inside whatever variants wrap it (Read wraps one more than ReadOne does).
QVariant unwrapped(QVariant value) {
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth)
        value = value.value<QDBusVariant>().variant();
    return value;
}

std::optional<uint> unwrap(const QVariant& wrapped) {
    const QVariant value = unwrapped(wrapped);
    bool ok = false;
    const uint number = value.toUInt(&ok);
    return ok ? std::optional<uint>(number) : std::nullopt;
}

// Asks the session bus without waiting and hands the reply (or the error) to `answered` on owner's thread.
// The first wait is two seconds; a service that is there but busy, or still starting, can take longer, and
// its answer is what the glyph is drawn from from then on: a question that got no reply in time is asked
// again with the bus's own patience, until it is answered either way.
void ask(QObject* owner, const QDBusMessage& call, std::function<void(const QDBusMessage&)> answered,
         int timeout = 2000) {
    auto* pending =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, timeout), owner);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, owner,
                     [owner, call, answered = std::move(answered)](QDBusPendingCallWatcher* watcher) mutable {
                         watcher->deleteLater();
                         const QDBusMessage reply = watcher->reply();
                         if (reply.type() == QDBusMessage::ErrorMessage &&
                             reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")) {
                             ask(owner, call, std::move(answered), -1);
                             return;
                         }
                         answered(reply);
                     });
}

// The first of the files (in order of precedence) that has the key.
std::optional<QString> firstValue(const QStringList& files, const QString& group, const QString& key) {
    for (const QString& name : files) {
        const auto text = FileRead::whole(name, nullptr, 1 << 20);
        if (!text)
            continue;
        if (auto value = IniText::value(*text, group, key); value && !value->trimmed().isEmpty())
            return value->trimmed();
    }
    return std::nullopt;
}

// KDE writes colours as "r,g,b" (sometimes with alpha), or by name.
std::optional<QColor> kdeColour(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    const QStringList parts = text->split(QLatin1Char(','));
    if (parts.size() >= 3) {
        bool r = false, g = false, b = false;
        const QColor c(parts[0].trimmed().toInt(&r), parts[1].trimmed().toInt(&g),
                       parts[2].trimmed().toInt(&b));
        return r && g && b && c.isValid() ? std::optional<QColor>(c) : std::nullopt;
    }
    const QColor named = QColor::fromString(*text);
    return named.isValid() ? std::optional<QColor>(named) : std::nullopt;
}

QStringList filesIn(const QStringList& folders, const QString& name) {
    QStringList files;
    for (const QString& folder : folders)
        files << QDir(folder).filePath(name);
    return files;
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

Look lookFor(bool darkPanel) {
    return darkPanel ? Look{QColor(Qt::white), std::nullopt, QStringLiteral("dark")}
                     : Look{QColor(Qt::black), std::nullopt, QStringLiteral("light")};
}

double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {

// Dark: white stands out from it more than black does.
bool isDark(const QColor& c) {
    return contrast(Qt::white, c) > contrast(Qt::black, c);
}

} // namespace

Look lookOn(const QColor& background) {
    return lookFor(isDark(background));
}

double reachedWithMost(const QColor& colour, const QList<QRgb>& pixels) {
    if (pixels.isEmpty())
        return 1;
    // Each distinct colour once: a panel shows few.
    QHash<QRgb, int> counts;
    for (const QRgb p : pixels)
        ++counts[p & RGB_MASK];
    QList<std::pair<double, int>> reached;
    reached.reserve(counts.size());
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        reached.append({contrast(colour, QColor(it.key())), it.value()});
    std::sort(reached.begin(), reached.end());
    // The lowest contrast left once the lowest tenth of the pixels is set aside.
    const qsizetype setAside = pixels.size() / 10;
    qsizetype passed = 0;
    for (const auto& [ratio, count] : reached) {
        passed += count;
        if (passed > setAside)
            return ratio;
    }
    return reached.constLast().first;
}

namespace {

// White with a dark edge: seen on light and dark alike.
Look edged(const QString& panel) {
    return Look{QColor(Qt::white), QColor(0x1e, 0x1e, 0x1e), panel};
}

// How far a colour stands out from the tray's pixels: from most of them where they are known, else from their
// colour.
double standsOut(const QColor& colour, const Panel& panel) {
    return panel.trayPixels.isEmpty() ? contrast(colour, *panel.trayBackground)
                                      : reachedWithMost(colour, panel.trayPixels);
}

// The tray's pixels around the glyph are of about one colour: nine in ten within a shade of the panel's. On
// such a panel black or white stands out by well over 3:1, so the look chosen for it is never the edged one,
// whichever form the glyph is read with.
bool readsPlain(const Panel& panel) {
    if (!panel.trayBackground)
        return false;
    QHash<QRgb, int> counts;
    for (const QRgb p : panel.trayPixels)
        ++counts[p & RGB_MASK];
    qsizetype near = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (contrast(QColor(it.key()), *panel.trayBackground) < 1.1)
            near += it.value();
    return near * 10 >= panel.trayPixels.size() * 9;
}

} // namespace

Look chooseLook(const Panel& panel) {
    // Where the tray's pixels are known they decide: its own icon colour where that stands out from them
    // (a panel given a colour of its own still names the theme's), else black or white.
    // Of the tray's pixels, those around the glyph and under its strokes count: on a panel of several tones
    // the colour that stands out from most of them, and where neither black nor white can, the edged form.
    const Look named{panel.trayColour.value_or(QColor()), std::nullopt, QStringLiteral("tray colour")};
    if (panel.trayBackground) {
        if (panel.trayColour && standsOut(*panel.trayColour, panel) >= enoughContrast)
            return named;
        if (panel.trayPixels.isEmpty())
            return lookOn(*panel.trayBackground);
        const double black = standsOut(Qt::black, panel), white = standsOut(Qt::white, panel);
        if (std::max(black, white) < legibleContrast)
            return edged(QStringLiteral("mixed"));
        return lookFor(white > black);
    }
    // An X11 tray that names its icon colour is obeyed where its pixels are not seen.
    if (panel.trayColour)
        return named;
    // XFCE's panel switched to dark is dark whatever the theme; switched off, the theme decides: the panel
    // is the other kind than the one the tray named its colour for before the switch.
    if (panel.desktop == DesktopKind::xfce && panel.xfceDarkMode.value_or(false))
        return lookFor(true);
    if (panel.desktop == DesktopKind::xfce && panel.xfceDarkMode && panel.staleTrayColour)
        return lookFor(isDark(*panel.staleTrayColour));
    // GNOME's top bar, where the AppIndicator extension shows the item, is dark in both its styles.
    if (panel.desktop == DesktopKind::gnome && panel.route != TrayRoute::xembed)
        return lookFor(true);
    if (panel.desktop == DesktopKind::kde && panel.kdePanel)
        return lookFor(isDark(*panel.kdePanel));
    if (panel.preference == Preference::dark || panel.preference == Preference::light)
        return lookFor(panel.preference == Preference::dark);
    // Nothing known: white with a dark edge is seen on light and dark panels alike.
    return edged(QStringLiteral("unknown"));
}

QColor kdePanelColour(const QStringList& configDirs, const QStringList& dataDirs) {
    const QStringList plasmarc = filesIn(configDirs, QStringLiteral("plasmarc"));
    const QString style =
        firstValue(plasmarc, QStringLiteral("Theme"), QStringLiteral("name")).value_or(QString());
    if (style == QLatin1String("breeze-dark"))
        return kdeDarkPanel;
    if (style == QLatin1String("breeze-light"))
        return kdeDefaultPanel;
    const QStringList kdeglobals = filesIn(configDirs, QStringLiteral("kdeglobals"));
    if (const auto window = kdeColour(
            firstValue(kdeglobals, QStringLiteral("Colors:Window"), QStringLiteral("BackgroundNormal"))))
        return *window;
    const QString scheme =
        firstValue(kdeglobals, QStringLiteral("General"), QStringLiteral("ColorScheme")).value_or(QString());
    if (!scheme.isEmpty() && !scheme.contains(QLatin1Char('/'))) {
        const QStringList schemeFiles =
            filesIn(dataDirs, QStringLiteral("color-schemes/") + scheme + ".colors");
        if (const auto window = kdeColour(
                firstValue(schemeFiles, QStringLiteral("Colors:Window"), QStringLiteral("BackgroundNormal"))))
            return *window;
        if (scheme == QLatin1String("BreezeDark"))
            return kdeDarkPanel;
    }
    return kdeDefaultPanel;
}

QColor kdePanelColour() {
    QStringList config{Paths::configHome()};
    const QString dirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
    config << (dirs.isEmpty() ? QStringList{QStringLiteral("/etc/xdg")}
                              : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts));
    return kdePanelColour(config, QStringList{Paths::dataHome()} + Paths::dataDirs());
}

Watch::Watch(std::function<QRect()> geometry, QObject* parent) : Watch(std::move(geometry), {}, parent) {}

Watch::Watch(std::function<QRect()> geometry, std::function<QIcon()> glyph, QObject* parent)
    : QObject(parent), iconGeometry(std::move(geometry)), shownGlyph(std::move(glyph)) {
    panel.desktop = DesktopSession::current();
    if (panel.desktop == DesktopKind::kde)
        panel.kdePanel = kdePanelColour();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // The slot's argument type must be known to the meta-type system before QtDBus can match the
        // signal to it; without it no match rule is added and the signal never arrives.
        qRegisterMetaType<QDBusVariant>();
        // Matched by path and interface, not by the service's name: for a name Qt asks the bus who owns it
        // and waits for the answer on this thread, as long as a bus that does not answer takes. Any client
        // can send these: the sender is checked against the owner, learned without waiting.
        followOwner(service);
        bus.connect(QString(), path, interface, QStringLiteral("SettingChanged"), this,
                    SLOT(portalSignalled(QString, QString, QDBusVariant, QDBusMessage)));
        askPortal();
        askStatusNotifierHost();
        if (panel.desktop == DesktopKind::xfce) {
            followOwner(xfconfService);
            bus.connect(QString(), xfconfPath, xfconfInterface, QStringLiteral("PropertyChanged"), this,
                        SLOT(xfconfSignalled(QString, QString, QDBusVariant, QDBusMessage)));
            bus.connect(QString(), xfconfPath, xfconfInterface, QStringLiteral("PropertyRemoved"), this,
                        SLOT(xfconfRemovalSignalled(QString, QString, QDBusMessage)));
            askXfconf();
        }
    }
    shown = chooseLook(panel);
    refresh();
    if (X11Display::connection()) {
        poll = new QTimer(this);
        poll->setInterval(pollMilliseconds);
        connect(poll, &QTimer::timeout, this, &Watch::refresh);
        poll->start();
    }
}

void Watch::refresh() {
    update([this] { readTray(); });
    emit refreshed();
}

void Watch::readTray() {
    // The tray manager is asked once per look; its colours are read from it.
    const auto tray = X11Display::connection() ? X11Tray::manager() : std::nullopt;
    const auto colour = tray ? X11Tray::iconColour(*tray) : std::nullopt;
    const bool trayLeft = trayManager && tray != trayManager;
    // A new tray, or colours named anew (a restarted panel may come back under the same window), were named
    // with the panel's dark mode as it stands now.
    if (tray != trayManager || colour != namedColour) {
        trayManager = tray;
        namedColour = colour;
        darkModeWhenNamed = panel.xfceDarkMode;
    }
    panel.route = statusNotifierHost.value_or(false) ? TrayRoute::statusNotifier
                  : tray                             ? TrayRoute::xembed
                                                     : TrayRoute::unknown;
    // The tray gone, or another in its place, where its pixels were read or are to be: its colours count once
    // its panel has been read (below).
    const bool readsPixels = panel.route == TrayRoute::xembed ? iconGeometry && !iconGeometry().isEmpty()
                                                              : panel.route == TrayRoute::statusNotifier &&
                                                                    panel.desktop == DesktopKind::xfce;
    if (trayLeft && (panel.trayBackground || readsPixels)) {
        trayReturning = true;
        trayBack.invalidate();
    }
    // XFCE's tray is also the StatusNotifierItem host: an item shown through it sits in the tray's own part
    // of the panel. While the panel repaints after a switch of its dark mode nothing is read: what was read
    // before stays until then.
    std::optional<std::optional<X11Tray::Backdrop>> read;
    if (repaintWait && repaintWait->isActive())
        read = std::nullopt;
    else if (panel.route == TrayRoute::xembed) {
        // Dropped where a window lies over the icon or the icon is not in the tray: what was read stays.
        const X11Tray::Reading reading =
            X11Tray::readIcon(iconGeometry ? iconGeometry() : QRect(), shapes(), lastTaken);
        if (!reading.covered)
            read = reading.backdrop;
    } else if (panel.route == TrayRoute::statusNotifier && panel.desktop == DesktopKind::xfce && tray)
        read = readProgram(*tray);
    else
        read = std::optional<X11Tray::Backdrop>();
    // A panel read before that cannot be read now: its tray gone, or coming back after a restart (under the
    // window it had, or another). The glyph keeps its look until the panel has been read again, whatever
    // colour the tray names meanwhile; for a while at most once the tray is back.
    if (read && !*read && panel.trayBackground && !trayReturning) {
        trayReturning = true;
        trayBack.invalidate();
    }
    if (trayReturning) {
        if (tray && !trayBack.isValid())
            trayBack.start();
        if (read && *read)
            trayReturning = false;
        else if (trayBack.isValid() && trayBack.hasExpired(returnMilliseconds))
            trayReturning = false;
        else
            read = std::nullopt;
    }
    if (read) {
        const std::optional<X11Tray::Backdrop>& backdrop = *read;
        lastTaken = backdrop;
        // A reading a shade off the last one (a dithered panel, the glyph's own edges) is the same panel.
        if (!backdrop || !panel.trayBackground ||
            contrast(backdrop->colour, *panel.trayBackground) >= samePanel)
            panel.trayBackground =
                backdrop ? std::optional<QColor>(backdrop->colour) : std::optional<QColor>();
        panel.trayPixels = backdrop ? backdrop->pixels : QList<QRgb>();
        // After a switch of XFCE's dark mode, the panel may take longer than the wait to repaint: the look
        // is held until a reading shows another panel than before the switch, or for a few readings.
        if (heldReadings && (!backdrop || !backgroundAtSwitch || ++*heldReadings >= 3 ||
                             contrast(backdrop->colour, *backgroundAtSwitch) >= samePanel))
            heldReadings.reset();
    }
    // A colour named before a switch of XFCE's dark mode is passed over, and so is a dark one while the
    // switch is on, whenever it was named; one like the tray's own pixels fails the choice's contrast.
    const bool stale =
        (darkModeWhenNamed && panel.xfceDarkMode && *darkModeWhenNamed != *panel.xfceDarkMode) ||
        (colour && panel.desktop == DesktopKind::xfce && panel.xfceDarkMode.value_or(false) &&
         isDark(*colour));
    panel.trayColour = stale ? std::nullopt : colour;
    panel.staleTrayColour = stale ? colour : std::nullopt;
}

const X11Tray::GlyphShapes& Watch::shapes() {
    const QIcon icon = glyph();
    if (icon.cacheKey() != shapesKey) {
        shapesKey = icon.cacheKey();
        shapesOfGlyph = X11Tray::GlyphShapes(icon);
    }
    return shapesOfGlyph;
}

std::optional<std::optional<X11Tray::Backdrop>> Watch::readProgram(uint32_t tray) {
    // Looking for the glyph among the panel's pixels takes time that grows with the panel: it is done on a
    // worker, once per window and size of the panel (and again when the glyph has moved in it), and each
    // reading reads only the pixels of the glyph's square.
    if (surveyed && surveyedTray != tray) {
        surveyed.reset();
        glyphLost.invalidate();
    }
    if (!surveyed) {
        if (surveyFailed && !surveying && surveyedTray == tray) {
            // No window of the tray's program was shown: asked again at the next reading.
            surveyFailed = false;
            return std::optional<X11Tray::Backdrop>();
        }
        startSurvey(tray);
        return std::nullopt;
    }
    const X11Tray::Reading reading = X11Tray::read(*surveyed, shapes(), lastTaken);
    if (reading.moved) {
        // The panel moved or was resized: where the glyph was found, the look chosen there stays until it is
        // found again in its new place.
        if (surveyed->square && !glyphLost.isValid())
            glyphLost.start();
        surveyed.reset();
        startSurvey(tray);
        return std::nullopt;
    }
    // A window over the glyph's square (the card, a menu, another program's): nothing is read meanwhile.
    if (reading.covered)
        return std::nullopt;
    ++readingsSinceSurvey;
    if (!surveyed->square) {
        // Not found: looked for again when the glyph drawn changes, and now and then, less often each time.
        if (!(surveyedGlyph == shapes()) || readingsSinceSurvey >= surveyAgainAfter) {
            surveyAgainAfter = qMin(surveyAgainAfter * 2, 16);
            startSurvey(tray);
        }
        // Lost since it was found: what was read around it stays meanwhile, for a while at most. The panel's
        // middle row is not what the glyph sits on (on a panel of bands or stripes, one of its tones).
        if (glyphLost.isValid() && !glyphLost.hasExpired(returnMilliseconds))
            return std::nullopt;
        return reading.backdrop;
    }
    if (!reading.backdrop) {
        // The glyph's strokes are not in their square: a glyph just drawn anew the panel has not shown yet,
        // or one that moved. What was read before stays meanwhile.
        if (++glyphMissing >= 3) {
            glyphMissing = 0;
            if (!glyphLost.isValid())
                glyphLost.start();
            startSurvey(tray);
        }
        return std::nullopt;
    }
    glyphMissing = 0;
    glyphLost.invalidate();
    return reading.backdrop;
}

void Watch::startSurvey(uint32_t tray) {
    if (surveying)
        return;
    surveying = true;
    const X11Tray::GlyphShapes glyph = shapes();
    QPointer<Watch> self(this);
    Dispatch::inBackground([self, tray, glyph] {
        const auto found = X11Tray::survey(tray, glyph);
        Dispatch::onMain([self, tray, glyph, found] {
            if (!self)
                return;
            self->surveying = false;
            self->surveyed = found;
            self->surveyedTray = tray;
            self->surveyedGlyph = glyph;
            self->surveyFailed = !found;
            self->readingsSinceSurvey = 0;
            self->glyphMissing = 0;
            if (found && found->square)
                self->surveyAgainAfter = 1;
            self->refresh();
        });
    });
}

bool Watch::holdingForRepaint() const {
    // A switch of XFCE's dark mode where the tray's pixels are seen: the look is chosen once, from the panel
    // as it shows itself after the switch, never in between from the panel as it was.
    return panel.trayBackground && ((repaintWait && repaintWait->isActive()) || heldReadings);
}

void Watch::update(const std::function<void()>& change) {
    change();
    if (holdingForRepaint())
        return;
    if (trayReturning) {
        // A look chosen from the panel's pixels stays; one chosen without them (a colour the tray named for a
        // panel not read) gives way to the edged form, seen on any panel.
        if (!lookFromPixels && shown != edged(QStringLiteral("unknown"))) {
            shown = edged(QStringLiteral("unknown"));
            mixedOn.reset();
            emit changed();
        }
        return;
    }
    Look next = chooseLook(panel);
    // Near the middle black and white both stand out: the one drawn stays while it still does, so that no
    // reading can tip the glyph to and fro.
    const bool blackOrWhite = !shown.outline && (shown.colour == Qt::black || shown.colour == Qt::white);
    if (panel.trayBackground && next.panel != QLatin1String("tray colour") && blackOrWhite &&
        standsOut(shown.colour, panel) >= enoughContrast)
        next = shown;
    // The edged form given for a panel of mixed tones stays while the panel shows the same: the pixels
    // around the glyph are read with the glyph drawn in another form, and must not tip it back and forth.
    // A panel that reads plain again (a window that lay over the glyph is gone) gets the plain look back.
    if (panel.trayBackground && shown.panel == QLatin1String("mixed") && next.panel != shown.panel &&
        mixedOn && contrast(*mixedOn, *panel.trayBackground) < samePanel && !readsPlain(panel))
        next = shown;
    lookFromPixels = panel.trayBackground.has_value();
    if (next != shown)
        mixedOn = next.panel == QLatin1String("mixed") ? panel.trayBackground : std::nullopt;
    if (next != shown) {
        shown = next;
        emit changed();
    }
}

void Watch::askPortal() {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Read"));
    call << appearance << colorSchemeKey;
    ask(this, call, [this](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            take(reply.arguments().first());
    });
}

// The route Qt takes: a StatusNotifierItem when a host is registered with the watcher, else the X11 tray.
void Watch::askStatusNotifierHost() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.kde.StatusNotifierWatcher")
         << QStringLiteral("IsStatusNotifierHostRegistered");
    ask(this, call, [this](const QDBusMessage& reply) {
        const bool host =
            reply.type() == QDBusMessage::ReplyMessage && unwrapped(reply.arguments().value(0)).toBool();
        if (statusNotifierHost != host) {
            statusNotifierHost = host;
            refresh();
        }
    });
}

void Watch::askXfconf() {
    QDBusMessage call = QDBusMessage::createMethodCall(xfconfService, xfconfPath, xfconfInterface,
                                                       QStringLiteral("GetProperty"));
    call << panelChannel << darkModeProperty;
    ask(this, call, [this](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            takeDarkMode(unwrapped(reply.arguments().first()).toBool());
        } else if (reply.errorName() == QLatin1String("org.xfce.Xfconf.Error.PropertyNotFound")) {
            // Never switched: the panel's default, off.
            takeDarkMode(false);
        }
    });
}

void Watch::followOwner(const QString& name) {
    const QString bus = QStringLiteral("org.freedesktop.DBus");
    const QString busPath = QStringLiteral("/org/freedesktop/DBus");
    // Only this name's changes; the sender (the bus itself) is checked as they come, not named here.
    QDBusConnection::sessionBus().connect(QString(), busPath, bus, QStringLiteral("NameOwnerChanged"), {name},
                                          QString(), this,
                                          SLOT(ownerChanged(QString, QString, QString, QDBusMessage)));
    QDBusMessage call = QDBusMessage::createMethodCall(bus, busPath, bus, QStringLiteral("GetNameOwner"));
    call << name;
    const int asked = ownerChanges.value(name);
    ask(this, call, [this, name, asked](const QDBusMessage& reply) {
        if (ownerChanges.value(name) != asked)
            return;
        takeOwner(name, reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toString()
                                                                   : QString());
    });
}

void Watch::ownerChanged(const QString& name, const QString&, const QString& newOwner,
                         const QDBusMessage& message) {
    if (message.service() != QLatin1String("org.freedesktop.DBus") ||
        (name != service && name != xfconfService))
        return;
    ++ownerChanges[name];
    takeOwner(name, newOwner);
}

void Watch::takeOwner(const QString& name, const QString& owner) {
    owners.insert(name, owner);
    // What came while the owner was not known is read from the service instead.
    if (!owner.isEmpty() && missedWhileUnknown.remove(name)) {
        if (name == service)
            askPortal();
        else
            askXfconf();
    }
}

bool Watch::fromOwner(const QString& name, const QDBusMessage& message) {
    const auto owner = owners.constFind(name);
    if (owner == owners.cend()) {
        missedWhileUnknown.insert(name);
        return false;
    }
    return !owner->isEmpty() && message.service() == *owner;
}

void Watch::portalSignalled(const QString& group, const QString& key, const QDBusVariant& value,
                            const QDBusMessage& message) {
    if (fromOwner(service, message))
        settingChanged(group, key, value);
}

void Watch::xfconfSignalled(const QString& channel, const QString& property, const QDBusVariant& value,
                            const QDBusMessage& message) {
    if (fromOwner(xfconfService, message))
        xfconfChanged(channel, property, value);
}

void Watch::xfconfRemovalSignalled(const QString& channel, const QString& property,
                                   const QDBusMessage& message) {
    if (fromOwner(xfconfService, message))
        xfconfRemoved(channel, property);
}

void Watch::xfconfChanged(const QString& channel, const QString& property, const QDBusVariant& value) {
    if (channel == panelChannel && property == darkModeProperty)
        takeDarkMode(value.variant().toBool());
}

void Watch::xfconfRemoved(const QString& channel, const QString& property) {
    if (channel == panelChannel && property == darkModeProperty)
        takeDarkMode(false);
}

void Watch::takeDarkMode(bool dark) {
    // The first answer: colours already named were named with the panel as it is now, unless they are no
    // colours for it (a dark one while the switch is on, or one of the same kind as the tray's own pixels):
    // then the switch was turned since the panel started.
    if (!panel.xfceDarkMode && !darkModeWhenNamed) {
        std::optional<QColor> pixels = panel.trayBackground;
        // Without a reading yet, the panel's colour as a survey finds it, without looking for the glyph:
        // among the whole panel's pixels its own do not count.
        if (!pixels && surveyed && surveyedTray == trayManager)
            pixels = surveyed->colour;
        if (!pixels && trayManager && panel.desktop == DesktopKind::xfce)
            pixels = X11Tray::programColour(*trayManager);
        const bool forTheOtherPanel = namedColour && ((dark && isDark(*namedColour)) ||
                                                      (pixels && isDark(*namedColour) == isDark(*pixels)));
        darkModeWhenNamed = forTheOtherPanel ? !dark : dark;
    }
    // Switched while running: the tray's pixels show the panel as it was until the panel has repainted, so
    // they are read again only a moment later.
    if (panel.xfceDarkMode && *panel.xfceDarkMode != dark) {
        if (!repaintWait) {
            repaintWait = new QTimer(this);
            repaintWait->setSingleShot(true);
            connect(repaintWait, &QTimer::timeout, this, &Watch::refresh);
        }
        repaintWait->start(repaintMilliseconds);
        backgroundAtSwitch = panel.trayBackground;
        heldReadings = 0;
    }
    update([this, dark] {
        panel.xfceDarkMode = dark;
        readTray();
    });
}

void Watch::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group == appearance && key == colorSchemeKey) {
        take(QVariant::fromValue(value));
        return;
    }
    // KDE's portal tells its own settings' changes; its colour scheme or Plasma style may have changed.
    if (panel.desktop == DesktopKind::kde && group.startsWith(QLatin1String("org.kde.")))
        update([this] { panel.kdePanel = kdePanelColour(); });
}

void Watch::take(const QVariant& value) {
    const auto number = unwrap(value);
    if (!number)
        return;
    const Preference next = fromPortalValue(*number);
    update([this, next] {
        panel.preference = next;
        if (panel.desktop == DesktopKind::kde)
            panel.kdePanel = kdePanelColour();
    });
}

} // namespace ColorScheme
