#pragma once
// The memo editor: a small floating window in which a text memo is typed for the card's screenshot. It grows
// from 4 to 8 visible lines, saves on Ctrl+Return, cancels on Escape, and commits text an input method is
// still composing before it saves. Each editor delivers at most one outcome.

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class CardImageView;
class CardLabel;
class QKeyEvent;
class QPushButton;
class QScreen;
class QTextEdit;

// The commands a key press turns into inside the text view.
enum class EditorCommand { cancelOperation, complete, insertNewline, other };

// The editor's window: frameless, but it can take the keyboard. Ctrl+Return (also keypad Enter) reaches
// it before the text view, so it never inserts a line break.
class EditorPanel : public QWidget {
    Q_OBJECT
public:
    explicit EditorPanel(QWidget* parent = nullptr);
    std::function<void()> onSave;
    std::function<void()> onCancel;

    // True when the key was Ctrl+Return or Ctrl+keypad Enter (consumed, callback or not).
    bool performKeyEquivalent(QKeyEvent* event);
    // A cancel request that reached the window.
    void cancelOperation();
    void setContentView(QWidget* view);
    QWidget* contentView() const { return m_content; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QPointer<QWidget> m_content;
};

class MemoEditorView : public QWidget {
    Q_OBJECT
public:
    // The view's and the panel's fixed width (the design's `width`).
    static constexpr int editorWidth = 320;
    static constexpr int pad = 12;
    static constexpr int minLines = 4;
    static constexpr int maxLines = 8;
    // Text container inset: 4 across, 6 down.
    static constexpr qreal insetWidth = 4;
    static constexpr qreal insetHeight = 6;
    // Space the text keeps from the container's sides, as the platform's line fragment padding.
    static constexpr qreal lineFragmentPadding = 5;
    static QFont font();

    MemoEditorView(const std::optional<QImage>& thumbnail, const std::optional<QString>& hint,
                   QWidget* parent = nullptr);

    CardImageView* thumb;
    CardImageView* icon;
    CardLabel* hintLabel;
    QWidget* box;
    // Its own scroll view: the frame of the text area inside the box.
    QTextEdit* textView;
    CardLabel* placeholder;
    QPushButton* saveButton;
    QPushButton* cancelButton;
    CardLabel* keysLabel;
    std::function<void()> onSave;
    std::function<void()> onCancel;
    std::function<void(qreal)> onHeightChange;
    bool hasThumb = false;
    qreal lineHeight = 0;

    qreal desiredHeight() const;
    qreal heightForVisibleLines(int n) const;
    qreal textAreaHeight(int lines) const;
    int contentLines() const;
    static int visibleLines(int contentLines);
    void relayout();
    // Commits marked input-method text, then returns the cleaned text.
    std::optional<QString> committedText();
    // The text view's delegate operations.
    void textDidChange();
    bool doCommandBy(EditorCommand command, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // The text as the user sees it, including text still being composed.
    QString visibleText() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void tapSave();
    void tapCancel();
    void place(QWidget* subview, const QRectF& frame, qreal parentHeight);
};

class MemoEditor : public QObject {
    Q_OBJECT
public:
    // `bottomLeft` is the bottom-left corner of the editor in global screen coordinates (x of the left
    // edge, y of the bottom edge); the editor grows upward from it.
    MemoEditor(const std::optional<QImage>& thumbnail, const std::optional<QString>& hint,
               const QPointF& bottomLeft, QScreen* screen, QObject* parent = nullptr);
    ~MemoEditor() override;

    EditorPanel* panel;
    MemoEditorView* view;
    std::function<void(const QString&)> onSave;
    std::function<void()> onCancel;

    void show();
    void close();
    // The save route of ⌃↩ and the Save button; also taken for the words on screen at quit.
    void save();
    bool isClosed() const { return closed; }
    static std::optional<QString> cleaned(const QString& text);
    // The rectangle moved into the screen's visible area: top first, then bottom (which wins), then the right
    // edge. Size never changes. Without a screen, unchanged.
    QRect clamped(const QRect& rect, QScreen* screen) const;
    static QRect clampedTo(const QRect& rect, const QRect& visible);

private:
    void cancel();
    void grow(qreal height);
    bool closed = false;
};
