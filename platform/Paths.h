#pragma once
// The user's folders on the Linux desktop (XDG base directories and user dirs).

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace Paths {

// Tests point the home folder elsewhere; empty in normal use.
inline std::optional<QString> homeOverride;

QString home();
// $XDG_DATA_HOME, else home/.local/share
QString dataHome();
// $XDG_CONFIG_HOME, else home/.config
QString configHome();
// $XDG_STATE_HOME, else home/.local/state
QString stateHome();
// $XDG_CACHE_HOME, else home/.cache
QString cacheHome();
// The system's data folders: $XDG_DATA_DIRS, else /usr/local/share and /usr/share.
QStringList dataDirs();
// $XDG_RUNTIME_DIR, else the temporary folder
QString runtimeDir();
// The desktop and pictures folders from user-dirs.dirs; literally Desktop and Pictures under a home override.
QString desktopDir();
QString picturesDir();

// The folder for the named XDG user dir key ("DESKTOP", "PICTURES"), or the fallback under home.
QString userDir(const QString& key, const QString& fallback);
// The folder GLib gives programs for the key (g_get_user_special_dir): the last XDG_<key>_DIR line of
// user-dirs.dirs, "$HOME" and what follows it or an absolute path, taken as it stands (home itself
// included); none without such a line. GTK programs (GNOME Shell among them) fall back to their own folder
// then. Literally Pictures (or the key's fallback) under a home override.
std::optional<QString> glibUserDir(const QString& key, const QString& fallback);
// Told why user-dirs.dirs was passed over when something other than a readable file stands there (the
// application logs it); nothing by default.
inline std::function<void(const QString& why)> onUnreadable;

} // namespace Paths
