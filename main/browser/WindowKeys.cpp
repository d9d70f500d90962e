/*
 * Sends one window's key presses to a handler through an application-wide event filter, and offers
 * modifier tests that ignore flags outside Shift, Control, Alt and Meta.
 */
#include "browser/WindowKeys.h"

#include <QApplication>
#include <QKeyEvent>

WindowKeyFilter::WindowKeyFilter(QWidget* window, std::function<bool(QKeyEvent*)> handler)
    : QObject(window), window_(window), handler_(std::move(handler)) {
    qApp->installEventFilter(this);
}

bool WindowKeyFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !window_ || !handler_)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // Key presses aimed at widgets of other windows pass through untouched; the handler's answer
    // decides whether the event is consumed.
    if (!widget || widget->window() != window_)
        return false;
    return handler_(static_cast<QKeyEvent*>(event));
}

namespace WindowKeys {

constexpr Qt::KeyboardModifiers relevant =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// On macOS Qt reports the Command key as ControlModifier.
bool onlyCommand(Qt::KeyboardModifiers modifiers) {
    return (modifiers & relevant) == Qt::ControlModifier;
}
bool noModifier(Qt::KeyboardModifiers modifiers) {
    return (modifiers & relevant) == Qt::NoModifier;
}

} // namespace WindowKeys
