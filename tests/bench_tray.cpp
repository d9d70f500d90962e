// What the tray glyph's panel reading costs, on a panel of the tray's program as wide as a screen: a window
// of another X client, 1920 pixels wide, uniform (24 px), of two tones (48 px) or of grey noise (64 px), with
// the glyph shown on it. Prints, per panel, the survey that looks for the glyph among the panel's pixels
// (made on a worker, once per window, size or place of the glyph) and one reading (made on the GUI thread at
// every poll): the mean of several runs of each, in milliseconds. Then one reading where an icon of ours
// sits embedded in a tray's window, as an X11 tray holds it. A reading whose pixels differ from the last one
// taken also asks which windows are stacked above the panel, and is measured apart: with 40 windows of
// another client above it (or as many as given), one in ten of them shown, beside the glyph. Usage (an X
// server with a screen 1920 pixels wide): xvfb-run -s "-screen 0 1920x1080x24" bench_tray [runs] [windows
// above]

#include "platform/ColorScheme.h"
#include "platform/X11Display.h"
#include "platform/X11Tray.h"
#include "shell/MenuBarGlyph.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRasterWindow>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Panel {
    const char* name;
    int height;
};

// The panel's picture with the glyph shown on it, 22 px, near the right end.
QImage panelPicture(const Panel& panel, const QIcon& glyph) {
    QImage image(1920, panel.height, QImage::Format_RGB32);
    quint32 seed = 72;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            const QString kind = panel.name;
            const int grey = kind == "uniform"     ? 0x30
                             : kind == "two tones" ? (y < panel.height / 2 ? 0x20 : 0xe0)
                                                   : int(seed >> 24);
            image.setPixel(x, y, qRgb(grey, grey, grey));
        }
    QPainter painter(&image);
    glyph.paint(&painter, QRect(1800, (panel.height - 22) / 2, 22, 22));
    return image;
}

// A window of another client showing the picture at the screen's top left; its id names that client.
xcb_window_t showPanel(xcb_connection_t* other, const QImage& picture) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
    const xcb_pixmap_t pixmap = xcb_generate_id(other);
    xcb_create_pixmap(other, screen->root_depth, pixmap, screen->root, uint16_t(picture.width()),
                      uint16_t(picture.height()));
    const xcb_gcontext_t gc = xcb_generate_id(other);
    xcb_create_gc(other, gc, pixmap, 0, nullptr);
    for (int y = 0; y < picture.height(); y += 8) {
        const int rows = qMin(8, picture.height() - y);
        xcb_put_image(other, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(picture.width()), uint16_t(rows),
                      0, int16_t(y), 0, screen->root_depth, uint32_t(picture.bytesPerLine() * rows),
                      picture.constScanLine(y));
    }
    const xcb_window_t window = xcb_generate_id(other);
    const uint32_t values[] = {pixmap, 1};
    xcb_create_window(other, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, uint16_t(picture.width()),
                      uint16_t(picture.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(other, window);
    xcb_clear_area(other, 0, window, 0, 0, 0, 0);
    free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    return window;
}

// Windows of another client stacked above the panels, as a desktop's are: popups that wait unmapped, and
// one in ten shown (a menu, a notice), below the panels, over no glyph.
void showWindowsAbove(xcb_connection_t* other, int count) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
    for (int i = 0; i < count; ++i) {
        const xcb_window_t window = xcb_generate_id(other);
        const uint32_t values[] = {screen->white_pixel, 1};
        xcb_create_window(other, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(20 * i), 200, 100, 100,
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        if (i % 10 == 0)
            xcb_map_window(other, window);
    }
    free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
}

// A window of ours showing the glyph, 22 px, on the panel's colour.
class Icon : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(0, 0, 22, 22), QColor(0x30, 0x30, 0x30));
        menuBarIcon(std::nullopt, ColorScheme::lookFor(true)).paint(&painter, QRect(0, 0, 22, 22));
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int above = argc > 2 ? std::max(0, std::atoi(argv[2])) : 40;
    if (!X11Display::connection()) {
        std::printf("no X display\n");
        return 1;
    }
    const QIcon glyph = menuBarIcon(std::nullopt, ColorScheme::lookFor(true));
    const X11Tray::GlyphShapes shapes(glyph);
    for (const Panel& panel : {Panel{"uniform", 24}, Panel{"two tones", 48}, Panel{"noise", 64}}) {
        xcb_connection_t* other = xcb_connect(nullptr, nullptr);
        const xcb_window_t window = showPanel(other, panelPicture(panel, glyph));
        showWindowsAbove(other, above);
        std::optional<X11Tray::Survey> surveyed;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < runs; ++i)
            surveyed = X11Tray::survey(window, shapes);
        const double surveyMs = double(clock.nsecsElapsed()) / 1e6 / runs;
        if (!surveyed || !surveyed->square) {
            std::printf("panel 1920x%d %s: the glyph was not found\n", panel.height, panel.name);
            xcb_disconnect(other);
            continue;
        }
        const auto first = X11Tray::read(*surveyed, shapes).backdrop;
        const auto readingMs = [&](const std::optional<X11Tray::Backdrop>& last, bool& read) {
            const int readings = runs * 20;
            QElapsedTimer readingClock;
            readingClock.start();
            for (int i = 0; i < readings; ++i)
                read = X11Tray::read(*surveyed, shapes, last).backdrop.has_value() && read;
            return double(readingClock.nsecsElapsed()) / 1e6 / readings;
        };
        bool read = first.has_value();
        const double steadyMs = readingMs(first, read), changedMs = readingMs({}, read);
        std::printf(
            "panel 1920x%d %s: survey %.1f ms (worker, once per window, size or place), reading %.3f ms "
            "(GUI thread, every poll; %.3f ms where the pixels changed)%s\n",
            panel.height, panel.name, surveyMs, steadyMs, changedMs, read ? "" : ", a reading failed");
        xcb_disconnect(other);
    }
    // The tray of an X11 system tray: another client's uniform panel, our icon embedded in it as the tray
    // embeds it, and windows above.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    const xcb_window_t tray = showPanel(other, panelPicture(Panel{"uniform", 24}, QIcon()));
    showWindowsAbove(other, above);
    Icon icon;
    icon.setFlags(Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
    icon.resize(22, 22);
    icon.show();
    xcb_connection_t* ours = X11Display::connection();
    xcb_reparent_window(ours, xcb_window_t(icon.winId()), tray, 1800, 1);
    free(xcb_get_input_focus_reply(ours, xcb_get_input_focus(ours), nullptr));
    const QRect square(1800, 1, 22, 22);
    X11Tray::Reading reading;
    const bool shown = [&] {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 5000) {
            app.processEvents();
            reading = X11Tray::readIcon(square, shapes);
            if (reading.backdrop)
                return true;
        }
        return false;
    }();
    if (!shown) {
        std::printf("tray icon: the reading was dropped%s\n", reading.covered ? " (covered)" : "");
    } else {
        const auto readingMs = [&](const std::optional<X11Tray::Backdrop>& last, bool& read) {
            const int readings = runs * 20;
            QElapsedTimer clock;
            clock.start();
            for (int i = 0; i < readings; ++i)
                read = X11Tray::readIcon(square, shapes, last).backdrop.has_value() && read;
            return double(clock.nsecsElapsed()) / 1e6 / readings;
        };
        bool read = true;
        const double steadyMs = readingMs(reading.backdrop, read), changedMs = readingMs({}, read);
        std::printf("tray icon 22x22: reading %.3f ms (GUI thread, every poll; %.3f ms where the pixels "
                    "changed)%s\n",
                    steadyMs, changedMs, read ? "" : ", a reading failed");
    }
    xcb_disconnect(other);
    return 0;
}
