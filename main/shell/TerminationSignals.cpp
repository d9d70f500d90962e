#include "shell/TerminationSignals.h"

#include "capture/Transcriber.h"
#include "foundation/Log.h"
#include "platform/Dispatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <X11/ICE/ICElib.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {
int pipeFds[2] = {-1, -1};
volatile sig_atomic_t lastSignal = 0;
QElapsedTimer sinceSignal; // on the GUI thread only

// Qt turns the session manager's word to end into a Quit event, whose handling closes every window first.
class QuitAsQuitDoes : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Quit || watched != QCoreApplication::instance())
            return false;
        log(QStringLiteral("session: asked to end; quitting"));
        QCoreApplication::exit(0);
        return true;
    }
};

// libICE's own handler ends the process (exit, from the GUI thread, in the middle of whatever runs) when the
// connection to the session manager breaks: the manager went away, or closed it after telling us to end.
// The application ends as Quit ends it instead.
void onSessionManagerGone(IceConn) {
    static bool told = false;
    if (!std::exchange(told, true))
        log(QStringLiteral("session: the session manager's connection broke; quitting"));
    QCoreApplication::exit(0);
}

void onSignal(int number) {
    lastSignal = number;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[0], &byte, 1);
}
} // namespace

namespace TerminationSignals {

void catchEarly() {
    if (pipeFds[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeFds) != 0)
        return;
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK); // drained until empty, never waited on
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // A closed terminal or an ended session: by default the process would die at once, mid-write.
    ::sigaction(SIGHUP, &action, nullptr);
}

void install() {
    static bool listening = false;
    if (listening || !QCoreApplication::instance())
        return;
    catchEarly();
    if (pipeFds[0] < 0)
        return;
    listening = true;
    // A signal that came before is read at once: its byte waits in the pipe.
    auto* notifier = new QSocketNotifier(pipeFds[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char buffer[16];
        while (::read(pipeFds[1], buffer, sizeof buffer) > 0) {
        }
        if (!sinceSignal.isValid())
            sinceSignal.start();
        log(QStringLiteral("signal ") + QString::number(int(lastSignal)) + ": quitting");
        // exit, not quit: Qt 6's quit first closes every window, and a closing window acts as if the user had
        // closed it (the first-run location window would record a decision nobody made).
        QCoreApplication::exit(0);
    });
}

void followSessionManager(std::function<void()> save) {
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!gui)
        return;
    gui->installEventFilter(new QuitAsQuitDoes(gui));
    IceSetIOErrorHandler(onSessionManagerGone);
    // Direct: the manager waits for the answer, which is given when the handler returns.
    QObject::connect(
        gui, &QGuiApplication::commitDataRequest, gui, [save](QSessionManager&) { save(); },
        Qt::DirectConnection);
}

bool received() {
    return lastSignal != 0;
}

long long msSinceSignal() {
    return sinceSignal.isValid() ? sinceSignal.elapsed() : -1;
}

bool waitAtQuit() {
    // A transcript that comes back within the wait for background work is still written into its memo; one
    // that comes later is made again at the next start.
    QElapsedTimer waited;
    waited.start();
    const QStringList out = Dispatch::answersAwaited();
    for (const QString& what : out)
        log(QStringLiteral("quit: waiting up to %1 s for the answer to ").arg(answerWait) + what);
    bool ended = false;
    for (;;) {
        const double seconds = double(waited.elapsed()) / 1000.0;
        const double left = backgroundWait - seconds;
        ended = Dispatch::waitForBackground(std::clamp(left, 0.0, 0.05));
        // Past the bounded wait, what the quit still waits for holds it: a mail's answer, for a bounded time,
        // and the records, whose first half is on disk, however long they take.
        const bool past = ended || left <= 0;
        bool answered = Dispatch::waitForAnswers(past ? std::clamp(answerWait - seconds, 0.0, 0.05) : 0.0);
        if (!answered && seconds >= answerWait) {
            for (const QString& what : Dispatch::giveUpAnswers())
                log(QStringLiteral("quit: no answer within %1 s to ").arg(answerWait) + what +
                    "; its outcome is unknown: kept as not sent, and sent again when its retry is due");
            answered = true;
        }
        const bool recorded = Dispatch::waitForRecords(past && answered ? 0.05 : 0.0);
        Transcriber::deliverArrived();
        if (past && answered && recorded)
            break;
    }
    if (!out.isEmpty())
        log(QStringLiteral("quit: waited %1 ms for the mail's answer and its record").arg(waited.elapsed()));
    if (!ended) {
        // A transcription tool that did not end when asked is killed now, and what it wrote removed.
        Transcriber::killForQuit(0.25);
        ended = Dispatch::waitForBackground(0);
    }
    if (!ended)
        log(QStringLiteral("quit: background work still running, not waited for"));
    return ended;
}

} // namespace TerminationSignals
