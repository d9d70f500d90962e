#include "mail/Digest.h"

#include <QString>
#include <QStringList>

namespace Digest {

bool bodyHasNoImage(const QByteArray& body) {
    // Legacy and readable photo names and item roots, with their slashes, keep photos and paths at home.
    static const QStringList markers = {
        QStringLiteral("\"type\":\"image\""),
        QStringLiteral("base64"),
        QStringLiteral("data:image"),
        QStringLiteral("photo.png"),
        QStringLiteral("photo.jpg"),
        QStringLiteral("photo.heic"),
        QStringLiteral("/items/"),
        QStringLiteral("사진.png"),
        QStringLiteral("사진.jpg"),
        QStringLiteral("사진.heic"),
        QStringLiteral("/오발린 메모/"),
        QStringLiteral("/애플 메모/"),
        QStringLiteral("/스티커 메모/"),
    };
    const QString text = QString::fromUtf8(body).toLower();
    for (const QString& marker : markers)
        if (text.contains(marker))
            return false;
    return body.size() < bodyLimit;
}

} // namespace Digest
