#pragma once
// SIGTERM, SIGINT and SIGHUP end the application the way Quit does: the handler only writes a byte to a pipe,
// and the GUI thread reads it and asks the application to quit, so the termination steps run as usual.

namespace TerminationSignals {
// Installs the handlers once; needs the application object.
void install();
// Whether an ending signal has arrived: work that holds the GUI thread (the storage migration at launch)
// stops at its next safe point, and the quit follows as soon as the event loop runs.
bool received();
// Milliseconds since the GUI thread took in an ending signal; -1 when none came.
long long msSinceSignal();
} // namespace TerminationSignals
