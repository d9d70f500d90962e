#include "platform/ScreenPoints.h"

#include <QApplication>
#include <QEvent>
#include <QMargins>
#include <QPlatformSurfaceEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <optional>

namespace {

// One window's size in points, as last seen at the scale it was shown at.
class Keeper : public QObject {
public:
    static inline const QString name = QStringLiteral("screenPoints");

    explicit Keeper(QWindow* window)
        : QObject(window), window(window), points(window->size()), ratio(window->devicePixelRatio()) {
        setObjectName(name);
        window->installEventFilter(this);
        connect(window, &QWindow::screenChanged, this, [this] { screenChanged(); });
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // A resize where the window stands at the scale seen last is the window's own; one that comes with a
        // new scale is the platform's, until the move has settled. The X11 platform tells the new size,
        // made for the screen the window reaches, before it tells the new screen.
        if (event->type() == QEvent::Resize && !pending && !held() &&
            qFuzzyCompare(scaleWhereItStands(), ratio))
            points = window->size();
        // Once moved, a window a resize of ours left on a screen of another scale gets its size in points
        // there.
        else if (event->type() == QEvent::Move && !pending && held()) {
            pending = true;
            QMetaObject::invokeMethod(
                this, [this] { settle(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    qreal scaleWhereItStands() const {
        QScreen* screen = QGuiApplication::screenAt(window->geometry().center());
        return screen ? screen->devicePixelRatio() : window->devicePixelRatio();
    }

    // A resize of ours carried the window onto a screen of another scale, where it stands since (settle()).
    bool held() const { return resizedAt && !qFuzzyCompare(window->devicePixelRatio(), ratio); }

    void screenChanged() {
        if (pending || qFuzzyCompare(window->devicePixelRatio(), ratio))
            return;
        pending = true;
        // After the platform's own resize for the move, which it makes as it tells the change of screen.
        QMetaObject::invokeMethod(
            this, [this] { settle(); }, Qt::QueuedConnection);
    }

    // Where the window stands in pixels, which a change of scale leaves as they were.
    QPoint pixelPosition() const {
        QScreen* screen = window->screen();
        if (!screen)
            return window->position();
        const QPoint origin = screen->geometry().topLeft();
        return origin + (window->position() - origin) * window->devicePixelRatio();
    }

    void settle() {
        pending = false;
        // The platform puts a window on the screen that holds its centre: a resize of ours can carry it onto
        // the other one, and a resize back would carry it back, without end. Where the window still stands
        // where that resize left it, it keeps its size until it is moved. Points and pixels round apart by a
        // pixel or two.
        const QPoint at = pixelPosition();
        if (resizedAt) {
            if ((at - *resizedAt).manhattanLength() <= 4)
                return;
            resizedAt.reset();
        }
        ratio = window->devicePixelRatio();
        if (!window->isVisible() || window->size() == points) {
            points = window->size();
            return;
        }
        resizedAt = at;
        QSize target = points;
        if (QScreen* screen = window->screen())
            target = target.boundedTo(screen->availableGeometry().size().shrunkBy(window->frameMargins()));
        // A widget's window is resized through its widget, which keeps the two in step.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->windowHandle() == window) {
                widget->resize(target);
                return;
            }
        window->resize(target);
    }

    QWindow* const window;
    QSize points;
    qreal ratio;
    bool pending = false;
    std::optional<QPoint> resizedAt;
};

class Follower : public QObject {
public:
    using QObject::QObject;

    static bool follows(QWindow* window) {
        if (!window->isTopLevel() || window->findChild<QObject*>(Keeper::name, Qt::FindDirectChildrenOnly))
            return false;
        switch (window->type()) {
        case Qt::Popup:
        case Qt::ToolTip:
        case Qt::Desktop:
        case Qt::ForeignWindow:
            return false;
        default:
            return true;
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PlatformSurface &&
            static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
                QPlatformSurfaceEvent::SurfaceCreated)
            if (auto* window = qobject_cast<QWindow*>(watched); window && follows(window))
                new Keeper(window);
        return false;
    }
};

} // namespace

namespace ScreenPoints {

void keepAcrossScreens() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app || app->findChild<QObject*>(Keeper::name, Qt::FindDirectChildrenOnly))
        return;
    auto* follower = new Follower(app);
    follower->setObjectName(Keeper::name);
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (window->handle() && Follower::follows(window))
            new Keeper(window);
    app->installEventFilter(follower);
}

} // namespace ScreenPoints
