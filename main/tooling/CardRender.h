#pragma once
// The memo card and the memo text editor in their typical states, drawn off screen onto one captioned
// sheet, and the drawn thumbnail the developer tools use in place of a screenshot.

#include "capture/Card.h"

#include <QImage>
#include <QString>

#include <optional>

class QWidget;

namespace CardRender {

// A new 640 × 400 stand-in for a screenshot thumbnail.
QImage fixtureThumb();
// The widget drawn off screen at its own size (one pixel per point); none when nothing could be drawn.
std::optional<QImage> snapshot(QWidget* view);
std::optional<QImage> cardImage(CardState state, bool withThumb);
std::optional<QImage> editorImage(const std::optional<QString>& text);
// Writes the seven-panel sheet; answers "wrote <path> <W>x<H>".
QString render(const QString& path);

} // namespace CardRender
