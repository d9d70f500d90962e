#pragma once
// SIGTERM, SIGINT and SIGHUP end the application the way Quit does: the handler only writes a byte to a pipe,
// and the GUI thread reads it and asks the application to quit, so the termination steps run as usual. So
// does the desktop's session manager when it ends the session.

#include <functional>

namespace TerminationSignals {
// Catches the signals from the first moment of the start, before the application object exists: one that
// comes while the start waits is kept, and taken in as the event loop runs.
void catchEarly();
// Installs the handlers once (catching them first if that was not done); needs the application object.
void install();
// Whether an ending signal has arrived: work that holds the GUI thread (the storage migration at launch)
// stops at its next safe point, and the quit follows as soon as the event loop runs.
bool received();
// Milliseconds since the GUI thread took in an ending signal; -1 when none came.
long long msSinceSignal();
// The desktop's session manager (XSMP, which GNOME, KDE and XFCE speak): when it asks for what is unsaved
// before the session ends, `save` runs; when it ends the application, the application ends as Quit ends it
// (not by closing every window first as if the user had closed them). Needs the application object.
void followSessionManager(std::function<void()> save);

// How long a quit waits for background work that can be done again, and for the answer to a mail that is out
// (a request whose effect cannot be taken back); a record whose first half is on disk is waited for to its
// end.
inline double backgroundWait = 1.0;
inline double answerWait = 10.0;
// The quit's wait, once its event loop has ended and the stop is asked for. A mail whose answer has not come
// by then is recorded as not sent ("outcome unknown"), to be sent again when its retry is due. Answers
// whether every background job has ended.
bool waitAtQuit();
} // namespace TerminationSignals
