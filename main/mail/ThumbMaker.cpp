/*
 * Reads the picture at the path, shrinks it to the width cap without ever enlarging it, flattens
 * it to RGB32, encodes it as JPEG and returns that base64 in a data URI; a missing path,
 * unreadable file or failed encode gives none.
 */
#include "mail/ThumbMaker.h"

#include "platform/FileRead.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <cmath>

namespace ThumbMaker {

std::optional<QString> dataURI(const std::optional<QString>& path, double maxWidth, double quality) {
    if (!path)
        return std::nullopt;
    const auto file = FileRead::device(*path);
    if (!file)
        return std::nullopt;
    QImageReader reader(file.get());
    const QImage image = reader.read();
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return std::nullopt;
    // The cap at 1 keeps small pictures at full size; for example 1200×900 with maxWidth 480 gives
    // s 0.4, so 480×360.
    const double s = std::min(maxWidth / image.width(), 1.0);
    const int width = int(std::floor(image.width() * s));
    const int height = int(std::floor(image.height() * s));
    // Rounding down can leave a side at zero, such as 2000×1 shrunk to 480×0, which gives none.
    if (width < 1 || height < 1)
        return std::nullopt;
    // Copy, not blend: the pixels are taken as they are, transparency dropped by the JPEG.
    const QImage scaled = (width == image.width() && height == image.height()
                               ? image
                               : image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation))
                              .convertToFormat(QImage::Format_RGB32);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // A quality of 0.8 becomes 80; values outside 0…1 are held to 0 or 100.
    writer.setQuality(std::clamp(int(std::lround(quality * 100.0)), 0, 100));
    if (!writer.write(scaled) || jpeg.isEmpty())
        return std::nullopt;
    return QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(jpeg.toBase64());
}

} // namespace ThumbMaker
