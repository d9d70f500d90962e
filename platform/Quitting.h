#pragma once
// Quitting never waits on background work: once a stop is asked for, long jobs (imports, syncs) end at their
// next safe point between two steps, leaving nothing half-done that their next run would not finish. Part of
// Dispatch, which counts the work it runs.

namespace Dispatch {

void requestStop();
bool stopRequested();
// Clears the request (tests that stop a job and run it again in the same process).
void clearStop();
// Waits until no job of inBackground and no block of any SerialQueue is queued or running, for at most the
// given number of seconds; answers whether everything has ended.
bool waitForBackground(double seconds);

} // namespace Dispatch
