#pragma once
// Opening at login through an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop. The
// same kind of entry, with the application's icon, puts Orvalin into the desktop's application list:
// $XDG_DATA_HOME/applications/<identifier>.desktop.

#include <QImage>
#include <QString>

#include <optional>

namespace LoginItem {
// Where the entry for the identifier lives.
QString entryPath(const QString& identifier);
// The entry is there and not hidden.
bool isEnabled(const QString& identifier);
// The entry's text, starting the executable at its path.
QString desktopEntry(const QString& executable);
// Quotes one argument of a desktop entry's Exec line, with the escapes a desktop file then needs.
QString execQuoted(const QString& argument);
// Writes the entry; an error text when it could not.
std::optional<QString> registerApp(const QString& identifier, const QString& executable);
// Removes the entry; an error text when it could not.
std::optional<QString> unregisterApp(const QString& identifier);

// The application list's entry and the icon it names.
QString launcherPath(const QString& identifier);
QString launcherIconPath(const QString& identifier);
QString launcherEntry(const QString& name, const QString& executable, const QString& icon);
// The program an entry's Exec line starts (its first argument, unquoted); none without an Exec line.
std::optional<QString> execProgram(const QByteArray& entry);
struct LauncherOutcome {
    enum class Change { none, written, putRight } change = Change::none;
    QString before; // the program the entry started before it was put right
    std::optional<QString> error;
};
// Writes the launcher when it is missing or starts another program (a launcher that starts this one stays
// as the user may have changed it), and its icon when that is missing.
LauncherOutcome ensureLauncher(const QString& identifier, const QString& name, const QString& executable,
                               const QImage& icon);
} // namespace LoginItem
