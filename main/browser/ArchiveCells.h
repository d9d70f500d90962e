#pragma once
// The building blocks of the memo list's two tables: the row views that draw the selection, the list that
// reports Return, the sidebar cell (DayCell) and the memo row cell (ItemCell). The tables paint their rows
// through one reused cell each, filled from the model, so a row costs no widget of its own.

#include "foundation/Item.h"

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QWidget>

#include <functional>

class QPainter;
class QTextLayout;
class QTextLine;

// The sidebar's selection: accent green at 20 %, inset 8 by 1, radius 6.
struct GreenRowView {
    static void drawSelection(QPainter& painter, const QRectF& bounds);
};

// The memo list's (and the Ask history's) selection: label colour at 7 %, inset 10 by 2, radius 8.
struct QuietRowView {
    static void drawSelection(QPainter& painter, const QRectF& bounds);
};

// A text label made of styled runs (and inline pictures on single-line labels): wraps to at most maxLines
// lines and truncates the last visible line at its tail.
class RunLabel : public QWidget {
    Q_OBJECT
public:
    struct Run {
        QString text;
        QFont font;
        QColor color;
        QImage image;        // drawn instead of text when set
        QPointF imageOffset; // moves the picture from the baseline (y grows downwards)
    };

    explicit RunLabel(QWidget* parent = nullptr);
    void setRuns(const QList<Run>& runs);
    const QList<Run>& runs() const { return runs_; }
    // The runs' texts joined (pictures left out).
    QString plainText() const;
    void setMaxLines(int lines) { maxLines_ = lines; }
    void setAlignment(Qt::Alignment alignment) { alignment_ = alignment; }
    // The height the text needs at the width, within maxLines lines.
    int fittingHeight(int width) const;
    // The lines a wrapping label draws at the width, the last one cut as drawn.
    QStringList shownLines(int width) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    static QString cutLastLine(const QTextLayout& layout, const QTextLine& last, const QFont& font,
                               int width);

    QList<Run> runs_;
    int maxLines_ = 1;
    Qt::Alignment alignment_ = Qt::AlignLeft;
};

// A picture scaled to fit its frame, aspect kept, over a faint rounded box.
class ImageBox : public QWidget {
    Q_OBJECT
public:
    explicit ImageBox(QWidget* parent = nullptr);
    void setImage(const QImage& image);
    const QImage& image() const { return image_; }
    void setCornerRadius(double radius) { radius_ = radius; }
    void setBoxColor(const QColor& color) { box_ = color; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    double radius_ = 0;
    QColor box_ = Qt::transparent;
};

// The memo list: Return and keypad Enter call onReturn (and go no further, also without a callback).
class ReturnTableView : public QListView {
    Q_OBJECT
public:
    explicit ReturnTableView(QWidget* parent = nullptr);
    std::function<void()> onReturn;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// One sidebar row: title, count and, on section headers, a chevron.
class DayCell : public QWidget {
    Q_OBJECT
public:
    enum class Style { row, header, action };

    explicit DayCell(QWidget* parent = nullptr);
    // Fonts, colours and the chevron of the style; the action style clears the count.
    void setStyle(Style style, bool collapsed = false, bool selected = false);
    Style style() const { return style_; }
    void layoutSubviews();

    RunLabel* title;
    RunLabel* count;
    QLabel* chevron;
    QString chevronSymbol; // the chevron's symbol name; empty when hidden
    qreal screenRatio = 0; // of the screen the cell is painted for (0: the densest screen present)
    void setTitle(const QString& text) {
        titleText_ = text;
        applyTexts();
    }
    void setCount(const QString& text) {
        countText_ = text;
        applyTexts();
    }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyTexts();
    Style style_ = Style::row;
    QString titleText_;
    QString countText_;
    QFont titleFont_;
    QColor titleColor_;
    QFont countFont_;
    QColor countColor_;
};

// One memo row: thumbnail or kind placeholder, up to two lines of text, kind icon and the meta line.
class ItemCell : public QWidget {
    Q_OBJECT
public:
    static constexpr int height = 84;

    explicit ItemCell(QWidget* parent = nullptr);
    // Fills every subview from the memo; showDate adds the source tag and, for own memos, the day. The
    // thumbnail is the one cached for a screen of that ratio and the symbols are made for it (0: the densest
    // screen present).
    void fill(const Item& item, bool showDate = false, const QDateTime& now = QDateTime::currentDateTimeUtc(),
              qreal screenRatio = 0);
    void layoutSubviews();
    // The pin picture of the meta line, for a screen of that ratio; null when it cannot be made.
    static QImage pinGlyph(qreal screenRatio = 0);

    ImageBox* thumb;
    QLabel* placeholder;
    RunLabel* body;
    QLabel* kindIcon;
    RunLabel* meta;
    QString kindIconTip; // the kind icon's accessibility text

    // Title and second line of an imported note or sticky, as the body shows them.
    static std::pair<QString, std::optional<QString>> titleLines(const Item& item);

protected:
    void resizeEvent(QResizeEvent* event) override;
};
