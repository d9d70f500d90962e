#pragma once
// Runs one outside program to its end or its time limit: an argument list (never a shell), standard output
// and standard error in one pipe, and its own process group, so that a time limit ends the program together
// with every helper it started, and a helper left holding the pipe cannot keep the caller waiting. A child
// that must not outlive this program (a long transcription) ends with it: a quit ends its group, and a kill
// of this program kills it.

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

// Runs path with args, blocking the calling thread. environment entries replace inherited values. With
// discardErrors, standard error goes nowhere and out holds standard output alone (for output that is parsed).
// With endsWithProgram, the quit (Dispatch::requestStop) ends the child's group as a time limit does, a child
// is not started once the quit has begun, and the child is killed when this program dies, however it dies.
ChildResult run(const QString& path, const QStringList& args, double timeoutSeconds,
                const std::optional<QString>& cwd = std::nullopt,
                const QHash<QString, QString>& environment = {}, bool discardErrors = false,
                bool endsWithProgram = false);

// Kills the groups of the running children started with endsWithProgram at once: the quit's last word to
// one that did not end when asked. Answers how many it killed.
int killProgramChildren();

} // namespace ChildProcess
