#pragma once
// Sticky packages for the Stickies tests: written by our writer or by hand, with dates set on disk.

#include "imports/StickiesParse.h"
#include "test_support.h"

#include <QColor>
#include <QDateTime>
#include <QImage>

#include <fcntl.h>
#include <sys/stat.h>

// Sets a path's access and modification time (not following a link).
inline bool setModified(const QString& path, const QDateTime& when) {
    const qint64 ms = when.toMSecsSinceEpoch();
    const timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000}, {ms / 1000, (ms % 1000) * 1000000}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// A picture large enough to be more than a few bytes as PNG.
inline QImage samplePicture() {
    QImage image(64, 48, QImage::Format_RGB32);
    quint32 seed = 1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            image.setPixel(x, y, seed >> 8);
        }
    return image;
}

// Writes a package with our writer and dates it (package and text file alike).
inline void writeSticky(const QString& package, const QString& text, const QDateTime& when,
                        bool picture = false) {
    QVERIFY(StickiesParse::writeFixture(package, text,
                                        picture ? std::optional<QImage>(samplePicture()) : std::nullopt));
    QVERIFY(setModified(package + "/TXT.rtf", when));
    QVERIFY(setModified(package, when));
}

// A package whose TXT.rtf holds the given bytes, and extra files beside it.
inline void writeRawPackage(const QString& package, const QByteArray& rtf,
                            const QMap<QString, QByteArray>& files = {}) {
    QVERIFY(writeBytes(package + "/TXT.rtf", rtf));
    for (auto it = files.begin(); it != files.end(); ++it)
        QVERIFY(writeBytes(package + "/" + it.key(), it.value()));
}
