#pragma once
// One memo cited by an Ask answer: its citation number, a thumbnail when it has a photo, a title line and
// where and on which day it was made. A press anywhere on the card calls onClick.

#include "foundation/Item.h"

#include <QDateTime>
#include <QImage>
#include <QWidget>

#include <functional>

class InkLabel;

class AskCard : public QWidget {
    Q_OBJECT
public:
    // The thumbnail is the memo's photo at thumbWidth as the thumbnail cache made it, null when it has none
    // or it cannot be read: the card never reads a photo itself, so that making it never waits on the disk.
    AskCard(const Item& item, int number, const QDateTime& now, const QImage& thumbnail = QImage(),
            QWidget* parent = nullptr);
    static constexpr double thumbWidth = 120;

    std::function<void()> onClick;
    // What a press on the card does: calls onClick when set (also sent by the developer probes).
    void mouseDown();

    static QString titleText(const Item& item);
    static QString metaText(const Item& item, const QDateTime& now);

    InkLabel* numberLabel() const { return number_; }
    InkLabel* titleLabel() const { return title_; }
    InkLabel* metaLabel() const { return meta_; }
    bool hasThumbnail() const { return !thumb_.isNull(); }
    // Where the thumbnail is drawn, in the card's own (top-left) coordinates.
    QRect thumbnailFrame() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void place();

    InkLabel* number_ = nullptr;
    InkLabel* title_ = nullptr;
    InkLabel* meta_ = nullptr;
    Item item_;
    QImage thumb_;
    qreal thumbRatio_ = 1; // the screen ratio thumb_ was made for
    QColor background_;
};
