#pragma once
// Which file names the system gives to screenshots.

#include <QSet>
#include <QString>
#include <QStringList>

namespace ScreenshotName {

inline const QStringList prefixes{QStringLiteral("스크린샷"), QStringLiteral("Screenshot"),
                                  QStringLiteral("Screen Shot")};
inline const QSet<QString> extensions{QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                      QStringLiteral("heic"), QStringLiteral("pdf")};

// Whether a file name is a screenshot's. Compared in the precomposed form, since file systems may hand
// Korean names back decomposed.
bool matches(const QString& name);

} // namespace ScreenshotName
