/*
 * Implements the small widgets of the detail window. InkLabel centres the ink of a sample text
 * vertically and elides its text to the room it has. ClickableImageView and PlayButton draw
 * themselves and report clicks, and DetailNSWindow forwards its window events and every key to
 * std::function hooks its owner sets. InlineEditTextView keeps the input method's composition as
 * underlined text inside its own document, tracked by marked_ and markedAt_; setMarkedText and
 * both insertText overloads go through inputMethodEvent. EditBoxView paints the focus box around
 * one editor, ReadOnlyTextView drops typing keys judged by DetailViews::typesText, and
 * DroppedPicture must be installed on a document before its format is used.
 */
#include "browser/DetailViews.h"

#include "browser/Symbols.h"
#include "browser/WindowKeys.h"

#include <QAbstractTextDocumentLayout>
#include <QCloseEvent>
#include <QFontMetricsF>
#include <QInputMethod>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextCursor>

#include <cmath>

// Only memo maps to "memo"; every other value, transcript included, maps to "transcript".
QString toString(EditField field) {
    return field == EditField::memo ? QStringLiteral("memo") : QStringLiteral("transcript");
}

// ---- InkLabel

InkLabel::InkLabel(const QString& text, const QFont& font, const QColor& color, std::optional<QColor> pill,
                   double padH, QWidget* parent)
    : QWidget(parent), text_(text), font_(font), color_(color), pill_(pill), padH_(padH) {
    // Presses and hovers pass through to the widget beneath, so the label never takes mouse input
    // from the view it sits on.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void InkLabel::setText(const QString& text) {
    text_ = text;
    // Only repaints; the geometry stays as it is, and fittingWidth gives the width the new text
    // would need.
    update();
}

double InkLabel::fittingWidth() const {
    // Rounded up so a fractional advance is never clipped: an advance of 40.3 with padH 6 gives 41
    // + 12 = 53.
    return std::ceil(QFontMetricsF(font_).horizontalAdvance(text_)) + 2 * padH_;
}

double InkLabel::inkMid(const QFont& font) {
    QPainterPath path;
    // The sample is laid with its baseline at y = 0, so the bounding box of its ink spans both
    // glyphs measured from the baseline.
    path.addText(0, 0, font, QStringLiteral("가0"));
    // Qt's y grows downwards from the baseline; the middle above the baseline is its negation.
    return -path.boundingRect().center().y();
}

double InkLabel::baseline(const QFont& font, double height) {
    // Worked example: height 20 and an ink middle 5.6 above the baseline give round(10 − 5.6) = 4,
    // so paintEvent draws the baseline at y 16 and the ink's middle lands at 10.4.
    return std::round(height / 2 - inkMid(font));
}

QString InkLabel::drawnText() const {
    // The room excludes the padding on both sides and can be negative on a very narrow label,
    // hence the clamp to zero below.
    const double room = width() - 2 * padH_;
    QFontMetricsF metrics(font_);
    // Text that fits is returned unchanged, skipping the elision.
    if (metrics.horizontalAdvance(text_) <= room)
        return text_;
    return metrics.elidedText(text_, Qt::ElideRight, std::max(0.0, room));
}

void InkLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (pill_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(*pill_);
        // A corner radius of half the height turns the rounded rectangle into a pill with
        // semicircular ends.
        const double radius = height() / 2.0;
        painter.drawRoundedRect(QRectF(rect()), radius, radius);
    }
    const QString text = drawnText();
    const double lineWidth = QFontMetricsF(font_).horizontalAdvance(text);
    // On a pill the text is centred using the width of the elided text, ellipsis included; without
    // a pill it starts at the left padding.
    const double x = pill_ ? std::round((width() - lineWidth) / 2) : padH_;
    const double fromBottom = baseline(font_, height());
    painter.setFont(font_);
    painter.setPen(color_);
    // baseline counts up from the bottom, so drawText gets the height minus it as its y.
    painter.drawText(QPointF(x, height() - fromBottom), text);
}

// ---- ClickableImageView

ClickableImageView::ClickableImageView(QWidget* parent) : QWidget(parent) {
    setCursor(Qt::PointingHandCursor);
}

void ClickableImageView::setImage(const QImage& image) {
    image_ = image;
    update();
}

void ClickableImageView::paintEvent(QPaintEvent*) {
    // A null image paints nothing, leaving whatever is behind the view visible.
    if (image_.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Dividing by the device pixel ratio gives the logical size, so a high-density image is fitted
    // like an image of that logical size.
    const QSizeF source = QSizeF(image_.size()) / image_.devicePixelRatio();
    // Example: a 400×300 image in a 200×200 view fits to 200×150 and is drawn 25 px below the top,
    // centred in both directions.
    const QSizeF fitted = source.scaled(QSizeF(size()), Qt::KeepAspectRatio);
    painter.drawImage(
        QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted), image_);
}

void ClickableImageView::mousePressEvent(QMouseEvent* event) {
    // The press is accepted and onClick runs on press rather than release; without a handler the
    // press is still swallowed.
    event->accept();
    if (onClick)
        onClick();
}

// ---- PlayButton

PlayButton::PlayButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
}

void PlayButton::setPlaying(bool playing) {
    playing_ = playing;
    update();
}

QColor PlayButton::discColor() const {
    // While the button is held down, each channel of the accent is scaled to 80 %, darkening the
    // disc; fromRgbF gives it full alpha.
    const QColor accent = BrowserColors::green();
    if (!isDown())
        return accent;
    return QColor::fromRgbF(accent.redF() * 0.8f, accent.greenF() * 0.8f, accent.blueF() * 0.8f);
}

QRectF PlayButton::symbolRect() const {
    // The symbol is rendered white at 13 points semibold for this widget's pixel ratio; paintEvent
    // asks for the same symbol, so both requests must stay alike or the drawn symbol and this
    // rectangle disagree.
    const auto image = Symbols::image(playing_ ? "pause.fill" : "play.fill", 13, Symbols::Weight::semibold,
                                      Qt::white, devicePixelRatioF());
    // With no rendered symbol the rectangle is empty.
    if (!image)
        return QRectF();
    const QSizeF size = QSizeF(image->size()) / image->devicePixelRatio();
    const QRectF disc = QRectF(rect()).adjusted(1, 1, -1, -1);
    // The disc is inset 1 px like the drawn ellipse; the play triangle sits 1.5 px right of the
    // disc's centre, the pause bars exactly on it.
    return QRectF(QPointF(disc.center().x() - size.width() / 2 + (playing_ ? 0 : 1.5),
                          disc.center().y() - size.height() / 2),
                  size);
}

void PlayButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(discColor());
    // Inset by 1 px so the antialiased edge stays inside the widget.
    painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    const auto image = Symbols::image(playing_ ? "pause.fill" : "play.fill", 13, Symbols::Weight::semibold,
                                      Qt::white, devicePixelRatioF());
    // When no symbol is rendered, only the disc shows.
    if (image)
        painter.drawImage(symbolRect(), *image);
}

// ---- DetailNSWindow

DetailNSWindow::DetailNSWindow(QWidget* parent) : QWidget(parent) {
    // Every key in this window is offered to onKey through the filter; the lambda answers false
    // while no handler is set, so keys then go on as usual.
    new WindowKeyFilter(this, [this](QKeyEvent* event) { return onKey && onKey(event); });
}

void DetailNSWindow::showEvent(QShowEvent* event) {
    // Only the first show calls onResize: setting wasShown changes the owner's titlebarHeight, so
    // the panes are laid out once more with the title band removed.
    if (!wasShown) {
        wasShown = true;
        if (onResize)
            onResize();
    }
    QWidget::showEvent(event);
}

void DetailNSWindow::resizeEvent(QResizeEvent*) {
    // Each resize lays out first, then reports the frame change.
    if (onResize)
        onResize();
    if (onFrameChange)
        onFrameChange();
}

void DetailNSWindow::moveEvent(QMoveEvent*) {
    if (onFrameChange)
        onFrameChange();
}

void DetailNSWindow::closeEvent(QCloseEvent* event) {
    // The frame is reported while the window is still visible, before onWillClose; the close
    // itself is always accepted.
    if (onFrameChange)
        onFrameChange();
    if (onWillClose)
        onWillClose();
    event->accept();
}

void DetailNSWindow::changeEvent(QEvent* event) {
    // Only an activation change that leaves this window active calls onBecameKey; losing
    // activation passes on without a call.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && onBecameKey)
        onBecameKey();
    QWidget::changeEvent(event);
}

// ---- InlineEditTextView

namespace {
// Strips the frame, scroll bars, document margin and background so the editor draws as bare text
// wrapped to the widget's width, with its surroundings showing through the transparent base
// colour.
void plainTextView(QTextEdit* view) {
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Pasted rich text arrives as plain text.
    view->setAcceptRichText(false);
    view->document()->setDocumentMargin(0);
    view->viewport()->setAutoFillBackground(false);
    view->setAutoFillBackground(false);
    QPalette palette = view->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    view->setPalette(palette);
    view->setLineWrapMode(QTextEdit::WidgetWidth);
}
} // namespace

InlineEditTextView::InlineEditTextView(QWidget* parent) : QTextEdit(parent) {
    plainTextView(this);
    setUndoRedoEnabled(true);
    setTabChangesFocus(true);
    setAttribute(Qt::WA_InputMethodEnabled);
    // Every document change, marked-text insertions and removals included, reaches onTextChange.
    connect(this, &QTextEdit::textChanged, this, [this] {
        if (onTextChange)
            onTextChange();
    });
}

void InlineEditTextView::resizeEvent(QResizeEvent* event) {
    // A text laid out at a fixed width (a very long one, see DetailWindow::longTextHeight) keeps its layout:
    // the base class would lay all of it out again whenever the width changes, also at the first show. The
    // editor never scrolls (it is as tall as its text), so its scroll bars need no update either.
    if (lineWrapMode() == QTextEdit::FixedPixelWidth)
        return;
    QTextEdit::resizeEvent(event);
}

QString InlineEditTextView::text() const {
    // The plain-text form would turn no-break spaces and line separators into spaces and line feeds, and
    // a save would store them so; only the paragraph breaks become line feeds again.
    QString raw = document()->toRawText();
    // toRawText keeps U+2029 between paragraphs; replacing only those, two paragraphs "a" and "b"
    // come back as "a\nb" while a no-break space stays as it is.
    raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return raw;
}

std::pair<int, int> InlineEditTextView::markedRange() const {
    if (marked_.isEmpty())
        return {textCursor().position(), 0};
    return {markedAt_, int(marked_.size())};
}

std::pair<int, int> InlineEditTextView::selectedRange() const {
    const QTextCursor cursor = textCursor();
    // The length is end minus start, so a bare caret gives length 0 at its position.
    return {cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart()};
}

void InlineEditTextView::setMarkedText(const QString& text) {
    // A preedit-only event without attributes: inputMethodEvent removes the old marked text and
    // inserts this one underlined; an empty text just clears the marked text.
    QInputMethodEvent event(text, {});
    inputMethodEvent(&event);
}

void InlineEditTextView::insertText(const QString& text) {
    // A commit-only event: the marked text, or else the selection, is replaced by text and nothing
    // stays marked.
    QInputMethodEvent event;
    event.setCommitString(text);
    inputMethodEvent(&event);
}

void InlineEditTextView::insertText(const QString& text, std::pair<int, int> replacementRange) {
    // Without this, the inner insertText would delete the still-marked text instead of the range
    // selected below.
    commitMarkedText();
    const int size = int(this->text().size());
    // Clamp example: with a text of 10 units, range (8, 5) becomes 8 to 10; a negative length
    // counts as 0, and a start past the end becomes an insertion at the end.
    const int from = std::clamp(replacementRange.first, 0, size);
    const int to = std::clamp(from + std::max(0, replacementRange.second), from, size);
    QTextCursor cursor = textCursor();
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    // Nothing is marked now, so the commit replaces the selection just set.
    insertText(text);
}

void InlineEditTextView::inputMethodEvent(QInputMethodEvent* event) {
    // A read-only editor ignores the event, leaving it to propagate.
    if (isReadOnly()) {
        event->ignore();
        return;
    }
    QTextCursor cursor = textCursor();
    // The removals and insertions below form one edit block, so a single undo takes back the whole
    // step.
    cursor.beginEditBlock();
    // Old marked text is removed first and takes the place of the selection; a selection is only
    // removed when nothing was marked.
    if (!marked_.isEmpty()) {
        cursor.setPosition(markedAt_);
        cursor.setPosition(markedAt_ + int(marked_.size()), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        marked_.clear();
    } else if (cursor.hasSelection()) {
        cursor.removeSelectedText();
    }
    if (event->replacementLength() > 0) {
        // replacementStart is relative to the caret after the removal above and may be negative;
        // the start is held at 0.
        const int from = std::max(0, cursor.position() + event->replacementStart());
        cursor.setPosition(from);
        cursor.setPosition(from + event->replacementLength(), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    // Committed text takes the caret's format without underline, so it does not inherit the
    // underline of a composition next to it.
    QTextCharFormat plain = cursor.charFormat();
    plain.setFontUnderline(false);
    if (!event->commitString().isEmpty())
        cursor.insertText(event->commitString(), plain);
    const QString preedit = event->preeditString();
    if (!preedit.isEmpty()) {
        // markedAt_ records where the new preedit starts, after any committed text, for
        // markedRange and for the next removal.
        markedAt_ = cursor.position();
        QTextCharFormat underlined = plain;
        underlined.setFontUnderline(true);
        cursor.insertText(preedit, underlined);
        marked_ = preedit;
    }
    cursor.endEditBlock();
    // The caret ends after the inserted preedit, or after the committed text when there is none.
    setTextCursor(cursor);
    event->accept();
}

void InlineEditTextView::commitMarkedText() {
    if (marked_.isEmpty())
        return;
    // A running input method commits through an input method event of its own; without one, the characters
    // already in the text simply stop being marked.
    if (QGuiApplication::inputMethod())
        QGuiApplication::inputMethod()->commit();
    // The input method's commit may already have cleared marked_ through its own inputMethodEvent;
    // then nothing is left to unmark.
    if (marked_.isEmpty())
        return;
    QTextCursor cursor = textCursor();
    cursor.setPosition(markedAt_);
    cursor.setPosition(markedAt_ + int(marked_.size()), QTextCursor::KeepAnchor);
    // Only the underline is merged off, so the characters keep the rest of their format.
    QTextCharFormat plain;
    plain.setFontUnderline(false);
    cursor.mergeCharFormat(plain);
    marked_.clear();
}

void InlineEditTextView::focusInEvent(QFocusEvent* event) {
    QTextEdit::focusInEvent(event);
    // hasFocus is checked after the base call, so onFocus(true) is reported only when the focus
    // actually stayed here.
    if (hasFocus() && onFocus)
        onFocus(true);
}

void InlineEditTextView::focusOutEvent(QFocusEvent* event) {
    // Leaving the editor ends the composition, so nothing typed is lost.
    commitMarkedText();
    QTextEdit::focusOutEvent(event);
    // Likewise onFocus(false) is reported only when the focus really left.
    if (!hasFocus() && onFocus)
        onFocus(false);
}

// ---- EditBoxView

EditBoxView::EditBoxView(QWidget* parent) : QWidget(parent) {
    setCursor(Qt::IBeamCursor);
}

void EditBoxView::setFocused(bool focused) {
    // An unchanged state skips the repaint.
    if (focused_ == focused)
        return;
    focused_ = focused;
    update();
}

void EditBoxView::updateLayer() {
    // A window not on screen gets no focus events, but it still knows which view it would focus.
    setFocused(textView && (textView->hasFocus() || textView->window()->focusWidget() == textView));
}

QColor EditBoxView::background() const {
    // Unfocused, the box has no fill; paintEvent draws nothing at all then.
    return focused_ ? BrowserColors::textBackground() : QColor(Qt::transparent);
}

QColor EditBoxView::borderColor() const {
    if (!focused_)
        return Qt::transparent;
    QColor accent = palette().color(QPalette::Highlight);
    // The palette's highlight colour at 40 % opacity.
    accent.setAlphaF(0.4f);
    return accent;
}

void EditBoxView::paintEvent(QPaintEvent*) {
    if (!focused_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(background());
    painter.setPen(QPen(borderColor(), borderWidth()));
    // Inset by half a pixel so the 1 px border falls on whole pixels inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
}

void EditBoxView::mousePressEvent(QMouseEvent* event) {
    // Without an editor the press goes to the base class.
    if (!textView) {
        QWidget::mousePressEvent(event);
        return;
    }
    textView->setFocus(Qt::MouseFocusReason);
    QTextCursor cursor = textView->textCursor();
    // A press on the box's margin puts the caret at the end of the editor, not at the pressed
    // point.
    cursor.movePosition(QTextCursor::End);
    textView->setTextCursor(cursor);
    event->accept();
}

// ---- ReadOnlyTextView

ReadOnlyTextView::ReadOnlyTextView(QWidget* parent) : QTextEdit(parent) {
    setFrameShape(QFrame::NoFrame);
    setAcceptRichText(false);
    setReadOnly(true);
    // Selectable by mouse and keyboard but never editable; Tab moves the focus instead of
    // inserting a tab.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setTabChangesFocus(true);
    document()->setDocumentMargin(0);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    setPalette(palette);
    viewport()->setAutoFillBackground(false);
}

// ---- DroppedPicture

void DroppedPicture::install(QTextDocument* document) {
    // The handler is parented to the document, so it is destroyed with the document.
    auto* handler = new DroppedPicture(document);
    document->documentLayout()->registerHandler(objectType, handler);
}

QTextCharFormat DroppedPicture::format(const QImage& picture, double drop) {
    QTextCharFormat format;
    // The image and the drop travel as format properties; intrinsicSize and drawObject read them
    // back.
    format.setObjectType(objectType);
    format.setProperty(pictureProperty, picture);
    format.setProperty(dropProperty, drop);
    return format;
}

QSizeF DroppedPicture::intrinsicSize(QTextDocument*, int, const QTextFormat& format) {
    const QImage picture = format.property(pictureProperty).value<QImage>();
    // Logical size, as in ClickableImageView: a 32×32 image at ratio 2 takes 16×16 in the line.
    return QSizeF(picture.size()) / picture.devicePixelRatio();
}

void DroppedPicture::drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int,
                                const QTextFormat& format) {
    // The layout stands the picture on the baseline; the drop is taken from the line's descent.
    painter->drawImage(rect.translated(0, format.doubleProperty(dropProperty)),
                       format.property(pictureProperty).value<QImage>());
}

namespace DetailViews {

bool typesText(const QKeyEvent* event) {
    const Qt::KeyboardModifiers mods = event->modifiers();
    // Combinations with Control or Meta never type, even with a printable key.
    if (mods & (Qt::ControlModifier | Qt::MetaModifier))
        return false;
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_Delete: // forward delete is a function key, like the arrows
        return false;
    // These keys count as typing whatever text they carry.
    case Qt::Key_Backspace:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        return true;
    default:
        break;
    }
    // F1 to F35 are rejected before the text check.
    if (event->key() >= Qt::Key_F1 && event->key() <= Qt::Key_F35)
        return false;
    // Any other key types when it produces text; a bare modifier press gives empty text and
    // passes.
    return !event->text().isEmpty();
}

} // namespace DetailViews

void ReadOnlyTextView::keyPressEvent(QKeyEvent* event) {
    // A typing key is swallowed and reported; navigation, selection and copy shortcuts reach the
    // base class.
    if (DetailViews::typesText(event)) {
        if (onTypeAttempt)
            onTypeAttempt();
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}
