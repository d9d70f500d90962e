#pragma once
// Opening at login through an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop. The
// same kind of entry, with the application's icon, puts Orvalin into the desktop's application list:
// $XDG_DATA_HOME/applications/<identifier>.desktop.

#include <QImage>
#include <QString>
#include <QStringList>

#include <optional>

namespace LoginItem {
// No desktop entry comes near this; one larger is not read, and left as it is.
inline constexpr qint64 maxEntryBytes = 1024 * 1024;
// Where the entry for the identifier lives.
QString entryPath(const QString& identifier);
// The entry is there and not hidden.
bool isEnabled(const QString& identifier);
// The entry's text, starting the executable at its path.
QString desktopEntry(const QString& executable);
// Quotes one argument of a desktop entry's Exec line, with the escapes a desktop file then needs.
QString execQuoted(const QString& argument);
// The Exec value (as written in the file) that starts the executable.
QString execValue(const QString& executable);
// Writes the entry; an error text when it could not.
std::optional<QString> registerApp(const QString& identifier, const QString& executable);
// Removes the entry; an error text when it could not.
std::optional<QString> unregisterApp(const QString& identifier);

// The application list's entry and the icon it names.
QString launcherPath(const QString& identifier);
QString launcherIconPath(const QString& identifier);
QString launcherEntry(const QString& executable, const QString& icon);
// The launcher's Name as the desktop's lists show it to a session speaking those languages (best first,
// as DesktopSession::glibLanguages gives them): its first Name[language] of them, else its Name; none
// without a launcher or without a Name.
std::optional<QString> launcherName(const QString& identifier, const QStringList& languages);
// The program an entry's Exec line starts (its first argument, unquoted, past an `env` and its variables);
// none without an Exec line or with one that cannot be read as the desktop reads it.
std::optional<QString> execProgram(const QByteArray& entry);

struct LauncherOutcome {
    enum class Change { none, written, putRight, renewed } change = Change::none;
    QString before; // the program the entry started before it was put right
    std::optional<QString> error;
};
// Writes the launcher when it is missing, and its icon when that is missing. An entry that is there stays
// the user's: only one whose program is gone, or whose Exec line starts nothing, gets this program in its
// Exec and TryExec lines, each Exec line of its group from its own words, every other byte kept; one taken
// off the list (Hidden, NoDisplay) stays as it is; one exactly as an earlier version of ours wrote it is
// written anew. One that cannot be read within maxEntryBytes is left as it is, with why in the error.
LauncherOutcome ensureLauncher(const QString& identifier, const QString& executable, const QImage& icon);
// The autostart entry, when there is one and it is on, put right as the launcher is; never made here.
LauncherOutcome mendLoginEntry(const QString& identifier, const QString& executable);
} // namespace LoginItem
