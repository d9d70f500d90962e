#pragma once
// Hands a hot-key press from `Orvalin --hot-key <name>` (what the desktop's own shortcuts run), and a second
// launch ("show"), to the running copy of the same edition: a local socket in the user's runtime folder,
// named after the bundle identifier, answering only processes of the same user.

#include <QString>

#include <functional>
#include <optional>

class QObject;

namespace HotKeyRelay {

// $XDG_RUNTIME_DIR/<identifier>.hotkey
QString socketPath(const QString& identifier);
// What a second launch hands over: the running copy opens its memo list.
inline const QString showName = QStringLiteral("show");

// Listens for what is handed over; onMessage gets each name it takes on the GUI thread: "show", and with
// hotKeys on "open", "text" and "voice" (other names are answered as unknown). Nothing, or why it could
// not listen. The listener lives as long as parent, or until stopListening; its socket is put back when
// it goes missing meanwhile, and at most maxConnections callers are held at a time (the oldest goes).
std::optional<QString> listen(const QString& identifier, bool hotKeys,
                              std::function<void(const QString& name)> onMessage, QObject* parent);
// Takes the socket away, as a quit begins: a launch meanwhile finds no one to hand over to and waits for
// this copy to end instead of being told "ok" by a copy that is going.
void stopListening(QObject* parent);
inline int maxConnections = 16;
// How often the socket is checked to be in its place, in milliseconds.
inline int checkIntervalMs = 5000;
// Hands name to the running copy and waits for its word; nothing, or why it did not arrive.
std::optional<QString> send(const QString& identifier, const QString& name, int timeoutMs = 3000);

// `--hot-key <name>`: hands "open", "text" or "voice" to the running copy (0, else logged and 1); "remove"
// takes the desktop shortcuts we added off the user's list (0, else 1). Anything else: 2.
int runCommand(const QString& name, const std::function<void(const QString&)>& print);

} // namespace HotKeyRelay
