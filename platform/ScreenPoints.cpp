#include "platform/ScreenPoints.h"

#include <QApplication>
#include <QEvent>
#include <QMargins>
#include <QPlatformSurfaceEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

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
        if (event->type() == QEvent::Resize && !pending && qFuzzyCompare(scaleWhereItStands(), ratio))
            points = window->size();
        return false;
    }

private:
    qreal scaleWhereItStands() const {
        QScreen* screen = QGuiApplication::screenAt(window->geometry().center());
        return screen ? screen->devicePixelRatio() : window->devicePixelRatio();
    }

    void screenChanged() {
        if (pending || qFuzzyCompare(window->devicePixelRatio(), ratio))
            return;
        pending = true;
        // After the platform's own resize for the move, which it makes as it tells the change of screen.
        QMetaObject::invokeMethod(
            this, [this] { settle(); }, Qt::QueuedConnection);
    }

    void settle() {
        pending = false;
        ratio = window->devicePixelRatio();
        QScreen* screen = window->screen();
        if (!window->isVisible() || window->size() == points || !screen) {
            points = window->size();
            return;
        }
        // The platform puts a window on the screen that holds its centre. Resized about its centre, then
        // moved only as far as it takes to lie within the screen's room, frame and all, the window stays on
        // that screen: no resize of ours carries it onto another one, to be resized back there, and nothing
        // is left to change a later move.
        const QRect room = screen->availableGeometry().marginsRemoved(window->frameMargins());
        const QSize size = points.boundedTo(room.size());
        QRect target(QPoint(), size);
        target.moveCenter(window->geometry().center());
        target.moveTo(std::clamp(target.x(), room.left(), room.right() + 1 - size.width()),
                      std::clamp(target.y(), room.top(), room.bottom() + 1 - size.height()));
        // A widget's window is placed through its widget, which keeps the two in step.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->windowHandle() == window) {
                widget->setGeometry(target);
                return;
            }
        window->setGeometry(target);
    }

    QWindow* const window;
    QSize points;
    qreal ratio;
    bool pending = false;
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
