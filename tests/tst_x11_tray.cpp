// The status glyph in a real X11 system tray (trayer under Xvfb) on a desktop that states no preference:
// it stands out from a light tray and from a dark one, follows the tray when another one takes its place,
// takes the colour a tray names for its icons, stands out from a tray as small as its icons over a
// wallpaper of the other kind, keeps its look while a window lies over it, and follows XFCE's panel when its
// dark mode is switched while running. On XFCE's real panel, whose tray shows it as a StatusNotifierItem, it
// stands out whichever way the panel's dark mode was switched, before the start or while running, and while
// the panel restarts.

#include "platform/ColorScheme.h"
#include "platform/DesktopSession.h"
#include "platform/Dispatch.h"
#include "platform/Paths.h"
#include "platform/X11Display.h"
#include "platform/X11Tray.h"
#include "shell/MenuBarGlyph.h"
#include "test_support.h"
#include "thread_sanitizer.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>

namespace {

// What the screen shows in a rectangle (global coordinates).
QImage screenPixels(const QRect& area) {
    xcb_connection_t* c = X11Display::connection();
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, X11Display::root(), int16_t(area.x()), int16_t(area.y()),
                      uint16_t(area.width()), uint16_t(area.height()), ~0u),
        nullptr);
    if (!image)
        return {};
    QImage copy;
    if (xcb_get_image_data_length(image) >= area.width() * area.height() * 4)
        copy = QImage(xcb_get_image_data(image), area.width(), area.height(), area.width() * 4,
                      QImage::Format_RGB32)
                   .copy();
    std::free(image);
    return copy;
}

double luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void setTrayColours(uint32_t tray, const std::optional<QColor>& normal) {
    xcb_connection_t* c = X11Display::connection();
    const xcb_atom_t atom = X11Display::atom("_NET_SYSTEM_TRAY_COLORS");
    if (!normal) {
        xcb_delete_property(c, tray, atom);
    } else {
        const QRgba64 n = normal->rgba64();
        const uint32_t values[12] = {n.red(), n.green(), n.blue(), 0xffff, 0,      0,
                                     0xffff,  0xffff,    0,        0,      0xffff, 0};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, tray, atom, XCB_ATOM_CARDINAL, 32, 12, values);
    }
    xcb_flush(c);
}

// Pixels of the screen's top strip, where the panel sits, that stand out from the strip's own colour at 4.5:1
// or more.
struct Strip {
    QColor background;
    int standingOut = 0;
    double best = 1;
};
Strip topStrip(int height) {
    Strip strip;
    const QImage pixels =
        screenPixels(QRect(0, 0, QGuiApplication::primaryScreen()->geometry().width(), height));
    strip.background = X11Tray::dominantColour(pixels).value_or(QColor());
    for (int y = 0; y < pixels.height(); ++y)
        for (int x = 0; x < pixels.width(); ++x) {
            const double c = contrast(pixels.pixelColor(x, y), strip.background);
            strip.best = std::max(strip.best, c);
            strip.standingOut += c >= 4.5;
        }
    return strip;
}

// XFCE's settings daemon as the session starts it: the program its D-Bus service file names.
QString xfconfDaemon() {
    const auto text = readAll(QStringLiteral("/usr/share/dbus-1/services/org.xfce.Xfconf.service"));
    const auto found = QRegularExpression(QStringLiteral("(?m)^Exec=(\\S+)")).match(QString::fromUtf8(text));
    return found.hasMatch() ? found.captured(1) : QString();
}

// One top panel of XFCE's, its tray alone in it, with dark mode as given.
QByteArray xfcePanelSettings(bool dark, int size) {
    return QByteArrayLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value=")") +
           (dark ? "true" : "false") + QByteArrayLiteral(R"("/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="icon-size" type="uint" value="16"/>
      <property name="size" type="uint" value=")") +
           QByteArray::number(size) + QByteArrayLiteral(R"("/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)");
}

bool serviceOnBus(const QString& name) {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

bool statusNotifierHostRegistered() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.kde.StatusNotifierWatcher")
         << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage &&
           reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
}

void stopProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000))
        process.kill();
    process.waitForFinished(5000);
}

// A window of another X client in one colour: an override-redirect one on the root (over whatever is
// there), or a child of a window of another program's (a part of it).
class OtherWindow {
public:
    OtherWindow(const QRect& area, const QColor& colour, xcb_window_t parent = XCB_NONE)
        : connection(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        window = xcb_generate_id(connection);
        const uint32_t values[] = {colour.rgb() & 0xffffff, 1};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, parent ? parent : screen->root,
                          int16_t(area.x()), int16_t(area.y()), uint16_t(area.width()),
                          uint16_t(area.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection, window);
        xcb_flush(connection);
    }
    ~OtherWindow() { xcb_disconnect(connection); }
    OtherWindow(const OtherWindow&) = delete;
    OtherWindow& operator=(const OtherWindow&) = delete;
    void hide() {
        xcb_unmap_window(connection, window);
        xcb_flush(connection);
    }

private:
    xcb_connection_t* connection;
    xcb_window_t window = XCB_NONE;
};

// The root's child shown at a point (global coordinates).
xcb_window_t topLevelAt(const QPoint& at) {
    xcb_connection_t* c = X11Display::connection();
    xcb_translate_coordinates_reply_t* place =
        xcb_translate_coordinates_reply(c,
                                        xcb_translate_coordinates(c, X11Display::root(), X11Display::root(),
                                                                  int16_t(at.x()), int16_t(at.y())),
                                        nullptr);
    const xcb_window_t child = place ? place->child : XCB_NONE;
    std::free(place);
    return child;
}

// Where a child of the root sits.
QPoint topLeftOf(xcb_window_t window) {
    xcb_connection_t* c = X11Display::connection();
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    const QPoint at = geometry ? QPoint(geometry->x, geometry->y) : QPoint();
    std::free(geometry);
    return at;
}

} // namespace

QString describe(const ColorScheme::Watch& watch) {
    const ColorScheme::Panel& p = watch.panel;
    return "route " + QString::number(int(p.route)) + " tray colour " +
           (p.trayColour ? p.trayColour->name() : "-") + " background " +
           (p.trayBackground ? p.trayBackground->name() : "-") + " look " + watch.look().panel;
}

class TestX11Tray : public QObject {
    Q_OBJECT
    QProcess tray;

    // A tray 120 pixels wide, or (iconSized) as wide as its icons.
    void startTray(const QString& tint, bool iconSized = false) {
        stopTray();
        const QStringList width = iconSized ? QStringList{"--widthtype", "request"}
                                            : QStringList{"--widthtype", "pixel", "--width", "120"};
        tray.start(QStringLiteral("trayer"),
                   QStringList{"--edge", "top", "--align", "right"} + width +
                       QStringList{"--height", "24", "--transparent", "true", "--alpha", "0", "--tint", tint,
                                   "--SetDockType", "false"});
        QVERIFY2(tray.waitForStarted(5000), "trayer is not installed");
        QVERIFY(Dispatch::runLoopUntil([] { return X11Tray::manager().has_value(); }, 10));
    }
    void stopTray() {
        if (tray.state() == QProcess::NotRunning)
            return;
        tray.terminate();
        tray.waitForFinished(5000);
        Dispatch::runLoopUntil([] { return !X11Tray::manager().has_value(); }, 5);
    }

    // The glyph on the screen stands out from the tray around it: the panel's own colour next to the icon
    // (where the tray reaches beyond the icon), and the strongest contrast of any pixel of the icon against
    // what its square shows.
    void glyphStandsOut(const QSystemTrayIcon& icon, const QString& label, bool darkPanel,
                        bool besideIsPanel = true) {
        QColor panel, behind;
        double best = 1;
        const auto measure = [&] {
            const QRect shown = icon.geometry();
            const QRect area = shown.adjusted(-4, 0, 4, 0) & QGuiApplication::primaryScreen()->geometry();
            const QImage around = shown.isEmpty() ? QImage() : screenPixels(area);
            if (around.isNull())
                return false;
            const QRect inside = shown.translated(-area.topLeft());
            panel = X11Tray::dominantColour(around, inside).value_or(QColor());
            // What most of the icon's square shows is what the glyph is seen against: the tray's own
            // background shows through it.
            behind = X11Tray::dominantColour(around.copy(inside)).value_or(QColor());
            best = 1;
            for (int y = inside.top(); y <= inside.bottom(); ++y)
                for (int x = inside.left(); x <= inside.right(); ++x)
                    best = std::max(best, contrast(around.pixelColor(x, y), behind));
            return best >= 4.5 && (behind.lightnessF() < 0.5) == darkPanel &&
                   (!besideIsPanel || contrast(panel, behind) < 1.2);
        };
        // Bounded: the tray embeds and paints the icon in its own time.
        QVERIFY2(Dispatch::runLoopUntil(measure, 5),
                 qPrintable(label + ": panel " + panel.name() + ", behind the glyph " + behind.name() +
                            ", contrast " + QString::number(best)));
    }

    // Shows the icon with the glyph the watch chooses, drawn again at each change, as the status item does.
    static void showFollowing(QSystemTrayIcon& icon, ColorScheme::Watch& watch) {
        icon.setIcon(menuBarIcon(std::nullopt, watch.look()));
        connect(&watch, &ColorScheme::Watch::changed, &icon,
                [&icon, &watch] { icon.setIcon(menuBarIcon(std::nullopt, watch.look())); });
        icon.show();
    }

    // Each real-panel row runs in a child process of its own with its own bus, as Qt chooses the tray's
    // route once per process.
    static bool inOwnSession() { return qEnvironmentVariableIsSet("ORVALIN_TEST_XFCE_PANEL_CHILD"); }
    static void runRowInOwnSession() {
        const QString busConfig = QStringLiteral(ORVALIN_TEST_DATA "/../dbus/session.conf");
        QMap<QString, QString> extra{{"ORVALIN_TEST_XFCE_PANEL_CHILD", "1"}, {"NO_AT_BRIDGE", "1"}};
        // The icon goes through the panel's StatusNotifierItem host, where Qt's D-Bus keeps the meta-objects
        // of the interfaces it built to the end; only the slow unwinder reaches their name (lsan.supp).
        if (qEnvironmentVariableIsSet("ASAN_OPTIONS"))
            extra.insert("ASAN_OPTIONS", qEnvironmentVariable("ASAN_OPTIONS") + ":fast_unwind_on_malloc=0");
        QVERIFY(passesInChild(QString::fromLatin1(QTest::currentTestFunction()) + ":" +
                                  QString::fromLatin1(QTest::currentDataTag()),
                              extra, nullptr, {"dbus-run-session", "--config-file=" + busConfig, "--"}));
    }

    // XFCE's own panel (xfce4-panel with its tray) and its settings daemon, on the child's private bus.
    struct XfcePanel {
        QProcess xfconfd, panel;
        void start(bool dark, int size = 26) {
            QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no private session bus");
            const QString daemon = xfconfDaemon();
            QVERIFY2(!daemon.isEmpty(), "XFCE's settings daemon (package xfconf) is not installed");
            QVERIFY(writeBytes(Paths::configHome() + "/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml",
                               xfcePanelSettings(dark, size)));
            xfconfd.start(daemon, {});
            QVERIFY(xfconfd.waitForStarted(5000));
            QVERIFY(Dispatch::runLoopUntil([] { return serviceOnBus("org.xfce.Xfconf"); }, 30));
            panel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            panel.start(QStringLiteral("xfce4-panel"), {});
            QVERIFY2(panel.waitForStarted(5000), "xfce4-panel is not installed");
            // Up: its tray names its icons' colour, and hosts StatusNotifierItems.
            QVERIFY(Dispatch::runLoopUntil(
                [] {
                    const auto tray = X11Tray::manager();
                    return tray && X11Tray::iconColour(*tray) && statusNotifierHostRegistered();
                },
                60));
        }
        ~XfcePanel() {
            stopProcess(panel);
            Dispatch::runLoopUntil([] { return !X11Tray::manager().has_value(); }, 10);
            stopProcess(xfconfd);
        }
    };

    // Gives XFCE's panel a background colour of its own, and waits until it shows it.
    static void paintPanel(const QColor& colour) {
        const auto number = [](double v) { return QString::number(v, 'f', 4); };
        QCOMPARE(QProcess::execute(QStringLiteral("xfconf-query"),
                                   {"-c", "xfce4-panel", "-p", "/panels/panel-1/background-style", "-n", "-t",
                                    "uint", "-s", "1"}),
                 0);
        QCOMPARE(QProcess::execute(QStringLiteral("xfconf-query"), {"-c",
                                                                    "xfce4-panel",
                                                                    "-p",
                                                                    "/panels/panel-1/background-rgba",
                                                                    "-n",
                                                                    "-t",
                                                                    "double",
                                                                    "-t",
                                                                    "double",
                                                                    "-t",
                                                                    "double",
                                                                    "-t",
                                                                    "double",
                                                                    "-s",
                                                                    number(colour.redF()),
                                                                    "-s",
                                                                    number(colour.greenF()),
                                                                    "-s",
                                                                    number(colour.blueF()),
                                                                    "-s",
                                                                    "1"}),
                 0);
        Strip strip;
        QVERIFY2(Dispatch::runLoopUntil(
                     [&] {
                         strip = topStrip(26);
                         return strip.background.isValid() &&
                                qAbs(strip.background.red() - colour.red()) <= 2 &&
                                qAbs(strip.background.green() - colour.green()) <= 2 &&
                                qAbs(strip.background.blue() - colour.blue()) <= 2;
                     },
                     30),
                 qPrintable("the panel shows " + strip.background.name()));
    }

    // What already stands out on the panel before the glyph is there (its handle's dark lines, on a panel of
    // the middle), once it is steady; -1 when it never is.
    static int standingOutBeforeTheGlyph() {
        int before = -1;
        const bool steady = Dispatch::runLoopUntil(
            [&] {
                const int now = topStrip(26).standingOut;
                const bool same = now == before;
                before = now;
                return same;
            },
            30);
        return steady ? before : -1;
    }

    static bool panelIsDark(bool dark) {
        return Dispatch::runLoopUntil(
            [dark] {
                const QColor back = topStrip(26).background;
                return back.isValid() && (back.lightnessF() < 0.5) == dark;
            },
            30);
    }

    // The glyph's strokes at the panel's icon size stand out from the panel: some tens of pixels more than
    // stood out before it came.
    static void glyphStandsOutOnThePanel(const ColorScheme::Watch& watch, int before, const QString& when) {
        Strip strip;
        QVERIFY2(Dispatch::runLoopUntil(
                     [&] {
                         strip = topStrip(26);
                         return strip.standingOut >= before + 20;
                     },
                     30),
                 qPrintable(when + ": panel " + strip.background.name() + ", " +
                            QString::number(strip.standingOut) + " pixels stand out (" +
                            QString::number(before) + " before the glyph), best contrast " +
                            QString::number(strip.best) + "; " + describe(watch)));
    }

private slots:
    void initTestCase() {
        QVERIFY2(X11Display::connection(), "no X display");
        DesktopSession::desktopOverride = DesktopKind::xfce;
        ColorScheme::Watch::pollMilliseconds = 200;
    }
    void cleanupTestCase() {
        stopTray();
        DesktopSession::desktopOverride.reset();
    }

    // Paints the root window, the wallpaper around a small tray, in one colour; invalid: the server's own.
    static void setWallpaper(const QColor& colour) {
        xcb_connection_t* c = X11Display::connection();
        if (colour.isValid()) {
            const uint32_t pixel = colour.rgb() & 0xffffff;
            xcb_change_window_attributes(c, X11Display::root(), XCB_CW_BACK_PIXEL, &pixel);
        } else {
            const uint32_t none = XCB_BACK_PIXMAP_NONE;
            xcb_change_window_attributes(c, X11Display::root(), XCB_CW_BACK_PIXMAP, &none);
        }
        xcb_clear_area(c, 0, X11Display::root(), 0, 0, 0, 0);
        xcb_flush(c);
    }

    // A panel of two tones that stand apart, or of noise, with the glyph drawn on it in either of two
    // colours: the panel's colour read beside the glyph is the same both ways, whether the glyph's square is
    // known or found among the panel's pixels.
    void panelReadBesideTheGlyph_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<int>("side");
        for (const char* pattern : {"stripes", "noise"})
            for (int side : {16, 22, 24})
                QTest::addRow("%s, %d px", pattern, side) << pattern << side;
    }
    void panelReadBesideTheGlyph() {
        QFETCH(QString, pattern);
        QFETCH(int, side);
        QImage panel(120, 26, QImage::Format_RGB32);
        quint32 seed = 72;
        for (int y = 0; y < panel.height(); ++y)
            for (int x = 0; x < panel.width(); ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int grey = pattern == "stripes" ? ((x / 2) % 2 ? 235 : 20) : int(seed >> 24);
                panel.setPixel(x, y, qRgb(grey, grey, grey));
            }
        const QPoint at(70, (26 - side) / 2);
        std::optional<QColor> first;
        for (const QColor& colour : {QColor(0x2e, 0x34, 0x36), QColor(Qt::white)}) {
            const QIcon glyph = menuBarIcon(std::nullopt, ColorScheme::Look{colour, std::nullopt, "light"});
            QImage shown = panel;
            {
                QPainter painter(&shown);
                glyph.paint(&painter, QRect(at, QSize(side, side)));
            }
            const auto found = X11Tray::findGlyph(shown, glyph);
            QCOMPARE(found, std::optional<QRect>(QRect(at, QSize(side, side))));
            const auto known = X11Tray::dominantColour(shown, glyph, side, at);
            QVERIFY(known);
            if (!first)
                first = known;
            QCOMPARE(known->name(), first->name());
            // What the glyph leaves of the square alone, read as the tray's own square is.
            const QImage square = shown.copy(QRect(at, QSize(side, side)));
            QCOMPARE(X11Tray::dominantColour(square, glyph, side, QPoint())->name(),
                     X11Tray::dominantColour(panel.copy(QRect(at, QSize(side, side))), glyph, side, QPoint())
                         ->name());
        }
    }

    void glyphFollowsTheTrayItSitsIn() {
        SKIP_UNDER_THREAD_SANITIZER("starts a tray program");
        startTray("0xf0f0f0");
        QSystemTrayIcon icon;
        ColorScheme::Watch watch([&icon] { return icon.geometry(); }, [&icon] { return icon.icon(); });
        QCOMPARE(watch.panel.preference, std::nullopt);
        showFollowing(icon, watch);
        QVERIFY2(Dispatch::runLoopUntil([&] { return watch.look().panel == "light"; }, 10),
                 qPrintable(describe(watch)));
        QCOMPARE(watch.panel.route, ColorScheme::TrayRoute::xembed);
        glyphStandsOut(icon, "light tray", false);

        // Another tray, a dark one, takes the place of the first: the glyph moves in and turns light.
        startTray("0x202020");
        QVERIFY2(Dispatch::runLoopUntil([&] { return watch.look().panel == "dark"; }, 10),
                 qPrintable(watch.look().panel));
        glyphStandsOut(icon, "dark tray", true);

        // A tray that names its icons' colour is obeyed, and followed when it changes it.
        const QColor named(0xff, 0xc0, 0x40);
        setTrayColours(*X11Tray::manager(), named);
        QVERIFY(Dispatch::runLoopUntil([&] { return watch.look().panel == "tray colour"; }, 10));
        QCOMPARE(watch.look().colour.name(), named.name());
        glyphStandsOut(icon, "tray colour", true);
        setTrayColours(*X11Tray::manager(), std::nullopt);
        QVERIFY(Dispatch::runLoopUntil([&] { return watch.look().panel == "dark"; }, 10));
    }

    // A plain light tray with nothing reserved around it, where a window can lie over the glyph: a reading
    // that sees a window over the glyph's square (of another program, or the card or a menu of ours) is
    // dropped, and the glyph keeps its look. Tones of the panel's own under part of the glyph give the edged
    // form, and once the panel reads plain again the plain black glyph comes back.
    void glyphKeepsItsLookUnderAWindow() {
        SKIP_UNDER_THREAD_SANITIZER("starts a tray program");
        startTray("0xd8d8d8");
        const auto stop = qScopeGuard([this] { stopTray(); });
        QSystemTrayIcon icon;
        ColorScheme::Watch watch([&icon] { return icon.geometry(); }, [&icon] { return icon.icon(); });
        int readings = 0;
        QStringList looks;
        connect(&watch, &ColorScheme::Watch::refreshed, this, [&] { ++readings; });
        connect(&watch, &ColorScheme::Watch::changed, this,
                [&] { looks << watch.look().panel + " " + watch.look().colour.name(); });
        showFollowing(icon, watch);
        QVERIFY2(Dispatch::runLoopUntil([&] { return watch.look().panel == "light"; }, 10),
                 qPrintable(describe(watch)));
        glyphStandsOut(icon, "light tray", false);
        const QRect square = icon.geometry();
        const auto shows = [&square](const QColor& colour) {
            // The square's corner, beside the glyph's bubble.
            return [&square, colour] {
                const QImage shown = screenPixels(square);
                return !shown.isNull() && contrast(shown.pixelColor(0, 0), colour) < 1.1;
            };
        };
        const auto waitReadings = [&](int count) {
            const int from = readings;
            QVERIFY(Dispatch::runLoopUntil([&] { return readings >= from + count; }, 30));
        };
        // Dark windows over the left half of the glyph: another client's on top of everything, and one of
        // ours (as the card is), each for some readings.
        const QRect leftHalf(square.left() - 20, square.top() - 4, 20 + square.width() / 2 - 1,
                             square.height() + 8);
        looks.clear();
        {
            OtherWindow over(leftHalf, QColor(0x20, 0x20, 0x20));
            QVERIFY(Dispatch::runLoopUntil(shows(QColor(0x20, 0x20, 0x20)), 10));
            waitReadings(5);
        }
        {
            QWidget card(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
            QPalette dark = card.palette();
            dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
            card.setPalette(dark);
            card.setAutoFillBackground(true);
            card.setGeometry(leftHalf);
            card.show();
            QVERIFY(Dispatch::runLoopUntil(shows(QColor(0x20, 0x20, 0x20)), 10));
            waitReadings(5);
        }
        QVERIFY(Dispatch::runLoopUntil(shows(QColor(0xd8, 0xd8, 0xd8)), 10));
        waitReadings(3);
        QVERIFY2(looks.isEmpty(), qPrintable("looks while covered: " + looks.join(", ")));
        QCOMPARE(watch.look().panel, "light");

        // The tray's own part, a child of its window, dark over the left of the glyph: the panel shows mixed
        // tones there, then plain ones again.
        const xcb_window_t tray = topLevelAt(square.center());
        OtherWindow part(leftHalf.translated(-topLeftOf(tray)), QColor(0x20, 0x20, 0x20), tray);
        QVERIFY2(Dispatch::runLoopUntil([&] { return watch.look().panel == "mixed"; }, 10),
                 qPrintable(describe(watch)));
        part.hide();
        QVERIFY2(Dispatch::runLoopUntil([&] { return watch.look().panel == "light"; }, 10),
                 qPrintable(describe(watch)));
        QCOMPARE(watch.look().colour, QColor(Qt::black));
        glyphStandsOut(icon, "light tray, plain again", false);
    }

    // trayer --widthtype request: the tray is as wide as its icons and the wallpaper is right beside them. A
    // dark tray over a light wallpaper, and a light one over a dark wallpaper.
    void glyphStandsOutFromATraySizedToItsIcons_data() {
        QTest::addColumn<QString>("tint");
        QTest::addColumn<QColor>("wallpaper");
        QTest::addColumn<bool>("darkTray");
        QTest::newRow("dark tray, light wallpaper") << "0x202020" << QColor(0xf4, 0xf4, 0xf4) << true;
        QTest::newRow("light tray, dark wallpaper") << "0xf0f0f0" << QColor(0x10, 0x10, 0x10) << false;
    }
    void glyphStandsOutFromATraySizedToItsIcons() {
        SKIP_UNDER_THREAD_SANITIZER("starts a tray program");
        QFETCH(QString, tint);
        QFETCH(QColor, wallpaper);
        QFETCH(bool, darkTray);
        setWallpaper(wallpaper);
        const auto restore = qScopeGuard([this] {
            stopTray();
            setWallpaper(QColor());
        });
        startTray(tint, true);
        QSystemTrayIcon icon;
        ColorScheme::Watch watch([&icon] { return icon.geometry(); }, [&icon] { return icon.icon(); });
        showFollowing(icon, watch);
        const QString wanted = darkTray ? "dark" : "light";
        QVERIFY2(Dispatch::runLoopUntil([&] { return watch.look().panel == wanted; }, 10),
                 qPrintable(describe(watch)));
        glyphStandsOut(icon, QTest::currentDataTag(), darkTray, false);
    }

    // XFCE's panel names its tray's colours when it starts and keeps them when its dark mode is switched: a
    // switch while running is followed, and the colours of a tray started since count again.
    // XFCE's own panel (xfce4-panel with its tray) under the test's X server and a private session bus:
    // its tray names its icons' colour when it starts and keeps it whichever way dark mode is switched since,
    // and shows the glyph as a StatusNotifierItem, with no place of the icon's own that X tells. Each row
    // runs in a child process of its own with its own bus, as Qt chooses the tray's route once per process.
    void xfceRealPanelDarkModeSwitched_data() {
        QTest::addColumn<bool>("darkAtPanelStart");
        QTest::addColumn<bool>("switchBeforeTheStart"); // else while running
        QTest::newRow("switched to light before the start") << true << true;
        QTest::newRow("switched to dark before the start") << false << true;
        QTest::newRow("switched to light while running") << true << false;
        QTest::newRow("switched to dark while running") << false << false;
    }
    void xfceRealPanelDarkModeSwitched() {
        SKIP_UNDER_THREAD_SANITIZER("starts XFCE's panel and settings daemon");
        QFETCH(bool, darkAtPanelStart);
        QFETCH(bool, switchBeforeTheStart);
        if (!inOwnSession())
            return runRowInOwnSession();
        XfcePanel xfce;
        xfce.start(darkAtPanelStart);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(panelIsDark(darkAtPanelStart));
        // Nothing on the panel stands out once it has painted itself: what does later is the glyph.
        QVERIFY(Dispatch::runLoopUntil([] { return topStrip(26).standingOut == 0; }, 30));
        const QColor named = *X11Tray::iconColour(*X11Tray::manager());
        const auto switchDarkMode = [&] {
            QCOMPARE(QProcess::execute(QStringLiteral("xfconf-query"),
                                       {"-c", "xfce4-panel", "-p", "/panels/dark-mode", "-s",
                                        darkAtPanelStart ? "false" : "true"}),
                     0);
            QVERIFY(panelIsDark(!darkAtPanelStart));
            // The tray keeps the colour it named for the panel as it was.
            QCOMPARE(X11Tray::iconColour(*X11Tray::manager()), std::optional<QColor>(named));
        };
        if (switchBeforeTheStart)
            switchDarkMode();

        QSystemTrayIcon icon;
        ColorScheme::Watch watch([&icon] { return icon.geometry(); }, [&icon] { return icon.icon(); });
        showFollowing(icon, watch);
        glyphStandsOutOnThePanel(watch, 0, QStringLiteral("at the start"));
        if (!switchBeforeTheStart) {
            // Settled, then switched: the glyph is drawn once for the panel as it is now, never in between
            // for the panel it left.
            int readings = 0;
            connect(&watch, &ColorScheme::Watch::refreshed, this, [&] { ++readings; });
            QVERIFY(Dispatch::runLoopUntil([&] { return readings >= 5; }, 30));
            QStringList looks;
            connect(&watch, &ColorScheme::Watch::changed, this,
                    [&] { looks << watch.look().panel + " " + watch.look().colour.name(); });
            switchDarkMode();
            glyphStandsOutOnThePanel(watch, 0, QStringLiteral("after the switch"));
            const int readingsAfter = readings;
            QVERIFY(Dispatch::runLoopUntil([&] { return readings >= readingsAfter + 10; }, 30));
            QVERIFY2(looks.size() == 1, qPrintable("looks after the switch: " + looks.join(", ")));
        }
        QCOMPARE(watch.panel.route, ColorScheme::TrayRoute::statusNotifier);
    }

    // XFCE's panel given a background colour of its own (background-style 1), with dark mode on and off:
    // its tray still names the theme's icon colour. The glyph settles on one colour that stands out from
    // the panel as it is, by 4.5:1, and is not drawn again while the panel stays as it is (some fifteen
    // readings of the tray, half a minute at the usual pace); changed, the panel gets a glyph drawn again.
    void xfceRealPanelOfItsOwnColour_data() {
        QTest::addColumn<QColor>("background");
        QTest::addColumn<bool>("darkMode");
        const QList<std::pair<const char*, QColor>> colours{{"light", QColor(0xf0, 0xf0, 0xf0)},
                                                            {"dark", QColor(0x20, 0x20, 0x20)},
                                                            {"blue", QColor(0x33, 0x66, 0xcc)},
                                                            {"red", QColor(0xff, 0x00, 0x00)},
                                                            {"grey", QColor(0x80, 0x80, 0x80)}};
        for (const auto& [name, colour] : colours)
            for (bool dark : {false, true})
                QTest::addRow("%s, dark mode %s", name, dark ? "on" : "off") << colour << dark;
    }
    void xfceRealPanelOfItsOwnColour() {
        SKIP_UNDER_THREAD_SANITIZER("starts XFCE's panel and settings daemon");
        QFETCH(QColor, background);
        QFETCH(bool, darkMode);
        if (!inOwnSession())
            return runRowInOwnSession();
        XfcePanel xfce;
        xfce.start(darkMode);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(panelIsDark(darkMode));
        paintPanel(background);
        if (QTest::currentTestFailed())
            return;
        const int before = standingOutBeforeTheGlyph();
        QVERIFY(before >= 0);
        QSystemTrayIcon icon;
        ColorScheme::Watch watch([&icon] { return icon.geometry(); }, [&icon] { return icon.icon(); });
        int redraws = 0, readings = 0;
        connect(&watch, &ColorScheme::Watch::changed, this, [&] { ++redraws; });
        connect(&watch, &ColorScheme::Watch::refreshed, this, [&] { ++readings; });
        showFollowing(icon, watch);
        glyphStandsOutOnThePanel(watch, before, QStringLiteral("at the start"));
        if (QTest::currentTestFailed())
            return;
        const auto measured = [] { return topStrip(26).background; };
        QVERIFY2(ColorScheme::contrast(watch.look().colour, measured()) >= 4.5,
                 qPrintable(watch.look().colour.name() + " on " + measured().name()));
        // Steady: the panel and the glyph both as they were, reading after reading.
        const int redrawsBefore = redraws;
        const int readingsBefore = readings;
        QVERIFY(Dispatch::runLoopUntil([&] { return readings >= readingsBefore + 15; }, 60));
        QVERIFY2(redraws == redrawsBefore, qPrintable(QString::number(redraws - redrawsBefore) +
                                                      " redraws over 15 readings; " + describe(watch)));
        glyphStandsOutOnThePanel(watch, before, QStringLiteral("after fifteen readings"));

        // The panel changed to a colour the glyph as it is would be lost on: drawn again.
        const QColor other =
            watch.look().colour.lightnessF() < 0.5 ? QColor(0x10, 0x10, 0x10) : QColor(Qt::white);
        paintPanel(other);
        QVERIFY2(Dispatch::runLoopUntil(
                     [&] {
                         return redraws > redrawsBefore &&
                                ColorScheme::contrast(watch.look().colour, other) >= 4.5;
                     },
                     30),
                 qPrintable(describe(watch)));
    }

    // XFCE's panel restarted (xfce4-panel -r) with a background colour of its own that the colour its tray
    // names for icons is lost on: while the tray comes back the glyph keeps the look it had, never drawn in
    // that colour on a panel it has not read, and stands out again once the panel is back.
    void xfceRealPanelRestarted_data() {
        QTest::addColumn<QColor>("background");
        QTest::addColumn<bool>("darkMode");
        QTest::newRow("dark, dark mode off") << QColor(0x20, 0x20, 0x20) << false;
        QTest::newRow("light, dark mode on") << QColor(0xf0, 0xf0, 0xf0) << true;
    }
    void xfceRealPanelRestarted() {
        SKIP_UNDER_THREAD_SANITIZER("starts XFCE's panel and settings daemon");
        QFETCH(QColor, background);
        QFETCH(bool, darkMode);
        if (!inOwnSession())
            return runRowInOwnSession();
        XfcePanel xfce;
        xfce.start(darkMode);
        if (QTest::currentTestFailed())
            return;
        paintPanel(background);
        if (QTest::currentTestFailed())
            return;
        const QColor named = *X11Tray::iconColour(*X11Tray::manager());
        QVERIFY2(ColorScheme::contrast(named, background) < 3, qPrintable(named.name()));
        const int before = standingOutBeforeTheGlyph();
        QVERIFY(before >= 0);
        QSystemTrayIcon icon;
        ColorScheme::Watch watch([&icon] { return icon.geometry(); }, [&icon] { return icon.icon(); });
        int readings = 0;
        connect(&watch, &ColorScheme::Watch::refreshed, this, [&] { ++readings; });
        showFollowing(icon, watch);
        glyphStandsOutOnThePanel(watch, before, QStringLiteral("at the start"));
        if (QTest::currentTestFailed())
            return;
        // Settled: the panel read, and the glyph drawn for it.
        QVERIFY2(Dispatch::runLoopUntil(
                     [&] {
                         return watch.panel.trayBackground &&
                                ColorScheme::contrast(watch.look().colour, background) >= 4.5;
                     },
                     30),
                 qPrintable(describe(watch)));
        QStringList lost;
        connect(&watch, &ColorScheme::Watch::changed, this, [&] {
            const ColorScheme::Look look = watch.look();
            if (!look.outline && ColorScheme::contrast(look.colour, background) < 3)
                lost << look.panel + " " + look.colour.name() + " after " + QString::number(readings) +
                            " readings (" + describe(watch) + ")";
        });
        // The panel comes back under its name on the bus, and its tray may come back under the window it
        // had.
        QDBusServiceWatcher panelName(QStringLiteral("org.xfce.Panel"), QDBusConnection::sessionBus(),
                                      QDBusServiceWatcher::WatchForRegistration);
        bool back = false;
        connect(&panelName, &QDBusServiceWatcher::serviceRegistered, this, [&] { back = true; });
        const int readingsBefore = readings;
        QCOMPARE(QProcess::execute(QStringLiteral("xfce4-panel"), {"-r"}), 0);
        QVERIFY2(Dispatch::runLoopUntil(
                     [&] {
                         const auto tray = X11Tray::manager();
                         return back && tray && X11Tray::iconColour(*tray);
                     },
                     60),
                 "the panel did not come back");
        glyphStandsOutOnThePanel(watch, before, QStringLiteral("after the restart"));
        QVERIFY(Dispatch::runLoopUntil([&] { return readings >= readingsBefore + 10; }, 60));
        QVERIFY2(lost.isEmpty(), qPrintable("drawn to be lost on the panel: " + lost.join(", ")));
        glyphStandsOutOnThePanel(watch, before, QStringLiteral("ten readings after the restart"));
    }

    // XFCE's panel with an image for its background, of two tones that stand apart (grey 20 and 235, in 2-px
    // stripes; #202020 above and #e0e0e0 below, on a 32 px panel) or of grey noise: the glyph settles on one
    // look and is not drawn again, reading after reading, though any colour it takes changes what the panel
    // shows where it sits; the glyph is looked for among the panel's pixels once, not at every reading. Where
    // the panel's tones stand apart, nine in ten of the glyph's pixels reach 3:1 against the panel under
    // them, or it has its edge.
    void xfceRealPanelWithAnImage_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("darkMode");
        for (const char* pattern : {"stripes", "noise", "two tones"})
            for (bool dark : {false, true})
                QTest::addRow("%s, dark mode %s", pattern, dark ? "on" : "off") << pattern << dark;
    }
    void xfceRealPanelWithAnImage() {
        SKIP_UNDER_THREAD_SANITIZER("starts XFCE's panel and settings daemon");
        QFETCH(QString, pattern);
        QFETCH(bool, darkMode);
        if (!inOwnSession())
            return runRowInOwnSession();
        const int size = pattern == "two tones" ? 32 : 26;
        QImage image(64, pattern == "two tones" ? 32 : 64, QImage::Format_RGB32);
        quint32 seed = 72;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int grey = pattern == "stripes"     ? ((x / 2) % 2 ? 235 : 20)
                                 : pattern == "two tones" ? (y < 16 ? 0x20 : 0xe0)
                                                          : int(seed >> 24);
                image.setPixel(x, y, qRgb(grey, grey, grey));
            }
        const QString file = Paths::configHome() + "/panel-background.png";
        QVERIFY(image.save(file, "PNG"));
        XfcePanel xfce;
        xfce.start(darkMode, size);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(panelIsDark(darkMode));
        QCOMPARE(QProcess::execute(QStringLiteral("xfconf-query"),
                                   {"-c", "xfce4-panel", "-p", "/panels/panel-1/background-image", "-n", "-t",
                                    "string", "-s", file}),
                 0);
        QCOMPARE(QProcess::execute(QStringLiteral("xfconf-query"),
                                   {"-c", "xfce4-panel", "-p", "/panels/panel-1/background-style", "-n", "-t",
                                    "uint", "-s", "2"}),
                 0);
        const auto strip = [size] {
            return screenPixels(QRect(0, 0, QGuiApplication::primaryScreen()->geometry().width(), size));
        };
        const auto imageAt = [&](int x, int y) {
            return image.pixel(x % image.width(), y % image.height()) & RGB_MASK;
        };
        // The panel shows the image, tiled from its corner, over most of its strip.
        const auto showsTheImage = [&] {
            const QImage shown = strip();
            int same = 0;
            for (int y = 0; y < shown.height(); ++y)
                for (int x = 0; x < shown.width(); ++x)
                    same += (shown.pixel(x, y) & RGB_MASK) == imageAt(x, y);
            return same * 10 >= shown.width() * shown.height() * 9;
        };
        QVERIFY2(Dispatch::runLoopUntil(showsTheImage, 30), "the panel does not show its image");
        QSystemTrayIcon icon;
        ColorScheme::Watch watch([&icon] { return icon.geometry(); }, [&icon] { return icon.icon(); });
        int redraws = 0, readings = 0;
        connect(&watch, &ColorScheme::Watch::changed, this, [&] { ++redraws; });
        connect(&watch, &ColorScheme::Watch::refreshed, this, [&] { ++readings; });
        showFollowing(icon, watch);
        QVERIFY2(Dispatch::runLoopUntil([&] { return watch.panel.trayBackground.has_value(); }, 30),
                 qPrintable(describe(watch)));
        // Settled once the glyph is found: no search for it over five readings. From then on one look,
        // reading after reading, and no search.
        int searchesSeen = -1, readingsSince = 0;
        QVERIFY(Dispatch::runLoopUntil(
            [&] {
                if (X11Tray::glyphSearches() != searchesSeen) {
                    searchesSeen = X11Tray::glyphSearches();
                    readingsSince = readings;
                }
                return readings >= readingsSince + 5;
            },
            60));
        const ColorScheme::Look settled = watch.look();
        const int redrawsBefore = redraws;
        const int readingsBefore = readings;
        const int searchesBefore = X11Tray::glyphSearches();
        QStringList seen;
        connect(&watch, &ColorScheme::Watch::refreshed, this, [&] { seen << describe(watch); });
        QVERIFY(Dispatch::runLoopUntil([&] { return readings >= readingsBefore + 15; }, 60));
        QVERIFY2(redraws == redrawsBefore && watch.look() == settled,
                 qPrintable(QString::number(redraws - redrawsBefore) +
                            " redraws over 15 readings: " + seen.join(" | ")));
        QVERIFY2(X11Tray::glyphSearches() == searchesBefore,
                 qPrintable(QString::number(X11Tray::glyphSearches() - searchesBefore) +
                            " searches for the glyph over 15 readings"));
        if (pattern == "noise" || settled.outline)
            return;
        // The glyph where the panel shows it: its strokes' pixels against the image under them.
        const QImage shown = strip();
        const auto found = X11Tray::findGlyph(shown, icon.icon());
        QVERIFY2(found, qPrintable(describe(watch)));
        const QImage strokes = X11Tray::GlyphShapes(icon.icon()).at(found->width());
        int all = 0, readable = 0;
        for (int y = 0; y < strokes.height(); ++y)
            for (int x = 0; x < strokes.width(); ++x)
                if (qAlpha(strokes.pixel(x, y)) >= 230) {
                    const QPoint p = found->topLeft() + QPoint(x, y);
                    ++all;
                    readable += contrast(shown.pixelColor(p), QColor(imageAt(p.x(), p.y()))) >= 3;
                }
        QVERIFY2(readable * 10 >= all * 9,
                 qPrintable(QString::number(readable) + " of " + QString::number(all) +
                            " pixels of the glyph reach 3:1; " + describe(watch)));
    }

    // XFCE's panel with an image of two tones for its background (#202020 and #d8d8d8 in 2-px stripes), dark
    // mode on: its tray names #eeeeec for its icons, lost on the light stripes. Once the glyph has been found
    // there, the panel is resized while running, and the glyph is taken off the panel and put back (as a
    // move can leave it unfound for a reading): until it is found again, it keeps the look it had, and no
    // reading draws it in the tray's own colour.
    void xfceRealPanelOfTwoTonesResized() {
        SKIP_UNDER_THREAD_SANITIZER("starts XFCE's panel and settings daemon");
        if (!inOwnSession())
            return runRowInOwnSession();
        QImage image(64, 64, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, (x / 2) % 2 ? qRgb(0xd8, 0xd8, 0xd8) : qRgb(0x20, 0x20, 0x20));
        const QString file = Paths::configHome() + "/panel-background.png";
        QVERIFY(image.save(file, "PNG"));
        XfcePanel xfce;
        xfce.start(true);
        if (QTest::currentTestFailed())
            return;
        const QColor named = *X11Tray::iconColour(*X11Tray::manager());
        const auto set = [](const QString& property, const QString& type, const QString& value) {
            QCOMPARE(QProcess::execute(QStringLiteral("xfconf-query"),
                                       {"-c", "xfce4-panel", "-p", "/panels/panel-1/" + property, "-n", "-t",
                                        type, "-s", value}),
                     0);
        };
        set("background-image", "string", file);
        set("background-style", "uint", "2");
        QVERIFY2(Dispatch::runLoopUntil(
                     [] {
                         const Strip strip = topStrip(26);
                         return strip.background.isValid() && strip.best >= 7;
                     },
                     30),
                 "the panel does not show its image");
        QSystemTrayIcon icon;
        ColorScheme::Watch watch([&icon] { return icon.geometry(); }, [&icon] { return icon.icon(); });
        int readings = 0;
        QStringList drawnInNamed;
        const auto check = [&] {
            if (!watch.look().outline && watch.look().colour == named)
                drawnInNamed << describe(watch);
        };
        connect(&watch, &ColorScheme::Watch::changed, this, check);
        connect(&watch, &ColorScheme::Watch::refreshed, this, [&] {
            ++readings;
            check();
        });
        showFollowing(icon, watch);
        // Found, and then no search for it over five readings.
        const auto settled = [&] {
            int searchesSeen = -1, readingsSince = 0;
            return Dispatch::runLoopUntil(
                [&] {
                    if (X11Tray::glyphSearches() != searchesSeen) {
                        searchesSeen = X11Tray::glyphSearches();
                        readingsSince = readings;
                    }
                    return watch.panel.trayBackground && !watch.panel.trayPixels.isEmpty() &&
                           readings >= readingsSince + 5;
                },
                60);
        };
        QVERIFY(settled());
        QVERIFY2(watch.look().outline, qPrintable(describe(watch)));
        // Before the panel was read, the tray's colour was all there was to go by.
        drawnInNamed.clear();
        const auto lookedForAgain = [&](const QString& when, int times) {
            const int searchesBefore = X11Tray::glyphSearches();
            QVERIFY2(Dispatch::runLoopUntil(
                         [&] { return X11Tray::glyphSearches() >= searchesBefore + times; }, 60),
                     qPrintable(when + ": the glyph was not looked for again"));
        };
        for (const char* size : {"32", "26"}) {
            set("size", "uint", size);
            lookedForAgain(QStringLiteral("resized to ") + size, 1);
            QVERIFY2(settled(), qPrintable(QStringLiteral("resized to ") + size + ": " + describe(watch)));
        }
        icon.hide();
        lookedForAgain(QStringLiteral("taken off"), 2);
        icon.show();
        QVERIFY2(settled(), qPrintable("put back: " + describe(watch)));
        QVERIFY2(drawnInNamed.isEmpty(),
                 qPrintable("drawn in the tray's own colour: " + drawnInNamed.join(" | ")));
        QVERIFY2(watch.look().outline, qPrintable(describe(watch)));
    }

    void xfcePanelDarkModeSwitchedWhileRunning() {
        SKIP_UNDER_THREAD_SANITIZER("starts a tray program");
        startTray("0xf0f0f0");
        const auto stop = qScopeGuard([this] { stopTray(); });
        setTrayColours(*X11Tray::manager(), QColor(0x20, 0x20, 0x20));
        ColorScheme::Watch watch;
        // What xfconf tells: the switch as it stands (the first answer), then each change.
        const auto darkMode = [&](bool dark) {
            QVERIFY(QMetaObject::invokeMethod(&watch, "xfconfChanged", Q_ARG(QString, "xfce4-panel"),
                                              Q_ARG(QString, "/panels/dark-mode"),
                                              Q_ARG(QDBusVariant, QDBusVariant(QVariant(dark)))));
        };
        darkMode(false);
        QVERIFY2(Dispatch::runLoopUntil([&] { return watch.look().panel == "tray colour"; }, 10),
                 qPrintable(describe(watch)));
        QCOMPARE(watch.look().colour.name(), "#202020");

        // xfconf-query -c xfce4-panel -p /panels/dark-mode -s true: the tray's colours are still those of
        // the light panel.
        darkMode(true);
        QCOMPARE(watch.look().panel, "dark");
        QCOMPARE(watch.look().colour, QColor(Qt::white));
        darkMode(false);
        QCOMPARE(watch.look().panel, "tray colour");

        // Switched to dark, then the panel restarts and names light colours for its icons.
        darkMode(true);
        startTray("0x202020");
        setTrayColours(*X11Tray::manager(), QColor(0xe0, 0xe0, 0xe0));
        QVERIFY2(Dispatch::runLoopUntil([&] { return watch.look().colour.name() == "#e0e0e0"; }, 10),
                 qPrintable(describe(watch)));
        QCOMPARE(watch.look().panel, "tray colour");
    }

    // The panel's dark mode switched before the start: the tray still names the colour it named for the
    // panel as it was, and the switch as xfconf tells it at the start wins. Where the glyph sits in the tray,
    // it must stand out from the tray's pixels on the screen; where they are not seen, the switch going back
    // while running must give the whole glyph for the panel it leaves, never the edged form.
    void xfcePanelDarkModeSwitchedBeforeTheStart_data() {
        QTest::addColumn<QString>("tint");
        QTest::addColumn<QColor>("named");
        QTest::addColumn<bool>("darkAtStart");
        QTest::addColumn<bool>("seen"); // the glyph sits in the tray, whose pixels are read
        QTest::addColumn<QString>("lookAtStart");
        QTest::addColumn<QString>("lookAfterSwitch"); // when not seen
        const QColor forLight(0x2e, 0x34, 0x36), forDark(0xee, 0xee, 0xec);
        QTest::newRow("switched to dark, in the tray") << "0x353535" << forLight << true << true << "dark"
                                                       << "";
        QTest::newRow("switched to light, in the tray") << "0xf6f5f4" << forDark << false << true << "light"
                                                        << "";
        QTest::newRow("switched to dark, then back") << "0x353535" << forLight << true << false << "dark"
                                                     << "tray colour";
        QTest::newRow("dark, switched to light while running")
            << "0x353535" << forDark << true << false << "tray colour"
            << "light";
    }
    void xfcePanelDarkModeSwitchedBeforeTheStart() {
        SKIP_UNDER_THREAD_SANITIZER("starts a tray program");
        QFETCH(QString, tint);
        QFETCH(QColor, named);
        QFETCH(bool, darkAtStart);
        QFETCH(bool, seen);
        QFETCH(QString, lookAtStart);
        QFETCH(QString, lookAfterSwitch);
        startTray(tint);
        const auto stop = qScopeGuard([this] { stopTray(); });
        setTrayColours(*X11Tray::manager(), named);
        // The tray has painted itself, as a panel that was up before the start has.
        const bool darkTray = QColor::fromString(QString(tint).replace("0x", "#")).lightnessF() < 0.5;
        QVERIFY(Dispatch::runLoopUntil(
            [darkTray] {
                const auto shown = X11Tray::programColour(*X11Tray::manager());
                return shown && (shown->lightnessF() < 0.5) == darkTray;
            },
            10));
        QSystemTrayIcon icon;
        ColorScheme::Watch watch([&icon, seen] { return seen ? icon.geometry() : QRect(); });
        QVERIFY(watch.panel.trayColour);
        const auto darkMode = [&](bool dark) {
            QVERIFY(QMetaObject::invokeMethod(&watch, "xfconfChanged", Q_ARG(QString, "xfce4-panel"),
                                              Q_ARG(QString, "/panels/dark-mode"),
                                              Q_ARG(QDBusVariant, QDBusVariant(QVariant(dark)))));
        };
        darkMode(darkAtStart);
        if (seen) {
            icon.setIcon(menuBarIcon(std::nullopt, watch.look()));
            connect(&watch, &ColorScheme::Watch::changed, &icon,
                    [&] { icon.setIcon(menuBarIcon(std::nullopt, watch.look())); });
            icon.show();
        }
        QVERIFY2(Dispatch::runLoopUntil([&] { return watch.look().panel == lookAtStart; }, 10),
                 qPrintable(describe(watch)));
        if (seen) {
            glyphStandsOut(icon, QTest::currentDataTag(), darkAtStart);
            return;
        }
        darkMode(!darkAtStart);
        QVERIFY2(Dispatch::runLoopUntil([&] { return watch.look().panel == lookAfterSwitch; }, 10),
                 qPrintable(describe(watch)));
        // Drawn whole for the panel, never the edged form for a panel of unknown colour.
        QVERIFY(!watch.look().outline);
        if (lookAfterSwitch == "tray colour")
            QCOMPARE(watch.look().colour.name(), named.name());
        else
            QCOMPARE(watch.look().colour, lookAfterSwitch == "dark" ? QColor(Qt::white) : QColor(Qt::black));
    }
};

QTEST_MAIN(TestX11Tray)
#include "tst_x11_tray.moc"
