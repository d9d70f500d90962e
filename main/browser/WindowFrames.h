#pragma once
// Window frames remembered under an autosave name in the preferences ("NSWindow Frame " + name, the text
// "x y width height"). Tooling runs pass no name and always open at the first size.

#include <QString>

class QWidget;

namespace WindowFrames {

// Puts the window at its remembered frame when there is one that still fits a screen; answers whether it did.
bool restore(QWidget* window, const QString& name);
void save(const QWidget* window, const QString& name);
// Centres the window on its screen (the primary one when it has none).
void center(QWidget* window);

} // namespace WindowFrames
