#pragma once
// Which desktop and which kind of session we run in. Screenshot tools, tray colours and global hot keys all
// depend on it; it is read from the environment the session manager gives every program.

#include <QString>

#include <optional>

enum class DesktopKind { gnome, kde, xfce, other };

namespace DesktopSession {

// Tests pretend to run on another desktop or session type; empty in normal use.
inline std::optional<DesktopKind> desktopOverride;
inline std::optional<bool> waylandOverride;

// From $XDG_CURRENT_DESKTOP (a colon-separated list, first known entry wins: "ubuntu:GNOME" is GNOME),
// else $DESKTOP_SESSION.
DesktopKind current();
// The kind for one value of $XDG_CURRENT_DESKTOP.
DesktopKind fromCurrentDesktop(const QString& value);
// "gnome", "kde", "xfce", "other": for log lines.
QString name(DesktopKind kind);

// A Wayland session: $XDG_SESSION_TYPE is "wayland", else $WAYLAND_DISPLAY is set.
bool wayland();

// Whether logind marks this session's screen as locked (the session's LockedHint on the system bus). Without
// a system bus, logind or a session to ask about, the screen counts as unlocked. Waits at most a second.
bool screenLocked();

} // namespace DesktopSession
