#include "selftest/Projections.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace SelfTest {

QStringList journalLines(const QString& text) {
    return text.split(u'\n', Qt::SkipEmptyParts);
}

std::optional<QJsonObject> journalLineObject(const QString& line) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QString> journalLineID(const QJsonObject& object) {
    const QJsonValue id = object.value(QStringLiteral("id"));
    if (!id.isString())
        return std::nullopt;
    return id.toString();
}

QStringList memoIDs(const QList<Item>& items) {
    QStringList ids;
    ids.reserve(items.size());
    for (const Item& item : items)
        ids << item.id;
    return ids;
}

} // namespace SelfTest
