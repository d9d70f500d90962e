#include "platform/Alert.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>

namespace Alert {

QIcon appIcon() {
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull())
        icon = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    return icon;
}

QMessageBox* make(const QString& text, const QString& informative, QWidget* parent) {
    auto* alert = new QMessageBox(parent);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(text);
    if (!informative.isEmpty())
        alert->setInformativeText(informative);
    if (const QIcon icon = appIcon(); !icon.isNull())
        alert->setIconPixmap(icon.pixmap(QSize(iconSide, iconSide)));
    // The message box sizes itself to its widest line; its labels keep at least the alert's text width.
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"})
        if (auto* label = alert->findChild<QLabel*>(QLatin1String(name)))
            label->setMinimumWidth(textWidth);
    return alert;
}

} // namespace Alert
