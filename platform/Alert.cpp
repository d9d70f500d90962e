#include "platform/Alert.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>

namespace Alert {

namespace {

// The message box lays its message out on one line whenever that line is shorter than half the screen, so
// a sentence longer than the alert's text width would be cut at the right edge. After each of its own
// layouts, a message that does not fit is wrapped inside the width the box chose, and the box grows down.
class Box : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    bool event(QEvent* e) override {
        const bool handled = QMessageBox::event(e);
        switch (e->type()) {
        case QEvent::Show:
        case QEvent::LayoutRequest:
        case QEvent::FontChange:
        case QEvent::StyleChange:
            wrapMessage();
            break;
        default:
            break;
        }
        return handled;
    }

private:
    void wrapMessage() {
        auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        if (!isVisible() || !label || label->wordWrap() || !layout())
            return;
        layout()->activate();
        const QFontMetrics metrics(label->font());
        int needed = 0;
        for (const QString& line : label->text().split(QLatin1Char('\n')))
            needed = qMax(needed, metrics.horizontalAdvance(line));
        if (needed <= label->contentsRect().width())
            return;
        label->setWordWrap(true);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        label->setSizePolicy(policy);
        layout()->invalidate();
        layout()->activate();
        setFixedSize(width(), layout()->totalHeightForWidth(width()));
        // The box would lay out again and undo the wrapping; its size is final now.
        QCoreApplication::removePostedEvents(this, QEvent::LayoutRequest);
    }
};

} // namespace

QIcon appIcon() {
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull())
        icon = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    return icon;
}

QMessageBox* make(const QString& text, const QString& informative, QWidget* parent) {
    auto* alert = new Box(parent);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(text);
    if (!informative.isEmpty())
        alert->setInformativeText(informative);
    if (const QIcon icon = appIcon(); !icon.isNull()) {
        alert->setIconPixmap(icon.pixmap(QSize(iconSide, iconSide)));
        // The label makes the icon again from that picture at the ratio of the screen the alert is on.
        if (auto* label = alert->findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label")))
            label->setScaledContents(true);
    }
    // The message box sizes itself to its widest line; its labels keep at least the alert's text width.
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"})
        if (auto* label = alert->findChild<QLabel*>(QLatin1String(name)))
            label->setMinimumWidth(textWidth);
    return alert;
}

} // namespace Alert
