#pragma once
// Window frames remembered under an autosave name in the preferences ("NSWindow Frame " + name, the text
// "x y width height"). Tooling runs remember nothing and always open at the first size.

#include <QString>

class QWidget;

namespace WindowFrames {

// Puts the window at its remembered frame when there is one that still fits a screen; answers whether it did.
bool restore(QWidget* window, const QString& name);
void save(const QWidget* window, const QString& name);
// Saves the frame once moving or resizing has paused: every save writes the preferences file, and a drag
// sends an event per step.
void saveSoon(QWidget* window, const QString& name);
inline double settleDelay = 0.5;
// Centres the window on its screen (the primary one when it has none).
void center(QWidget* window);
// The memo browser's window background, then the remembered frame or, without one, the centre of the screen.
void dress(QWidget* window, const QString& name);

} // namespace WindowFrames
