// The shared picture and sheet code of the window renders.

#include "tooling/ArchiveRender.h"

#include "platform/AppStyle.h"
#include "tooling/CardRender.h"
#include "tooling/Fixtures.h"

#include <QFileInfo>
#include <QPainter>
#include <QWidget>

#include <algorithm>

namespace ArchiveRender {

std::optional<QImage> snapshotWindow(QWidget* window) {
    return CardRender::snapshot(window);
}

QString stack(const QList<Shot>& shots, const QString& path, bool horizontal) {
    QList<std::pair<QString, QImage>> kept;
    // A shot with no picture, or with a null one, is dropped together with its caption, so an
    // empty list still yields a sheet of margins only, 40×20 when vertical.
    for (const auto& [caption, image] : shots)
        if (image && !image->isNull())
            kept.append({caption, *image});
    // Vertical sheets add a 22-high caption band, the image and a 20 gap for each shot below a 20
    // top margin, and take the widest image plus 20 on each side; images of 100×50 and 200×80 give
    // 240 wide and 20+92+122 = 234 high. Horizontal sheets add each width plus 20 after a 20
    // margin, and take the tallest image plus the band and 40.
    int width = 0, height = 0;
    if (!horizontal) {
        int widest = 0;
        height = 20;
        for (const auto& shot : kept) {
            widest = std::max(widest, shot.second.width());
            height += 22 + shot.second.height() + 20;
        }
        width = widest + 40;
    } else {
        int tallest = 0;
        width = 20;
        for (const auto& shot : kept) {
            tallest = std::max(tallest, shot.second.height());
            width += shot.second.width() + 20;
        }
        height = tallest + 22 + 40;
    }

    QImage sheet(QSize(width, height), QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor::fromRgbF(0.9f, 0.9f, 0.9f));
    QPainter p(&sheet);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(AppStyle::font(13));
    p.setPen(QColor::fromRgbF(0.33f, 0.33f, 0.33f));
    const int descent = p.fontMetrics().descent();
    // Top-down coordinates: each caption band is 22 high, its text's bottom 4 above the band's bottom.
    int top = 20, x = 20;
    for (const auto& [caption, image] : kept) {
        const int bandBottom = top + 22;
        p.drawText(QPointF(x, bandBottom - 4 - descent), caption);
        p.drawImage(QPoint(x, bandBottom), image);
        if (horizontal)
            x += image.width() + 20;
        else
            top = bandBottom + image.height() + 20;
    }
    // The painter is ended before the image is saved, so all drawing on the sheet is finished
    // first.
    p.end();
    Fixtures::writePNG(sheet, path);
    return QStringLiteral("wrote ") + path + " " + QString::number(width) + "x" + QString::number(height);
}

QString derivedPath(const QString& path, const QString& suffix) {
    const QFileInfo info(path);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf('.');
    // A dot at index 0 does not count as an extension, so ".cfg" keeps its whole name as the stem;
    // "out/sheet.png" with "-min.png" gives "out/sheet-min.png".
    const QString stem = dot > 0 ? name.left(dot) : name;
    // The folder is cut from the given string rather than rebuilt, so its separators and relative
    // form stay as they were passed.
    const QString folder = path.left(path.size() - name.size());
    return folder + stem + suffix;
}

} // namespace ArchiveRender
