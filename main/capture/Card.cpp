/*
 * The memo card's widgets and drawing: string names for the card states, the product glyph built
 * from vector shapes, a fixed light palette, and small self-painting widgets that CardView
 * assembles into a 320 × 140 card. CardView places its children in the design's bottom-left frames
 * through place(). apply() then chooses which children show for each state. CardPanel hosts the
 * view as a frameless tool window that takes the keyboard only between makeKey and resignKey, and
 * turns Return and Escape into callbacks. Labels, image views and fills let the mouse pass
 * through, so presses reach the buttons or the saved-state click catcher.
 */
#include "capture/Card.h"

#include "foundation/Settings.h"
#include "platform/AppStyle.h"
#include "platform/Geometry.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>
#include <cmath>

// Gives each state a fixed lowercase name, and cardStateFromString searches these same names, so
// the two must stay in step; the empty string at the end is reached only for a value outside the
// enum.
QString toString(CardState state) {
    switch (state) {
    case CardState::buttons:
        return QStringLiteral("buttons");
    case CardState::text:
        return QStringLiteral("text");
    case CardState::recording:
        return QStringLiteral("recording");
    case CardState::saved:
        return QStringLiteral("saved");
    }
    return QString();
}

// Finds a state by comparing the text with each listed state's name, so a state must be in this
// list to be found at all; the match is case-sensitive and unknown text gives nullopt.
std::optional<CardState> cardStateFromString(const QString& text) {
    for (CardState s : {CardState::buttons, CardState::text, CardState::recording, CardState::saved})
        if (toString(s) == text)
            return s;
    return std::nullopt;
}

void paintAppIconGlyph(QPainter& painter, const QRectF& rect) {
    // Drawn in the design's unflipped square; y_top = s − y − h turns each shape into Qt's coordinates.
    const qreal s = std::min(rect.width(), rect.height());
    // One design unit, with the glyph laid out on an 18-unit square: at side 36 each unit is 2
    // pixels.
    const qreal u = s / 18.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Centres the square of side s inside a rect that need not be square; for example 40 × 20
    // gives s = 20 and a shift of 10 along x.
    painter.translate(rect.x() + (rect.width() - s) / 2, rect.y() + (rect.height() - s) / 2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(orvalinGreen());
    // Bubble and tail are filled one after the other so their overlap never cancels out.
    QPainterPath bubble;
    // With s = 18u the bubble's top is s − 15.5u = 2.5u, and it reaches down to 13.5u, which
    // leaves the band below for the tail.
    bubble.addRoundedRect(QRectF(1.5 * u, s - 4.5 * u - 11 * u, 15 * u, 11 * u), 4 * u, 4 * u);
    painter.drawPath(bubble);
    QPainterPath tail;
    // The tail starts inside the bubble at y = 13u and points down to 16.8u, so the two filled
    // shapes overlap.
    tail.moveTo(5 * u, s - 5 * u);
    tail.lineTo(4 * u, s - 1.2 * u);
    tail.lineTo(8.5 * u, s - 5 * u);
    tail.closeSubpath();
    painter.drawPath(tail);
    painter.setBrush(Qt::white);
    // A white dot of diameter 2.8u centred at (9u, 8u), which is also the centre of the bubble
    // (1.5u + 7.5u across, 2.5u + 5.5u down).
    painter.drawEllipse(QRectF(7.6 * u, s - 8.6 * u - 2.8 * u, 2.8 * u, 2.8 * u));
    painter.restore();
}

QImage appIconGlyph(qreal side, qreal devicePixelRatio) {
    qreal dpr = devicePixelRatio;
    // A ratio of zero or below means the primary screen's ratio, or 1 when there is no screen.
    if (dpr <= 0) {
        QScreen* screen = QGuiApplication::primaryScreen();
        dpr = screen ? screen->devicePixelRatio() : 1.0;
    }
    // The pixel side is rounded up and is at least 1: side 18 at ratio 1.5 gives 27 pixels, and
    // side 0 still gives a 1-pixel image.
    const int px = std::max(1, int(std::ceil(side * dpr)));
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    // With the ratio set, the painter works in points, so the glyph is drawn into a side × side
    // rect while it fills the larger pixel grid.
    image.setDevicePixelRatio(dpr);
    // A new QImage holds uninitialised pixels, so it is cleared to transparent before drawing.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintAppIconGlyph(painter, QRectF(0, 0, side, side));
    return image;
}

namespace CardStyle {
// Label levels are black at falling alpha: 217, 128, 66 and 26 out of 255.
QColor labelColor() {
    return QColor(0, 0, 0, 217);
}
QColor secondaryLabelColor() {
    return QColor(0, 0, 0, 128);
}
QColor tertiaryLabelColor() {
    return QColor(0, 0, 0, 66);
}
QColor quaternaryLabelColor() {
    return QColor(0, 0, 0, 26);
}
// Same value as quaternaryLabelColor.
QColor separatorColor() {
    return QColor(0, 0, 0, 26);
}
QColor windowBackgroundColor() {
    return QColor(236, 236, 236);
}
QColor textBackgroundColor() {
    return QColor(255, 255, 255);
}
QColor controlAccentColor() {
    return QColor(0, 122, 255);
}
QColor systemRed() {
    return QColor(255, 59, 48);
}
QColor placeholderTextColor() {
    return QColor(0, 0, 0, 63);
}

// Forwards size and weight to AppStyle::font unchanged.
QFont systemFont(qreal pointSize, QFont::Weight weight) {
    return AppStyle::font(pointSize, weight);
}

void paintCardBackground(QPainter& painter, const QRectF& bounds, qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path;
    // Inset by half a pixel so that the 1-pixel border, which is stroked centred on the path,
    // falls wholly inside bounds and is not half clipped.
    path.addRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.fillPath(path, windowBackgroundColor());
    painter.setPen(QPen(separatorColor(), 1));
    painter.drawPath(path);
    painter.restore();
}
} // namespace CardStyle

// ---- CardLabel ----

CardLabel::CardLabel(const QString& text, QWidget* parent)
    : QWidget(parent), m_text(text), m_color(CardStyle::labelColor()) {
    // Mouse events pass through to whatever lies beneath, so a label on the card never takes a
    // click.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFont(CardStyle::systemFont(13));
}

void CardLabel::setText(const QString& text) {
    // An unchanged text causes no repaint.
    if (text == m_text)
        return;
    m_text = text;
    update();
}

void CardLabel::setColor(const QColor& color) {
    m_color = color;
    update();
}

void CardLabel::setAlignment(Qt::Alignment alignment) {
    m_alignment = alignment;
    update();
}

void CardLabel::setElideMode(Qt::TextElideMode mode) {
    m_elide = mode;
    update();
}

// Width is the advance of the full, unelided text plus 2 pixels; height is one line of the current
// font.
QSize CardLabel::sizeHint() const {
    const QFontMetrics fm(font());
    return QSize(fm.horizontalAdvance(m_text) + 2, fm.height());
}

void CardLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(m_color);
    // Elided to the widget's whole width in the chosen mode, then drawn as a single line in the
    // set alignment.
    const QString shown = fontMetrics().elidedText(m_text, m_elide, width());
    painter.drawText(rect(), int(m_alignment) | Qt::TextSingleLine, shown);
}

// ---- CardImageView ----

CardImageView::CardImageView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// An image and a drawing exclude each other: setting one clears the other.
void CardImageView::setImage(const QImage& image) {
    m_image = image;
    m_drawing = nullptr;
    update();
}

// The natural size supplies the aspect ratio for fitting, because a drawing has no size of its
// own.
void CardImageView::setDrawing(std::function<void(QPainter&, const QRectF&)> drawing,
                               const QSizeF& naturalSize) {
    m_image = QImage();
    m_drawing = std::move(drawing);
    m_naturalSize = naturalSize;
    update();
}

void CardImageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    const QRectF bounds = rect();
    QPainterPath clip;
    clip.addRoundedRect(bounds, m_radius, m_radius);
    // The clip is set only for a positive radius, but the same path also bounds the fill, so with
    // radius 0 the fill covers the plain rectangle.
    if (m_radius > 0)
        painter.setClipPath(clip);
    if (m_fill.alpha() > 0)
        painter.fillPath(clip, m_fill);
    // An image's device-independent size is its pixel size divided by its ratio, so a 36-pixel
    // image at 2× fits like an 18-point one.
    QSizeF natural = m_drawing ? m_naturalSize : QSizeF(m_image.deviceIndependentSize());
    // An empty or zero size, which includes a null image, draws nothing beyond the fill.
    if (natural.isEmpty())
        return;
    // Aspect fit, centred.
    const QSizeF fitted = natural.scaled(bounds.size(), Qt::KeepAspectRatio);
    const QRectF target(bounds.x() + (bounds.width() - fitted.width()) / 2,
                        bounds.y() + (bounds.height() - fitted.height()) / 2, fitted.width(),
                        fitted.height());
    if (m_drawing)
        m_drawing(painter, target);
    else
        painter.drawImage(target, m_image);
}

// ---- CardFillView ----

CardFillView::CardFillView(const QColor& fill, qreal radius, QWidget* parent)
    : QWidget(parent), m_fill(fill), m_radius(radius) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CardFillView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    // Only when the parent is a CardView is the fill clipped to the card's rounded outline, so a
    // bar lying along a card edge does not show past the curve.
    if (auto* card = qobject_cast<CardView*>(parentWidget())) {
        // The card masks its subviews to its rounded corners; the bar runs along the bottom edge.
        QPainterPath corners;
        // The card's rect shifted by −pos() gives the card's outline in this widget's own
        // coordinates; the radius 12 is the same one CardView paints its background with.
        corners.addRoundedRect(QRectF(card->rect()).translated(-pos()), 12, 12);
        painter.setClipPath(corners);
    }
    painter.fillPath(path, m_fill);
}

// ---- CardPanel ----

CardPanel::CardPanel(QWidget* parent)
    : QWidget(parent,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::WindowStaysOnTopHint) {
    // Combined with WindowDoesNotAcceptFocus, the panel appears without becoming active and stays
    // out of the keyboard until makeKey.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Translucent, so the corners outside the card's rounded background show what lies behind.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose, false);
    // StrongFocus lets the panel itself hold focus once it is key, so that keyPressEvent receives
    // Return and Escape.
    setFocusPolicy(Qt::StrongFocus);
    resize(CardView::cardWidth, CardView::cardHeight);
}

void CardPanel::setContentView(QWidget* view) {
    // The previous content is detached but not deleted; passing the current view again keeps it
    // parented.
    if (m_content && m_content != view)
        m_content->setParent(nullptr);
    m_content = view;
    if (!view)
        return;
    view->setParent(this);
    view->move(0, 0);
    // The panel takes its content's size, so the card's fixed 320 × 140 becomes the window's size.
    resize(view->size());
    view->show();
}

void CardPanel::cancelOperation() {
    if (onEscape)
        onEscape();
}

void CardPanel::makeKey() {
    m_key = true;
    const bool shown = isVisible();
    // Changing a window flag hides a shown window in Qt, so it is shown again only when it was
    // visible before.
    setWindowFlag(Qt::WindowDoesNotAcceptFocus, false);
    if (shown)
        show();
    // Activation and focus come after the flag change, because until then the window refuses
    // focus.
    activateWindow();
    setFocus(Qt::OtherFocusReason);
}

void CardPanel::resignKey() {
    // Does nothing when the panel is not key, so repeated calls do not reshow the window.
    if (!m_key)
        return;
    m_key = false;
    const bool shown = isVisible();
    // Focus is dropped before the flag comes back, so no widget in the panel keeps the keyboard.
    clearFocus();
    setWindowFlag(Qt::WindowDoesNotAcceptFocus, true);
    if (shown)
        show();
}

void CardPanel::keyPressEvent(QKeyEvent* event) {
    // Return and keypad Enter both reach onReturn; these keys and Escape are accepted even with no
    // callback set, so they do not travel up to parent widgets.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (onReturn)
            onReturn();
        event->accept();
        return;
    case Qt::Key_Escape:
        if (onEscape)
            onEscape();
        event->accept();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

// ---- CardButton ----

CardButton::CardButton(const QString& symbol, const QString& label, const QString& hotkey, QWidget* parent)
    : QAbstractButton(parent), symbolName(symbol), label(label), hotkey(hotkey) {
    // NoFocus means a click never pulls keyboard focus into the card; the base text is emptied
    // because paintEvent draws the label and the hotkey itself.
    setFocusPolicy(Qt::NoFocus);
    setText(QString());
}

// Also serves as the list of symbols that can be drawn: any other name draws nothing and moves the
// label to x = 10.
std::optional<QSizeF> CardButton::symbolSize(const QString& name) {
    if (name == QLatin1String("square.and.pencil"))
        return QSizeF(14, 14);
    if (name == QLatin1String("mic"))
        return QSizeF(10, 15);
    if (name == QLatin1String("xmark"))
        return QSizeF(10, 10);
    if (name == QLatin1String("checkmark"))
        return QSizeF(12, 11);
    return std::nullopt;
}

void CardButton::paintSymbol(QPainter& painter, const QString& name, const QRectF& r, const QColor& tint) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // After the translation each shape below uses the symbol's own coordinates, inside the size
    // that symbolSize gives for it.
    painter.translate(r.topLeft());
    QPen pen(tint, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (name == QLatin1String("square.and.pencil")) {
        // An open square, its top right corner left for the pencil.
        QPainterPath square;
        square.moveTo(7, 2.5);
        square.lineTo(3, 2.5);
        square.quadTo(1, 2.5, 1, 4.5);
        square.lineTo(1, 11);
        square.quadTo(1, 13, 3, 13);
        square.lineTo(9.5, 13);
        square.quadTo(11.5, 13, 11.5, 11);
        square.lineTo(11.5, 7);
        painter.drawPath(square);
        QPainterPath pencil;
        pencil.moveTo(5.5, 8.5);
        pencil.lineTo(6, 6.3);
        pencil.lineTo(11.6, 0.7);
        pencil.quadTo(12.3, 0.1, 13, 0.8);
        pencil.quadTo(13.7, 1.5, 13.1, 2.2);
        pencil.lineTo(7.5, 7.8);
        pencil.closeSubpath();
        painter.drawPath(pencil);
    } else if (name == QLatin1String("mic")) {
        // A capsule body, a U-shaped cup around its lower half, a stem and a foot, all inside the
        // 10 × 15 box.
        painter.drawRoundedRect(QRectF(3, 0.75, 4, 8.5), 2, 2);
        QPainterPath cup;
        cup.moveTo(0.75, 6);
        cup.cubicTo(0.75, 9.5, 2.8, 11.4, 5, 11.4);
        cup.cubicTo(7.2, 11.4, 9.25, 9.5, 9.25, 6);
        painter.drawPath(cup);
        painter.drawLine(QPointF(5, 11.4), QPointF(5, 14.25));
        painter.drawLine(QPointF(2.8, 14.25), QPointF(7.2, 14.25));
    } else if (name == QLatin1String("xmark")) {
        // Two diagonals crossing inside the 10 × 10 box.
        painter.drawLine(QPointF(1, 1), QPointF(9, 9));
        painter.drawLine(QPointF(9, 1), QPointF(1, 9));
    } else if (name == QLatin1String("checkmark")) {
        QPainterPath check;
        check.moveTo(1, 6);
        check.lineTo(4.5, 10);
        check.lineTo(11, 1);
        painter.drawPath(check);
    }
    painter.restore();
}

static QFont buttonLabelFont() {
    return CardStyle::systemFont(13, QFont::Medium);
}
static QFont buttonCaptionFont() {
    return CardStyle::systemFont(10.5, QFont::Normal);
}

QRectF CardButton::labelRect() const {
    const qreal W = width();
    const qreal H = height();
    // 28 = 10 margin + 14 widest symbol + 4 after it; without a symbol the label starts at 10.
    const qreal x = symbolSize(symbolName) ? 28 : 10;
    const QFontMetricsF labelMetrics(buttonLabelFont());
    const QFontMetricsF captionMetrics(buttonCaptionFont());
    const qreal cw = captionMetrics.horizontalAdvance(hotkey);
    const qreal lh = labelMetrics.height();
    // The label ends 16 pixels before the hotkey caption and is never narrower than 0: width 160
    // with a 20-pixel caption gives 160 − 28 − 20 − 16 = 96.
    return QRectF(x, (H - lh) / 2, std::max<qreal>(0, W - x - cw - 16), lh);
}

void CardButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const qreal W = width();
    const qreal H = height();
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, W, H).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    QColor fill = CardStyle::labelColor();
    // The fill is the label colour at 6 %, or 14 % while the button is pressed.
    fill.setAlphaF(isDown() ? 0.14f : 0.06f);
    painter.fillPath(path, fill);
    painter.setPen(QPen(CardStyle::separatorColor(), 1));
    painter.drawPath(path);

    // A disabled button, such as voice without an input, draws its symbol and label in the fainter
    // tertiary colour.
    const QColor tint = isEnabled() ? CardStyle::labelColor() : CardStyle::tertiaryLabelColor();
    if (auto size = symbolSize(symbolName))
        paintSymbol(painter, symbolName, QRectF(QPointF(10, (H - size->height()) / 2), *size), tint);

    const QRectF labelBox = labelRect();
    painter.save();
    // Clipped to labelRect, so a long label is cut off before the hotkey caption instead of
    // running into it.
    painter.setClipRect(labelBox);
    painter.setFont(buttonLabelFont());
    painter.setPen(tint);
    painter.drawText(labelBox, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, label);
    painter.restore();

    const QFont captionFont = buttonCaptionFont();
    const QFontMetricsF cm(captionFont);
    const qreal cw = cm.horizontalAdvance(hotkey);
    const qreal ch = cm.height();
    painter.setFont(captionFont);
    painter.setPen(CardStyle::tertiaryLabelColor());
    // The caption sits 9 pixels from the right edge, centred vertically, in a box one pixel wider
    // than its measured advance.
    painter.drawText(QRectF(W - cw - 9, (H - ch) / 2, cw + 1, ch), Qt::AlignLeft | Qt::AlignTop, hotkey);
}

// ---- ClickCatcherView ----

ClickCatcherView::ClickCatcherView(QWidget* parent) : QWidget(parent) {
    setCursor(Qt::PointingHandCursor);
    // No background is drawn, so the saved card shows through while the whole area still takes
    // presses.
    setAttribute(Qt::WA_NoSystemBackground);
}

void ClickCatcherView::mousePressEvent(QMouseEvent* event) {
    // Accepted before the callback runs, so the press goes no further up whatever the callback
    // does.
    event->accept();
    if (onClick)
        onClick();
}

// ---- CardView ----

namespace {
// What the saved card says; an unsaved outcome replaces it until the next state.
QString savedTitleText() {
    return T("남겼어요", "Saved");
}
QString savedHintText() {
    return T("눌러서 보기", "Click to view");
}
QString voiceLabelText() {
    return T("+ 음성 메모", "+ Voice memo");
}
} // namespace

CardView::CardView(const QPoint& origin, QWidget* parent) : QWidget(parent) {
    setGeometry(origin.x(), origin.y(), cardWidth, cardHeight);
    setAttribute(Qt::WA_TranslucentBackground);

    thumb = new CardImageView(this);
    thumb->setCornerRadius(6);
    thumb->setFill(CardStyle::quaternaryLabelColor());
    // The thumbnail's frame starts 12 above the bottom and is 116 tall, so on the 140-high card it
    // also ends 12 below the top.
    place(thumb, QRectF(pad, cardHeight - pad - 116, thumbW, 116));

    icon = new CardImageView(this);
    // The icon runs paintAppIconGlyph at every paint, fitted from a natural 18 × 18.
    icon->setDrawing(paintAppIconGlyph, QSizeF(18, 18));

    hintLabel = new CardLabel(QString(), this);
    hintLabel->setFont(CardStyle::systemFont(11));
    hintLabel->setColor(CardStyle::secondaryLabelColor());
    hintLabel->setElideMode(Qt::ElideRight);

    // Each button's clicked signal calls a tap method, which forwards to the matching callback
    // only when that callback is set.
    auto makeButton = [this](const char* symbol, const QString& label, const QString& hotkey,
                             void (CardView::*action)()) {
        auto* button = new CardButton(QString::fromLatin1(symbol), label, hotkey, this);
        connect(button, &QAbstractButton::clicked, this, action);
        return button;
    };
    // Of these captions, only the cancel button's Esc stays for good; setHotkeys rewrites text,
    // voice and save, and setCloseKey rewrites close.
    textButton =
        makeButton("square.and.pencil", T("+ 텍스트 메모", "+ Text memo"), QString(), &CardView::tapText);
    voiceButton = makeButton("mic", voiceLabelText(), QString(), &CardView::tapVoice);
    closeButton = makeButton("xmark", T("닫기", "Close"), QStringLiteral("Esc"), &CardView::tapClose);
    saveButton = makeButton("checkmark", T("저장", "Save"), QStringLiteral("↩"), &CardView::tapSave);
    cancelButton = makeButton("xmark", T("취소", "Cancel"), QStringLiteral("Esc"), &CardView::tapCancel);

    dot = new CardFillView(CardStyle::systemRed(), 5, this);
    dot->hide();

    secondsLabel = new CardLabel(QStringLiteral("0:00"), this);
    secondsLabel->setFont(CardStyle::systemFont(14, QFont::Medium));
    secondsLabel->hide();

    savedLabel = new CardLabel(savedTitleText(), this);
    savedLabel->setFont(CardStyle::systemFont(16, QFont::Medium));
    savedLabel->setAlignment(Qt::AlignCenter);
    savedLabel->hide();

    savedHint = new CardLabel(savedHintText(), this);
    savedHint->setFont(CardStyle::systemFont(11.5));
    savedHint->setColor(CardStyle::tertiaryLabelColor());
    savedHint->setAlignment(Qt::AlignCenter);
    savedHint->hide();

    QColor accent = CardStyle::controlAccentColor();
    accent.setAlphaF(0.7f);
    // Accent colour at 70 % opacity; the bar starts at full width and is 2 pixels high along the
    // bottom edge.
    countdown = new CardFillView(accent, 0, this);
    place(countdown, QRectF(0, 0, cardWidth, 2));

    // Last, so it lies above every other subview.
    savedCatcher = new ClickCatcherView(this);
    // Covers the whole card, so in the saved state a press anywhere on the card lands here.
    savedCatcher->setGeometry(rect());
    QPointer<CardView> weak(this);
    // onSavedClick is read when the click happens, so the callback a controller sets after
    // construction is the one that runs.
    savedCatcher->onClick = [weak] {
        if (weak && weak->onSavedClick)
            weak->onSavedClick();
    };

    // Starting in the buttons state also performs the first layout of the right column.
    apply(CardState::buttons);
}

void CardView::place(QWidget* subview, const QRectF& frame) {
    // Turns a design frame measured from the bottom-left into Qt's top-left frame against the card
    // height, then rounds it to whole pixels.
    subview->setGeometry(fromBottomLeft(frame, cardHeight).toRect());
}

qreal CardView::columnLeft() const {
    // With a thumbnail the column starts beside it, 12 + 112 + 12 = 136; without one it starts at
    // 16.
    return hasThumb ? pad + thumbW + 12 : pad + 4;
}
qreal CardView::columnWidth() const {
    // Leaves 12 on the right: 320 − 136 − 12 = 172 with a thumbnail, 292 without.
    return cardWidth - columnLeft() - 12;
}

void CardView::layoutRight() {
    const qreal L = columnLeft();
    const qreal W = columnWidth();
    // Every control is placed on each call whatever the state; apply alone decides which of them
    // show.
    place(icon, QRectF(L, cardHeight - 12 - 18, 18, 18));
    place(hintLabel, QRectF(L + 24, cardHeight - 12 - 17, W - 24, 15));
    // textY = 140 − 30 − 8 − 26 = 76 is the text button's bottom; voice and close sit 31 lower
    // each, at 45 and 14, leaving 5 pixels between the 26-high buttons.
    const qreal textY = (cardHeight - 12 - 18) - 8 - 26;
    place(textButton, QRectF(L, textY, W, 26));
    place(voiceButton, QRectF(L, textY - 31, W, 26));
    place(closeButton, QRectF(L, textY - 62, W, 26));
    // middle = 89 is the text button's vertical centre, so the recording dot and seconds share the
    // row the text button uses.
    const qreal middle = textY + 13;
    place(dot, QRectF(L + 4, middle - 5, 10, 10));
    place(secondsLabel, QRectF(L + 20, middle - 10, 80, 20));
    // Save and cancel reuse the voice and close slots, so only one of the two sets may show at a
    // time.
    place(saveButton, QRectF(L, textY - 31, W, 26));
    place(cancelButton, QRectF(L, textY - 62, W, 26));
    // The saved title's bottom sits at 68 and the hint's at 49, both spanning the column.
    place(savedLabel, QRectF(L, cardHeight * 0.5 - 2, W, 22));
    place(savedHint, QRectF(L, cardHeight * 0.5 - 21, W, 15));
}

void CardView::apply(CardState newState) {
    state = newState;
    // The layout is redone first because showUnsaved may have moved the saved lines to wider
    // frames.
    layoutRight();
    // Restores the normal saved wording and clears the mark, so an unsaved message never outlasts
    // a change of state.
    if (showsUnsaved_) {
        savedLabel->setText(savedTitleText());
        savedHint->setText(savedHintText());
        showsUnsaved_ = false;
    }
    thumb->setVisible(hasThumb);
    const bool buttons = state == CardState::buttons;
    const bool recording = state == CardState::recording;
    const bool saved = state == CardState::saved;
    // Each group shows only in its own state; the text state shows none of the groups, only
    // thumbnail, icon and hint.
    for (QWidget* w : {static_cast<QWidget*>(textButton), static_cast<QWidget*>(voiceButton),
                       static_cast<QWidget*>(closeButton)})
        w->setVisible(buttons);
    for (QWidget* w : {static_cast<QWidget*>(saveButton), static_cast<QWidget*>(cancelButton),
                       static_cast<QWidget*>(dot), static_cast<QWidget*>(secondsLabel)})
        w->setVisible(recording);
    for (QWidget* w : {static_cast<QWidget*>(savedLabel), static_cast<QWidget*>(savedHint),
                       static_cast<QWidget*>(savedCatcher)})
        w->setVisible(saved);
    icon->setVisible(!saved);
    hintLabel->setVisible(!saved);
    // The countdown bar shows only in the buttons and saved states.
    countdown->setVisible(buttons || saved);
    // Each recording starts its display at 0:00 rather than the last value shown.
    if (recording)
        secondsLabel->setText(QStringLiteral("0:00"));
    update();
}

void CardView::showUnsaved(const QString& title, const QString& hint) {
    showsUnsaved_ = true;
    savedLabel->setText(title);
    savedHint->setText(hint);
    // The picture stays, so that one sees which screenshot waits; the lines take the column beside it.
    thumb->setVisible(hasThumb);
    // Without a thumbnail the lines span the card between the 12-pixel pads (296 wide) instead of
    // the 292-wide column.
    const qreal left = hasThumb ? columnLeft() : pad;
    const qreal width = hasThumb ? columnWidth() : cardWidth - 2 * pad;
    place(savedLabel, QRectF(left, cardHeight * 0.5 - 2, width, 22));
    place(savedHint, QRectF(left, cardHeight * 0.5 - 21, width, 15));
    // Hidden until the next apply, which shows it again for the saved state.
    countdown->hide();
    update();
}

void CardView::setThumbnail(const std::optional<QImage>& image) {
    // nullopt clears both the flag and the image; layoutRight then moves the column to match,
    // without re-running apply.
    hasThumb = image.has_value();
    thumb->setImage(image.value_or(QImage()));
    thumb->setVisible(hasThumb);
    layoutRight();
}

void CardView::setHotkeys(const QString& text, const QString& voice) {
    textButton->hotkey = text;
    voiceButton->hotkey = voice;
    // The save caption shows Return followed by the voice key when there is one, and Return alone
    // otherwise.
    saveButton->hotkey = voice.isEmpty() ? QStringLiteral("↩") : QStringLiteral("↩ ") + voice;
    textButton->update();
    voiceButton->update();
    saveButton->update();
}

void CardView::setVoiceInput(bool present) {
    voiceButton->label =
        present ? voiceLabelText()
                : T(TODO_COPY(QStringLiteral("마이크가 없어요")), TODO_COPY(QStringLiteral("No microphone")));
    // Disabling also dims the button through the tint chosen in its paintEvent.
    voiceButton->setEnabled(present);
    voiceButton->update();
}

void CardView::setCloseKey(const QString& key) {
    closeButton->hotkey = key;
    closeButton->update();
}

void CardView::setCountdown(double fraction) {
    // NaN becomes 0 and anything else is clamped to 0…1, so the bar is 0 to 320 pixels wide; 0.5
    // gives 160.
    const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    place(countdown, QRectF(0, 0, cardWidth * f, 2));
}

QString CardView::secondsText(double seconds) {
    // Negative, NaN and infinite inputs show 0:00; otherwise seconds are floored and split into
    // minutes and seconds, so 125.9 gives 2:05.
    const long long whole = seconds > 0 && std::isfinite(seconds) ? (long long)std::floor(seconds) : 0;
    return QString::asprintf("%lld:%02lld", whole / 60, whole % 60);
}

void CardView::setSeconds(double seconds) {
    secondsLabel->setText(secondsText(seconds));
}

// Each tap method forwards to its callback only when one is set.
void CardView::tapText() {
    if (onText)
        onText();
}
void CardView::tapVoice() {
    if (onVoice)
        onVoice();
}
void CardView::tapClose() {
    if (onClose)
        onClose();
}
void CardView::tapSave() {
    if (onSave)
        onSave();
}
void CardView::tapCancel() {
    if (onCancelRecording)
        onCancelRecording();
}

void CardView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Only the rounded background is painted; its radius of 12 matches the corner clip that
    // CardFillView applies.
    CardStyle::paintCardBackground(painter, rect(), 12);
}
