#include "platform/LinkButton.h"

#include <QFont>

#include <algorithm>

LinkButton::LinkButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    QFont font = this->font();
    font.setFamilies({font.family(), QStringLiteral("NanumGothic")});
    font.setPixelSize(std::max(1, qRound(12.5)));
    setFont(font);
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
