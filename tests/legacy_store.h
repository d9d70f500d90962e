#pragma once
// Data folders of the earlier layout ("items"/day/id) with many small text memos, for the migration's
// whole-application test and its benchmark.

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTimeZone>

namespace LegacyStore {

// n memos under data/"items", 100 a day, each a "meta.json" and a "note.txt"; answers the bytes written.
inline qint64 build(const QString& data, int n) {
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    qint64 bytes = 0;
    const QDateTime start(QDate(2025, 1, 1), QTime(0, 0), QTimeZone::utc());
    for (int i = 0; i < n; ++i) {
        const QDateTime at = start.addSecs(qint64(i) * 864);
        QString shortID;
        for (int k = 0, rest = i; k < 6; ++k, rest /= 36)
            shortID.prepend(QChar::fromLatin1(digits[rest % 36]));
        const QString id = at.toString("HHmmss") + "-" + shortID;
        const QString dir = data + "/items/" + at.toString("yyyy-MM-dd") + "/" + id;
        QDir().mkpath(dir);
        const QString text = QStringLiteral("메모 %1: 오늘 본 것을 적어 둔다").arg(i);
        QString escaped = dir;
        escaped.replace("/", "\\/");
        const QByteArray meta =
            QStringLiteral("{\n  \"createdAt\" : \"%1\",\n  \"dir\" : \"%2\",\n  \"id\" : "
                           "\"%3\",\n  \"kind\" : \"text\",\n  \"linkStrength\" : "
                           "\"none\",\n  \"source\" : {\n    \"app\" : \"Safari\"\n  "
                           "},\n  \"text\" : \"%4\"\n}")
                .arg(at.toString("yyyy-MM-ddTHH:mm:ss.000Z"), escaped, id, text)
                .toUtf8();
        write(dir + "/meta.json", meta);
        write(dir + "/note.txt", text.toUtf8());
        bytes += meta.size() + text.toUtf8().size();
    }
    return bytes;
}

// How many "meta.json" files lie under the folder.
inline int metaCount(const QString& root) {
    int count = 0;
    QDirIterator it(root, {QStringLiteral("meta.json")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

} // namespace LegacyStore
