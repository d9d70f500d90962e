#pragma once
// Which desktop and which kind of session we run in. Screenshot tools, tray colours and global hot keys all
// depend on it; it is read from the environment the session manager gives every program.

#include <QProcessEnvironment>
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

// The Qt platform to ask for: X11 first ("xcb;wayland", Wayland's own the fallback) in a Wayland session that
// also runs an X server ($DISPLAY, XWayland) where the user named none ($QT_QPA_PLATFORM): the card needs a
// place of its own on screen and no focus, which only X11 gives. None otherwise: Qt's own choice.
std::optional<QString> preferredQtPlatform(const QProcessEnvironment& environment);

// Whether logind marks this session's screen as locked (the session's LockedHint on the system bus). Without
// a system bus, logind or a session to ask about, the screen counts as unlocked. Waits at most a second.
bool screenLocked();

// The session and locale settings (the keys of shellLocale(), DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR) of
// this user's process of one of these names (gnome-shell, …) in this session: it names the same session bus
// as we do, else the same runtime folder; another login of ours, a nested or a test compositor runs on a bus
// of its own, and a process that tells neither is not ours. None when no such process runs. The answer is
// kept: the process table is searched again only once the process found has ended, and at most once a
// minute while none is found.
std::optional<QProcessEnvironment> shellEnvironment(const QStringList& names);
// The same process named by its number and its start ("1234:5678", clock ticks after the boot): one process
// of this boot, never another that is given the number later. Each call checks that it still runs.
std::optional<QString> shellProcess(const QStringList& names);
// When the process started, in clock ticks since the boot: with its number, it names one process, also once
// the number is given again. None when it has ended.
std::optional<qulonglong> startOf(const QString& pid);
// How often the process table was searched (tests), and the kept answers dropped (tests that start a shell).
int shellSearches();
void forgetShell();

// The locale settings (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, those set) of the desktop's shell, which names
// the applications in its lists for the session: those of this user's gnome-shell, plasmashell or
// xfce4-panel on this session bus, else this process's own. Tests give their own.
inline std::optional<QProcessEnvironment> shellLocaleOverride;
QProcessEnvironment shellLocale();

// The languages a GLib program with those locale settings takes translations from, best first, as the
// desktop's lists pick an entry's Name[...]: the first set of LANGUAGE, LC_ALL, LC_MESSAGES and LANG, each
// of its ':'-separated entries followed by its shorter forms ("ko_KR.UTF-8" gives "ko_KR.UTF-8", "ko_KR",
// "ko.UTF-8", "ko"), then "C". At most maxLanguages before "C": no desktop lists more.
inline constexpr int maxLanguages = 32;
QStringList glibLanguages(const QProcessEnvironment& locale);

} // namespace DesktopSession
