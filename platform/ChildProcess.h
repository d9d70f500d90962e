#pragma once
// Runs one outside program to its end or its time limit: an argument list (never a shell), standard output
// and standard error in one pipe, and its own process group, so that a time limit ends the program together
// with every helper it started, and a helper left holding the pipe cannot keep the caller waiting. A child
// that must not outlive this program (a long transcription) ends with it: a quit ends its group, and a kill
// of this program ends the group too. No program started here holds a descriptor of ours beyond 0-2.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

struct ChildResult {
    int status = -1; // exit status; the signal number when a signal ended it; -1 when it never ran
    QByteArray out;  // standard output and standard error as they came
    bool launched = false;
    QString launchError; // why it did not start
    bool timedOut = false;
    bool stopped = false; // ended, or never started, because this program quits
};

namespace ChildProcess {

// Seconds between the polite end (SIGTERM to the group) and the forced one (SIGKILL).
inline double terminateGrace = 2.0;
// Seconds a child that ends with the program still has once the quit has begun, counted from the quit's
// start or from its own, whichever came later; none is started once this much of the quit has passed. One
// that finishes sooner (a short recording's transcription) gives its answer within the quit's wait.
inline double quitAllowance = 0.5;
// Whether close_range(2) is tried first (tests turn it off to try the way for older kernels).
inline bool kernelClosesRanges = true;

// Runs path with args, blocking the calling thread. environment entries replace inherited values. With
// discardErrors, standard error goes nowhere and out holds standard output alone (for output that is parsed).
// With endsWithProgram, the quit (Dispatch::requestStop) ends the child's group as a time limit does once
// quitAllowance has passed, a child is not started after that, and the child's whole group ends when this
// program dies, however it dies: a small keeper process stands between, waits for the child, and passes its
// ending on as its own.
ChildResult run(const QString& path, const QStringList& args, double timeoutSeconds,
                const std::optional<QString>& cwd = std::nullopt,
                const QHash<QString, QString>& environment = {}, bool discardErrors = false,
                bool endsWithProgram = false);

// Kills the groups of the running children started with endsWithProgram at once: the quit's last word to
// one that did not end when asked. Answers how many it killed.
int killProgramChildren();

// Whether the quit has gone so far that a child ending with the program is no longer started.
bool tooLateToStart();

// Starts path with args detached, in a session of its own: not waited for, and free to outlive this program.
// Its standard input, output and error are /dev/null; environment entries replace inherited values. Answers
// why it did not start, or none.
std::optional<QString> startDetached(const QString& path, const QStringList& args,
                                     const QHash<QString, QString>& environment = {});

// Closes every descriptor from lowest up, or with onExec marks it close-on-exec. Safe between fork and exec
// in a threaded program (no allocation, no lock).
void releaseDescriptorsFrom(int lowest, bool onExec);

} // namespace ChildProcess
