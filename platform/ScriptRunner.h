#pragma once
// AppleScript exchanges with other applications. The scripts are run by "osascript" where it exists; on
// this desktop it usually does not, and every run fails with "AppleScript unavailable".

#include "platform/Dispatch.h"

#include <QString>

#include <optional>

struct ScriptResult {
    std::optional<QString> text; // the script's result as text; none when it gave none or failed
    bool failed = false;
    int errorNumber = 0; // the script error's number; 0 when it has none
    QString errorMessage;
};

namespace ScriptRunner {

// Where to look for the runner; empty means "osascript" on PATH. Tests point it at a stand-in.
inline QString runnerPath;
// An exchange that takes longer than this is ended.
inline double timeoutSeconds = 120.0;

// The runner's path when there is one.
std::optional<QString> runner();
// Runs the script source and waits for its answer. Blocks: call it on appleScriptQueue().
ScriptResult run(const QString& source);
// The same, with the answer written in AppleScript's source form ({"a", 3, date "…"}) rather than as
// readable text, so that lists, texts and dates keep their shape.
ScriptResult runForSourceForm(const QString& source);

} // namespace ScriptRunner

// The one queue on which every AppleScript exchange runs, one at a time, in the order queued.
SerialQueue& appleScriptQueue();
