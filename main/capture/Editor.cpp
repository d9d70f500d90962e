/*
 * Builds the floating memo editor from three parts. EditorPanel is the frameless top-level window
 * that catches Ctrl+Return and Escape. MemoEditorView is the content, with its thumbnail, hint,
 * text box and buttons laid out from the bottom-left. MemoEditor owns both and turns their save
 * and cancel callbacks into a single outcome. Key presses in the text view pass through the
 * panel's filter first (installed last, so Qt calls it first), then the view's own filter, so
 * Ctrl+Return saves before QTextEdit can insert a break. Each text change recomputes the wanted
 * height from the laid-out line count, and MemoEditor then resizes the panel upward, keeping its
 * bottom edge.
 */
#include "capture/Editor.h"

#include "capture/Card.h"
#include "foundation/Settings.h"
#include "platform/Geometry.h"
#include "platform/LongParagraphs.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

// ---- EditorPanel ----

EditorPanel::EditorPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    // The panel paints nothing itself: only the view's rounded card background shows, and its
    // corners stay see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    // A frameless tool window still has to take the keyboard, or neither Escape nor typing would
    // reach it.
    setFocusPolicy(Qt::StrongFocus);
}

bool EditorPanel::performKeyEquivalent(QKeyEvent* event) {
    if (event->type() != QEvent::KeyPress)
        return false;
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!returnKey || !(event->modifiers() & Qt::ControlModifier))
        return false;
    // The key is consumed even with no save callback, so Ctrl+Return never reaches the text view
    // as a line break.
    if (onSave)
        onSave();
    return true;
}

void EditorPanel::cancelOperation() {
    if (onCancel)
        onCancel();
}

void EditorPanel::closeEvent(QCloseEvent* event) {
    // A window manager's close (Alt+F4) is a cancel; hidden without an outcome, the card would wait forever.
    cancelOperation();
    QWidget::closeEvent(event);
}

void EditorPanel::setContentView(QWidget* view) {
    // An earlier view is detached, not deleted: its maker still owns it, and MemoEditor deletes
    // its view itself. Passing the same view again skips the detach.
    if (m_content && m_content != view) {
        m_content->removeEventFilter(this);
        m_content->setParent(nullptr);
    }
    m_content = view;
    if (!view)
        return;
    view->setParent(this);
    // The content always fills the panel; resizeEvent keeps it so.
    view->setGeometry(rect());
    view->show();
}

void EditorPanel::keyPressEvent(QKeyEvent* event) {
    if (performKeyEquivalent(event)) {
        event->accept();
        return;
    }
    // Escape only lands here when nothing inside has taken it; the text view's own Escape goes
    // through MemoEditorView::eventFilter.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        cancelOperation();
        return;
    }
    QWidget::keyPressEvent(event);
}

void EditorPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_content)
        m_content->setGeometry(rect());
}

bool EditorPanel::eventFilter(QObject* watched, QEvent* event) {
    // Key equivalents are the window's before any widget inside sees the key.
    if (event->type() == QEvent::KeyPress && performKeyEquivalent(static_cast<QKeyEvent*>(event)))
        return true;
    return QWidget::eventFilter(watched, event);
}

// ---- MemoEditorView ----

QFont MemoEditorView::font() {
    return CardStyle::systemFont(14);
}

MemoEditorView::MemoEditorView(const std::optional<QImage>& thumbnail, const std::optional<QString>& hint,
                               QWidget* parent)
    : QWidget(parent) {
    // One line of the text font, as a fresh document lays it out, Hangul included.
    {
        QTextDocument probe;
        probe.setDefaultFont(font());
        probe.setDocumentMargin(0);
        probe.setPlainText(QStringLiteral("Ag한"));
        // Rounded up so every line is a whole number of pixels: a measured 16.4 becomes 17, and
        // eight lines then take 136.
        lineHeight = std::ceil(probe.documentLayout()->documentSize().height());
    }
    // A provisional height: desiredHeight reads textView, which is not made yet; the real height
    // is set once every child exists.
    resize(editorWidth, 200);
    setAttribute(Qt::WA_TranslucentBackground);

    // The thumbnail view is made even without an image, only hidden, and relayout then neither
    // places it nor leaves room for it.
    hasThumb = thumbnail.has_value();
    thumb = new CardImageView(this);
    thumb->setCornerRadius(5);
    thumb->setFill(CardStyle::quaternaryLabelColor());
    thumb->setImage(thumbnail.value_or(QImage()));
    thumb->setVisible(hasThumb);

    icon = new CardImageView(this);
    icon->setDrawing(paintAppIconGlyph, QSizeF(18, 18));

    hintLabel = new CardLabel(hint.value_or(QString()), this);
    hintLabel->setFont(CardStyle::systemFont(11));
    hintLabel->setColor(CardStyle::secondaryLabelColor());
    hintLabel->setElideMode(Qt::ElideRight);

    box = new QWidget(this);
    box->setObjectName(QStringLiteral("box"));
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(
        QStringLiteral("#box { background: white; border: 1px solid rgba(0,0,0,26); border-radius: 7px; }"));

    textView = new QTextEdit(box);
    textView->setFrameShape(QFrame::NoFrame);
    textView->setAcceptRichText(false);
    textView->setUndoRedoEnabled(true);
    textView->setFont(font());
    textView->document()->setDefaultFont(font());
    textView->setTabChangesFocus(false);
    // The scroller hides itself: text past eight lines scrolls with the caret and the wheel.
    textView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The wrap width is set in pixels by relayout to the text view's own width, so text wraps at
    // the box and never scrolls sideways.
    textView->setLineWrapMode(QTextEdit::FixedPixelWidth);
    textView->viewport()->setAutoFillBackground(false);
    textView->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; color: rgba(0,0,0,217); }"));
    // The container inset: the document keeps 6 on every side (a margin that survives replacing the text);
    // the rest of the 4 + 5 across comes from placing the text view that much further in (see relayout).
    textView->document()->setDocumentMargin(insetHeight);
    LongParagraphs::keepLayouts(textView->document());
    LongParagraphs::breakAnywhereOnceLong(textView);
    // Escape and Return in the text view are routed through doCommandBy before QTextEdit handles
    // them.
    textView->installEventFilter(this);
    connect(textView, &QTextEdit::textChanged, this, &MemoEditorView::textDidChange);

    placeholder = new CardLabel(QStringLiteral("오발린"), box);
    placeholder->setFont(font());
    placeholder->setColor(CardStyle::placeholderTextColor());

    saveButton = new QPushButton(T("저장", "Save"), this);
    // The application's look draws the bezel inside the 64 x 32 frame; the default button in the accent.
    saveButton->setDefault(true);
    saveButton->setFont(CardStyle::systemFont(13));
    // Neither button takes focus, so clicking one leaves the caret, and any composition, in the
    // text view.
    saveButton->setFocusPolicy(Qt::NoFocus);
    connect(saveButton, &QPushButton::clicked, this, &MemoEditorView::tapSave);
    cancelButton = new QPushButton(T("취소", "Cancel"), this);
    cancelButton->setFont(CardStyle::systemFont(13));
    cancelButton->setFocusPolicy(Qt::NoFocus);
    connect(cancelButton, &QPushButton::clicked, this, &MemoEditorView::tapCancel);

    // The save shortcut is Control-Return here (Command maps to Control), so the hint names Control.
    keysLabel = new CardLabel(T("⌃↩ 저장 · Esc 취소", "⌃↩ Save · Esc Cancel"), this);
    keysLabel->setFont(CardStyle::systemFont(10.5));
    keysLabel->setColor(CardStyle::tertiaryLabelColor());
    keysLabel->setElideMode(Qt::ElideRight);

    // An empty document counts one line, which visibleLines raises to four: with a 17-pixel line
    // and a thumbnail, 196 high.
    resize(editorWidth, qRound(desiredHeight()));
    relayout();
}

int MemoEditorView::visibleLines(int contentLines) {
    // Clamps to the 4–8 range: 1 gives 4, 10 gives 8.
    return std::min(std::max(contentLines, minLines), maxLines);
}

qreal MemoEditorView::textAreaHeight(int lines) const {
    // The document margin top and bottom, plus the box's 1-pixel border on each side.
    return lineHeight * lines + 2 * insetHeight + 2;
}

qreal MemoEditorView::heightForVisibleLines(int n) const {
    // The sum matches relayout so that the box gets exactly textAreaHeight(n): with a thumbnail H
    // = T + 114, and relayout's box is H - 12 - 52 - 50 = T.
    return 12 + 12 + (hasThumb ? 44 : 18) + 8 + textAreaHeight(n) + 10 + 28;
}

qreal MemoEditorView::desiredHeight() const {
    return heightForVisibleLines(visibleLines(contentLines()));
}

int MemoEditorView::contentLines() const {
    QTextDocument* doc = textView->document();
    if (!doc || !doc->documentLayout())
        return 1;
    // Lays the whole document out; wrapped lines count once per visual line, and an empty last line (after
    // a final line break) is a block of its own.
    doc->documentLayout()->documentSize();
    int count = 0;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
        count += block.layout() ? std::max(1, block.layout()->lineCount()) : 1;
    return std::max(1, count);
}

void MemoEditorView::place(QWidget* subview, const QRectF& frame, qreal parentHeight) {
    // Frames in relayout are given from the parent's bottom-left (buttons at y 10, the header at H
    // - 12) and turned into widget coordinates with the parent's height.
    subview->setGeometry(fromBottomLeft(frame, parentHeight).toRect());
}

void MemoEditorView::relayout() {
    const qreal W = width();
    const qreal H = height();
    const qreal top = H - 12;
    if (hasThumb)
        place(thumb, QRectF(12, top - 44, 66, 44), H);
    const qreal iconX = hasThumb ? 12 + 66 + 10 : 12;
    place(icon, QRectF(iconX, top - 18, 18, 18), H);
    const qreal iconRight = iconX + 18;
    place(hintLabel, QRectF(iconRight + 6, top - 17, W - iconRight - 6 - 12, 15), H);
    // The box never gets shorter than 40, even when the view is too short for its rows.
    const qreal boxH = std::max<qreal>(40, top - (hasThumb ? 52 : 26) - 50);
    const qreal boxW = W - 24;
    place(box, QRectF(12, 50, boxW, boxH), H);
    // The scroll view fills the box less 1 point (less the extra side inset); the text wraps at its width.
    const int side = int(insetWidth + lineFragmentPadding - insetHeight);
    textView->setGeometry(QRectF(1 + side, 1, boxW - 2 - 2 * side, boxH - 2).toRect());
    // Setting the wrap width lays the whole text out again, even at the same width.
    if (textView->lineWrapColumnOrWidth() != textView->width())
        textView->setLineWrapColumnOrWidth(textView->width());
    // In box coordinates the label spans from 6 to 6 + lineHeight + 2 below the box's top, one
    // pixel around the first line, which starts at 7 (border 1 plus margin 6). Across, it starts
    // at 10, like the text.
    place(placeholder,
          QRectF(lineFragmentPadding + 4 + 1, boxH - 1 - insetHeight - lineHeight - 1, boxW - 20,
                 lineHeight + 2),
          boxH);
    // Each frame overlaps its neighbour by 4, because the bezel is drawn inside the frame: at
    // width 320, Save spans 248–312 and Cancel 188–252.
    const qreal saveX = W - 12 - 64 + 4;
    place(saveButton, QRectF(saveX, 10, 64, 32), H);
    const qreal cancelX = saveX - 64 + 4;
    place(cancelButton, QRectF(cancelX, 10, 64, 32), H);
    // The key hint takes the row up to 4 before Cancel: 172 wide at width 320.
    place(keysLabel, QRectF(12, 18, cancelX - 12 - 4, 15), H);
    placeholder->setVisible(visibleText().isEmpty());
}

QString MemoEditorView::visibleText() const {
    QString text = textView->toPlainText();
    // Only the caret's block holds composition text. Appending it is enough for the emptiness
    // checks that use this.
    if (QTextLayout* layout = textView->textCursor().block().layout())
        text += layout->preeditAreaText();
    return text;
}

std::optional<QString> MemoEditorView::committedText() {
    QTextLayout* layout = textView->textCursor().block().layout();
    if (layout && !layout->preeditAreaText().isEmpty()) {
        // A running input method commits its own composition; without one, the marked text is committed
        // here and the input method told to forget it.
        if (textView->hasFocus())
            QGuiApplication::inputMethod()->commit();
        // Read again after the commit, which may already have turned the marked text into document
        // text.
        layout = textView->textCursor().block().layout();
        const QString marked = layout ? layout->preeditAreaText() : QString();
        if (!marked.isEmpty()) {
            QInputMethodEvent commit;
            commit.setCommitString(marked);
            QCoreApplication::sendEvent(textView, &commit);
            if (textView->hasFocus())
                QGuiApplication::inputMethod()->reset();
        }
    }
    // Trimmed: text of spaces alone gives none, which save treats as a cancel.
    return MemoEditor::cleaned(textView->toPlainText());
}

void MemoEditorView::textDidChange() {
    placeholder->setVisible(visibleText().isEmpty());
    const qreal h = desiredHeight();
    // The half-pixel margin keeps rounding differences from sending a height change on every
    // keystroke.
    if (std::abs(h - height()) > 0.5 && onHeightChange)
        onHeightChange(h);
    textView->ensureCursorVisible();
}

bool MemoEditorView::doCommandBy(EditorCommand command, Qt::KeyboardModifiers modifiers) {
    switch (command) {
    case EditorCommand::cancelOperation:
    // complete ends the editor the same way as a cancel.
    case EditorCommand::complete:
        if (onCancel)
            onCancel();
        return true;
    case EditorCommand::insertNewline:
        if (modifiers & Qt::ControlModifier) {
            if (onSave)
                onSave();
            return true;
        }
        // A plain Return is left to the text view, which inserts a line break.
        return false;
    case EditorCommand::other:
        return false;
    }
    return false;
}

bool MemoEditorView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == textView && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape)
            return doCommandBy(EditorCommand::cancelOperation, key->modifiers());
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            return doCommandBy(EditorCommand::insertNewline, key->modifiers());
    }
    if (watched == textView && event->type() == QEvent::InputMethod) {
        // Composition alone does not change the document's text; keep the placeholder off the marked text.
        QPointer<MemoEditorView> self(this);
        // Queued so it runs after QTextEdit has applied the input-method event and its preedit
        // text. The QPointer skips it if the view is gone by then.
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self)
                    self->placeholder->setVisible(self->visibleText().isEmpty());
            },
            Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void MemoEditorView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayout();
}

void MemoEditorView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    CardStyle::paintCardBackground(painter, rect(), 12);
}

void MemoEditorView::tapSave() {
    if (onSave)
        onSave();
}

void MemoEditorView::tapCancel() {
    if (onCancel)
        onCancel();
}

// ---- MemoEditor ----

MemoEditor::MemoEditor(const std::optional<QImage>& thumbnail, const std::optional<QString>& hint,
                       const QPointF& bottomLeft, QScreen* screen, QObject* parent)
    : QObject(parent) {
    // Made without a parent; the panel adopts it through setContentView.
    view = new MemoEditorView(thumbnail, hint);
    panel = new EditorPanel;
    const QSize size = view->size();
    panel->resize(size);
    panel->setContentView(view);
    // The top is the bottom edge less the height: bottomLeft (100, 800) with height 196 gives a
    // frame from y 604.
    const QRect frame(qRound(bottomLeft.x()), qRound(bottomLeft.y()) - size.height(), size.width(),
                      size.height());
    panel->setGeometry(clamped(frame, screen));

    // Every route goes through a QPointer, so a callback that fires after the editor is deleted
    // does nothing.
    QPointer<MemoEditor> self(this);
    auto saveRoute = [self] {
        if (self)
            self->save();
    };
    auto cancelRoute = [self] {
        if (self)
            self->cancel();
    };
    panel->onSave = saveRoute;
    panel->onCancel = cancelRoute;
    view->onSave = saveRoute;
    view->onCancel = cancelRoute;
    view->onHeightChange = [self](qreal h) {
        if (self)
            self->grow(h);
    };
    // The window's key equivalents come before the text view's own key handling.
    view->textView->installEventFilter(panel);
}

MemoEditor::~MemoEditor() {
    // close() detaches the view, so deleting the panel may not delete it. If the panel did delete
    // it as a child, the QPointer is null by then, and the second delete is of null.
    QPointer<MemoEditorView> content(view);
    delete panel;
    delete content.data();
}

std::optional<QString> MemoEditor::cleaned(const QString& text) {
    // "  hi\n" gives "hi"; "   " gives none.
    const QString result = text.trimmed();
    if (result.isEmpty())
        return std::nullopt;
    return result;
}

void MemoEditor::show() {
    panel->show();
    panel->activateWindow();
    // Focus goes straight to the text, so typing needs no click.
    view->textView->setFocus(Qt::OtherFocusReason);
}

void MemoEditor::close() {
    // Closing delivers no outcome of its own. It only hides and detaches the view, and marks the
    // editor closed so that any later save or cancel does nothing.
    closed = true;
    if (QWidget* focus = panel->focusWidget())
        focus->clearFocus();
    panel->hide();
    panel->setContentView(nullptr);
}

void MemoEditor::save() {
    if (closed)
        return;
    // The composition is committed before closed is set. closed is then set before any callback
    // runs, so a save or cancel from inside a callback does nothing.
    const std::optional<QString> text = view->committedText();
    closed = true;
    if (text) {
        if (onSave)
            onSave(*text);
    } else if (onCancel) {
        onCancel();
    }
}

void MemoEditor::cancel() {
    if (closed)
        return;
    closed = true;
    if (onCancel)
        onCancel();
}

void MemoEditor::grow(qreal height) {
    // The bottom edge stays put: the editor grows and shrinks at its top.
    const QRect frame = panel->geometry();
    const int bottom = frame.y() + frame.height();
    const int h = qRound(height);
    // The bottom edge is kept: a frame at y 604, 196 high (bottom 800), grown to 213, moves to y
    // 587.
    const QRect next(frame.x(), bottom - h, frame.width(), h);
    panel->setGeometry(clamped(next, panel->screen()));
    // Clamping may move the panel but never resizes it, so the view takes the panel's size
    // unchanged.
    view->resize(panel->size());
    view->relayout();
    view->textView->ensureCursorVisible();
}

QRect MemoEditor::clampedTo(const QRect& rect, const QRect& visible) {
    QRect r = rect;
    // The bottom check comes after the top, so a rectangle taller than the visible area ends with
    // its bottom on the visible bottom and its top above the visible top.
    if (r.top() < visible.top())
        r.moveTop(visible.top());
    if (r.y() + r.height() > visible.y() + visible.height())
        r.moveTop(visible.y() + visible.height() - r.height());
    if (r.x() + r.width() > visible.x() + visible.width())
        r.moveLeft(visible.x() + visible.width() - r.width());
    return r;
}

QRect MemoEditor::clamped(const QRect& rect, QScreen* screen) const {
    // Falls back from the given screen, to the panel's screen, to the primary screen.
    QScreen* s = screen;
    if (!s && panel)
        s = panel->screen();
    if (!s)
        s = QGuiApplication::primaryScreen();
    if (!s)
        return rect;
    return clampedTo(rect, s->availableGeometry());
}
