#pragma once
// Which file names the system gives to screenshots.

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace ScreenshotName {

inline const QStringList prefixes{QStringLiteral("스크린샷"), QStringLiteral("Screenshot"),
                                  QStringLiteral("Screen Shot")};
inline const QSet<QString> extensions{QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                      QStringLiteral("heic"), QStringLiteral("pdf")};

// The desktop's screenshot tool's own name starts in the user's language ("Bildschirmfoto vom" for GNOME in
// German), read once; tests set the override.
inline std::optional<QStringList> toolPrefixesOverride;
QStringList toolPrefixes();

// Whether a file name is a screenshot's. Compared in the precomposed form, since file systems may hand
// Korean names back decomposed.
bool matches(const QString& name);

} // namespace ScreenshotName
