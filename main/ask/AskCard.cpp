#include "ask/AskCard.h"

#include "browser/Archive.h"
#include "browser/BrowserFonts.h"
#include "browser/DetailViews.h"
#include "browser/Symbols.h"
#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "platform/Geometry.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <algorithm>

namespace {

constexpr int textLeftWithThumb = 114;
constexpr int textLeftWithout = 40;

// Frames in the card's own coordinates with the origin at its bottom-left corner.
const QRect numberFrame(10, 21, 26, 15);
const QRect thumbFrame(40, 7, 64, 44);

} // namespace

AskCard::AskCard(const Item& item, int number, const QDateTime& now, const QImage& thumbnail, QWidget* parent)
    : QWidget(parent), thumb_(thumbnail) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    background_ = BrowserColors::label(0.04);
    number_ = new InkLabel(QStringLiteral("[%1]").arg(number), BrowserFonts::digits(11, QFont::Medium),
                           BrowserColors::secondaryLabel(), std::nullopt, 0, this);
    // The thumbnail was made for the screen the pane is on; painted on another, that screen's is used.
    item_ = item;
    thumbRatio_ = devicePixelRatioF();
    title_ = new InkLabel(titleText(item), BrowserFonts::system(13), BrowserColors::label(), std::nullopt, 0,
                          this);
    meta_ = new InkLabel(metaText(item, now), BrowserFonts::system(11), BrowserColors::secondaryLabel(),
                         std::nullopt, 0, this);
    resize(300, 58);
    place();
}

QString AskCard::titleText(const Item& item) {
    if (item.isExternal() && item.noteTitle)
        return shownText(*item.noteTitle);
    // The card shows a few dozen characters of it: a line of a megabyte is cut before it is measured.
    if (const auto words = item.words())
        for (const QString& line : words->split(u'\n', Qt::SkipEmptyParts))
            return item.isExternal() ? shownText(cutToLength(line, 1000)) : cutToLength(line, 1000);
    return Archive::kindBadge(item.kind);
}

QString AskCard::metaText(const Item& item, const QDateTime& now) {
    const QString dot = QStringLiteral(" · ");
    const QDateTime date = item.isExternal() ? item.modified() : item.created();
    QString meta = item.sourceTag() + dot + Archive::dayLabel(kstDayKey(date), now, isKorean());
    if (item.isNote() && item.folder)
        meta += dot + shownText(*item.folder);
    else if (!item.isExternal() && item.source.app)
        meta += dot + shownText(*item.source.app);
    return meta;
}

QRect AskCard::thumbnailFrame() const {
    return fromBottomLeft(thumbFrame, height());
}

void AskCard::place() {
    const int left = hasThumbnail() ? textLeftWithThumb : textLeftWithout;
    const int H = height(), W = width();
    number_->setGeometry(fromBottomLeft(numberFrame, H));
    // Text labels beyond the number column end 10 points before the right edge, never narrower than 40.
    const int textWidth = std::max(W - left - 10, 40);
    title_->setGeometry(fromBottomLeft(QRect(left, 29, textWidth, 17), H));
    meta_->setGeometry(fromBottomLeft(QRect(left, 10, textWidth, 15), H));
}

void AskCard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

void AskCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background_);
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
    if (thumb_.isNull())
        return;
    // On a screen of another ratio than the thumbnail was made for (the window moved, or the card was made
    // before it was shown), the one for this screen is taken from the cache or made in the background; the
    // card has the one it holds drawn meanwhile.
    if (const qreal ratio = devicePixelRatioF(); !qFuzzyCompare(ratio, thumbRatio_)) {
        if (const QImage found = cachedListThumb(item_, thumbWidth, ratio); !found.isNull()) {
            thumb_ = found;
            thumbRatio_ = ratio;
        } else {
            QPointer<AskCard> self(this);
            listThumbAsync(item_, thumbWidth, ratio, [self, ratio] {
                // Only a thumbnail that was made redraws: the card would ask for a failed one again at once.
                if (self && !cachedListThumb(self->item_, thumbWidth, ratio).isNull())
                    self->update();
            });
        }
    }
    // Scaled up or down to fit, aspect kept, corners rounded.
    const QRectF box = thumbnailFrame();
    const QSizeF size = QSizeF(thumb_.size()).scaled(box.size(), Qt::KeepAspectRatio);
    const QRectF target(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2,
                        size.width(), size.height());
    QPainterPath clip;
    clip.addRoundedRect(target, 4, 4);
    painter.setClipPath(clip);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, thumb_);
}

void AskCard::mouseDown() {
    if (onClick)
        onClick();
}

void AskCard::mousePressEvent(QMouseEvent* event) {
    event->accept();
    mouseDown();
}
