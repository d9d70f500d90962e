#pragma once
// Opening at login through an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop.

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
} // namespace LoginItem
