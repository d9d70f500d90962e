#pragma once
// Keys a window sees before its focused view: the window offers every key press inside it to a callback
// first, and the normal handling runs only when the callback does not consume it.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class QKeyEvent;

class WindowKeyFilter : public QObject {
    Q_OBJECT
public:
    // Lives as long as the window; the handler answers whether it consumed the key. A key the handler
    // leaves alone may be offered again while it travels up to the parents, so it must only act when it
    // consumes.
    WindowKeyFilter(QWidget* window, std::function<bool(QKeyEvent*)> handler);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    std::function<bool(QKeyEvent*)> handler_;
};

namespace WindowKeys {
// Of Shift, Control, Option and Command exactly Command (Command is the Control key here); the keypad and
// lock flags do not matter.
bool onlyCommand(Qt::KeyboardModifiers modifiers);
// No modifier of Shift, Control, Option and Command.
bool noModifier(Qt::KeyboardModifiers modifiers);
} // namespace WindowKeys
