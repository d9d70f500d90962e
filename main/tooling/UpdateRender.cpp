/*
 * Draws the update window and the notice window over fixed sample data into PNG files at twice
 * their point size. renderUpdate and renderNotice build a window from the samples and hand its
 * widget to png2x. png2x lays the widget out, paints a title band with a centred title above it,
 * renders the widget below the band, encodes the image in memory, and only then writes the file.
 * Each path answers a status line instead of throwing.
 */
#include "tooling/UpdateRender.h"

#include "foundation/Settings.h"
#include "platform/AppStyle.h"
#include "tooling/CardRender.h"
#include "tooling/Fixtures.h"
#include "update/InfoLayout.h"
#include "update/NoticeWindow.h"
#include "update/UpdateWindow.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QLayout>
#include <QPainter>
#include <QSaveFile>
#include <QWidget>

namespace UpdateRender {

namespace {

// The height of the title bar a shown window would have; the offscreen platform draws none.
constexpr int titleBand = 28;

QString onHost(const QString& path) {
    return QStringLiteral("https://") + Updater::trustedHost + path;
}

} // namespace

// Built once on first use and shared by the entry, the notice and renderUpdate.
const QUrl& sampleLink() {
    static const QUrl link(onHost(QStringLiteral("/rivezadivud/orvalin")));
    return link;
}

QImage sampleImage() {
    // The system yellow and orange of the light appearance.
    return Fixtures::picture(T(QStringLiteral("사진을 크게"), QStringLiteral("Bigger photos")),
                             QColor(255, 204, 0), QColor(255, 149, 0), QSize(960, 320));
}

Updater::Entry sampleEntry() {
    Updater::Entry entry;
    entry.version = QStringLiteral("0.2.2");
    entry.url = onHost(QStringLiteral("/rivezadivud/orvalin/Orvalin-mac-0.2.2.zip"));
    entry.notes = QStringLiteral("메모 목록에서 사진을 크게 볼 수 있어요.\n받아쓰기가 조금 더 빨라졌어요.");
    entry.link = sampleLink().toString();
    entry.image = onHost(QStringLiteral("/rivezadivud/orvalin/whats-new.png"));
    return entry;
}

Updater::Notice sampleNotice() {
    Updater::Notice notice;
    notice.id = QStringLiteral("support-2026-10");
    notice.title = QStringLiteral("후원 페이지가 열렸어요");
    notice.text = QStringLiteral(
        "Orvalin이 도움이 됐다면 커피 한 잔으로 응원해 주세요. 메뉴에서 언제든 다시 볼 수 있어요.");
    notice.link = sampleLink().toString();
    return notice;
}

// With plain set, the entry keeps only its version and url, dropping notes, link and image, and
// the window gets neither a picture nor a link. Otherwise it gets the sample picture and link.
QString renderUpdate(const QString& path, bool plain) {
    Updater::Entry entry = sampleEntry();
    std::optional<QImage> image;
    std::optional<QUrl> link;
    if (plain) {
        Updater::Entry bare;
        bare.version = entry.version;
        bare.url = entry.url;
        entry = bare;
    } else {
        image = sampleImage();
        link = sampleLink();
    }
    UpdateWindow window(entry, QStringLiteral("0.2.1"), image, link);
    return png2x(window.window, path);
}

QString renderNotice(const QString& path) {
    NoticeWindow window(sampleNotice(), std::nullopt, sampleLink());
    return png2x(window.window, path);
}

// Polishing, activating the layout and sending posted events come first, so the width and height
// read next are the laid-out ones. The bitmap is the points size, with the 28-point band added,
// doubled in pixels, and a device pixel ratio of 2 lets all drawing use points. Example: a 420×300
// window gives 420×328 points and an 840×656 bitmap.
QString png2x(QWidget* window, const QString& path) {
    if (!window)
        return QStringLiteral("no view");
    // The application has one light look: nothing to switch.
    window->ensurePolished();
    if (window->layout())
        window->layout()->activate();
    QCoreApplication::sendPostedEvents();
    const QSize points(window->width(), window->height() + titleBand);
    QImage bitmap(points * 2, QImage::Format_ARGB32_Premultiplied);
    if (bitmap.isNull())
        return QStringLiteral("no bitmap");
    bitmap.setDevicePixelRatio(2);
    bitmap.fill(window->palette().color(QPalette::Window));
    {
        QPainter p(&bitmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        // The title band: the window's title centred, a hairline below, as a shown window's title bar.
        p.fillRect(QRectF(0, 0, points.width(), titleBand), QColor(236, 236, 236));
        p.fillRect(QRectF(0, titleBand - 0.5, points.width(), 0.5), QColor(0, 0, 0, 40));
        // Three dots 6 points in radius, at x 20, 40 and 60 on the band's middle line y 14.
        const QColor lights[] = {QColor(255, 95, 87), QColor(254, 188, 46), QColor(40, 200, 64)};
        for (int i = 0; i < 3; ++i) {
            p.setPen(Qt::NoPen);
            p.setBrush(lights[i]);
            p.drawEllipse(QPointF(14 + 6 + i * 20, titleBand / 2.0), 6, 6);
        }
        p.setFont(AppStyle::font(13, QFont::DemiBold));
        p.setPen(QColor(0, 0, 0, 216));
        p.drawText(QRectF(0, 0, points.width(), titleBand), Qt::AlignCenter, window->windowTitle());
        // The painter is ended before render, so only one painter is ever active on the bitmap.
        p.end();
    }
    window->render(&bitmap, QPoint(0, titleBand), QRegion(),
                   QWidget::DrawWindowBackground | QWidget::DrawChildren);
    // Encoding goes to memory first, so a failed encode leaves the file alone. QSaveFile replaces
    // the file only on commit after every byte is written, so a failed write keeps any older file
    // whole.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!bitmap.save(&buffer, "PNG"))
        return QStringLiteral("no png");
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return QStringLiteral("write failed ") + file.errorString();
    return QStringLiteral("wrote ") + path + " " + QString::number(bitmap.width()) + "x" +
           QString::number(bitmap.height()) + " visible=" + (window->isVisible() ? "true" : "false");
}

} // namespace UpdateRender
