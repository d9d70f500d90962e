#pragma once
// Pictures of the update window and the notice window over fixed sample data, at twice their point size,
// and the samples themselves (the self-test builds its own windows from them).

#include "update/Updater.h"

#include <QImage>
#include <QString>
#include <QUrl>

class QWidget;

namespace UpdateRender {

const QUrl& sampleLink();
QImage sampleImage();
Updater::Entry sampleEntry();
Updater::Notice sampleNotice();

QString renderUpdate(const QString& path, bool plain);
QString renderNotice(const QString& path);
// The window with its title band, drawn at twice its size; answers
// "wrote <path> <w>x<h> visible=<bool>" or why nothing was written.
QString png2x(QWidget* window, const QString& path);

} // namespace UpdateRender
