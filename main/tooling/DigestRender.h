#pragma once
// The daily summary mail for six fixed sample memos, grouped and then ungrouped, in one HTML file.

#include "foundation/Item.h"
#include "mail/Digest.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace DigestRender {

QList<Item> fixtures(const QDateTime& now);
Digest::Result result();
// Writes the file; answers "wrote <path> (<n> chars)".
QString render(const QString& path);

} // namespace DigestRender
