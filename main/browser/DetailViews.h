#pragma once
// The small views of the detail window: the ink-centred label, the clickable photo, the round play button,
// the window that sees keys before its views, the inline editor with its own marked-text model, the box
// around it and the read-only text of imported items.

#include "platform/Geometry.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QTextEdit>
#include <QTextObjectInterface>
#include <QWidget>

#include <functional>
#include <optional>

enum class EditField { memo, transcript };
QString toString(EditField field);
inline size_t qHash(EditField field, size_t seed = 0) {
    return ::qHash(int(field), seed);
}

// One line of text whose glyph ink sits in the vertical middle of the label, on an optional pill.
class InkLabel : public QWidget {
    Q_OBJECT
public:
    InkLabel(const QString& text, const QFont& font, const QColor& color, std::optional<QColor> pill,
             double padH = 0, QWidget* parent = nullptr);
    QString text() const { return text_; }
    void setText(const QString& text);
    QFont inkFont() const { return font_; }
    std::optional<QColor> pill() const { return pill_; }
    double padH() const { return padH_; }
    // One line of the text, rounded up, plus the padding on both sides.
    double fittingWidth() const;
    // The middle of the ink of "가0" above the baseline.
    static double inkMid(const QFont& font);
    // The baseline, measured from the bottom, that centres the ink in the height.
    static double baseline(const QFont& font, double height);
    // The text as drawn: cut with "…" to the room.
    QString drawnText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
    QColor color_;
    std::optional<QColor> pill_;
    double padH_;
};

// The photo: scaled to fit, aspect kept; any click calls onClick.
class ClickableImageView : public QWidget {
    Q_OBJECT
public:
    explicit ClickableImageView(QWidget* parent = nullptr);
    std::function<void()> onClick;
    void setImage(const QImage& image);
    const QImage& image() const { return image_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QImage image_;
};

// A green disc with a white play triangle or pause bars.
class PlayButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PlayButton(QWidget* parent = nullptr);
    bool playing() const { return playing_; }
    void setPlaying(bool playing);
    // Where the symbol is drawn (for tests of its placement).
    QRectF symbolRect() const;
    QColor discColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool playing_ = false;
};

// The detail window: every key press inside it is offered to onKey first.
class DetailNSWindow : public QWidget {
    Q_OBJECT
public:
    explicit DetailNSWindow(QWidget* parent = nullptr);
    std::function<bool(QKeyEvent*)> onKey;
    std::function<void()> onResize;
    std::function<void()> onWillClose;
    std::function<void()> onBecameKey;
    std::function<void()> onFrameChange;
    // Shown at least once: the window manager's title bar then sits above the content.
    bool wasShown = false;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
};

// The inline editor. The text being composed by the input method is part of the editor's text, with its own
// range; everything counts in UTF-16 code units.
class InlineEditTextView : public QTextEdit {
    Q_OBJECT
public:
    explicit InlineEditTextView(QWidget* parent = nullptr);
    std::function<void(bool)> onFocus;
    std::function<void()> onTextChange;

    bool hasMarkedText() const { return !marked_.isEmpty(); }
    QString markedText() const { return marked_; }
    // The marked range inside text(); empty (location at the caret, length 0) without marked text.
    std::pair<int, int> markedRange() const;
    // The selected range inside text().
    std::pair<int, int> selectedRange() const;
    // The whole text, the marked text included at the caret.
    QString text() const;
    // Replaces the marked text (an input method composing).
    void setMarkedText(const QString& text);
    // Inserts committed text in place of the marked text, or of the selection.
    void insertText(const QString& text);
    // Inserts committed text in place of the range (location, length) of text(); a composition still open is
    // ended first. A range outside the text is clamped to it.
    void insertText(const QString& text, std::pair<int, int> replacementRange);
    // Ends the composition: the marked text becomes ordinary text.
    void commitMarkedText();

protected:
    void inputMethodEvent(QInputMethodEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QString marked_;
    int markedAt_ = 0;
};

// The box around an inline editor: plain while unfocused, white with an accent border while focused. A
// click on its margin puts the caret at the end of the editor.
class EditBoxView : public QWidget {
    Q_OBJECT
public:
    explicit EditBoxView(QWidget* parent = nullptr);
    QPointer<InlineEditTextView> textView;
    bool focused() const { return focused_; }
    void setFocused(bool focused);
    double borderWidth() const { return focused_ ? 1 : 0; }
    static constexpr double cornerRadius = 6;
    // Draws the box again from where its window's focus is now (the editor, or elsewhere).
    void updateLayer();
    QColor background() const;
    QColor borderColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool focused_ = false;
};

// The body of an imported item: selectable and copyable, never changed. Keys that would type or delete call
// onTypeAttempt and are dropped.
class ReadOnlyTextView : public QTextEdit {
    Q_OBJECT
public:
    explicit ReadOnlyTextView(QWidget* parent = nullptr);
    std::function<void()> onTypeAttempt;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// A picture in running text that sits `drop` points below the baseline, as a symbol does beside a name. Each
// document that holds one registers the handler once (install).
class DroppedPicture : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    static constexpr int objectType = QTextFormat::UserObject + 1;
    enum Property { pictureProperty = QTextFormat::UserProperty + 1, dropProperty };
    static void install(QTextDocument* document);
    // The character format that draws the picture, dropped by the given points.
    static QTextCharFormat format(const QImage& picture, double drop);

    QSizeF intrinsicSize(QTextDocument* document, int position, const QTextFormat& format) override;
    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int position,
                    const QTextFormat& format) override;

private:
    using QObject::QObject;
};

namespace DetailViews {
// Answers whether the key would type or delete text in a read-only view (and is therefore dropped).
bool typesText(const QKeyEvent* event);
} // namespace DetailViews
