#pragma once
// Pictures of the application's windows over sample data, each under a caption, on one sheet per PNG
// file: the memo list, the detail window, the screenshot-location window, the import windows and Ask.

#include <QImage>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

class QWidget;

namespace ArchiveRender {

using Shot = std::pair<QString, std::optional<QImage>>;

// The window's content drawn off screen (never shown) at its size in points; none when it has no size.
std::optional<QImage> snapshotWindow(QWidget* window);
// Draws the shots that have a picture in one column (or one row) under their captions and writes the sheet
// as PNG; answers "wrote <path> <W>x<H>" with the sheet's size in points, whether or not the write worked.
QString stack(const QList<Shot>& shots, const QString& path, bool horizontal = false);

QString renderArchive(const QString& path);
QString renderDetail(const QString& path);
QString renderScreenshotLocation(const QString& path);
QString renderImport(const QString& path);
QString renderAsk(const QString& path);

// The path with its last extension replaced by suffix (appended when it has none).
QString derivedPath(const QString& path, const QString& suffix);

} // namespace ArchiveRender
