/*
 * Draws the capture card and the memo editor off screen in fixed states and stacks them on one
 * captioned PNG sheet. fixtureThumb paints a gradient picture with a labelled plate, which serves
 * as the thumbnail for both the card and the editor. cardImage and editorImage set up a widget and
 * pass it to snapshot, which renders it at its own size. render builds all seven panels first,
 * sizes the sheet from their heights, then paints captions and pictures from the top down.
 */
#include "tooling/CardRender.h"

#include "capture/Editor.h"
#include "capture/HotKeys.h"
#include "foundation/Settings.h"
#include "platform/AppStyle.h"
#include "tooling/Fixtures.h"

#include <QCoreApplication>
#include <QFont>
#include <QLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextEdit>

#include <cmath>

namespace CardRender {

QImage fixtureThumb() {
    const QSize size(640, 400);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(QPointF(0, 0), QSizeF(size));
    // -30 degrees: from the upper left down to the lower right.
    const double angle = 30.0 * M_PI / 180.0;
    // With y growing downward, a positive sine makes the direction point right and down.
    const QPointF d(std::cos(angle), std::sin(angle));
    // The projection of half the rectangle onto the direction, so the two gradient ends reach
    // opposite corners. For 640 × 400 this is 320·cos 30° ≈ 277.1 plus 200·sin 30° = 100, about
    // 377.1.
    const double half = std::abs(r.width() / 2 * d.x()) + std::abs(r.height() / 2 * d.y());
    QLinearGradient gradient(r.center() - d * half, r.center() + d * half);
    gradient.setColorAt(0, QColor::fromRgbF(0.86f, 0.93f, 0.86f));
    gradient.setColorAt(1, QColor::fromRgbF(0.55f, 0.72f, 0.60f));
    p.fillRect(r, gradient);
    // The design's rectangles have their origin at the bottom left.
    QPainterPath plate;
    // Flips the bottom-left design y: 400 − 90 − 220 = 90, so the plate covers y 90 to 310.
    plate.addRoundedRect(QRectF(60, size.height() - 90 - 220, 520, 220), 18, 18);
    p.fillPath(plate, QColor::fromRgbF(1, 1, 1, 0.85f));
    p.setFont(AppStyle::font(44, QFont::DemiBold));
    p.setPen(QColor::fromRgbF(0.25f, 0.25f, 0.25f));
    // The same flip for the label band: 400 − 170 − 60 = 170.
    p.drawText(QRectF(60, size.height() - 170 - 60, 520, 60), Qt::AlignCenter, QStringLiteral("가상 화면"));
    return image;
}

std::optional<QImage> snapshot(QWidget* view) {
    // A null or zero-sized widget yields none instead of an empty image.
    if (!view || view->width() <= 0 || view->height() <= 0)
        return std::nullopt;
    // Polishes the widget, activates its layout and delivers posted events before rendering, so
    // styles and child positions are settled; otherwise children could draw at stale geometry.
    view->ensurePolished();
    if (view->layout())
        view->layout()->activate();
    QCoreApplication::sendPostedEvents();
    QImage image(view->size(), QImage::Format_ARGB32_Premultiplied);
    // A null image means the allocation failed.
    if (image.isNull())
        return std::nullopt;
    image.fill(Qt::transparent);
    view->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    return image;
}

std::optional<QImage> cardImage(CardState state, bool withThumb) {
    CardView card;
    card.setThumbnail(withThumb ? std::optional<QImage>(fixtureThumb()) : std::nullopt);
    card.setHotkeys(HotKeySpec::defaultText.display(), HotKeySpec::defaultVoice.display());
    card.apply(state);
    // The recording state is drawn with 7 seconds elapsed.
    if (state == CardState::recording)
        card.setSeconds(7);
    if (!withThumb)
        card.hintLabel->setText(TODO_COPY(QStringLiteral("조금 전 사진에 붙여요")));
    // A fixed countdown value, so every state is drawn with the same one.
    card.setCountdown(0.6);
    return snapshot(&card);
}

std::optional<QImage> editorImage(const std::optional<QString>& text) {
    MemoEditorView editor(fixtureThumb(), std::nullopt);
    if (text) {
        editor.textView->setPlainText(*text);
        // Goes through the same change handler as typing, so the editor's desired height follows
        // the text.
        editor.textDidChange();
    }
    // The desired height is rounded up, so a fractional height does not clip the last line.
    editor.resize(MemoEditorView::editorWidth, int(std::ceil(editor.desiredHeight())));
    editor.relayout();
    return snapshot(&editor);
}

QString render(const QString& path) {
    QStringList six{QStringLiteral("이 버튼 배치 우리 페이지에도 써 보고 싶다"),
                    QStringLiteral("색은 조금 더 밝게"),
                    QStringLiteral("다음 주 회의 때 같이 보기"),
                    QStringLiteral("구름빵집 소개서에도 넣을 수 있을지"),
                    QStringLiteral("여백이 넉넉한 게 좋다"),
                    QStringLiteral("끝")};
    QStringList twelve;
    for (int i = 1; i <= 12; ++i)
        twelve << QString::number(i) + QStringLiteral("번째 줄 메모");
    const QList<std::pair<QString, std::optional<QImage>>> panels{
        {QStringLiteral("버튼 셋"), cardImage(CardState::buttons, true)},
        {QStringLiteral("텍스트 메모 · 빈 칸 (편집 창, 4줄 높이)"), editorImage(std::nullopt)},
        {QStringLiteral("텍스트 메모 · 여섯 줄 (창이 위로 자람)"), editorImage(six.join('\n'))},
        {QStringLiteral("텍스트 메모 · 열두 줄 (8줄에서 멈추고 스크롤)"), editorImage(twelve.join('\n'))},
        {QStringLiteral("녹음 중"), cardImage(CardState::recording, true)},
        {QStringLiteral("저장됨"), cardImage(CardState::saved, true)},
        {QStringLiteral("사진 없이(⌃⌥H)"), cardImage(CardState::buttons, false)},
    };
    // 16 points of margin on each side of the wider of the two widgets.
    const int width = std::max(CardView::cardWidth, MemoEditorView::editorWidth) + 32;
    int height = 16;
    for (const auto& panel : panels)
        height += 20 + (panel.second ? panel.second->height() : 0) + 16;

    QImage sheet(QSize(width, height), QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor::fromRgbF(0.93f, 0.93f, 0.93f));
    QPainter p(&sheet);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(AppStyle::font(12));
    p.setPen(QColor::fromRgbF(0.33f, 0.33f, 0.33f));
    // Top-down: each panel is 16 of space, a 20-point caption band, then the picture.
    int top = 0;
    for (const auto& [caption, image] : panels) {
        top += 16;
        // The caption's baseline sits 2 points above the band's bottom, as the design draws it.
        p.drawText(QPointF(16, top + 20 - 2 - p.fontMetrics().descent()), caption);
        top += 20;
        if (image) {
            p.drawImage(QPointF(16, top), *image);
            top += image->height();
        }
    }
    // Ends the painter before the sheet is written, so all drawing is finished.
    p.end();
    Fixtures::writePNG(sheet, path);
    return QStringLiteral("wrote ") + path + " " + QString::number(width) + "x" + QString::number(height);
}

} // namespace CardRender
