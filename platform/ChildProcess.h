#pragma once
// Runs one outside program to its end or its time limit: an argument list (never a shell), standard output
// and standard error in one pipe, and its own process group, so that a time limit ends the program together
// with every helper it started, and a helper left holding the pipe cannot keep the caller waiting.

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
};

namespace ChildProcess {

// Seconds between the polite end (SIGTERM to the group) and the forced one (SIGKILL).
inline double terminateGrace = 2.0;

// Runs path with args, blocking the calling thread. environment entries replace inherited values. With
// discardErrors, standard error goes nowhere and out holds standard output alone (for output that is parsed).
ChildResult run(const QString& path, const QStringList& args, double timeoutSeconds,
                const std::optional<QString>& cwd = std::nullopt,
                const QHash<QString, QString>& environment = {}, bool discardErrors = false);

} // namespace ChildProcess
