/*
 * Draws the memo list's rows: two selection painters, a label of styled runs, an aspect-fit image
 * box, a list view that takes Return, and the sidebar and memo cells built from these. RunLabel
 * chooses between two paths. Labels limited to one line, or holding an image, draw run after run
 * and elide the overflowing run. The others wrap through QTextLayout up to maxLines lines and cut
 * the last line with an ellipsis. layoutLines is shared by fittingHeight, the paint path and
 * shownLines, so the measured height and the drawn lines agree. DayCell and ItemCell place their
 * children from frames measured up from the bottom, which a small place lambda turns into Qt's
 * top-left geometry.
 */
#include "browser/ArchiveCells.h"

#include "browser/Archive.h"
#include "browser/BrowserFonts.h"
#include "browser/Symbols.h"
#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRegularExpression>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

// ---- Row views

void GreenRowView::drawSelection(QPainter& painter, const QRectF& bounds) {
    // The fill is the accent green at alpha 0.2, inset 8 px on each side and 1 px top and bottom,
    // so a 170-wide row gets a 154-wide rounded pill.
    QColor fill = BrowserColors::green();
    fill.setAlphaF(0.2f);
    // save and restore leave the delegate's pen, brush and hints as they were for the cell
    // rendered over the selection afterwards.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(bounds.adjusted(8, 1, -8, -1), 6, 6);
    painter.restore();
}

void QuietRowView::drawSelection(QPainter& painter, const QRectF& bounds) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(BrowserColors::label(0.07 / 0.85));
    painter.drawRoundedRect(bounds.adjusted(10, 2, -10, -2), 8, 8);
    painter.restore();
}

// ---- RunLabel

RunLabel::RunLabel(QWidget* parent) : QWidget(parent) {
    // Clicks pass through the label to the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void RunLabel::setRuns(const QList<Run>& runs) {
    // Only the runs change here: a cell that depends on the label's height has to lay itself out
    // again.
    runs_ = runs;
    update();
}

QString RunLabel::plainText() const {
    QString text;
    // Image runs add nothing: the runs "A · ", a picture, " " and "B" give "A ·  B".
    for (const Run& run : runs_)
        if (run.image.isNull())
            text += run.text;
    return text;
}

namespace {

// Everything QTextLayout needs: the text runs joined, one format range per run, and a base font.
struct Laid {
    QString text;
    QList<QTextLayout::FormatRange> formats;
    QFont font;
};

// Image runs are skipped. The base font comes from the first run that has text. Each run's range
// starts at the length joined so far, so "Title" and "\nSecond" give the ranges [0,5) and [5,12).
Laid joined(const QList<RunLabel::Run>& runs) {
    Laid laid;
    for (const RunLabel::Run& run : runs) {
        if (!run.image.isNull())
            continue;
        if (laid.text.isEmpty())
            laid.font = run.font;
        QTextLayout::FormatRange range;
        range.start = int(laid.text.size());
        range.length = int(run.text.size());
        range.format.setFont(run.font);
        range.format.setForeground(run.color);
        laid.formats.append(range);
        laid.text += run.text;
    }
    // A newline becomes a line separator of the same length, so the ranges stay valid and
    // QTextLayout breaks inside one paragraph. cutLastLine also searches for this separator.
    laid.text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return laid;
}

// Lays the runs out at the width; lines beyond maxLines are not made.
struct Lines {
    std::unique_ptr<QTextLayout> layout;
    int count = 0;
    bool truncated = false;
    qreal height = 0;
};

// Lines are stacked from y = 0. The line after maxLines is created only to learn that more text
// remains; it sets truncated and is never positioned. A negative maxLines never matches the count,
// so every line is then laid out.
Lines layoutLines(const QList<RunLabel::Run>& runs, int width, int maxLines) {
    Laid laid = joined(runs);
    Lines lines;
    lines.layout = std::make_unique<QTextLayout>(laid.text, laid.font);
    lines.layout->setFormats(laid.formats);
    QTextOption option;
    // A word wider than the label is split rather than running past the edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    lines.layout->setTextOption(option);
    lines.layout->beginLayout();
    qreal y = 0;
    while (true) {
        QTextLine line = lines.layout->createLine();
        if (!line.isValid())
            break;
        if (lines.count == maxLines) {
            lines.truncated = true;
            break;
        }
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        lines.count += 1;
    }
    lines.layout->endLayout();
    // The height is the sum of the laid-out line heights: two 17 px lines give 34.
    lines.height = y;
    return lines;
}

} // namespace

// A zero or negative width gives 0 without any layout. Otherwise the height is rounded up to whole
// pixels.
int RunLabel::fittingHeight(int width) const {
    if (width <= 0)
        return 0;
    return int(std::ceil(layoutLines(runs_, width, maxLines_).height));
}

void RunLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int width = this->width();
    bool hasImage = false;
    for (const Run& run : runs_)
        hasImage = hasImage || !run.image.isNull();
    // QTextLayout cannot place pictures, so any label with an image run takes the one-line path,
    // as do labels limited to one line.
    if (maxLines_ == 1 || hasImage) {
        // One line, run after run, the overflowing run cut with an ellipsis.
        qreal total = 0;
        // The largest ascent and descent over all text runs let runs of mixed fonts share one
        // baseline.
        qreal ascent = 0, descent = 0;
        for (const Run& run : runs_) {
            if (!run.image.isNull()) {
                // Images count in logical pixels: a 36 px-wide image at ratio 2 takes 18.
                total += run.image.width() / run.image.devicePixelRatio();
                continue;
            }
            QFontMetricsF metrics(run.font);
            total += metrics.horizontalAdvance(run.text);
            ascent = std::max(ascent, metrics.ascent());
            descent = std::max(descent, metrics.descent());
        }
        // With only image runs, or no runs at all, the widget's own font sets the baseline.
        if (ascent == 0) {
            QFontMetricsF metrics(font());
            ascent = metrics.ascent();
            descent = metrics.descent();
        }
        qreal x = 0;
        // Alignment applies only when everything fits. Wider content starts at 0 and is elided.
        // Width 100 and total 40 give x = 60 when aligned right and 30 when centred.
        if (total < width && (alignment_ & Qt::AlignRight))
            x = width - total;
        else if (total < width && (alignment_ & Qt::AlignHCenter))
            x = (width - total) / 2;
        // The line box is centred vertically: height 15, ascent 11 and descent 3 give a baseline
        // at (15 − 14) / 2 + 11 = 11.5.
        const qreal baseline = (height() - (ascent + descent)) / 2 + ascent;
        for (const Run& run : runs_) {
            if (x >= width)
                break;
            if (!run.image.isNull()) {
                const QSizeF size = QSizeF(run.image.size()) / run.image.devicePixelRatio();
                // The picture's bottom sits on the baseline and is then moved by imageOffset; the
                // pin run passes (0, 1) to lower it by one pixel.
                painter.drawImage(QRectF(QPointF(x, baseline - size.height()) + run.imageOffset, size),
                                  run.image);
                x += size.width();
                continue;
            }
            QFontMetricsF metrics(run.font);
            QString text = run.text;
            const qreal advance = metrics.horizontalAdvance(text);
            // An overflowing run is elided to the width left, width − x.
            if (x + advance > width)
                text = metrics.elidedText(text, Qt::ElideRight, width - x);
            painter.setFont(run.font);
            painter.setPen(run.color);
            painter.drawText(QPointF(x, baseline), text);
            // x grows by the full, unelided advance, so after an elided run it passes the width
            // and the next run stops the loop.
            x += advance;
        }
        return;
    }
    Lines lines = layoutLines(runs_, width, maxLines_);
    if (!lines.truncated) {
        lines.layout->draw(&painter, QPointF(0, 0));
        return;
    }
    // Draw all but the last line as laid out; the last one is cut at its tail.
    for (int i = 0; i + 1 < lines.count; ++i)
        lines.layout->lineAt(i).draw(&painter, QPointF(0, 0));
    // A count of zero arises only when maxLines is 0; nothing is drawn then.
    if (lines.count == 0)
        return;
    QTextLine last = lines.layout->lineAt(lines.count - 1);
    // The last line takes the font and colour of the format range holding its first character.
    // Without a match it falls back to the layout's font and the first run's colour, or the label
    // colour when there are no runs.
    QFont lastFont = lines.layout->font();
    QColor lastColor = runs_.isEmpty() ? BrowserColors::label() : runs_.first().color;
    for (const auto& range : lines.layout->formats())
        if (range.start <= last.textStart() && last.textStart() < range.start + range.length) {
            lastFont = range.format.font();
            lastColor = range.format.foreground().color();
        }
    painter.setFont(lastFont);
    painter.setPen(lastColor);
    // The text is drawn on the last line's baseline: its y plus its ascent.
    painter.drawText(QPointF(0, last.y() + last.ascent()), cutLastLine(*lines.layout, last, lastFont, width));
}

// The text runs from the line's start to the next line separator or the end, with trailing spaces
// chopped. An ellipsis is appended before eliding, so the result always ends in one: "Buy milk"
// that fits becomes "Buy milk…", and a longer paragraph is cut to the width.
QString RunLabel::cutLastLine(const QTextLayout& layout, const QTextLine& last, const QFont& font,
                              int width) {
    // The last visible line keeps its own paragraph only: the ellipsis stands for the lines after it.
    const QString text = layout.text();
    const qsizetype start = last.textStart();
    qsizetype end = text.indexOf(QChar::LineSeparator, start);
    if (end < 0)
        end = text.size();
    QString line = text.mid(start, end - start);
    while (!line.isEmpty() && line.back().isSpace())
        line.chop(1);
    return QFontMetricsF(font).elidedText(line + QChar(0x2026), Qt::ElideRight, width);
}

// Follows the wrapping path of paintEvent, giving each line's plain text. When the layout was
// truncated, the last line is cut by cutLastLine just as it is drawn.
QStringList RunLabel::shownLines(int width) const {
    QStringList shown;
    if (width <= 0)
        return shown;
    Lines lines = layoutLines(runs_, width, maxLines_);
    const QString text = lines.layout->text();
    for (int i = 0; i < lines.count; ++i) {
        const QTextLine line = lines.layout->lineAt(i);
        if (lines.truncated && i + 1 == lines.count) {
            QFont font = lines.layout->font();
            for (const auto& range : lines.layout->formats())
                if (range.start <= line.textStart() && line.textStart() < range.start + range.length)
                    font = range.format.font();
            shown.append(cutLastLine(*lines.layout, line, font, width));
        } else {
            // A line's text can end with a separator or with the space it broke at; both are
            // removed.
            QString part = text.mid(line.textStart(), line.textLength());
            part.remove(QChar::LineSeparator);
            shown.append(part.trimmed());
        }
    }
    return shown;
}

// ---- ImageBox

ImageBox::ImageBox(QWidget* parent) : QWidget(parent) {
    // Like RunLabel, the box lets clicks through.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ImageBox::setImage(const QImage& image) {
    image_ = image;
    update();
}

void ImageBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    // The rounded clip covers both the box fill and the image, so a thumbnail's corners come out
    // rounded.
    clip.addRoundedRect(QRectF(rect()), radius_, radius_);
    painter.setClipPath(clip);
    painter.fillRect(rect(), box_);
    if (image_.isNull())
        return;
    const QSizeF source = QSizeF(image_.size()) / image_.devicePixelRatio();
    // The image is fitted with its aspect ratio kept and centred. A 240×160 logical image fills a
    // 96×64 box exactly; a 200×200 one becomes 64×64 at x = 16.
    const QSizeF fitted = source.scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QPointF origin((width() - fitted.width()) / 2, (height() - fitted.height()) / 2);
    painter.drawImage(QRectF(origin, fitted), image_);
}

// ---- ReturnTableView

ReturnTableView::ReturnTableView(QWidget* parent) : QListView(parent) {}

void ReturnTableView::keyPressEvent(QKeyEvent* event) {
    // Return and Enter are always accepted and never reach QListView, even when no callback is
    // set.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (onReturn)
            onReturn();
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

// ---- DayCell

DayCell::DayCell(QWidget* parent) : QWidget(parent) {
    // setStyle(row) sets the fonts and colours, applies the texts and lays the cell out, so the
    // cell is usable at once.
    title = new RunLabel(this);
    count = new RunLabel(this);
    count->setAlignment(Qt::AlignRight);
    chevron = new QLabel(this);
    chevron->setAlignment(Qt::AlignCenter);
    setStyle(Style::row);
}

// Both labels are rebuilt from the stored text, font and colour. The layout is then redone because
// the count's width follows its text.
void DayCell::applyTexts() {
    title->setRuns({RunLabel::Run{titleText_, titleFont_, titleColor_, {}, {}}});
    count->setRuns({RunLabel::Run{countText_, countFont_, countColor_, {}, {}}});
    layoutSubviews();
}

void DayCell::setStyle(Style style, bool collapsed, bool selected) {
    style_ = style;
    const QColor tertiary = BrowserColors::tertiaryLabel();
    // The symbol name is cleared first, so it stays non-empty only for headers.
    chevronSymbol.clear();
    switch (style) {
    case Style::row:
        // A selected row's title is drawn in DemiBold.
        titleFont_ = BrowserFonts::system(13, selected ? QFont::DemiBold : QFont::Normal);
        titleColor_ = BrowserColors::label();
        countFont_ = BrowserFonts::digits(11, QFont::Normal);
        countColor_ = tertiary;
        chevron->hide();
        break;
    case Style::header: {
        titleFont_ = BrowserFonts::system(11, QFont::DemiBold);
        titleColor_ = tertiary;
        countFont_ = BrowserFonts::digits(10.5, QFont::Medium);
        countColor_ = tertiary;
        // A collapsed section shows chevron.right and an expanded one chevron.down.
        chevronSymbol = collapsed ? QStringLiteral("chevron.right") : QStringLiteral("chevron.down");
        chevron->setToolTip(collapsed ? T("펼치기", "Expand") : T("접기", "Collapse"));
        const auto image = Symbols::image(chevronSymbol, 8.5, Symbols::Weight::bold, tertiary, screenRatio);
        // When no symbol image can be made, the pixmap is emptied rather than keeping the previous
        // one.
        chevron->setPixmap(image ? QPixmap::fromImage(*image) : QPixmap());
        chevron->show();
        break;
    }
    case Style::action:
        titleFont_ = BrowserFonts::system(12.5, QFont::Normal);
        titleColor_ = tertiary;
        // The action style clears the count text. It keeps the count font and colour of the style
        // before it, but nothing is drawn with them.
        countText_.clear();
        chevron->hide();
        break;
    }
    // The texts are applied after the style so the labels pick up the new fonts.
    applyTexts();
}

void DayCell::layoutSubviews() {
    // Frames as designed, bottom-left origin, converted to Qt's top-left.
    const int W = width(), H = height();
    // y is measured up from the bottom: top = H − y − h. With H = 30, y = 7.5 and h = 15, the top
    // is 7.5.
    auto place = [H](QWidget* view, double x, double y, double w, double h) {
        view->setGeometry(QRectF(x, H - y - h, w, h).toRect());
    };
    // The count keeps its right edge and grows leftwards with its digits ("10000" shows whole); the title
    // gives way to it.
    const double countW =
        std::max(32.0, std::ceil(QFontMetricsF(countFont_).horizontalAdvance(countText_)) + 1.0);
    // The count ends 18 px from the right edge. W = 170 and countW = 32 give countX = 120, and a
    // header title then gets 120 − 4 − 20 = 96.
    const double countX = (W - 18) - countW;
    // Headers sit at a fixed 5 px above the bottom with the chevron at the left. Other rows centre
    // the count and title vertically.
    if (style_ == Style::header) {
        place(count, countX, 5, countW, 14);
        place(chevron, 8, 5, 10, 14);
        place(title, 20, 5, countX - 4 - 20, 15);
    } else {
        place(count, countX, (H - 15) / 2.0, countW, 15);
        place(title, 18, (H - 17) / 2.0, countX - 4 - 18, 17);
    }
}

// Every resize redoes the frames.
void DayCell::resizeEvent(QResizeEvent*) {
    layoutSubviews();
}

// ---- ItemCell

ItemCell::ItemCell(QWidget* parent) : QWidget(parent) {
    thumb = new ImageBox(this);
    thumb->setCornerRadius(6);
    thumb->setBoxColor(BrowserColors::label(0.05 / 0.85));
    placeholder = new QLabel(this);
    placeholder->setAlignment(Qt::AlignCenter);
    body = new RunLabel(this);
    body->setMaxLines(2);
    kindIcon = new QLabel(this);
    kindIcon->setAlignment(Qt::AlignCenter);
    meta = new RunLabel(this);
    meta->setMaxLines(1);
    // The cell starts at 600 by the row height, so it has a size before its first fill. The
    // delegate resizes it to the row.
    resize(600, height);
}

// Glyphs are cached per screen ratio in a function-local static that has no lock, so calls stay on
// the GUI thread. A glyph that fails to be made is cached as a null image and is not tried again.
QImage ItemCell::pinGlyph(qreal screenRatio) {
    // One per screen ratio, made on the GUI thread, where rows are painted.
    static QHash<qreal, QImage> glyphs;
    auto found = glyphs.find(screenRatio);
    if (found == glyphs.end()) {
        const auto image = Symbols::image(QStringLiteral("pin.fill"), 9, Symbols::Weight::semibold,
                                          BrowserColors::secondaryLabel(), screenRatio);
        found = glyphs.insert(screenRatio, image ? *image : QImage());
    }
    return *found;
}

// Text is split on every line-break form and empty lines are dropped. The title is the non-blank
// note title, or else the first line. The second line is the first line when that differs from the
// title, or else the next line. A note title "Groceries" with "milk\neggs" gives ("Groceries",
// "milk"); "milk\neggs" alone gives ("milk", "eggs").
std::pair<QString, std::optional<QString>> ItemCell::titleLines(const Item& item) {
    QStringList lines;
    for (const QString& line :
         item.text.value_or(QString()).split(QRegularExpression("\r\n|\r|\n|\u2028|\u2029")))
        if (!line.isEmpty())
            lines.append(line);
    QString title;
    if (item.noteTitle && !trimmed(*item.noteTitle).isEmpty())
        title = *item.noteTitle;
    else if (!lines.isEmpty())
        title = lines.first();
    std::optional<QString> second;
    if (!lines.isEmpty() && lines.first() != title)
        second = lines.first();
    else if (lines.size() > 1)
        second = lines[1];
    // An imported note's or sticky's words come from outside.
    if (item.isExternal())
        return {shownText(title), second ? std::optional(shownText(*second)) : std::nullopt};
    return {title, second};
}

void ItemCell::fill(const Item& item, bool showDate, const QDateTime& now, qreal screenRatio) {
    // 1-2: thumbnail or the kind's placeholder; the memo list only hands over cached thumbnails here.
    const QImage image = cachedListThumb(item, 240, screenRatio);
    thumb->setImage(image);
    const QString symbol = Archive::kindSymbol(item.kind);
    const auto placeholderImage =
        Symbols::image(symbol, 18, Symbols::Weight::light, BrowserColors::tertiaryLabel(), screenRatio);
    placeholder->setPixmap(placeholderImage ? QPixmap::fromImage(*placeholderImage) : QPixmap());
    // The kind placeholder shows only when there is no thumbnail.
    placeholder->setVisible(image.isNull());

    // 3: body
    const QFont bodyFont = BrowserFonts::system(13.5);
    QList<RunLabel::Run> bodyRuns;
    // External memos get a DemiBold title and a smaller, secondary-coloured second line. Its
    // leading newline becomes a line break inside the body's two lines.
    if (item.isExternal()) {
        const auto [title, second] = titleLines(item);
        bodyRuns.append({title, BrowserFonts::system(13.5, QFont::DemiBold), BrowserColors::label(), {}, {}});
        if (second)
            bodyRuns.append({QStringLiteral("\n") + *second,
                             BrowserFonts::system(13),
                             BrowserColors::secondaryLabel(),
                             {},
                             {}});
    } else if (auto words = item.words()) {
        bodyRuns.append({*words, bodyFont, BrowserColors::label(), {}, {}});
    } else if (item.kind == ItemKind::voice) {
        bodyRuns.append(
            {QStringLiteral("말을 글로 옮기는 중이에요"), bodyFont, BrowserColors::secondaryLabel(), {}, {}});
    } else if (item.hasPhoto()) {
        bodyRuns.append(
            {QStringLiteral("사진만 남겼어요"), bodyFont, BrowserColors::secondaryLabel(), {}, {}});
    } else {
        bodyRuns.append({QStringLiteral("빈 메모"), bodyFont, BrowserColors::tertiaryLabel(), {}, {}});
    }
    body->setRuns(bodyRuns);

    // 4: kind icon
    const auto icon =
        Symbols::image(symbol, 10.5, Symbols::Weight::medium, BrowserColors::secondaryLabel(), screenRatio);
    kindIcon->setPixmap(icon ? QPixmap::fromImage(*icon) : QPixmap());
    // kindIconTip keeps the same text as the tooltip, for accessibility.
    kindIconTip = Archive::kindBadge(item.kind);
    kindIcon->setToolTip(kindIconTip);

    // 5: meta line
    const QFont metaFont = BrowserFonts::system(11.5);
    const QColor metaColor = BrowserColors::secondaryLabel();
    const QString dot = QStringLiteral(" · ");
    QList<RunLabel::Run> runs;
    QString lead;
    // The meta line is built in this order: source tag (when showDate), the recording length (own
    // voice memos whose length is known), the day (own memos, when showDate), the pin, then the
    // tail.
    if (showDate)
        lead += item.sourceTag() + dot;
    if (!item.isExternal()) {
        if (item.kind == ItemKind::voice)
            if (auto seconds = Archive::knownVoiceSeconds(item))
                lead += Archive::clock(*seconds) + dot;
        if (showDate)
            lead += Archive::dayLabel(kstDayKey(item.created()), now) + dot;
    }
    if (!lead.isEmpty())
        runs.append({lead, metaFont, metaColor, {}, {}});
    if (item.isPinned()) {
        const QImage pin = pinGlyph(screenRatio);
        if (!pin.isNull()) {
            // The pin is an image run, so the meta label takes the single-line path. The offset
            // moves it 1 px down, and a space run follows it.
            runs.append({QString(), metaFont, metaColor, pin, QPointF(0, 1)});
            runs.append({QStringLiteral(" "), metaFont, metaColor, {}, {}});
        }
    }
    QString tail;
    if (item.isExternal()) {
        // An external memo's tail is its modified day. The folder name is added only for notes,
        // and only when dates are shown.
        tail = Archive::dayLabel(kstDayKey(item.modified()), now);
        if (showDate && item.isNote() && item.folder)
            tail += dot + shownText(*item.folder);
    } else {
        // An own memo's tail is its creation time, plus the source app when one is named.
        tail = Archive::rowTime(item.created());
        if (item.source.app && !item.source.app->isEmpty())
            tail += dot + shownText(*item.source.app);
    }
    runs.append({tail, metaFont, metaColor, {}, {}});
    meta->setRuns(runs);
    layoutSubviews();
}

void ItemCell::layoutSubviews() {
    const int W = width(), H = QWidget::height();
    auto place = [H](QWidget* view, double x, double y, double w, double h) {
        view->setGeometry(QRectF(x, H - y - h, w, h).toRect());
    };
    // The thumbnail and the placeholder share a 96×64 frame, 20 px from the left and centred: in
    // an 84-tall row it sits 10 px from the bottom.
    place(thumb, 20, (H - 64) / 2.0, 96, 64);
    place(placeholder, 20, (H - 64) / 2.0, 96, 64);
    const double x = 132;
    // The text column starts at 132 and leaves 24 at the right, so W = 600 gives w = 444.
    const double w = W - 132 - 24;
    int measured = body->fittingHeight(int(w));
    // The body is as tall as its text but at most 36, and 18 when nothing was measured, for
    // example at a zero width.
    const double b = measured > 0 ? std::min(36.0, std::ceil(double(measured))) : 18.0;
    const double k = b + 6 + 15;
    // The block of body, 6 px gap and 15 px meta line is centred. With H = 84 and b = 36: k = 57
    // and t = 70.5. The body's top is then at 13.5, its bottom at 49.5, and the meta line's top at
    // 55.5.
    const double t = (H + k) / 2;
    place(body, x, t - b, w, b);
    place(kindIcon, x, t - k, 14, 14);
    // The meta line starts 19 px in, after the 14-wide kind icon.
    place(meta, x + 19, t - k, w - 19, 15);
}

void ItemCell::resizeEvent(QResizeEvent*) {
    layoutSubviews();
}
