#include "platform/LinkButton.h"
#include "platform/AppStyle.h"

#include <QFont>

#include <algorithm>

LinkButton::LinkButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setFont(AppStyle::font(12.5));
    const QString color = linkColor().name();
    // No bezel and no padding: only the coloured title, as a link in running text.
    setStyleSheet(
        QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; color: %1; }"
                       "QPushButton:disabled { color: rgba(0,0,0,66); }")
            .arg(color));
    adjustSize();
}

QColor LinkButton::linkColor() {
    return QColor(0, 104, 218);
}
