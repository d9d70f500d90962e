// The application shell around the road: the status glyph and icon render, the status menu by edition and
// run mode with its hot-key rows and login item, the main menu's keys, one running copy, the launch
// sequence's state write, timers, hooks and wake handling, termination, and the screenshot-location opener.

#include "shell_fixture.h"

#include "ask/AskView.h"
#include "browser/ArchiveWindow.h"
#include "capture/ScreenshotLocation.h"
#include "capture/ScreenshotLocationWindow.h"
#include "foundation/Config.h"
#include "platform/AtomicFile.h"
#include "platform/ColorScheme.h"
#include "platform/DesktopSession.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"
#include "platform/PrefsStore.h"
#include "platform/X11Tray.h"
#include "shell/HotKeyRelay.h"
#include "shell/LoginItem.h"
#include "shell/MainMenu.h"
#include "shell/MenuBarGlyph.h"
#include "shell/SingleInstance.h"
#include "shell/WakeWatch.h"
#include "small_disk.h"
#include "thread_sanitizer.h"
#include "tooling/DemoWiring.h"
#include "update/NoticeWindow.h"
#include "update/UpdateWindow.h"
#include "update/Updater.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QScopeGuard>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QImage plain(const QImage& image) {
    QImage copy = image.convertToFormat(QImage::Format_ARGB32);
    copy.setDevicePixelRatio(1);
    return copy;
}

struct ConfigOverride {
    explicit ConfigOverride(std::optional<Config> config) { Config::override = std::move(config); }
    ~ConfigOverride() { Config::override.reset(); }
};

const QStringList fullWithMail{"메모 목록 보기",
                               "애플 메모 가져오기…",
                               "스티커 메모 가져오기…",
                               "스크린샷 저장 위치…",
                               "정리 내용 지금 보내기",
                               "정리 내용 발송 시간 설정…",
                               "남길 때마다 메일 받기",
                               "단축키",
                               "-",
                               "로그인할 때 열기",
                               "업데이트 확인…",
                               "-",
                               "Orvalin 종료"};

// The highest contrast ratio between any pixel of the image and the background.
double bestContrast(const QImage& shown, const QColor& back) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double b = luminance(back);
    double best = 1;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const double l = luminance(shown.pixelColor(x, y));
            best = std::max(best, (std::max(l, b) + 0.05) / (std::min(l, b) + 0.05));
        }
    return best;
}

} // namespace

class TestShell : public QObject {
    Q_OBJECT
    int number = 0;

private slots:
    void initTestCase() {
        qunsetenv("DISPLAY");
        setIsKorean(true);
    }
    void cleanup() {
        setIsKorean(true);
        // What a test that failed half-way left behind.
        FileRead::failRead = nullptr;
        userDefaults().removeObject(QStringLiteral("hotkey.open"));
        userDefaults().removeObject(QStringLiteral("hotkey.text"));
    }

    void glyphScalesWithItsSide() {
        // The 36-point glyph is the 18-point one scaled by two in every coordinate and line width.
        const QImage big = plain(menuBarGlyph(36));
        const QImage scaled = plain(menuBarGlyph(18, std::nullopt, 2));
        QCOMPARE(big.size(), scaled.size());
        int worst = 0;
        for (int y = 0; y < big.height(); ++y)
            for (int x = 0; x < big.width(); ++x)
                worst = std::max(worst, std::abs(qAlpha(big.pixel(x, y)) - qAlpha(scaled.pixel(x, y))));
        QVERIFY2(worst <= 24, qPrintable(QString::number(worst))); // antialiasing may round apart
        const QImage black = plain(menuBarGlyph(36));
        const QImage orange = plain(menuBarGlyph(36, systemOrange()));
        // The dot inside the bubble: (9, 10) in the design's upward coordinates, at twice the size.
        const QPoint dot(18, 36 - 20);
        QCOMPARE(black.pixelColor(dot), QColor(Qt::black));
        QCOMPARE(orange.pixelColor(dot).rgb(), systemOrange().rgb());
        QCOMPARE(black.pixelColor(0, 0).alpha(), 0);
        QVERIFY(isTemplateGlyph(std::nullopt));
        QVERIFY(!isTemplateGlyph(systemOrange()));
    }

    void trayGlyphIsSeenOnItsPanel_data() {
        QTest::addColumn<int>("desktop");
        QTest::addColumn<int>("route");
        QTest::addColumn<QColor>("trayColour");     // invalid: the tray does not say
        QTest::addColumn<QColor>("trayBackground"); // invalid: not read
        QTest::addColumn<int>("preference");
        QTest::addColumn<QColor>("kdePanel"); // invalid: not KDE
        QTest::addColumn<QColor>("panel");    // what the glyph is shown on; invalid: light and dark alike
        QTest::addColumn<QString>("chosenFor");
        QTest::addColumn<int>("xfceDarkMode"); // -1: xfconf does not answer
        const QColor none;
        const int unset = -1;
        const int any = int(ColorScheme::Preference::none);
        const int dark = int(ColorScheme::Preference::dark);
        const int light = int(ColorScheme::Preference::light);
        const int sni = int(ColorScheme::TrayRoute::statusNotifier);
        const int xembed = int(ColorScheme::TrayRoute::xembed);
        const int unknown = int(ColorScheme::TrayRoute::unknown);
        const int gnome = int(DesktopKind::gnome), kde = int(DesktopKind::kde), xfce = int(DesktopKind::xfce),
                  other = int(DesktopKind::other);
        // GNOME's top bar is dark in both styles.
        QTest::newRow("gnome appindicator, light style")
            << gnome << sni << none << none << light << none << QColor(0x1d, 0x1d, 0x1d) << "dark" << unset;
        // An X11 tray's own pixels decide, whatever the desktop's preference.
        QTest::newRow("gnome, light x11 tray, dark preference")
            << gnome << xembed << none << QColor(0xf6, 0xf5, 0xf4) << dark << none << QColor(0xf6, 0xf5, 0xf4)
            << "light" << unset;
        QTest::newRow("xfce systray, light, no preference")
            << xfce << xembed << none << QColor(0xf0, 0xf0, 0xf0) << any << none << QColor(0xf0, 0xf0, 0xf0)
            << "light" << unset;
        QTest::newRow("trayer, dark, no preference")
            << xfce << xembed << none << QColor(0x2b, 0x2b, 0x2b) << any << none << QColor(0x2b, 0x2b, 0x2b)
            << "dark" << unset;
        QTest::newRow("x11 tray names its colour")
            << xfce << xembed << QColor(0xdc, 0xdc, 0xdc) << QColor(0x30, 0x30, 0x30) << light << none
            << QColor(0x30, 0x30, 0x30) << "tray colour" << unset;
        // A panel of its own colour: the tray's colour where it stands out from it, else black or white,
        // whichever stands out more.
        const QColor themeDark(0x2e, 0x34, 0x36), themeLight(0xee, 0xee, 0xec);
        QTest::newRow("xfce, blue panel, the theme's dark colour")
            << xfce << sni << themeDark << QColor(0x33, 0x66, 0xcc) << any << none << QColor(0x33, 0x66, 0xcc)
            << "dark" << 0;
        QTest::newRow("xfce, blue panel, the theme's light colour")
            << xfce << sni << themeLight << QColor(0x33, 0x66, 0xcc) << any << none
            << QColor(0x33, 0x66, 0xcc) << "tray colour" << 1;
        QTest::newRow("xfce, red panel") << xfce << sni << themeLight << QColor(0xff, 0, 0) << any << none
                                         << QColor(0xff, 0, 0) << "light" << 1;
        QTest::newRow("xfce, grey panel") << xfce << sni << themeDark << QColor(0x80, 0x80, 0x80) << any
                                          << none << QColor(0x80, 0x80, 0x80) << "light" << 0;
        QTest::newRow("trayer, pure blue") << other << xembed << none << QColor(0, 0, 0xff) << light << none
                                           << QColor(0, 0, 0xff) << "dark" << unset;
        // Plasma: its settings, else its defaults (a light panel), whatever the portal says.
        QTest::newRow("kde, kdeglobals sets nothing")
            << kde << sni << none << none << any << ColorScheme::kdeDefaultPanel
            << ColorScheme::kdeDefaultPanel << "light" << unset;
        QTest::newRow("kde, breeze dark") << kde << sni << none << none << light << ColorScheme::kdeDarkPanel
                                          << ColorScheme::kdeDarkPanel << "dark" << unset;
        QTest::newRow("xfce, light preference")
            << xfce << sni << none << none << light << none << QColor(0xf6, 0xf5, 0xf4) << "light" << unset;
        QTest::newRow("other, dark preference") << other << unknown << none << none << dark << none
                                                << QColor(0x24, 0x24, 0x24) << "dark" << unset;
        // XFCE's panel switched to dark is dark; switched off, its theme decides. Its tray's pixels come
        // first.
        QTest::newRow("xfce status notifier, panel switched to dark")
            << xfce << sni << none << none << any << none << QColor(0x2e, 0x32, 0x36) << "dark" << 1;
        QTest::newRow("xfce status notifier, dark mode off, light preference")
            << xfce << sni << none << none << light << none << QColor(0xf6, 0xf5, 0xf4) << "light" << 0;
        QTest::newRow("xfce status notifier, dark mode off")
            << xfce << sni << none << none << any << none << none << "unknown" << 0;
        QTest::newRow("xfce status notifier in the tray's light part of the panel")
            << xfce << sni << none << QColor(0xf6, 0xf5, 0xf4) << any << none << QColor(0xf6, 0xf5, 0xf4)
            << "light" << 0;
        QTest::newRow("xfce systray pixels over the dark mode")
            << xfce << xembed << none << QColor(0xf0, 0xf0, 0xf0) << any << none << QColor(0xf0, 0xf0, 0xf0)
            << "light" << 1;
        QTest::newRow("dark mode elsewhere than xfce")
            << other << sni << none << none << any << none << none << "unknown" << 1;
        // Nothing known: one form for light and dark panels alike.
        QTest::newRow("xfce status notifier, nothing known")
            << xfce << sni << none << none << any << none << none << "unknown" << unset;
        QTest::newRow("unknown desktop, no tray")
            << other << unknown << none << none << any << none << none << "unknown" << unset;
        QTest::newRow("gnome, x11 tray unreadable")
            << gnome << xembed << none << none << any << none << none << "unknown" << unset;
    }
    // The glyph drawn for the panel stands out from it on the pixels (contrast of at least 4.5:1).
    void trayGlyphIsSeenOnItsPanel() {
        QFETCH(int, desktop);
        QFETCH(int, route);
        QFETCH(QColor, trayColour);
        QFETCH(QColor, trayBackground);
        QFETCH(int, preference);
        QFETCH(QColor, kdePanel);
        QFETCH(QColor, panel);
        QFETCH(QString, chosenFor);
        QFETCH(int, xfceDarkMode);
        ColorScheme::Panel facts;
        if (xfceDarkMode >= 0)
            facts.xfceDarkMode = xfceDarkMode == 1;
        facts.desktop = DesktopKind(desktop);
        facts.route = ColorScheme::TrayRoute(route);
        if (trayColour.isValid())
            facts.trayColour = trayColour;
        if (trayBackground.isValid())
            facts.trayBackground = trayBackground;
        facts.preference = ColorScheme::Preference(preference);
        if (kdePanel.isValid())
            facts.kdePanel = kdePanel;
        const ColorScheme::Look look = ColorScheme::chooseLook(facts);
        QCOMPARE(look.panel, chosenFor);
        QCOMPARE(look.outline.has_value(), chosenFor == "unknown");
        if (chosenFor == "tray colour")
            QCOMPARE(look.colour, trayColour);
        const auto contrastOn = [](const QColor& back, const QIcon& icon) {
            QImage shown(22, 22, QImage::Format_RGB32);
            shown.fill(back);
            QPainter painter(&shown);
            painter.drawPixmap(0, 0, icon.pixmap(22, 22));
            painter.end();
            return bestContrast(shown, back);
        };
        const QList<QColor> panels = panel.isValid() ? QList<QColor>{panel}
                                                     : QList<QColor>{Qt::white, QColor(0xf6, 0xf5, 0xf4),
                                                                     QColor(0x1d, 0x1d, 0x1d), Qt::black};
        for (const QColor& back : panels) {
            const double contrast = contrastOn(back, menuBarIcon(std::nullopt, look));
            QVERIFY2(contrast >= 4.5, qPrintable(back.name() + ": " + QString::number(contrast)));
        }
        // The glyph drawn for the other kind of panel stands out less; on a panel far from the middle it
        // would be lost.
        if (chosenFor == "dark" || chosenFor == "light") {
            const double other =
                contrastOn(panel, menuBarIcon(std::nullopt, ColorScheme::lookFor(chosenFor == "light")));
            QVERIFY(other < contrastOn(panel, menuBarIcon(std::nullopt, look)));
            if (std::max(ColorScheme::contrast(panel, Qt::white), ColorScheme::contrast(panel, Qt::black)) >
                10)
                QVERIFY(other < 2);
        }
        // The demo edition's orange stays whatever the panel.
        QCOMPARE(menuBarIcon(systemOrange(), look).pixmap(36, 36).toImage().pixelColor(18, 16).rgb(),
                 systemOrange().rgb());
    }

    // A panel of several tones under the glyph (an image for the panel's background): the look is chosen by
    // the contrast most of the panel's pixels around and under the glyph's strokes reach with it, read where
    // the glyph shown before leaves them alone. Then nine in ten of the strokes' pixels reach 3:1 against
    // the panel under them, or the glyph has its edge.
    void glyphOnAPanelOfSeveralTones_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("top"); // of the glyph's square, 16 px
        QTest::addColumn<QString>("chosenFor");
        QTest::newRow("two tones, the glyph across them") << "two tones" << 32 << 8 << "mixed";
        QTest::newRow("two tones, the glyph on the light one") << "two tones" << 48 << 24 << "light";
        QTest::newRow("two tones, the glyph on the dark one") << "two tones" << 32 << 0 << "dark";
        QTest::newRow("2-px stripes") << "stripes" << 26 << 5 << "mixed";
        QTest::newRow("light with a dark line") << "line" << 26 << 5 << "light";
        QTest::newRow("dark") << "dark" << 26 << 5 << "dark";
    }
    void glyphOnAPanelOfSeveralTones() {
        QFETCH(QString, pattern);
        QFETCH(int, height);
        QFETCH(int, top);
        QFETCH(QString, chosenFor);
        QImage panel(64, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < panel.width(); ++x) {
                QColor c(0x20, 0x20, 0x20);
                if (pattern == "two tones")
                    c = y < 16 ? QColor(0x20, 0x20, 0x20) : QColor(0xe0, 0xe0, 0xe0);
                else if (pattern == "stripes")
                    c = (x / 2) % 2 ? QColor(235, 235, 235) : QColor(20, 20, 20);
                else if (pattern == "line")
                    c = y == 12 ? QColor(0x30, 0x30, 0x30) : QColor(0xf0, 0xf0, 0xf0);
                panel.setPixelColor(x, y, c);
            }
        const int side = 16;
        const QPoint at(24, top);
        const auto shownOn = [&](const ColorScheme::Look& look) {
            QImage shown = panel;
            QPainter painter(&shown);
            menuBarIcon(std::nullopt, look).paint(&painter, QRect(at, QSize(side, side)));
            return shown;
        };
        // Read with each look the glyph may have had, as the tray's pixels are read with the glyph on them:
        // the same choice each time.
        for (const ColorScheme::Look& before :
             {ColorScheme::lookFor(true), ColorScheme::lookFor(false), ColorScheme::chooseLook({})}) {
            const QIcon glyph = menuBarIcon(std::nullopt, before);
            // The glyph's square and two pixels around it, as a reading takes them from the screen.
            const QImage read = shownOn(before).copy(QRect(at, QSize(side, side)).adjusted(-2, -2, 2, 2));
            const auto backdrop = X11Tray::backdrop(read, X11Tray::GlyphShapes(glyph), side, QPoint(2, 2));
            QVERIFY(backdrop);
            ColorScheme::Panel facts;
            facts.desktop = DesktopKind::xfce;
            facts.route = ColorScheme::TrayRoute::statusNotifier;
            facts.trayBackground = backdrop->colour;
            facts.trayPixels = backdrop->pixels;
            const ColorScheme::Look look = ColorScheme::chooseLook(facts);
            QCOMPARE(look.panel, chosenFor);
            QCOMPARE(look.outline.has_value(), chosenFor == "mixed");
            if (look.outline)
                continue;
            // The strokes drawn whole, against the panel under them.
            const QImage shown = shownOn(look);
            const QImage strokes = X11Tray::GlyphShapes(menuBarIcon(std::nullopt, look)).at(side);
            int all = 0, readable = 0;
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x)
                    if (qAlpha(strokes.pixel(x, y)) >= 230) {
                        ++all;
                        readable += ColorScheme::contrast(shown.pixelColor(at + QPoint(x, y)),
                                                          panel.pixelColor(at + QPoint(x, y))) >= 3;
                    }
            QVERIFY2(all > 20 && readable * 10 >= all * 9,
                     qPrintable(QString::number(readable) + " of " + QString::number(all)));
        }
    }

    // The glyph is found on the panel where nine in ten of its strokes show, rounded up, as a reading of its
    // square asks: a square found is one a reading takes, never one it drops at every poll.
    void glyphFoundWhereItCanBeRead() {
        const QIcon glyph = menuBarIcon(std::nullopt, ColorScheme::lookFor(false));
        const X11Tray::GlyphShapes shapes(glyph);
        const auto strokesOf = [&](int side) {
            const QImage drawn = shapes.at(side);
            QList<QPoint> points;
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x)
                    if (qAlpha(drawn.pixel(x, y)) >= 230)
                        points << QPoint(x, y);
            return points;
        };
        // How many of the strokes of the glyph drawn to fill the square the panel shows, as a reading counts.
        const auto showing = [&](const QImage& panel, const QRect& square) {
            int shown = 0;
            for (const QPoint& p : strokesOf(square.width()))
                shown += ColorScheme::contrast(panel.pixelColor(square.topLeft() + p), Qt::black) < 1.5;
            return shown;
        };
        int tried = 0;
        for (int side : {16, 18, 22, 24}) {
            const QList<QPoint> points = strokesOf(side);
            const int count = int(points.size());
            // Nine in ten rounded down falls short only where nine tenths is no whole number.
            if (count * 9 % 10 == 0)
                continue;
            ++tried;
            const int roundedUp = (count * 9 + 9) / 10;
            const QRect drawn(QPoint(20, 4), QSize(side, side));
            for (int shown : {roundedUp - 1, roundedUp}) {
                QImage panel(64, side + 8, QImage::Format_RGB32);
                panel.fill(QColor(0xf0, 0xf0, 0xf0));
                {
                    QPainter painter(&panel);
                    glyph.paint(&painter, drawn);
                }
                // Strokes spread over the glyph hidden by the panel's colour.
                const int hidden = count - shown;
                for (int i = 0; i < hidden; ++i)
                    panel.setPixelColor(drawn.topLeft() + points[i * count / hidden],
                                        QColor(0xf0, 0xf0, 0xf0));
                QCOMPARE(showing(panel, drawn), shown);
                const auto found = X11Tray::findGlyph(panel, glyph);
                const QString what = QString::number(shown) + " of " + QString::number(count) +
                                     " strokes at " + QString::number(side) + " px";
                if (shown == roundedUp)
                    QVERIFY2(found == drawn, qPrintable(what));
                else
                    QVERIFY2(found != drawn, qPrintable(what));
                if (found) {
                    const int all = int(strokesOf(found->width()).size());
                    QVERIFY2(showing(panel, *found) * 10 >= all * 9,
                             qPrintable(what + ": found at " + QString::number(found->width()) + " px, " +
                                        QString::number(showing(panel, *found)) + " of " +
                                        QString::number(all) + " showing"));
                }
            }
        }
        QVERIFY(tried > 0);
    }

    // Plasma's panel colour: its Plasma style where that has its own colours, else the colour scheme in
    // kdeglobals (the user's over the system's), else the named scheme's file, else KDE's defaults.
    void kdePanelColourFromItsSettings() {
        QTemporaryDir dir;
        const QString user = dir.filePath("config"), system = dir.filePath("xdg"),
                      data = dir.filePath("share");
        const auto write = [](const QString& path, const QByteArray& text) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(text);
        };
        const auto colour = [&] { return ColorScheme::kdePanelColour({user, system}, {data}); };
        QCOMPARE(colour(), QColor(239, 240, 241));
        write(system + "/kdeglobals", "[General]\nColorScheme=BreezeDark\n");
        QCOMPARE(colour(), ColorScheme::kdeDarkPanel);
        write(data + "/color-schemes/BreezeDark.colors", "[Colors:Window]\nBackgroundNormal=49,54,59\n");
        QCOMPARE(colour(), QColor(49, 54, 59));
        write(user + "/kdeglobals", "[Colors:Window]\nBackgroundNormal=252,252,252\n");
        QCOMPARE(colour(), QColor(252, 252, 252));
        // Breeze Twilight: light windows, a dark Plasma style.
        write(user + "/plasmarc", "[Theme]\nname=breeze-dark\n");
        QCOMPARE(colour(), ColorScheme::kdeDarkPanel);
        write(user + "/plasmarc", "[Theme]\nname=default\n");
        QCOMPARE(colour(), QColor(252, 252, 252));
    }

    // The colour most of a panel shows, with the icon's own pixels left out.
    void panelColourIsWhatMostOfItShows() {
        QImage strip(120, 24, QImage::Format_RGB32);
        strip.fill(QColor(0xf2, 0xf1, 0xf0));
        QPainter painter(&strip);
        painter.fillRect(QRect(0, 0, 120, 2), QColor(0x80, 0x80, 0x80)); // a border line
        painter.fillRect(QRect(40, 1, 22, 22), Qt::black);               // the icon
        painter.end();
        QCOMPARE(X11Tray::dominantColour(strip)->name(), QColor(0xf2, 0xf1, 0xf0).name());
        QCOMPARE(X11Tray::dominantColour(strip, QRect(0, 0, 120, 24)), std::nullopt);
        QImage dark(30, 24, QImage::Format_RGB32);
        dark.fill(QColor(0x20, 0x20, 0x20));
        QPainter over(&dark);
        over.fillRect(QRect(4, 1, 22, 22), Qt::white);
        over.end();
        QCOMPARE(X11Tray::dominantColour(dark, QRect(4, 1, 22, 22))->name(), QColor(0x20, 0x20, 0x20).name());
        // The glyph's smoothed edges are shades of the panel's own colour: the panel's colour stays exact.
        QImage blue(26, 26, QImage::Format_RGB32);
        blue.fill(QColor(0x33, 0x66, 0xcc));
        QPainter edges(&blue);
        edges.fillRect(QRect(0, 0, 26, 10), QColor(0x30, 0x62, 0xc4));
        edges.end();
        QCOMPARE(X11Tray::dominantColour(blue)->name(), QColor(0x33, 0x66, 0xcc).name());
    }

    void iconRenderWritesPreviewAndStatusImages() {
        QTemporaryDir dir;
        const QString path = dir.filePath("icon.png");
        QCOMPARE(IconRender::renderIcon(path), "wrote " + path);
        const QImage preview(path);
        QCOMPARE(preview.size(), QSize(168, 88));
        QCOMPARE(preview.pixelColor(2, 2), QColor(Qt::white));
        QCOMPARE(preview.pixelColor(166, 2).red(), qRound(0.12 * 255));
        // The black glyph on the white half and the white glyph on the dark half, at the same place.
        QCOMPARE(preview.pixelColor(8 + 36, 8 + 72 - 40).rgb(), QColor(Qt::black).rgb());
        QCOMPARE(preview.pixelColor(100 + 36, 8 + 72 - 40).rgb(), QColor(Qt::white).rgb());
        QCOMPARE(QImage(dir.filePath("menubar.png")).size(), QSize(18, 18));
        QCOMPARE(QImage(dir.filePath("menubar@2x.png")).size(), QSize(36, 36));
    }

    void statusMenuOfTheFullEdition_data() {
        QTest::addColumn<bool>("mail");
        QTest::addColumn<bool>("korean");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("with a recipient") << true << true << fullWithMail;
        QStringList withoutMail = fullWithMail;
        withoutMail.removeAt(4);
        withoutMail.removeAt(4);
        withoutMail.removeAt(4);
        QTest::newRow("without mail") << false << true << withoutMail;
        QTest::newRow("English") << true << false
                                 << QStringList{"Show Memo List",
                                                "Import from Apple Notes…",
                                                "Import from Stickies…",
                                                "Screenshot Location…",
                                                "Send Summary Now",
                                                "Summary Email Time…",
                                                "Email Each Memo",
                                                "단축키",
                                                "-",
                                                "로그인할 때 열기",
                                                "Check for updates…",
                                                "-",
                                                "Quit Orvalin"};
    }
    void statusMenuOfTheFullEdition() {
        QFETCH(bool, mail);
        QFETCH(bool, korean);
        QFETCH(QStringList, titles);
        setIsKorean(korean);
        Config config;
        if (mail)
            config.mailTo = QStringLiteral("me@example.com");
        ConfigOverride using_(config);
        ShellApp app(++number);
        bool immediate = true;
        app->services.immediateEmailIsOn = [&] { return immediate; };
        QCOMPARE(app->menuTitlesForTest(), titles);
        const QList<QAction*> actions = app->menu->actions();
        QCOMPARE(actions.last()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
        if (mail)
            QVERIFY(actions[6]->isChecked());
        // The menu is rebuilt from nothing each time it opens.
        immediate = false;
        emit app->menu->aboutToShow();
        if (mail)
            QVERIFY(!app->menu->actions()[6]->isChecked());
        QCOMPARE(app->menu->actions().size(), titles.size());
        // Nothing of an earlier build stays behind: one hot-key submenu, however often the menu opens.
        const qsizetype objects = app->menu->findChildren<QObject*>().size();
        for (int i = 0; i < 5; ++i)
            emit app->menu->aboutToShow();
        QCOMPARE(app->menu->findChildren<QMenu*>().size(), 1);
        QCOMPARE(app->menu->findChildren<QObject*>().size(), objects);
    }

    void statusMenuOfTheDemoEdition() {
        SKIP_UNDER_THREAD_SANITIZER("runs itself as the demo edition in a child process");
        if (!isDemo()) {
            QVERIFY(passesInChild(QTest::currentTestFunction(), {{"ORVALIN_DEMO", "1"}}));
            return;
        }
        ShellApp app(++number);
        bool feed = false;
        app->services.updaterHasFeed = [&] { return feed; };
        const QStringList head{"데모판이에요. 실제 메모에는 영향이 없어요.",
                               "-",
                               "스크린샷 들어온 척하기",
                               "메모 목록 보기",
                               "애플 메모 가져오기…",
                               "스티커 메모 가져오기…",
                               "스크린샷 저장 위치…",
                               "정리 내용 지금 보내기",
                               "정리 내용 발송 시간 설정…",
                               "남길 때마다 메일 받기"};
        const QStringList withoutFeed =
            head + QStringList{"-", "데모 데이터 다시 채우기", "-", "Orvalin Demo 종료"};
        QCOMPARE(app->menuTitlesForTest(), withoutFeed);
        feed = true;
        const QStringList withFeed =
            head + QStringList{"-", "데모 데이터 다시 채우기", "업데이트 확인…", "-", "Orvalin Demo 종료"};
        QCOMPARE(app->menuTitlesForTest(), withFeed);
        QVERIFY(!app->menu->actions()[0]->isEnabled());

        // Launch: no watching, no hot keys, no network watch, no first-run location window.
        bool networkStarted = false;
        app->services.startNetworkWatch = [&](std::function<void()>) { networkStarted = true; };
        app->firstRunLocationDelay = 0.05;
        app->applicationDidFinishLaunching();
        Dispatch::runLoopFor(0.2);
        QVERIFY(app->hotkeyStatus.isEmpty());
        QVERIFY(!app->screenshotWatch->folder);
        QVERIFY(!networkStarted);
        QVERIFY(!app->screenshotWindowForProbe());
        QVERIFY(
            logText().contains("demo: no screenshot watcher, no global hotkeys, no mail, no Claude, no Apple "
                               "Notes, no real Stickies folder, fake screenshot setting + fake Desktop"));
        QCOMPARE(app->item->objectName(), QStringLiteral("OrvalinDemo"));
        QCOMPARE(app->item->toolTip(), QStringLiteral("Orvalin Demo"));

        // The simulated screenshot becomes a memo with its card; the sample file goes.
        const QString sample = app.store.path("Screenshot 2026-12-14 at 09.00.00.png");
        app->services.demoSampleShot = [&]() -> std::optional<QString> {
            writePNG(sample);
            return sample;
        };
        app->simulateScreenshot();
        QVERIFY(app->card->isVisible());
        QVERIFY(app->pendingItem && app->pendingItem->hasPhoto());
        QVERIFY(!QFile::exists(sample));
        QVERIFY(logText().contains("demo: simulated screenshot Screenshot 2026-12-14 at 09.00.00.png"));
        // A reset while the card is open is refused.
        int resets = 0;
        app->services.demoReset = [&](const QDateTime&) { ++resets; };
        app->resetDemo();
        QCOMPARE(resets, 0);
        QVERIFY(logText().contains("demo: reset skipped while a card is open"));
        app->card->escape();
        app->resetDemo();
        QCOMPARE(resets, 1);
    }

    void statusMenuOfADryRun() {
        SKIP_UNDER_THREAD_SANITIZER("runs itself again in a child process");
        if (!isDryRun()) {
            QVERIFY(passesInChild(QTest::currentTestFunction(), {{"ORVALIN_DRY_RUN", "1"}}));
            return;
        }
        ShellApp app(++number);
        // A dry run turns mail on.
        QCOMPARE(app->menuTitlesForTest(), QStringList({"시험 모드", "-"}) + fullWithMail);
        QVERIFY(!app->menu->actions()[0]->isEnabled());
    }

    // Each state of a key has its own words in the menu row; only a key another application holds is "in
    // use".
    void hotKeyRowsShowStates_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("row");
        QTest::newRow("ok") << int(KeyState::ok) << "글  ⌃⌥1";
        QTest::newRow("held") << int(KeyState::held) << "글  ⌃⌥1  (다른 앱이 쓰는 중)";
        QTest::newRow("off") << int(KeyState::off) << "글  ⌃⌥1  (꺼져 있어요)";
        QTest::newRow("unavailable") << int(KeyState::unavailable) << "글  ⌃⌥1  (잠시 안 돼요)";
    }
    void hotKeyRowsShowStates() {
        QFETCH(int, state);
        QFETCH(QString, row);
        ShellApp app(++number);
        QCOMPARE(app->hotKeyRowTitles(),
                 QStringList({"오발린 남기기  ⌃⌥H", "글  ⌃⌥1", "말  ⌃⌥2", "닫기  Esc"}));
        app->hotkeyStatus = {{"open", KeyState::ok}, {"text", KeyState(state)}, {"voice", KeyState::ok}};
        QCOMPARE(app->hotKeyRowTitles(), QStringList({"오발린 남기기  ⌃⌥H", row, "말  ⌃⌥2", "닫기  Esc"}));
        app->menuTitlesForTest();
        QMenu* keys = app->menu->actions()[4]->menu();
        QVERIFY(keys);
        QCOMPARE(keys->actions().size(), 4);
        QCOMPARE(keys->actions()[1]->text(), row);
        QVERIFY(!keys->actions()[1]->isEnabled());
    }

    void loginItemToggles() {
        ShellApp app(++number);
        app->loginExecutable = [] {
            return QStringLiteral("/opt/My \"Apps\"/Orvalin.app/Contents/MacOS/Orvalin");
        };
        const QString entry = LoginItem::entryPath(bundleID());
        QCOMPARE(entry, Paths::configHome() + "/autostart/" + bundleID() + ".desktop");
        QVERIFY(!LoginItem::isEnabled(bundleID()));
        app->toggleLogin();
        QVERIFY(LoginItem::isEnabled(bundleID()));
        const QString text = QString::fromUtf8(readAll(entry));
        QVERIFY2(text.contains(R"(Exec="/opt/My \\"Apps\\"/Orvalin.app/Contents/MacOS/Orvalin")"),
                 qPrintable(text));
        QVERIFY(app->menu->actions()[6]->isChecked());
        app->toggleLogin();
        QVERIFY(!QFile::exists(entry));
        QVERIFY(!app->menu->actions()[6]->isChecked());
        // An entry hidden by the desktop's own settings counts as off.
        writeBytes(entry, "[Desktop Entry]\nHidden=true\n");
        QVERIFY(!LoginItem::isEnabled(bundleID()));
    }

    void execArgumentsAreQuoted_data() {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("plain") << "/usr/bin/orvalin"
                               << R"("/usr/bin/orvalin")";
        QTest::newRow("space") << "/a b/c"
                               << R"("/a b/c")";
        QTest::newRow("dollar and backtick") << "/a$b`c"
                                             << R"("/a\\$b\\`c")";
        QTest::newRow("backslash") << R"(/a\b)"
                                   << R"("/a\\\\b")";
        QTest::newRow("percent") << "/100% apps/o"
                                 << R"("/100%% apps/o")";
    }
    void execArgumentsAreQuoted() {
        QFETCH(QString, argument);
        QFETCH(QString, quoted);
        QCOMPARE(LoginItem::execQuoted(argument), quoted);
        // The launcher reads back the program it starts.
        QCOMPARE(LoginItem::execProgram(LoginItem::launcherEntry(argument, "/i.png").toUtf8()),
                 std::optional<QString>(argument));
    }

    // The application list's launcher: written when missing, put right when it starts another program (an
    // app folder moved), left as the user changed it while it starts this one; its icon is the application's.
    void launcherWrittenAndPutRight() {
        ShellApp app(++number);
        const QString here = QStringLiteral("/opt/Orvalin.app/Contents/MacOS/Orvalin");
        // Each start, as a fresh run of the program at that place.
        const auto start = [&] {
            app.renew();
            app->loginExecutable = [&here] { return here; };
            app.launch();
        };
        const QString entry = LoginItem::launcherPath(bundleID());
        QCOMPARE(entry, Paths::dataHome() + "/applications/" + bundleID() + ".desktop");
        start();
        QVERIFY2(logText().contains("launcher: written " + entry), qPrintable(logText()));
        QByteArray text = readAll(entry);
        QCOMPARE(LoginItem::execProgram(text), std::optional<QString>(here));
        const QString icon = LoginItem::launcherIconPath(bundleID());
        QVERIFY2(text.contains("\nIcon=" + icon.toUtf8() + "\n"), text.constData());
        QVERIFY(text.contains("\nName=Orvalin\n") && text.contains("\nType=Application\n"));
        QCOMPARE(QImage(icon).size(), QSize(256, 256));

        // The user's own changes stay while the launcher starts this program, quoted or not.
        const QByteArray edited = "[Desktop Entry]\nType=Application\nName=My Memos\nExec=" + here.toUtf8() +
                                  " %U\nIcon=" + icon.toUtf8() + "\n";
        writeBytes(entry, edited);
        start();
        QCOMPARE(readAll(entry), edited);

        // Another program (the app folder moved): put right; a missing icon comes back.
        writeBytes(entry, "[Desktop Entry]\nType=Application\nName=Orvalin\nExec=\"/old/Orvalin\"\n");
        QVERIFY(QFile::remove(icon));
        start();
        QVERIFY2(logText().contains("launcher: put right " + entry + " (it started /old/Orvalin, now " +
                                    here + ")"),
                 qPrintable(logText()));
        QCOMPARE(LoginItem::execProgram(readAll(entry)), std::optional<QString>(here));
        QVERIFY(QFileInfo(icon).isFile());
        // An entry that starts nothing is put right too.
        writeBytes(entry, "[Desktop Entry]\nName=Orvalin\n[Other]\nExec=" + here.toUtf8() + "\n");
        start();
        QCOMPARE(LoginItem::execProgram(readAll(entry)), std::optional<QString>(here));
        // One that cannot be read within a desktop entry's bound is left as it is, told in one line.
        const QByteArray huge =
            "[Desktop Entry]\nExec=/old/Orvalin\n#" + QByteArray(LoginItem::maxEntryBytes, 'x') + "\n";
        writeBytes(entry, huge);
        start();
        QCOMPARE(readAll(entry), huge);
        QCOMPARE(logText().count("launcher: not written: " + entry +
                                 " cannot be read (larger than 1048576 bytes); left as it is\n"),
                 1);
    }

    // An entry that cannot be read within a desktop entry's bound (too large, a FIFO, a link that leads
    // nowhere) is left as it is and said why. One that is put right keeps every byte but its programs',
    // also bytes that are not UTF-8; each Exec line of its group is put right from its own words, and other
    // groups stay as they are.
    void launcherAsFoundIsLeftOrPutRightByteForByte_data() {
        QTest::addColumn<QString>("kind"); // file, large, fifo, dangling
        QTest::addColumn<bool>("autostart");
        // @G@ starts a program that is gone, @E@ this one, @O@ another that is there; @T@ names this one.
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after"); // empty: as it was
        const QByteArray gone = "[Desktop Entry]\nType=Application\nName=Orvalin\nExec=@G@\n";
        QTest::newRow("over the bound") << "large" << false << gone << QByteArray();
        QTest::newRow("over the bound, autostart") << "large" << true << gone << QByteArray();
        QTest::newRow("a FIFO") << "fifo" << false << QByteArray() << QByteArray();
        QTest::newRow("a FIFO, autostart") << "fifo" << true << QByteArray() << QByteArray();
        QTest::newRow("a link that leads nowhere") << "dangling" << false << QByteArray() << QByteArray();
        QTest::newRow("bytes that are not UTF-8")
            << "file" << false
            << QByteArray("[Desktop Entry]\nType=Application\nName=Caf\xe9 \xff\xfe\nComment[ko]=\xc3\x28\n"
                          "Exec=env LANG=ko_KR.UTF-8 @G@ --title=\xe9\xe8 %U\n[X-Mine \xff]\nKey=\x80\n")
            << QByteArray("[Desktop Entry]\nType=Application\nName=Caf\xe9 \xff\xfe\nComment[ko]=\xc3\x28\n"
                          "TryExec=@T@\nExec=env LANG=ko_KR.UTF-8 @E@ --title=\xe9\xe8 %U\n[X-Mine "
                          "\xff]\nKey=\x80\n");
        QTest::newRow("Exec twice, another group's Exec")
            << "file" << false
            << QByteArray(
                   "[Desktop Entry]\r\nName=Orvalin\r\nExec=@G@ %U\r\nExec=env LANG=ko_KR.UTF-8 @G@ --new\r\n"
                   "\r\n[Desktop Action new]\r\nName=New\r\nExec=@G@ --new\r\n")
            << QByteArray("[Desktop Entry]\r\nName=Orvalin\r\nTryExec=@T@\nExec=@E@ %U\r\nExec=env "
                          "LANG=ko_KR.UTF-8 @E@ "
                          "--new\r\n\r\n[Desktop Action new]\r\nName=New\r\nExec=@G@ --new\r\n");
        QTest::newRow("Exec twice, the first's program there, autostart")
            << "file" << true << QByteArray("[Desktop Entry]\nExec=@O@ --mine\nExec=@G@ %U\nTryExec=@G@\n")
            << QByteArray("[Desktop Entry]\nExec=@O@ --mine\nExec=@E@ %U\nTryExec=@T@\n");
    }
    void launcherAsFoundIsLeftOrPutRightByteForByte() {
        QFETCH(QString, kind);
        QFETCH(bool, autostart);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QTemporaryDir root;
        const QString executable = root.path() + "/apps/Orvalin.app/Contents/MacOS/Orvalin";
        const QString gone = root.path() + "/gone/Orvalin.app/Contents/MacOS/Orvalin";
        QVERIFY(writeBytes(executable, "#!/bin/sh\n"));
        QVERIFY(QFile::setPermissions(executable, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const QString id = QStringLiteral("org.example.hostile");
        const QString path = autostart ? LoginItem::entryPath(id) : LoginItem::launcherPath(id);
        QFile::remove(path);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        const auto fill = [&](QByteArray text) {
            return text.replace("@E@", LoginItem::execQuoted(executable).toUtf8())
                .replace("@G@", LoginItem::execQuoted(gone).toUtf8())
                .replace("@O@", LoginItem::execQuoted(QStringLiteral("/bin/sh")).toUtf8())
                .replace("@T@", executable.toUtf8());
        };
        QByteArray written = fill(before);
        if (kind == "large")
            written += "#" + QByteArray(LoginItem::maxEntryBytes, 'x') + "\n";
        if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == "dangling")
            QVERIFY(QFile::link(root.path() + "/nowhere.desktop", path));
        else
            QVERIFY(writeBytes(path, written));

        using Change = LoginItem::LauncherOutcome::Change;
        const LoginItem::LauncherOutcome outcome =
            autostart ? LoginItem::mendLoginEntry(id, executable)
                      : LoginItem::ensureLauncher(id, executable, QImage(8, 8, QImage::Format_ARGB32));
        struct stat info {};
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
        if (kind != "file") {
            QVERIFY(outcome.error);
            QVERIFY2(outcome.error->startsWith(path + " cannot be read (") &&
                         outcome.error->endsWith("); left as it is"),
                     qPrintable(*outcome.error));
            QCOMPARE(int(outcome.change), int(Change::none));
            if (kind == "fifo")
                QVERIFY(S_ISFIFO(info.st_mode));
            else if (kind == "dangling")
                QVERIFY(S_ISLNK(info.st_mode));
            else
                QCOMPARE(readAll(path), written);
            return;
        }
        QVERIFY(!outcome.error);
        QCOMPARE(int(outcome.change), int(Change::putRight));
        QCOMPARE(readAll(path), fill(after));
        QCOMPARE(LoginItem::execProgram(readAll(path)), std::optional<QString>(executable));
    }

    // The launcher and the autostart entry as the desktop finds them: each start leaves the user's entry as
    // it is unless its program is gone or it starts nothing, and what it leaves or writes passes the
    // desktop's own checks and starts the program with the user's additions.
    void launcherFiles_data() {
        QTest::addColumn<bool>("autostart");
        QTest::addColumn<bool>("oddPath");      // the program's path holds %, quotes, $ and spaces
        QTest::addColumn<QByteArray>("before"); // the file before the start; empty: none
        QTest::addColumn<QByteArray>("after");  // "ours": the entry written whole; empty: as it was
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("launches"); // and, where the user set it, with LANG=ko_KR.UTF-8
        const QByteArray edited =
            "[Desktop Entry]\nType=Application\nName=My Memos\nExec=env LANG=ko_KR.UTF-8 "
            "@P@ %U\nIcon=orvalin\nX-Mine=kept\n";
        QTest::newRow("absent") << false << false << QByteArray() << QByteArray("ours") << "written" << true;
        QTest::newRow("absent, odd path")
            << false << true << QByteArray() << QByteArray("ours") << "written" << true;
        QTest::newRow("ours") << false << true << QByteArray("ours") << QByteArray() << "none" << true;
        QTest::newRow("earlier version's, odd path (% not doubled)")
            << false << true << QByteArray("earlier @E@") << QByteArray("ours") << "renewed" << true;
        QTest::newRow("earlier version's, program moved")
            << false << false << QByteArray("earlier @G@") << QByteArray("ours") << "putRight" << true;
        QTest::newRow("user's edits kept")
            << false << true << QByteArray(edited).replace("@P@", "@E@") << QByteArray() << "none" << true;
        QTest::newRow("user's edits, program moved")
            << false << true << QByteArray(edited).replace("@P@", "@G@")
            << QByteArray("[Desktop Entry]\nType=Application\nName=My Memos\nTryExec=@T@\nExec=env "
                          "LANG=ko_KR.UTF-8 @E@ %U\nIcon=orvalin\nX-Mine=kept\n")
            << "putRight" << true;
        QTest::newRow("program moved, started straight")
            << false << true << QByteArray("[Desktop Entry]\nType=Application\nName=Orvalin\nExec=@G@\n")
            << QByteArray("[Desktop Entry]\nType=Application\nName=Orvalin\nTryExec=@T@\nExec=env @E@\n")
            << "putRight" << true;
        QTest::newRow("% doubled in the first word, which GLib cannot find")
            << false << true << QByteArray("[Desktop Entry]\nType=Application\nName=Orvalin\nExec=@E@\n")
            << QByteArray("[Desktop Entry]\nType=Application\nName=Orvalin\nTryExec=@T@\nExec=env @E@\n")
            << "putRight" << true;
        QTest::newRow("Hidden=true") << false << false << QByteArray("[Desktop Entry]\nHidden=true\n")
                                     << QByteArray() << "none" << false;
        QTest::newRow("NoDisplay=true, program moved")
            << false << false
            << QByteArray("[Desktop Entry]\nType=Application\nName=Orvalin\nExec=@G@\nNoDisplay=true\n")
            << QByteArray() << "none" << false;
        QTest::newRow("autostart, odd path")
            << true << true << QByteArray() << QByteArray("ours") << "written" << true;
        QTest::newRow("autostart, earlier version's (% not doubled)")
            << true << true << QByteArray("earlier @E@") << QByteArray("ours") << "renewed" << true;
        QTest::newRow("autostart, user's edits, program moved")
            << true << false << QByteArray(edited).replace("@P@", "@G@")
            << QByteArray("[Desktop Entry]\nType=Application\nName=My Memos\nTryExec=@T@\nExec=env "
                          "LANG=ko_KR.UTF-8 @E@ %U\nIcon=orvalin\nX-Mine=kept\n")
            << "putRight" << true;
    }
    void launcherFiles() {
        QFETCH(bool, autostart);
        QFETCH(bool, oddPath);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(QString, change);
        QFETCH(bool, launches);
        QTemporaryDir root;
        const QString folder = root.path() + (oddPath ? R"(/100% apps/My "Apps" $HOME)" : "/apps");
        const QString executable = folder + "/Orvalin.app/Contents/MacOS/Orvalin";
        const QString gone = root.path() + "/gone/Orvalin.app/Contents/MacOS/Orvalin";
        QVERIFY(QDir().mkpath(QFileInfo(executable).path()));
        QVERIFY(writeBytes(executable, "#!/bin/sh\nprintf '%s\\n' \"$LANG\" > \"$ORVALIN_TEST_MARKER\"\n"));
        QVERIFY(QFile::setPermissions(executable, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner));
        const QString id = QStringLiteral("org.example.launcherfiles");
        const QString path = autostart ? LoginItem::entryPath(id) : LoginItem::launcherPath(id);
        const QString icon = LoginItem::launcherIconPath(id);
        const QByteArray ours =
            (autostart ? LoginItem::desktopEntry(executable) : LoginItem::launcherEntry(executable, icon))
                .toUtf8();
        // An earlier version's entry: the program quoted without its percent signs doubled.
        const auto earlier = [&](const QString& program) {
            QString exec = LoginItem::execQuoted(program);
            exec.replace(QStringLiteral("%%"), QStringLiteral("%"));
            return (autostart
                        ? "[Desktop Entry]\nType=Application\nName=Orvalin\nComment=Screenshots into short "
                          "memos\nExec=" +
                              exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n"
                        : "[Desktop Entry]\nType=Application\nName=Orvalin\nComment=Screenshots into short "
                          "memos\nExec=" +
                              exec + "\nIcon=" + icon +
                              "\nTerminal=false\nCategories=Utility;\nStartupWMClass=Orvalin\n")
                .toUtf8();
        };
        const auto fill = [&](QByteArray text) {
            if (text == "ours")
                return ours;
            if (text == "earlier @E@")
                return earlier(executable);
            if (text == "earlier @G@")
                return earlier(gone);
            QString tryExec = executable;
            tryExec.replace('\\', QStringLiteral("\\\\"));
            return text.replace("@E@", LoginItem::execQuoted(executable).toUtf8())
                .replace("@G@", LoginItem::execQuoted(gone).toUtf8())
                .replace("@T@", tryExec.toUtf8());
        };
        QFile::remove(path);
        if (!before.isEmpty())
            QVERIFY(writeBytes(path, fill(before)));
        const QByteArray expected = after.isEmpty() ? fill(before) : fill(after);

        using Change = LoginItem::LauncherOutcome::Change;
        LoginItem::LauncherOutcome outcome;
        if (autostart && before.isEmpty())
            QVERIFY(!LoginItem::registerApp(id, executable)); // the menu's "open at login"
        else
            outcome = autostart
                          ? LoginItem::mendLoginEntry(id, executable)
                          : LoginItem::ensureLauncher(id, executable, QImage(8, 8, QImage::Format_ARGB32));
        QVERIFY(!outcome.error);
        const QMap<QString, Change> changes{{"none", Change::none},
                                            {"written", Change::written},
                                            {"putRight", Change::putRight},
                                            {"renewed", Change::renewed}};
        if (!autostart || !before.isEmpty())
            QCOMPARE(int(outcome.change), int(changes.value(change)));
        QCOMPARE(readAll(path), expected);
        if (!launches)
            return;
        QCOMPARE(LoginItem::execProgram(expected), std::optional<QString>(executable));

        SKIP_UNDER_THREAD_SANITIZER("checks and starts the entry through the desktop's own programs");
        QProcess validate;
        validate.start(QStringLiteral("desktop-file-validate"), {path});
        QVERIFY2(validate.waitForFinished(20000),
                 "desktop-file-validate is missing: scripts/deps installs it");
        QVERIFY2(validate.exitCode() == 0, validate.readAllStandardOutput().constData());
        const QString marker = root.path() + "/started";
        QProcess launch;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORVALIN_TEST_MARKER"), marker);
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        launch.setProcessEnvironment(env);
        launch.start(QStringLiteral("gio"), {QStringLiteral("launch"), path});
        QVERIFY(launch.waitForFinished(20000));
        QVERIFY2(launch.exitCode() == 0, launch.readAllStandardError().constData());
        QVERIFY(QTest::qWaitFor([&] { return !readAll(marker).isEmpty(); }, 20000));
        QCOMPARE(readAll(marker),
                 expected.contains("LANG=ko_KR") ? QByteArray("ko_KR.UTF-8\n") : QByteArray("C.UTF-8\n"));
    }

    // Opened from the launcher while no tray shows the status item, the memo list comes forward; with a tray,
    // or started otherwise (at login, from a terminal), nothing shows.
    void launcherStartShowsTheListWithoutATray() {
        ShellApp app(++number);
        bool tray = false, fromLauncher = false;
        QList<CardController::RunningApp> asked;
        CardController::activateApplication = [&asked](const CardController::RunningApp& front) {
            asked.append(front);
        };
        const auto start = [&] {
            app.renew();
            app->trayAvailable = [&tray] { return tray; };
            app->launchedFromLauncher = [&fromLauncher] { return fromLauncher; };
            app.launch();
            return app->archiveForProbe() && app->archiveForProbe()->window->isVisible();
        };
        QVERIFY(!start());
        fromLauncher = true;
        tray = true;
        QVERIFY(!start());
        tray = false;
        QVERIFY(start());
        QVERIFY2(logText().contains("launched from the application list without a tray: memo list shown"),
                 qPrintable(logText()));
        if (QGuiApplication::platformName() == u"xcb")
            QCOMPARE(asked.size(), 1);
        CardController::activateApplication = [](const CardController::RunningApp&) {};
    }

    // The one notice where no tray shows the status item: the full edition files it under its launcher, with
    // the launcher's icon; the demo edition, which writes no launcher, names none and says to start it again.
    // A click on it brings the memo list forward.
    void noticeWithoutATray() {
        // Said once ever: each edition here as at its first start.
        userDefaults().removeObject(QStringLiteral("OrvalinNoTrayNoticeShown"));
        {
            ShellApp app(++number);
            std::optional<DesktopNotifications::Notice> notice;
            QList<QStringList> withdrawn;
            app->trayAvailable = [] { return false; };
            app->noTrayNoticeDelay = 0;
            app->postNotification = [&notice](DesktopNotifications::Notice posted,
                                              std::function<void(bool, const QString&)> done) {
                notice = posted;
                done(true, {});
            };
            app->withdrawFiledNotice = [&withdrawn](const QString& entry, const QString& id) {
                withdrawn.append({entry, id});
            };
            QFile::remove(LoginItem::launcherPath(bundleID()));
            app.launch();
            QVERIFY2(QTest::qWaitFor([&] { return notice.has_value(); }, 5000), qPrintable(logText()));
            if (isDemo()) {
                QVERIFY(withdrawn.isEmpty());
                QVERIFY(notice->desktopEntry.isEmpty());
                QVERIFY(notice->icon.isEmpty());
                QVERIFY2(notice->body.contains("Orvalin Demo를 다시 실행하면") &&
                             !notice->body.contains("목록에서"),
                         qPrintable(notice->body));
            } else {
                QCOMPARE(notice->desktopEntry, bundleID());
                QCOMPARE(notice->icon, LoginItem::launcherIconPath(bundleID()));
                QVERIFY2(notice->body.contains("프로그램 목록에서 Orvalin을 다시 열면"),
                         qPrintable(notice->body));
                // Filed under the same id at every run: this start first takes back what an earlier run
                // left there. The launcher was written at this start, so the desktop is given time to read
                // it.
                QCOMPARE(notice->filedId, QStringLiteral("running"));
                QCOMPARE(withdrawn, QList<QStringList>{QStringList({bundleID(), notice->filedId})});
                QCOMPARE(notice->entryWaitSeconds, 20);
                notice.reset();
                userDefaults().removeObject(QStringLiteral("OrvalinNoTrayNoticeShown"));
                app.renew();
                app->trayAvailable = [] { return false; };
                app->noTrayNoticeDelay = 0;
                app->postNotification = [&notice](DesktopNotifications::Notice posted,
                                                  std::function<void(bool, const QString&)> done) {
                    notice = posted;
                    done(false, QStringLiteral("no service"));
                };
                app->withdrawFiledNotice = [&withdrawn](const QString& entry, const QString& id) {
                    withdrawn.append({entry, id});
                };
                app.launch();
                QVERIFY2(QTest::qWaitFor([&] { return notice.has_value(); }, 5000), qPrintable(logText()));
                QCOMPARE(withdrawn.size(), 2);
                QCOMPARE(notice->entryWaitSeconds, 0);
            }
            QVERIFY(notice->onClicked && !notice->clickLabel.isEmpty());
            notice->onClicked({});
            QVERIFY(app->archiveForProbe() && app->archiveForProbe()->window->isVisible());
            QVERIFY(logText().contains("notice clicked: memo list shown"));
        }
        // The demo edition as a second copy of the same program: after this one has ended.
        if (!isDemo()) {
            SKIP_UNDER_THREAD_SANITIZER("runs itself as the demo edition in a child process");
            QVERIFY(passesInChild(QTest::currentTestFunction(), {{"ORVALIN_DEMO", "1"}}));
        }
    }

    // A click's activation token is passed on to the window manager only when it is what desktops make: at
    // most 256 bytes of printable ASCII. Anything else is ignored with one line, and the list still shows.
    void activationTokenOfAClick_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("ignored");
        QTest::newRow("a startup id") << "orvalin-1-test_TIME5" << QString();
        QTest::newRow("256 bytes") << QString(256, QChar('x')) << QString();
        QTest::newRow("257 bytes") << QString(257, QChar('x')) << "over 256 bytes";
        QTest::newRow("megabytes") << QString(4 << 20, QChar('x')) << "over 256 bytes";
        QTest::newRow("a line break") << "orvalin-1\n_TIME5"
                                      << "not printable ASCII";
        QTest::newRow("beyond ASCII") << "오발린_TIME5"
                                      << "not printable ASCII";
    }
    void activationTokenOfAClick() {
        QFETCH(QString, token);
        QFETCH(QString, ignored);
        userDefaults().removeObject(QStringLiteral("OrvalinNoTrayNoticeShown"));
        ShellApp app(++number);
        std::optional<DesktopNotifications::Notice> notice;
        app->trayAvailable = [] { return false; };
        app->noTrayNoticeDelay = 0;
        app->postNotification = [&notice](DesktopNotifications::Notice posted,
                                          std::function<void(bool, const QString&)> done) {
            notice = posted;
            done(false, QStringLiteral("not kept"));
        };
        app.launch();
        QVERIFY2(QTest::qWaitFor([&] { return notice.has_value(); }, 5000), qPrintable(logText()));
        notice->onClicked(token);
        QVERIFY(app->archiveForProbe() && app->archiveForProbe()->window->isVisible());
        QCOMPARE(logText().count("desktop: activation token ignored"), ignored.isEmpty() ? 0 : 1);
        if (!ignored.isEmpty())
            QVERIFY2(logText().contains("desktop: activation token ignored (" + ignored + ")"),
                     qPrintable(logText().right(1000)));
    }

    // The notice names the application as the application list does: by the launcher's Name for the language
    // of the desktop's shell, whatever the notice's own language; a Name the user gave it included.
    void noticeNamesTheLauncherAsTheListDoes_data() {
        QTest::addColumn<bool>("korean");
        QTest::addColumn<QString>("shellLanguage");
        QTest::addColumn<QString>("names");
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("titled");
        const QString ours;
        QTest::newRow("Korean notice, Korean session")
            << true << "ko_KR.UTF-8" << ours << "프로그램 목록에서 오발린을 다시 열면"
            << "오발린이 실행 중이에요";
        QTest::newRow("Korean notice, English session")
            << true << "en_US.UTF-8" << ours << "프로그램 목록에서 Orvalin을 다시 열면"
            << "Orvalin이 실행 중이에요";
        QTest::newRow("English notice, Korean session")
            << false << "ko_KR.UTF-8" << ours << "open 오발린 again from your applications"
            << "오발린 is running";
        QTest::newRow("English notice, Korean first in LANGUAGE")
            << false << "LANGUAGE=ko:en_US" << ours << "open 오발린 again from your applications"
            << "오발린 is running";
        QTest::newRow("a Name the user gave for the territory")
            << true << "ko_KR.UTF-8"
            << "Name=Notes\nName[ko_KR]=메모 모음\nName[ko]=메모"
            << "프로그램 목록에서 메모 모음을 다시 열면"
            << "메모 모음이 실행 중이에요";
        QTest::newRow("a Name the user gave, no Korean one") << true << "ko_KR.UTF-8"
                                                             << "Name=Memo"
                                                             << "프로그램 목록에서 Memo를 다시 열면"
                                                             << "Memo가 실행 중이에요";
    }
    void noticeNamesTheLauncherAsTheListDoes() {
        if (isDemo())
            QSKIP("the demo edition writes no launcher");
        QFETCH(bool, korean);
        QFETCH(QString, shellLanguage);
        QFETCH(QString, names);
        QFETCH(QString, says);
        QFETCH(QString, titled);
        const auto restore = qScopeGuard([] {
            setIsKorean(true);
            DesktopSession::shellLocaleOverride.reset();
            QFile::remove(LoginItem::launcherPath(bundleID()));
        });
        QProcessEnvironment locale;
        if (shellLanguage.startsWith("LANGUAGE="))
            locale.insert("LANGUAGE", shellLanguage.mid(9));
        locale.insert("LANG", shellLanguage.startsWith("LANGUAGE=") ? "en_US.UTF-8" : shellLanguage);
        DesktopSession::shellLocaleOverride = locale;
        setIsKorean(korean);
        QFile::remove(LoginItem::launcherPath(bundleID()));
        if (!names.isEmpty()) {
            QVERIFY(QDir().mkpath(QFileInfo(LoginItem::launcherPath(bundleID())).absolutePath()));
            QVERIFY(writeFileAtomically(
                        LoginItem::launcherPath(bundleID()),
                        ("[Desktop Entry]\nType=Application\n" + names + "\nExec=/bin/sh\n").toUtf8())
                        .isEmpty());
        }
        userDefaults().removeObject(QStringLiteral("OrvalinNoTrayNoticeShown"));
        ShellApp app(++number);
        std::optional<DesktopNotifications::Notice> notice;
        app->trayAvailable = [] { return false; };
        app->noTrayNoticeDelay = 0;
        app->postNotification = [&notice](DesktopNotifications::Notice posted,
                                          std::function<void(bool, const QString&)> done) {
            notice = posted;
            done(true, {});
        };
        app.launch();
        QVERIFY2(QTest::qWaitFor([&] { return notice.has_value(); }, 5000), qPrintable(logText()));
        QVERIFY2(notice->body.contains(says), qPrintable(notice->body));
        QCOMPARE(notice->title, titled);
    }

    // Where no tray shows the status item, the memo list offers the status menu itself: its items with their
    // states, and Quit. Where a tray shows it, the list looks as designed.
    void statusMenuFromTheMemoListWithoutATray() {
        ShellApp app(++number);
        bool tray = false;
        app->trayAvailable = [&tray] { return tray; };
        app.launch();
        app->toggleLogin(); // open at login is on: its row shows the tick
        app->showArchive();
        ArchiveWindow* list = app->archiveForProbe();
        QToolButton* button = list->menuButton;
        QVERIFY(button && button->isVisible());
        QCOMPARE(button->text(), QStringLiteral("Orvalin 메뉴"));
        QCOMPARE(button->menu(), app->menu);
        // The sidebar leaves the foot to the button.
        QVERIFY(list->sidebar->geometry().bottom() < button->geometry().top());

        QStringList shown;
        bool loginTicked = false;
        QTimer::singleShot(0, this, [&] {
            QVERIFY(QTest::qWaitFor([&] { return app->menu->isVisible(); }, 5000));
            for (QAction* entry : app->menu->actions()) {
                shown.append(entry->isSeparator() ? QStringLiteral("-") : entry->text());
                if (entry->text() == QStringLiteral("로그인할 때 열기"))
                    loginTicked = entry->isChecked();
            }
            app->menu->actions().last()->trigger();
            app->menu->close();
        });
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_COMPARE(shown.size(), 10);
        QCOMPARE(shown, QStringList({"메모 목록 보기", "애플 메모 가져오기…", "스티커 메모 가져오기…",
                                     "스크린샷 저장 위치…", "단축키", "-", "로그인할 때 열기",
                                     "업데이트 확인…", "-", "Orvalin 종료"}));
        QVERIFY(loginTicked);
        QTRY_COMPARE(app.terminations, 1);

        // A tray came: the next showing of the list has no button.
        tray = true;
        list->window->hide();
        app->showArchive();
        QVERIFY(button->isHidden());
        QCOMPARE(list->sidebar->geometry().bottom(), list->window->height() - 1);
    }

    void mainMenuModel() {
        setIsKorean(false);
        const QList<MainMenuSubmenu> model = MainMenu::model();
        QCOMPARE(model.size(), 2);
        QCOMPARE(model[0].title, QStringLiteral("Orvalin"));
        QCOMPARE(model[1].title, QStringLiteral("Edit"));
        QStringList titles, keys;
        for (const MainMenuItem& entry : model[1].items) {
            titles << (entry.isSeparator() ? "-" : entry.title);
            keys << MainMenu::shortcut(entry).toString();
        }
        QCOMPARE(titles, QStringList({"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Paste and Match Style",
                                      "Delete", "-", "Select All"}));
        QCOMPARE(keys, QStringList({"Ctrl+Z", "Ctrl+Shift+Z", "", "Ctrl+X", "Ctrl+C", "Ctrl+V",
                                    "Ctrl+Alt+Shift+V", "", "", "Ctrl+A"}));
        QCOMPARE(MainMenu::shortcut(model[0].items[0]).toString(), QStringLiteral("Ctrl+W"));
        // The masks stay the platform's own raw values (Command 1 << 20, Option 1 << 19).
        QCOMPARE(model[1].items[6].mods, 1572864u);
        QCOMPARE(model[0].items[0].mods, 1048576u);
        setIsKorean(true);
        QCOMPARE(MainMenu::model()[1].title, QStringLiteral("편집"));
        QCOMPARE(MainMenu::model()[1].items[0].title, QStringLiteral("실행 취소"));
    }

    void mainMenuKeysReachTheFocusedWidget() {
        installMainMenu();
        QWidget window;
        auto* line = new QLineEdit(QStringLiteral("hello"), &window);
        auto* text = new QTextEdit(&window);
        text->move(0, 40);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        line->setFocus();
        line->deselect();
        QTest::keyClick(line, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(line->selectedText(), QStringLiteral("hello"));
        QTest::keyClick(line, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("hello"));

        text->setFocus();
        QTest::keyClick(text, Qt::Key_V, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
        QCOMPARE(text->toPlainText(), QStringLiteral("hello"));
        QTest::keyClick(text, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(text->toPlainText(), QString());
        QTest::keyClick(text, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(text->toPlainText(), QStringLiteral("hello"));

        // The close key closes a window that has a close button, never a frameless panel.
        QWidget panel(nullptr, Qt::Tool | Qt::FramelessWindowHint);
        auto* field = new QLineEdit(&panel);
        panel.show();
        QApplication::setActiveWindow(&panel);
        QVERIFY(QTest::qWaitForWindowActive(&panel));
        field->setFocus();
        QTest::keyClick(field, Qt::Key_W, Qt::ControlModifier);
        QVERIFY(panel.isVisible());
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        text->setFocus();
        QTest::keyClick(text, Qt::Key_W, Qt::ControlModifier);
        QVERIFY(!window.isVisible());
    }

    // Ctrl+Q, the key the status menu shows beside Quit, quits from each of the application's windows
    // through that same Quit: at once while nothing waits, and after asking while texts wait for room.
    void quitKeyQuitsFromEveryWindow() {
        SmallDisk disk;
        QVERIFY(disk.mounted);
        ShellApp app(++number);
        setDataDir(disk.path(QStringLiteral("data")));
        app.launch();
        app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        app->card->escape();
        const Item memo = Store::loadAll(false, false).last();
        ArchiveWindow* list = app->archiveForProbeOpen();
        DetailWindow* detail = app->detailForProbe();
        detail->show(memo, {memo});
        const auto quitKeyIn = [](QWidget* focus) {
            focus->window()->raise();
            focus->window()->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(focus->window()));
            focus->setFocus();
            QTest::keyClick(focus, Qt::Key_Q, Qt::ControlModifier);
        };
        quitKeyIn(list->searchField);
        QCOMPARE(app.terminations, 1);
        quitKeyIn(detail->editors.value(EditField::memo));
        QCOMPARE(app.terminations, 2);
        list->askAvailable = [] { return true; };
        list->show(std::nullopt);
        list->selectEntry(ArchiveWindow::askKey);
        AskView* ask = AskView::of(list->askView.get());
        QVERIFY(ask && ask->input->isVisible());
        quitKeyIn(ask->input);
        QCOMPARE(app.terminations, 3);
        QVERIFY(!app->quitQuestion);

        // A card's words that found no room wait: the key asks first, as the menu's Quit does.
        app->screenshotArrived(app.shot(QStringLiteral("Screenshot 2026-12-14 at 10.01.00.png")),
                               QDateTime::currentDateTimeUtc());
        QVERIFY(disk.fill());
        app.typeText(QStringLiteral("자리가 나면 남길 말"));
        app.clickSaved();
        QVERIFY(app->card->isUnsaved());
        quitKeyIn(detail->editors.value(EditField::memo));
        QCOMPARE(app.terminations, 3);
        QVERIFY(app->quitQuestion);
        QCOMPARE(app->quitQuestion->text(), QStringLiteral("아직 저장하지 못한 글이 1개 있어요"));
        QAbstractButton* anyway = app.quitQuestionButton(QStringLiteral("그래도 끝내기"));
        QVERIFY(anyway);
        anyway->click();
        QCOMPARE(app.terminations, 4);
        disk.free();
    }

    void secondCopyQuits() {
        ShellApp app(++number);
        auto held = SingleInstance::acquire(bundleID());
        QVERIFY(held);
        QCOMPARE(SingleInstance::lockPath(bundleID()), Paths::runtimeDir() + "/" + bundleID() + ".lock");
        // The running copy takes the launch.
        app->handOver = [] { return std::optional<QString>(); };
        app->applicationDidFinishLaunching();
        QVERIFY(app->isQuittingCopy());
        QVERIFY(!app->hasLaunched());
        QCOMPARE(app.terminations, 1);
        QVERIFY(!app->item);
        QVERIFY(logText().contains("already running, quitting this copy"));
        QVERIFY(!logText().contains("launch Orvalin"));
        held.reset();
        app.renew();
        app.launch();
        QVERIFY(app->hasLaunched());
        // Now this copy holds it.
        QVERIFY(!SingleInstance::acquire(bundleID()));
    }

    // A copy that holds the lock and does not take the launch is ending (a quit takes a moment): the new
    // copy waits for it and then runs; one that neither answers nor ends is not waited for without end.
    void launchWhileTheLastCopyIsEnding_data() {
        QTest::addColumn<bool>("ends");
        QTest::newRow("it ends") << true;
        QTest::newRow("it hangs") << false;
    }
    void launchWhileTheLastCopyIsEnding() {
        QFETCH(bool, ends);
        ShellApp app(++number);
        auto held = SingleInstance::acquire(bundleID());
        QVERIFY(held);
        app->handOver = [] { return std::optional<QString>(QStringLiteral("no running copy")); };
        app->endingCopyWait = ends ? 30 : 0.5;
        app->firstRunLocationDelay = 3600;
        app->screenshotWatch->resolve = [&app] { return app.store.path(QStringLiteral("watched")); };
        app->applicationDidFinishLaunching();
        QVERIFY(app->isWaitingForEndingCopy());
        QVERIFY(!app->hasLaunched());
        QCOMPARE(app.terminations, 0);
        QVERIFY(logText().contains("launched again: not handed over: no running copy; waiting for the "
                                   "running copy to end"));
        if (ends) {
            QObject whileHere;
            QTimer::singleShot(300, &whileHere, [&held] { held.reset(); });
            QVERIFY(Dispatch::runLoopUntil([&] { return app->hasLaunched(); }, 10));
            QCOMPARE(app.terminations, 0);
            QVERIFY(app->item);
            QVERIFY(logText().contains("the running copy has ended after "));
            QVERIFY(!logText().contains("already running, quitting this copy"));
            QVERIFY(!SingleInstance::acquire(bundleID()));
        } else {
            QVERIFY(Dispatch::runLoopUntil([&] { return app.terminations > 0; }, 10));
            QCOMPARE(app.terminations, 1);
            QVERIFY(app->isQuittingCopy());
            QVERIFY(!app->hasLaunched());
            QCOMPARE(app->exitStatus, 1);
            QVERIFY(logText().contains("already running, quitting this copy: the running copy neither "
                                       "answered nor ended within 0.5 s"));
        }
        QVERIFY(!app->isWaitingForEndingCopy());
    }

    // The hand-over socket stays for the whole run: idle callers beyond a few are let go (else they use up
    // the descriptors, and Qt closes a server whose accept fails, taking its socket file along), and a
    // socket removed or closed meanwhile is put back; a quit takes it away.
    void handOverSocketStaysInPlace() {
        ScratchStore store;
        setLogURL(store.path(QStringLiteral("relay.log")));
        const int interval = std::exchange(HotKeyRelay::checkIntervalMs, 100);
        const auto restore = qScopeGuard([interval] { HotKeyRelay::checkIntervalMs = interval; });
        QObject owner;
        QStringList handed;
        QVERIFY(!HotKeyRelay::listen(
            bundleID(), false, [&](const QString& name) { handed << name; }, &owner));
        const QString path = HotKeyRelay::socketPath(bundleID());
        auto* server = owner.findChild<QLocalServer*>();
        QVERIFY(server);
        const auto heldByServer = [server] {
            int open = 0;
            for (QLocalSocket* socket : server->findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly))
                open += socket->state() != QLocalSocket::UnconnectedState ? 1 : 0;
            return open;
        };
        // Hands "show" over as a second launch would, without blocking the thread the server runs on.
        const auto handOver = [&path] {
            QLocalSocket caller;
            caller.connectToServer(path);
            if (!caller.waitForConnected(1000))
                return QByteArray("not connected");
            caller.write("show\n");
            Dispatch::runLoopUntil([&] { return caller.canReadLine(); }, 5);
            return caller.readLine().trimmed();
        };

        // Callers that never speak: held until they are let go after seconds, were there no bound.
        int accepted = 0;
        QObject::connect(server, &QLocalServer::newConnection, &owner, [&accepted] { ++accepted; });
        std::vector<std::unique_ptr<QLocalSocket>> idle;
        for (int i = 0; i < 200; ++i) {
            idle.push_back(std::make_unique<QLocalSocket>());
            idle.back()->connectToServer(path);
        }
        QVERIFY(Dispatch::runLoopUntil([&] { return accepted >= 200; }, 4));
        QVERIFY2(heldByServer() <= HotKeyRelay::maxConnections, qPrintable(QString::number(heldByServer())));
        QCOMPARE(handOver(), QByteArray("ok"));
        QVERIFY(Dispatch::runLoopUntil([&] { return handed == QStringList{"show"}; }, 5));

        // Its file removed, then the server closed (as by a failed accept): put back each time.
        QVERIFY(QFile::remove(path));
        QVERIFY(Dispatch::runLoopUntil([&] { return QFileInfo::exists(path); }, 5));
        QCOMPARE(handOver(), QByteArray("ok"));
        server->close();
        QVERIFY(Dispatch::runLoopUntil([&] { return server->isListening() && QFileInfo::exists(path); }, 5));
        QCOMPARE(handOver(), QByteArray("ok"));
        QVERIFY(logText().contains("hotkey: hand-over socket " + path + " was removed; listening again"));
        QVERIFY(logText().contains("hotkey: hand-over socket " + path + " was closed ("));

        HotKeyRelay::stopListening(&owner);
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!server->isListening());
        // Not put back: the quit took it away.
        Dispatch::runLoopFor(0.3);
        QVERIFY(!QFileInfo::exists(path));
    }

    // The lock's content never matters, and a place that cannot hold it (a FIFO, a folder, a file this user
    // cannot open or does not own) hands it to the next place, where a second copy meets the first. With
    // every place taken the program still starts, without the lock.
    void lockWhateverStandsInItsPlace_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("moved");
        QTest::newRow("garbled") << "garbled" << false;
        QTest::newRow("mode 000") << "mode 000" << true;
        QTest::newRow("FIFO") << "fifo" << true;
        QTest::newRow("link to a file of ours") << "link" << true;
        QTest::newRow("another user's file") << "another user's" << true;
        QTest::newRow("every place taken") << "all" << true;
    }
    void lockWhateverStandsInItsPlace() {
        QFETCH(QString, kind);
        QFETCH(bool, moved);
        if (kind == "mode 000") {
            RUN_UNPRIVILEGED_WHEN_ROOT()
        }
        if (kind == "another user's" && ::geteuid() != 0)
            QSKIP("only root can give a file to another user");
        ShellApp app(++number);
        const QString first = SingleInstance::lockPath(bundleID());
        QStringList planted = {first};
        if (kind == "all") {
            for (int n = 1; n < 8; ++n)
                planted << first + "." + QString::number(n);
            planted << SingleInstance::outsideLockPath(bundleID());
            QDir().mkpath(QFileInfo(planted.last()).absolutePath());
        }
        for (const QString& path : std::as_const(planted)) {
            const QByteArray file = QFile::encodeName(path);
            if (kind == "garbled")
                QVERIFY(writeBytes(path, QByteArray("\xff\xfe") + QByteArray(100, '\0')));
            else if (kind == "mode 000")
                QVERIFY(writeBytes(path, "1\n") && ::chmod(file.constData(), 0) == 0);
            else if (kind == "fifo" || kind == "all")
                QVERIFY(plantNonFile(path, "fifo"));
            else if (kind == "link")
                QVERIFY(writeBytes(app.store.path("ours"), {}) &&
                        plantNonFile(path, "link", app.store.path("ours")));
            else
                QVERIFY(writeBytes(path, "1\n") && ::chown(file.constData(), 65534, 65534) == 0);
        }
        auto held = SingleInstance::acquire(bundleID());
        QVERIFY(held);
        if (kind == "all") {
            QVERIFY(held->path().isEmpty());
            QVERIFY(logText().contains("single instance: no place can hold the lock; running without it"));
        } else {
            QCOMPARE(held->path(), moved ? first + ".1" : first);
            QVERIFY(!SingleInstance::acquire(bundleID()));
            // Once the holder has gone, the next copy takes the lock at the same place.
            held.reset();
            held = SingleInstance::acquire(bundleID());
            QVERIFY(held);
            QCOMPARE(held->path(), moved ? first + ".1" : first);
        }
        if (kind != "link")
            QVERIFY(!QFileInfo(first).isSymLink());
        held.reset();
        for (const QString& path : std::as_const(planted))
            QFile::remove(path);
        QFile::remove(first + ".1");
        QFile::remove(SingleInstance::outsideLockPath(bundleID()));
    }

    // A runtime folder that can hold no lock (not writable, or another user's as after su) hands it to the
    // place in the data folder, which a copy with a usable runtime folder holds too: two copies on one data
    // folder meet there whichever starts first, also a copy like the first; once the first has gone, the
    // next copy runs with its lock in the runtime folder.
    void lockOutsideARuntimeFolderThatHoldsNone_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("usableFirst");
        QTest::newRow("not writable, started second") << "not writable" << true;
        QTest::newRow("not writable, started first") << "not writable" << false;
        QTest::newRow("another user's, started second") << "another user's" << true;
        QTest::newRow("another user's, started first") << "another user's" << false;
    }
    void lockOutsideARuntimeFolderThatHoldsNone() {
        RUN_UNPRIVILEGED_WHEN_ROOT()
        QFETCH(QString, kind);
        QFETCH(bool, usableFirst);
        QTemporaryDir dir;
        const QString usable = dir.filePath(QStringLiteral("usable"));
        QVERIFY(QDir().mkpath(usable));
        QString runtime = QStringLiteral("/"); // root's
        if (kind == "not writable") {
            runtime = dir.filePath(QStringLiteral("runtime"));
            QVERIFY(QDir().mkpath(runtime));
            QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), 0500), 0);
        }
        const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
        const auto start = [&](bool withUsable) {
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(withUsable ? usable : runtime));
            return SingleInstance::acquire(bundleID());
        };
        const qsizetype mark = logText().size();
        auto first = start(usableFirst);
        const QString firstPath = first ? first->path() : QString();
        const bool secondRuns = bool(start(!usableFirst));
        const bool alikeRuns = bool(start(usableFirst));
        first.reset();
        auto after = start(true);
        qputenv("XDG_RUNTIME_DIR", previous);
        QCOMPARE(firstPath, usableFirst ? usable + "/" + bundleID() + ".lock"
                                        : SingleInstance::outsideLockPath(bundleID()));
        QVERIFY(!secondRuns);
        QVERIFY(!alikeRuns);
        QVERIFY(after);
        QCOMPARE(after->path(), usable + "/" + bundleID() + ".lock");
        drainLog();
        QVERIFY(!logText().mid(mark).contains("running without it"));
    }

    // What an import cut short left in the items folder goes at the next launch, not only at the next import;
    // what a live writer is putting together stays.
    void launchRemovesWhatAnInterruptedImportLeft() {
        SKIP_UNDER_THREAD_SANITIZER("starts a process for the id of one that has ended");
        ShellApp app(++number);
        // The id of a process that has ended.
        QProcess gone;
        gone.start(QStringLiteral("true"), {});
        QVERIFY(gone.waitForStarted());
        const QString pid = QString::number(gone.processId());
        QVERIFY(gone.waitForFinished());
        const QString memo = Store::itemsRoot() + "/.unfinished-" + pid + "-0123456789abcdef";
        const QString pictures = Store::itemsRoot() + "/.unfinished-" + pid + "-pictures";
        const QString live =
            Store::itemsRoot() + "/.unfinished-" + QString::number(::getppid()) + "-pictures";
        QVERIFY(writeBytes(memo + "/meta.json", "{") && writeBytes(pictures + "/그림.png", "PNG") &&
                writeBytes(live + "/그림.png", "PNG"));
        app.launch();
        QVERIFY(Dispatch::runLoopUntil(
            [&] { return !QFileInfo::exists(memo) && !QFileInfo::exists(pictures); }, 5));
        QVERIFY(QFileInfo::exists(live + "/그림.png"));
        QVERIFY(QDir(live).removeRecursively());
    }

    void launchSequence() {
        ShellApp app(++number);
        // Another writer's field survives the first-run anchor.
        Store::updateState([](Store::State& state) { state.notesRemoved = QStringList{"n1"}; });
        QStringList calls;
        app->services.stickiesStartIfEnabled = [&] { calls << "stickies start"; };
        app->services.stickiesSyncNow = [&](const QString& reason, std::function<void()>) {
            calls << "stickies sync " + reason;
        };
        app->services.requeueFailedDigests = [&] { calls << "requeue"; };
        std::function<void()> networkBack;
        app->services.startNetworkWatch = [&](std::function<void()> back) {
            calls << "network";
            networkBack = std::move(back);
        };
        app->services.retryMailIfDue = [&](const QString& reason) { calls << "retry " + reason; };
        app->services.updaterAutoCheckEnabled = [] { return true; };
        app->services.updaterCheck = [&](bool manual) { calls << (manual ? "check manual" : "check auto"); };
        app->firstDigestCheckDelay = 0.05;
        app->firstUpdateCheckDelay = 0.05;
        app->firstRunLocationDelay = 0.05;
        app->screenshotWatch->resolve = [&] { return app.store.path("watched"); };
        app->applicationDidFinishLaunching();
        QCOMPARE(calls, QStringList({"stickies start", "stickies sync launch", "requeue", "network"}));
        networkBack();
        QCOMPARE(calls.last(), QStringLiteral("retry network back"));
        QVERIFY(
            Dispatch::runLoopUntil([&] { return app.digestChecks == 1 && calls.contains("check auto"); }, 5));
        QVERIFY(QFileInfo(Store::itemsRoot()).isDir());

        // Timers: every minute, every 30 minutes and, with automatic update checks, daily.
        QList<int> intervals;
        for (QTimer* timer : app->timers)
            intervals << timer->interval();
        QCOMPARE(intervals, QList<int>({60000, 1800000, 86400000}));

        const Store::State state = Store::loadState();
        QVERIFY(state.lastDigestAt);
        QCOMPARE(state.notesRemoved.value_or(QStringList()), QStringList{"n1"});
        QVERIFY(logText().contains("digest: first run, anchor=" + *state.lastDigestAt));
        QVERIFY(logText().contains(
            QRegularExpression("launch Orvalin 0\\.1\\.0 demo=false dryRun=false data=\\S+ "
                               "transcriber=(whisper\\.cpp|openai-whisper|none)")));
        QVERIFY(logText().contains("features: mail=false ask=false"));
        // No X display here: nothing another application did.
        QVERIFY(
            logText().contains("hotkeys: open=⌃⌥H UNAVAILABLE text=⌃⌥1 UNAVAILABLE voice=⌃⌥2 UNAVAILABLE"));
        QCOMPARE(app->hotkeyStatus.size(), 3);
        QCOMPARE(app->item->objectName(), QStringLiteral("Orvalin"));
        QCOMPARE(app->item->toolTip(), QStringLiteral("Orvalin"));
        QCOMPARE(app->item->contextMenu(), app->menu);
        // The first-run location window opens once the delay has passed.
        QVERIFY(Dispatch::runLoopUntil([&] { return app->screenshotWindowForProbe() != nullptr; }, 5));
        QCOMPARE(app->screenshotWindowForProbe()->mode, ScreenshotLocationWindow::Mode::firstRun);

        // A later launch keeps the anchor.
        app.renew();
        app.launch();
        QCOMPARE(Store::loadState().lastDigestAt, state.lastDigestAt);
        QCOMPARE(logText().count("digest: first run, anchor="), 1);
    }

    // A state that cannot be read at launch says nothing of the user's choice: no first-run location window
    // then, and no first-run summary anchor written or told. The minute's tick that reads it decides.
    void unreadableStateAtLaunch_data() {
        QTest::addColumn<bool>("chosen");
        QTest::newRow("location chosen before") << true;
        QTest::newRow("never chosen") << false;
    }
    void unreadableStateAtLaunch() {
        QFETCH(bool, chosen);
        ShellApp app(++number);
        Store::State before;
        before.notesRemoved = QStringList{"n1"};
        if (chosen)
            before.screenshotLocationChosen = true;
        QVERIFY(Store::saveState(before));
        const QByteArray stored = readAll(Store::stateURL());
        FileRead::failRead = [](const char* at) {
            return QFile::decodeName(at) == Store::stateURL() ? EIO : 0;
        };
        app->firstRunLocationDelay = 0.05;
        app->screenshotWatch->resolve = [&] { return app.store.path("watched"); };
        app->applicationDidFinishLaunching();
        Dispatch::runLoopFor(0.3);
        QVERIFY(!app->screenshotWindowForProbe());
        QCOMPARE(readAll(Store::stateURL()), stored);
        QVERIFY(!logText().contains("digest: first run, anchor="));
        QVERIFY(logText().contains("screenshot location: not known whether it was chosen"));

        // Still unreadable at a tick: still nothing.
        app->timers.first()->setInterval(20);
        const int ticks = app.digestChecks;
        QVERIFY(Dispatch::runLoopUntil([&] { return app.digestChecks >= ticks + 2; }, 5));
        QVERIFY(!app->screenshotWindowForProbe());
        FileRead::failRead = nullptr;
        if (chosen) {
            const int readable = app.digestChecks;
            QVERIFY(Dispatch::runLoopUntil([&] { return app.digestChecks >= readable + 3; }, 5));
            QVERIFY(!app->screenshotWindowForProbe());
        } else {
            QVERIFY(Dispatch::runLoopUntil([&] { return app->screenshotWindowForProbe() != nullptr; }, 5));
            QCOMPARE(app->screenshotWindowForProbe()->mode, ScreenshotLocationWindow::Mode::firstRun);
        }
        app->timers.first()->setInterval(60 * 1000);
        QCOMPARE(Store::loadState().notesRemoved, before.notesRemoved);
    }

    // Hot keys read while the preferences could not be read are the defaults standing in: the stored keys
    // are put in force at the minute's tick that can read them, and nothing is registered again when they
    // are the keys in force.
    void storedHotKeysComeOnceThePreferencesCanBeRead_data() {
        QTest::addColumn<bool>("stored");
        // Whether the reads fail for the whole launch, or only while the "open" key is read.
        QTest::addColumn<bool>("wholeLaunch");
        QTest::newRow("other keys stored") << true << true;
        QTest::newRow("other keys stored, only the open key unread") << true << false;
        QTest::newRow("no keys stored") << false << true;
    }
    void storedHotKeysComeOnceThePreferencesCanBeRead() {
        QFETCH(bool, stored);
        QFETCH(bool, wholeLaunch);
        ShellApp app(++number);
        const HotKeySpec open{38, HotKeySpec::ctrlOpt, QStringLiteral("J")};
        const HotKeySpec text{20, HotKeySpec::ctrlOpt, QStringLiteral("3")};
        const QString path = dynamic_cast<FilePrefs&>(userDefaults()).path();
        if (stored) {
            userDefaults().setData(QStringLiteral("hotkey.open"), open.toJson());
            userDefaults().setData(QStringLiteral("hotkey.text"), text.toJson());
        }
        // Touched, so that it is read again now, as at a start.
        QVERIFY(writeBytes(path, readAll(path)));
        FileRead::failRead = [&](const char* at) { return QFile::decodeName(at) == path ? EIO : 0; };
        app.renew();
        if (!wholeLaunch)
            FileRead::failRead = nullptr;
        app.launch();
        QCOMPARE(app->openKey, HotKeySpec::defaultOpen);
        QCOMPARE(app->card->textKey, wholeLaunch || !stored ? HotKeySpec::defaultText : text);
        if (wholeLaunch) {
            QVERIFY(logText().contains("hotkeys: open=⌃⌥H UNAVAILABLE text=⌃⌥1 UNAVAILABLE"));
            app->timers.first()->setInterval(20);
            const int unreadable = app.digestChecks;
            QVERIFY(Dispatch::runLoopUntil([&] { return app.digestChecks >= unreadable + 2; }, 5));
            QCOMPARE(app->openKey, HotKeySpec::defaultOpen);
        }

        FileRead::failRead = nullptr;
        app->timers.first()->setInterval(20);
        const int readable = app.digestChecks;
        QVERIFY(Dispatch::runLoopUntil([&] { return app.digestChecks >= readable + 3; }, 5));
        app->timers.first()->setInterval(60 * 1000);
        drainLog();
        if (stored) {
            QCOMPARE(app->openKey, open);
            QCOMPARE(app->card->textKey, text);
            QCOMPARE(app->card->voiceKey, HotKeySpec::defaultVoice);
            QCOMPARE(logText().count("hotkeys: the stored keys can be read now: open=⌃⌥J text=⌃⌥3 voice=⌃⌥2"),
                     1);
            QCOMPARE(logText().count("hotkeys changed: open=⌃⌥J UNAVAILABLE text=⌃⌥3 UNAVAILABLE voice=⌃⌥2"),
                     1);
        } else {
            QCOMPARE(app->openKey, HotKeySpec::defaultOpen);
            QVERIFY(!logText().contains("hotkeys: the stored keys"));
            QVERIFY(!logText().contains("hotkeys changed:"));
        }
    }

    void everyNeighbourHookIsFilled() {
        // An empty hook does nothing without a word: each subsystem's hooks must be filled by it.
        ScratchStore store;
        AppDelegate delegate;
        DemoWiring::install(delegate.services);
        const Neighbours& s = delegate.services;
        const QList<std::pair<const char*, bool>> hooks{
            {"checkDigestDue", bool(s.checkDigestDue)},
            {"retryMailIfDue", bool(s.retryMailIfDue)},
            {"sendDigestNow", bool(s.sendDigestNow)},
            {"toggleImmediateEmail", bool(s.toggleImmediateEmail)},
            {"immediateEmailIsOn", bool(s.immediateEmailIsOn)},
            {"emailImmediate", bool(s.emailImmediate)},
            {"requeueFailedDigests", bool(s.requeueFailedDigests)},
            {"startNetworkWatch", bool(s.startNetworkWatch)},
            {"showDigestTimeWindow", bool(s.showDigestTimeWindow)},
            {"notesSyncIfEnabled", bool(s.notesSyncIfEnabled)},
            {"stickiesStartIfEnabled", bool(s.stickiesStartIfEnabled)},
            {"stickiesSyncNow", bool(s.stickiesSyncNow)},
            {"showNotesImportWindow", bool(s.showNotesImportWindow)},
            {"showStickiesImportWindow", bool(s.showStickiesImportWindow)},
            {"useSampleNotesSource", bool(s.useSampleNotesSource)},
            {"updaterAutoCheckEnabled", bool(s.updaterAutoCheckEnabled)},
            {"updaterCheck", bool(s.updaterCheck)},
            {"updaterHasFeed", bool(s.updaterHasFeed)},
            {"demoSeedIfEmpty", bool(s.demoSeedIfEmpty)},
            {"demoEnsureFakeHome", bool(s.demoEnsureFakeHome)},
            {"demoSampleShot", bool(s.demoSampleShot)},
            {"demoReset", bool(s.demoReset)},
            {"demoAskResponder", bool(s.demoAskResponder)}};
        for (const auto& [name, filled] : hooks)
            QVERIFY2(filled, name);
    }

    void menuRowsOpenTheirWindowsOnce() {
        // Through the subsystems' own wiring: each window row of the status menu opens its window, and a
        // second click shows that same window again.
        Config config;
        config.mailTo = QStringLiteral("me@example.com");
        ConfigOverride using_(config);
        ShellApp app(++number);
        const QList<std::pair<QString, QString>> rows{{"메모 목록 보기", "메모 목록"},
                                                      {"애플 메모 가져오기…", "애플 메모 가져오기"},
                                                      {"스티커 메모 가져오기…", "스티커 메모 가져오기"},
                                                      {"스크린샷 저장 위치…", "스크린샷 저장 위치"},
                                                      {"정리 내용 발송 시간 설정…", "정리 내용 발송 시간"}};
        const auto shown = [](const QString& title) {
            int count = 0;
            for (QWidget* window : QApplication::topLevelWidgets())
                count += window->isVisible() && window->windowTitle() == title;
            return count;
        };
        for (int round = 0; round < 2; ++round)
            for (const auto& [row, title] : rows) {
                app->fillMenu();
                QAction* entry = nullptr;
                for (QAction* action : app->menu->actions())
                    if (action->text() == row)
                        entry = action;
                QVERIFY2(entry, qPrintable(row));
                entry->trigger();
                QTRY_COMPARE(shown(title), 1);
            }
        app->screenshotWatch->stopAll();
    }

    void wakeSchedulesItsOwnChecks() {
        ShellApp app(++number);
        QStringList syncs;
        app->services.notesSyncIfEnabled = [&](const QString& reason, std::function<void()> done) {
            syncs << reason;
            done();
        };
        app->wakeDelay = 0.1;
        WakeWatch watch;
        watch.onWake = [&] { app->didWake(); };
        watch.prepareForSleep(true);
        QVERIFY(!logText().contains("woke up"));
        watch.prepareForSleep(false);
        watch.prepareForSleep(false);
        QCOMPARE(logText().count("woke up"), 2);
        QCOMPARE(app.digestChecks, 0);
        QVERIFY(Dispatch::runLoopUntil([&] { return app.digestChecks == 2; }, 5));
        QCOMPARE(syncs, QStringList({"wake", "wake"}));
    }

    void terminationFlushesAndStops() {
        ShellApp app(++number);
        app->firstRunLocationDelay = 3600;
        const QString folder = app.store.path("watched");
        QDir().mkpath(folder);
        app->screenshotWatch->resolve = [&] { return folder; };
        app->applicationDidFinishLaunching();
        QVERIFY(app->screenshotWatch->folder);
        // An edit typed into the detail window and not yet autosaved is saved on the way out.
        app->screenshotArrived(app.shot(QStringLiteral("Screenshot 2026-12-14 at 09.59.00.png")),
                               QDateTime::currentDateTimeUtc());
        app->card->escape();
        const Item shown = Store::loadAll(false, false).last();
        app->detailForProbe()->show(shown, {shown});
        app->detailForProbe()->editors.value(EditField::memo)->setPlainText(QStringLiteral("고친 글"));
        QVERIFY(app->detailForProbe()->hasPendingEdits());
        // A card showing "saved" when the application ends keeps what it confirmed.
        app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        const QString id = app->pendingItem->id;
        app.typeText(QStringLiteral("끝나기 직전 메모"));
        app->applicationWillTerminate();
        app->applicationWillTerminate();
        QVERIFY(!app->pendingItem);
        QCOMPARE(storedByID(id)->text.value_or(QString()), QStringLiteral("끝나기 직전 메모"));
        QCOMPARE(storedByID(shown.id)->text.value_or(QString()), QStringLiteral("고친 글"));
        QVERIFY(!app->detailForProbe()->hasPendingEdits());
        QCOMPARE(journal().size(), 3); // the first memo, the card's text, the detail's edit
        QVERIFY(!app->screenshotWatch->folder);
        QVERIFY(hotKeyRefs.empty());
    }

    void memoListOpener() {
        ShellApp app(++number);
        QVERIFY(!app->archiveForProbe());
        int notes = 0, stickies = 0;
        app->services.showNotesImportWindow = [&] { ++notes; };
        app->services.showStickiesImportWindow = [&] { ++stickies; };
        app->showArchive();
        ArchiveWindow* list = app->archiveForProbe();
        QVERIFY(list && list->isOpen());
        app->showArchive();
        QCOMPARE(app->archiveForProbeOpen(), list);
        list->onImport(SidebarSection::stickies);
        list->onImport(SidebarSection::notes);
        list->onImport(SidebarSection::orvalin);
        QCOMPARE(stickies, 1);
        QCOMPARE(notes, 1);
        // A saved card outcome shows in the open list at once.
        app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        const QString id = app->pendingItem->id;
        app->card->escape();
        QVERIFY(
            std::any_of(list->all.begin(), list->all.end(), [&](const Item& item) { return item.id == id; }));
        list->onOpen(list->all.first(), list->all);
        QCOMPARE(app.detailShowing().value_or(QString()), id);
        // The detail window's "show in list" (wired at launch) brings up the list.
        app->wireViews();
        app->detailForProbe()->onShowList(list->all.first());
        QVERIFY(list->isOpen());
    }

    void screenshotLocationOpener_data() {
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("newFolder");
        QTest::addColumn<bool>("keepsOld");
        QTest::newRow("collect into a new folder")
            << int(ScreenshotLocationWindow::Action::applyCollect) << true << true;
        QTest::newRow("collect into the same folder")
            << int(ScreenshotLocationWindow::Action::applyCollect) << false << false;
        QTest::newRow("Desktop") << int(ScreenshotLocationWindow::Action::applyDesktop) << true << false;
        QTest::newRow("restore") << int(ScreenshotLocationWindow::Action::restore) << true << false;
    }
    void screenshotLocationOpener() {
        QFETCH(int, action);
        QFETCH(bool, newFolder);
        QFETCH(bool, keepsOld);
        ShellApp app(++number);
        const QString oldFolder = app.store.path("old");
        const QString next = app.store.path("new");
        QDir().mkpath(oldFolder);
        QDir().mkpath(next);
        auto prefs = std::make_shared<FileScreenshotPrefs>(app.store.path("screencapture.json"), false);
        prefs->writeLocation(oldFolder);
        ScreenshotLocation::storeOverride = prefs;
        app->screenshotWatch->refresh("test");

        app->showScreenshotLocationFromMenu();
        ScreenshotLocationWindow* window = app->screenshotWindowForProbe();
        QVERIFY(window);
        QCOMPARE(window->mode, ScreenshotLocationWindow::Mode::menu);
        app->showScreenshotLocation(true); // already visible: the first-run call does nothing
        QCOMPARE(window->mode, ScreenshotLocationWindow::Mode::menu);
        app->showScreenshotLocationFromMenu();
        QCOMPARE(app->screenshotWindowForProbe(), window);

        window->beforeChange();
        QVERIFY(!app->screenshotWatch->folder);
        prefs->writeLocation(newFolder ? next : oldFolder);
        window->lastAction = ScreenshotLocationWindow::Action(action);
        window->afterChange();
        QCOMPARE(app->screenshotWatch->folder.value_or(QString()), newFolder ? next : oldFolder);
        QCOMPARE(app->screenshotWatch->fallbackFolder.has_value(), keepsOld);
        if (keepsOld)
            QCOMPARE(*app->screenshotWatch->fallbackFolder, oldFolder);
        app->screenshotWatch->stopAll();
        ScreenshotLocation::storeOverride.reset();
    }

    // An update or a notice that comes while the first-run window is open waits until that window is
    // closed: nothing covers it or takes the clicks meant for it. A notice that waited is not seen yet.
    void offersWaitForTheFirstRunWindow() {
        ShellApp app(++number);
        Updater::setDefaults(std::make_shared<MemoryPrefs>());
        const auto restore = qScopeGuard([] { Updater::setDefaults(nullptr); });
        app->firstRunLocationDelay = 0.05;
        app->screenshotWatch->resolve = [&] { return app.store.path("watched"); };
        app->applicationDidFinishLaunching();
        QVERIFY(Dispatch::runLoopUntil([&] { return app->firstRunWindowOpen(); }, 10));

        const Updater::Feed news{{}, Updater::Notice{"n1", "제목", "본문", {}, {}, {}}};
        const Updater::Feed update{Updater::Entry{"9.9.9", "http://example.com/u.zip", "x", "n", {}, {}}, {}};
        UpdateWindow* before = Updater::updateWindow();
        Updater::handle(news, false);
        Updater::handle(update, false);
        QVERIFY(logText().contains("update: waits until the first-run window is closed\n"));
        QCOMPARE(Updater::updateWindow(), before);
        QVERIFY(!Updater::noticeWindow() || !Updater::noticeWindow()->window->isVisible());
        QVERIFY(Updater::seenNotices().isEmpty());
        QVERIFY(app->firstRunWindowOpen());

        // Closed by the user: the latest offer shows.
        app->screenshotWindowForProbe()->window->close();
        QVERIFY(Dispatch::runLoopUntil(
            [&] { return Updater::updateWindow() != before && Updater::updateWindow()->window->isVisible(); },
            10));
        QVERIFY(Updater::seenNotices().isEmpty());
        Updater::updateWindow()->later();

        // With the first-run window gone, an offer shows at once.
        Updater::handle(news, false);
        QVERIFY(Updater::noticeWindow() && Updater::noticeWindow()->window->isVisible());
        QCOMPARE(Updater::seenNotices(), QSet<QString>{"n1"});
        Updater::noticeWindow()->ok();
    }
};

QTEST_MAIN(TestShell)
#include "tst_shell.moc"
