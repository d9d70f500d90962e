#pragma once
// The application's alerts in one form, as the desktop draws an application's alerts: the application's
// icon beside a plain-text message and its informative text, the message given a comfortable width rather
// than shrunk to its words. The caller adds the buttons, titled in the interface language.

#include <QString>

class QIcon;
class QMessageBox;
class QWidget;

namespace Alert {

inline constexpr int iconSide = 64;
inline constexpr int textWidth = 260;

// The application's icon, or the desktop theme's generic one while none is set.
QIcon appIcon();

// A new alert with no buttons yet; a parent makes it a sheet of that window once opened window-modal.
QMessageBox* make(const QString& text, const QString& informative = {}, QWidget* parent = nullptr);

} // namespace Alert
