/*
 * Remembers window frames in the preferences as "x y width height" text under a key built from the
 * autosave name. A frame is restored only when the text holds four integers, its size is at least
 * the window's minimum and it overlaps some screen's available area; otherwise the caller falls
 * back to centring, as dress() does. saveSoon() delays writes with a single single-shot timer kept
 * as a named child of the window.
 */
#include "browser/WindowFrames.h"

#include "browser/Symbols.h"
#include "foundation/Settings.h"
#include "platform/PrefsStore.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace WindowFrames {

namespace {
QString keyFor(const QString& name) {
    return QStringLiteral("NSWindow Frame ") + name;
}
// A tooling run neither reads nor writes remembered frames.
bool remembers(const QString& name) {
    return !name.isEmpty() && !isTooling();
}
} // namespace

bool restore(QWidget* window, const QString& name) {
    if (!remembers(name))
        return false;
    const auto text = userDefaults().string(keyFor(name));
    if (!text)
        return false;
    const QStringList parts = text->split(QLatin1Char(' '));
    if (parts.size() != 4)
        return false;
    bool ok[4];
    const QRect frame(parts[0].toInt(&ok[0]), parts[1].toInt(&ok[1]), parts[2].toInt(&ok[2]),
                      parts[3].toInt(&ok[3]));
    // A failed parse of any of the four parts, or a frame smaller than the window's minimum,
    // rejects the saved frame.
    if (!(ok[0] && ok[1] && ok[2] && ok[3]) || frame.width() < window->minimumWidth() ||
        frame.height() < window->minimumHeight())
        return false;
    // A frame that touches no screen's available area, such as one left on a screen no longer
    // connected, is refused so the window cannot open out of sight.
    bool visible = false;
    for (QScreen* screen : QGuiApplication::screens())
        visible = visible || screen->availableGeometry().intersects(frame);
    if (!visible)
        return false;
    window->setGeometry(frame);
    return true;
}

void save(const QWidget* window, const QString& name) {
    if (!remembers(name))
        return;
    const QRect frame = window->geometry();
    userDefaults().set(
        keyFor(name),
        QStringLiteral("%1 %2 %3 %4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height()));
}

void saveSoon(QWidget* window, const QString& name) {
    if (!remembers(name) || !window)
        return;
    // The timer is found again by its object name, so repeated calls restart one timer instead of
    // adding one per event; the save lands 500 ms after the last call at the default settleDelay
    // of 0.5.
    auto* timer = window->findChild<QTimer*>(QStringLiteral("frameSave"), Qt::FindDirectChildrenOnly);
    if (!timer) {
        timer = new QTimer(window);
        timer->setObjectName(QStringLiteral("frameSave"));
        timer->setSingleShot(true);
        // The timer is the window's child and uses the window as the connection context, so it and
        // the pending save go away with the window.
        QObject::connect(timer, &QTimer::timeout, window, [window, name] { save(window, name); });
    }
    timer->start(int(settleDelay * 1000));
}

void center(QWidget* window) {
    // Without a screen at all, as in a run with no display, the window is left where it is.
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = window->frameGeometry();
    // The frame geometry is used so the title bar is included when the window is centred.
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

void dress(QWidget* window, const QString& name) {
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, BrowserColors::windowBackground());
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    if (!restore(window, name))
        center(window);
}

} // namespace WindowFrames
