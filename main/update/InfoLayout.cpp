/*
 * Builds the small information windows: a top-level widget with Escape and close hooks, and
 * helpers for fixed-width labels, rounded pictures, vertical stacks, a bordered scrolling box and
 * the window that places the app icon beside a content column. Every size is fixed from layout
 * queries at build time, so a window that was never shown already has final frames to render or
 * check. Callers build the column's views, box some of them if needed, stack them, and pass the
 * stack to window last.
 */
#include "update/InfoLayout.h"

#include "foundation/Settings.h"
#include "platform/Alert.h"
#include "platform/AppStyle.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

InfoNSWindow::InfoNSWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    // The customize hint limits the frame to a title and a close button, with no minimize or
    // maximize buttons.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
}

// Answers false when no Escape handler is set, so the key falls through to QWidget's handling.
bool InfoNSWindow::cancelOperation() {
    if (!onEscape)
        return false;
    onEscape();
    return true;
}

// Escape is handled only when none of Shift, Control, Alt or Meta is held; the keypad modifier is
// not counted.
void InfoNSWindow::keyPressEvent(QKeyEvent* event) {
    const auto held =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (event->key() == Qt::Key_Escape && !held && cancelOperation()) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// shouldClose can veto the close. willClose runs only after the close is accepted.
void InfoNSWindow::closeEvent(QCloseEvent* event) {
    if (shouldClose && !shouldClose()) {
        event->ignore();
        return;
    }
    event->accept();
    if (willClose)
        willClose();
}

namespace InfoLayout {

// Computed on the first call and kept for the life of the process.
const QString& linkText() {
    static const QString text = T("자세히 보기 →", "Learn more →");
    return text;
}

// The light appearance's named colours.
QColor labelColor() {
    return QColor(0, 0, 0, 217);
}
QColor secondaryLabelColor() {
    return QColor(0, 0, 0, 128);
}
QColor separatorColor() {
    return QColor(0, 0, 0, 26);
}
QColor textBackgroundColor() {
    return QColor(255, 255, 255);
}

// Plain text format keeps markup in the text from being read as rich text. Width and height are
// both fixed, the height taken from heightForWidth, so the label wraps to exactly the given width
// and the stacks around it never stretch it.
QLabel* label(const QString& text, qreal size, QFont::Weight weight, const QColor& color, bool selectable,
              int width) {
    auto* view = new QLabel;
    view->setTextFormat(Qt::PlainText);
    view->setText(text);
    view->setWordWrap(true);
    view->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    view->setFont(AppStyle::font(size, weight));
    QPalette palette = view->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    view->setPalette(palette);
    if (selectable)
        view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setFixedWidth(width);
    view->setFixedHeight(view->heightForWidth(width));
    return view;
}

// The aspect is height over width, with the width floored at 1 so an empty picture cannot divide
// by zero. Example: 960×320 at width 400 gives aspect 1/3 and 400×133; with maxHeight 100 the
// width becomes round(100 / 0.3333) = 300, so 300×100.
QSize imageSize(const QSize& picture, int width, std::optional<int> maxHeight) {
    const double aspect = double(picture.height()) / std::max(double(picture.width()), 1.0);
    double h = std::round(aspect * width);
    double w = width;
    if (maxHeight && h > *maxHeight) {
        w = std::round(*maxHeight / std::max(aspect, 0.0001));
        h = *maxHeight;
    }
    return QSize(int(w), int(h));
}

namespace {

// The picture with rounded corners, drawn from its source whenever it is painted: as sharp as the screen it
// is on (or a render at twice the size) allows, wherever the window moves. The source is kept at no more than
// twice the shown size, shrunk once with area averaging, so drawing never shrinks it by more than half.
class RoundedPicture : public QLabel {
public:
    // Only a source wider than twice the shown width is scaled, and it goes to exactly twice the
    // shown size; a null image or an empty size keeps no source, so nothing is painted.
    RoundedPicture(const QImage& image, const QSize& size) {
        setFixedSize(size);
        if (!image.isNull() && !size.isEmpty())
            source_ = image.width() > 2 * size.width()
                          ? image.scaled(size * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                          : image;
    }

protected:
    // The source is stretched into the whole widget under a clip rounded by 6 points.
    void paintEvent(QPaintEvent*) override {
        if (source_.isNull())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 6, 6);
        painter.setClipPath(clip);
        painter.drawImage(QRectF(rect()), source_);
    }

private:
    QImage source_;
};

} // namespace

QLabel* imageView(const QImage& image, int width, std::optional<int> maxHeight) {
    return new RoundedPicture(image, imageSize(image.size(), width, maxHeight));
}

// Spacing goes only between views, never after the last. customAfter gives the space after a
// particular view, and the others get spacing. Top-left alignment keeps fixed-size views at their
// own size, and the closing stretch pushes them all to the top.
QWidget* vstack(const QList<QWidget*>& views, int spacing, const QHash<QWidget*, int>& customAfter) {
    auto* stack = new QWidget;
    auto* layout = new QVBoxLayout(stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (qsizetype i = 0; i < views.size(); ++i) {
        layout->addWidget(views[i], 0, Qt::AlignLeft | Qt::AlignTop);
        if (i + 1 < views.size())
            layout->addSpacing(customAfter.value(views[i], spacing));
    }
    layout->addStretch(1);
    return stack;
}

// The layout is activated first so the answer reflects its current contents, using heightForWidth
// when the layout supports it.
int fittingHeight(QWidget* stack, int width) {
    QLayout* layout = stack->layout();
    if (!layout)
        return stack->sizeHint().height();
    layout->activate();
    return layout->hasHeightForWidth() ? layout->heightForWidth(width) : layout->sizeHint().height();
}

// Views are stacked 10 points apart, inset by boxInset on every side. The document is 2 points
// narrower than the box to leave room for the 1-point border on each side. The box's height is the
// content height capped at boxMax, plus 2 for the border. When the content is taller than boxMax,
// the vertical scroll bar appears.
Box box(const QList<QWidget*>& views, int width) {
    const int inner = width - 2 * boxInset;
    QWidget* stack = vstack(views, 10);
    const int stackHeight = fittingHeight(stack, inner);
    const int content = int(std::ceil(stackHeight + 2.0 * boxInset));

    auto* document = new QWidget;
    document->setAutoFillBackground(false);
    stack->setParent(document);
    stack->setGeometry(boxInset, boxInset, inner, stackHeight);
    document->setFixedSize(width - 2, content);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("notesScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(false);
    scroll->setWidget(document);
    scroll->setStyleSheet(QStringLiteral(
        "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
        // A thin scroller over the content, as overlay scrollers look.
        "QScrollBar:vertical { width: 7px; background: transparent; margin: 6px 1px 6px 0; }"
        "QScrollBar::handle:vertical { background: rgba(0,0,0,90); border-radius: 3px; min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));

    const int height = std::min(boxMax, content) + 2;
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("infoBox"));
    frame->setStyleSheet(
        QStringLiteral("QFrame#infoBox { border: 1px solid %1; border-radius: 8px; background: %2; }")
            .arg(separatorColor().name(QColor::HexArgb), textBackgroundColor().name()));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    layout->addWidget(scroll);
    frame->setFixedSize(width, height);
    return {frame, height};
}

// The column must already have a layout, as vstack gives it. The icon sits at pad on both axes,
// and the column sits beside it, gap to the right of the icon and 2 points above pad. The layouts
// of the column and all its descendants are activated at the end.
InfoNSWindow* window(const QString& title, QWidget* column) {
    auto* window = new InfoNSWindow;
    window->setWindowTitle(title);
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, QColor(236, 236, 236));
    window->setPalette(palette);
    auto* icon = new QLabel(window);
    icon->setObjectName(QStringLiteral("appIcon"));
    icon->setGeometry(pad, pad, iconSide, iconSide);
    icon->setPixmap(Alert::appIcon().pixmap(QSize(iconSide, iconSide), 2.0));
    icon->setScaledContents(true);
    column->setParent(window);
    const int columnHeight = fittingHeight(column, InfoLayout::column);
    column->setGeometry(pad + iconSide + gap, pad - 2, InfoLayout::column, columnHeight);
    // The column's height plus 38, never less than the icon with both margins.
    const int h = std::max(columnHeight + (pad - 2) + pad, iconSide + 2 * pad);
    window->setFixedSize(width, h);
    // A window that was never shown has laid nothing out yet; renders and checks read the frames at once.
    column->layout()->activate();
    for (QWidget* child : column->findChildren<QWidget*>())
        if (child->layout())
            child->layout()->activate();
    return window;
}

} // namespace InfoLayout
