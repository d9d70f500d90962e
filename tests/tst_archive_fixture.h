#pragma once
// Sample memos for the memo browser's tests, benchmark and renders: built in memory, with photos written to
// a scratch folder when asked for.

#include "foundation/Dates.h"
#include "foundation/Item.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTimeZone>

inline int sampleCounter = 0;

inline Item memo(const QDateTime& at, ItemKind kind, const std::optional<QString>& text,
                 const std::optional<QString>& app = std::nullopt) {
    Item item;
    item.id = QStringLiteral("%1-s%2")
                  .arg(at.toTimeZone(QTimeZone("Asia/Seoul")).toString("HHmmss"))
                  .arg(++sampleCounter, 5, 10, QLatin1Char('0'));
    item.createdAt = isoString(at);
    item.kind = kind;
    item.text = text;
    item.source.app = app;
    item.dir = QStringLiteral("/nonexistent/") + item.id;
    return item;
}

inline Item note(const QDateTime& modified, const QString& folder, const QString& title, const QString& text,
                 const std::optional<QString>& folderId = std::nullopt) {
    Item item = memo(modified.addDays(-30), ItemKind::note, text);
    item.noteTitle = title;
    item.folder = folder;
    item.folderId = folderId;
    item.notesId = QStringLiteral("x-coredata://note/") + item.id;
    item.modifiedAt = isoString(modified);
    return item;
}

inline Item sticky(const QDateTime& modified, const QString& text) {
    Item item = memo(modified.addDays(-10), ItemKind::sticky, text);
    item.stickyFile = item.id + QStringLiteral(".rtf");
    item.modifiedAt = isoString(modified);
    return item;
}

// A screenshot-like picture: a window with a title bar and a few text lines.
inline QImage sampleShot(int width, int height, const QColor& accent) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(246, 246, 248));
    QPainter p(&image);
    p.fillRect(0, 0, width, height / 12, accent);
    p.fillRect(width / 16, height / 6, width * 7 / 8, height / 2, QColor(255, 255, 255));
    for (int i = 0; i < 5; ++i)
        p.fillRect(width / 10, height / 5 + i * height / 14, width * (3 + i % 3) / 8, height / 40,
                   QColor(180, 184, 190));
    p.fillRect(width * 5 / 8, height * 3 / 4, width / 4, height / 10, accent.lighter(130));
    return image;
}

// Gives the memo a photo file in a folder of its own under root.
inline void givePhoto(Item& item, const QString& root, const QImage& image) {
    const QString folder = root + QLatin1Char('/') + item.id;
    QDir().mkpath(folder);
    item.dir = folder;
    item.photoFile = QStringLiteral("사진.png");
    image.save(folder + QStringLiteral("/사진.png"));
}
