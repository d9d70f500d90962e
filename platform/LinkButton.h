#pragma once
// A borderless button drawn as a link, with the pointing-hand cursor. Used by the screenshot location
// window and the update and notice windows.

#include <QPushButton>

class LinkButton : public QPushButton {
    Q_OBJECT
public:
    // The title in the link colour at 12.5 points; clicked() goes to the receiver's slot when one is given.
    explicit LinkButton(const QString& title, QWidget* parent = nullptr);
    template <typename Receiver, typename Slot>
    LinkButton(const QString& title, Receiver* receiver, Slot slot, QWidget* parent = nullptr)
        : LinkButton(title, parent) {
        if (receiver)
            connect(this, &QPushButton::clicked, receiver, slot);
    }
    // The system's link colour.
    static QColor linkColor();
};
