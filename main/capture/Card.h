#pragma once
// The memo card: its panel, its view with the per-state layout, the self-drawn buttons, the click target of
// the saved state, and two drawing items shared with the rest of the program (accent colour, product glyph).
// Frames below are the design's, with the origin at the bottom left; they are converted once, on placement.

#include "foundation/Accent.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QPainter;

enum class CardState { buttons, text, recording, saved };
QString toString(CardState state);
std::optional<CardState> cardStateFromString(const QString& text);

// The accent colour, made once.

// Draws the product glyph into the square `rect` (any size; drawn afresh each time, so it stays sharp).
void paintAppIconGlyph(QPainter& painter, const QRectF& rect);
// The product glyph as an image of side × side points at the given device pixel ratio (0: the screen's).
QImage appIconGlyph(qreal side = 18, qreal devicePixelRatio = 0);

// The light appearance's named colours and the system font, as the card and the editor use them.
namespace CardStyle {
QColor labelColor();
QColor secondaryLabelColor();
QColor tertiaryLabelColor();
QColor quaternaryLabelColor();
QColor separatorColor();
QColor windowBackgroundColor();
QColor textBackgroundColor();
QColor controlAccentColor();
QColor systemRed();
QColor placeholderTextColor();
// The system font at a size in points (logical pixels).
QFont systemFont(qreal pointSize, QFont::Weight weight = QFont::Normal);
// The rounded window-background fill with its hairline border, as card and editor draw it.
void paintCardBackground(QPainter& painter, const QRectF& bounds, qreal radius);
} // namespace CardStyle

// A one-line label that draws its text in one colour and cuts it at the tail (or in the middle) with an
// ellipsis when it does not fit.
class CardLabel : public QWidget {
    Q_OBJECT
public:
    explicit CardLabel(const QString& text = QString(), QWidget* parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString& text);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    void setAlignment(Qt::Alignment alignment);
    void setElideMode(Qt::TextElideMode mode);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QColor m_color;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignVCenter;
    Qt::TextElideMode m_elide = Qt::ElideRight;
};

// An image view that scales its image proportionally, up or down, centred, on an optional rounded fill.
// It shows either a bitmap or a drawing that is run at every paint.
class CardImageView : public QWidget {
    Q_OBJECT
public:
    explicit CardImageView(QWidget* parent = nullptr);
    void setImage(const QImage& image);
    QImage image() const { return m_image; }
    void setDrawing(std::function<void(QPainter&, const QRectF&)> drawing, const QSizeF& naturalSize);
    void setCornerRadius(qreal radius) {
        m_radius = radius;
        update();
    }
    void setFill(const QColor& fill) {
        m_fill = fill;
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_image;
    std::function<void(QPainter&, const QRectF&)> m_drawing;
    QSizeF m_naturalSize;
    qreal m_radius = 0;
    QColor m_fill = Qt::transparent;
};

// A plain filled shape: the recording dot and the countdown bar.
class CardFillView : public QWidget {
    Q_OBJECT
public:
    CardFillView(const QColor& fill, qreal radius, QWidget* parent = nullptr);
    QColor fill() const { return m_fill; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill;
    qreal m_radius;
};

// The card's panel: a frameless tool window that shows without taking focus. Return, keypad Enter and
// Escape end here (also with no callback set); every other key goes on as usual.
class CardPanel : public QWidget {
    Q_OBJECT
public:
    explicit CardPanel(QWidget* parent = nullptr);
    std::function<void()> onEscape;
    std::function<void()> onReturn;

    // The card view (or any widget) as the panel's only content, filling it.
    void setContentView(QWidget* view);
    QWidget* contentView() const { return m_content; }
    // The standard cancel command.
    void cancelOperation();
    // Key window while recording, so Return and Escape reach it; never activates other windows.
    void makeKey();
    void resignKey();
    bool isKey() const { return m_key; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPointer<QWidget> m_content;
    bool m_key = false;
};

class CardButton : public QAbstractButton {
    Q_OBJECT
public:
    CardButton(const QString& symbol, const QString& label, const QString& hotkey, QWidget* parent = nullptr);
    QString symbolName;
    QString label;
    QString hotkey;

    QSize sizeHint() const override { return QSize(160, 26); }
    // Where the label is drawn for the current texts and size (the design's frame, top-left origin).
    QRectF labelRect() const;
    // Whether `symbolName` names one of the symbols we draw, and its drawn size.
    static std::optional<QSizeF> symbolSize(const QString& name);
    static void paintSymbol(QPainter& painter, const QString& name, const QRectF& rect, const QColor& tint);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The transparent click target over the saved card: one press, one callback, even on an inactive window.
class ClickCatcherView : public QWidget {
    Q_OBJECT
public:
    explicit ClickCatcherView(QWidget* parent = nullptr);
    std::function<void()> onClick;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

class CardView : public QWidget {
    Q_OBJECT
public:
    // The card's fixed size (the design's `size`; QWidget already has width() and height()).
    static constexpr int cardWidth = 320;
    static constexpr int cardHeight = 140;
    static constexpr int pad = 12;
    static constexpr int thumbW = 112;

    // Keeps the origin of `origin` and always takes the size 320 × 140.
    explicit CardView(const QPoint& origin = QPoint(), QWidget* parent = nullptr);

    CardImageView* thumb;
    CardImageView* icon;
    CardLabel* hintLabel;
    CardButton* textButton;
    CardButton* voiceButton;
    CardButton* closeButton;
    CardButton* saveButton;
    CardButton* cancelButton;
    CardFillView* dot;
    CardLabel* secondsLabel;
    CardLabel* savedLabel;
    CardLabel* savedHint;
    ClickCatcherView* savedCatcher;
    std::function<void()> onSavedClick;
    CardFillView* countdown;
    CardState state = CardState::buttons;
    std::function<void()> onText;
    std::function<void()> onVoice;
    std::function<void()> onClose;
    std::function<void()> onSave;
    std::function<void()> onCancelRecording;
    bool hasThumb = false;

    void apply(CardState newState);
    // The saved state telling that its outcome could not be stored: the two lines across the whole card,
    // no countdown. Undone by the next apply.
    void showUnsaved(const QString& title, const QString& hint);
    void setThumbnail(const std::optional<QImage>& image);
    void setHotkeys(const QString& text, const QString& voice);
    // Without an audio input the voice button says that nothing can be recorded, and cannot be pressed.
    void setVoiceInput(bool present);
    // The close button's caption: the key that closes the card where one does, else none.
    void setCloseKey(const QString& key);
    void setCountdown(double fraction);
    void setSeconds(double seconds);
    static QString secondsText(double seconds);

    // The left edge and width of the right column for the current thumbnail.
    qreal columnLeft() const;
    qreal columnWidth() const;

    void tapText();
    void tapVoice();
    void tapClose();
    void tapSave();
    void tapCancel();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void layoutRight();
    void place(QWidget* subview, const QRectF& frame);

    // The saved lines say that the outcome was not saved; the next state puts them back.
    bool showsUnsaved_ = false;
};
