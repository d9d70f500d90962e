#pragma once
// The product's accent colour, shared by the card, the memo list and the detail window.

#include <QColor>

inline const QColor& orvalinGreen() {
    static const QColor green = QColor::fromRgbF(0.24f, 0.62f, 0.45f, 1.0f);
    return green;
}
