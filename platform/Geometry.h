#pragma once
// Frames are given as in the design: origin at the bottom left of the parent, y growing upwards. Qt counts
// from the top left. Every such frame goes through fromBottomLeft, once.

#include <QGuiApplication>
#include <QRect>
#include <QRectF>
#include <QScreen>
#include <QWidget>

// The Qt rectangle of a frame given with a bottom-left origin inside a parent of the given height.
inline QRectF fromBottomLeft(const QRectF& frame, qreal parentHeight) {
    return QRectF(frame.x(), parentHeight - frame.y() - frame.height(), frame.width(), frame.height());
}
inline QRect fromBottomLeft(const QRect& frame, int parentHeight) {
    return QRect(frame.x(), parentHeight - frame.y() - frame.height(), frame.width(), frame.height());
}

// Puts a top-level window in the middle of the primary screen's usable area and brings it to the front.
inline void showCentered(QWidget* window) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    window->show();
    window->raise();
    window->activateWindow();
}

// A view whose subview frames count down from its top-left corner; Qt widgets already do, so this is a
// plain container that keeps the design's name where it hosts hand-placed subviews.
class FlippedView : public QWidget {
    Q_OBJECT
public:
    explicit FlippedView(const QRect& frame = QRect(), QWidget* parent = nullptr) : QWidget(parent) {
        setGeometry(frame);
    }
};
