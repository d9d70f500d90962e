#include "platform/ChildProcess.h"

#include "platform/Dispatch.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ChildProcess {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<QByteArray> environmentWith(const QHash<QString, QString>& changes) {
    std::vector<QByteArray> entries;
    for (char** e = environ; e && *e; ++e) {
        const QByteArray entry(*e);
        const int eq = entry.indexOf('=');
        const QString name = QString::fromLocal8Bit(eq < 0 ? entry : entry.left(eq));
        if (!changes.contains(name))
            entries.push_back(entry);
    }
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        entries.push_back(it.key().toLocal8Bit() + '=' + it.value().toLocal8Bit());
    return entries;
}

int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return WTERMSIG(waitStatus);
    return -1;
}

// The running children that end with the program, by process group, for the quit's kill. A child leaves the
// list before it is reaped, so its number is never a group that someone else has come to own.
std::mutex& programChildrenLock() {
    static auto* lock = new std::mutex; // kept for the process: a pool thread may still run at exit
    return *lock;
}
std::set<pid_t>& programChildren() {
    static auto* children = new std::set<pid_t>;
    return *children;
}

// Reaps the child once it has ended (waiting for that when block), first taking it off the list.
bool reapIfEnded(pid_t pid, int& waitStatus, bool block) {
    siginfo_t info{};
    int found;
    while ((found = waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG))) != 0 &&
           errno == EINTR) {
    }
    if (found == 0 && info.si_pid != pid)
        return false; // still running
    {
        const std::lock_guard hold(programChildrenLock());
        programChildren().erase(pid);
    }
    if (found == 0)
        while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
        }
    return true;
}

struct Launch {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* dir; // nullptr: stay
    int out;         // standard output, and standard error unless errors is set
    int errors;      // standard error when discarded (/dev/null), else -1
};

// posix_spawn cannot set the parent-death signal, so these children are forked. The signal follows the
// thread that forks, not the process: it is the calling thread, which run() holds until the child has ended,
// so the signal comes only when this program dies. Answers the child's id, or the errno of what failed.
std::pair<pid_t, int> forkEndingWithProgram(const Launch& launch) {
    // The child may only make calls that are safe after a fork in a threaded program: all it needs is
    // made here. A descriptor below 3 gets a copy above, so that setting up 0-2 overwrites none of them.
    std::vector<int> copies;
    const auto above2 = [&copies](int fd) {
        if (fd < 0 || fd > 2)
            return fd;
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        copies.push_back(copy);
        return copy;
    };
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    copies.push_back(null);
    const int in = above2(null);
    const int out = above2(launch.out);
    const int err = launch.errors >= 0 ? above2(launch.errors) : out;
    int report[2]; // the errno of a failed exec; closed by a successful one
    const auto closeCopies = [&copies] {
        for (const int fd : copies)
            if (fd >= 0)
                close(fd);
    };
    if (in < 0 || out < 0 || err < 0 || pipe2(report, O_CLOEXEC) != 0) {
        const int failed = errno;
        closeCopies();
        return {-1, failed};
    }
    // What the child puts back to the default before it lets signals in: every handler of this program
    // (none may run in the child) and what posix_spawn puts back for the others.
    std::vector<int> defaults{SIGPIPE, SIGTERM, SIGINT};
    for (int sig = 1; sig < SIGRTMIN; ++sig) {
        struct sigaction current {};
        if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &current) == 0 &&
            current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)
            defaults.push_back(sig);
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    // No handler may run in the child before exec: signals wait until the child has put them back.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    sigset_t none;
    sigemptyset(&none);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0); // a group of its own, led by the child
        // Killed when this program dies; if it died already, the child has another parent by now.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(127);
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            (launch.dir && chdir(launch.dir) != 0)) {
            const int failed = errno;
            [[maybe_unused]] const ssize_t told = write(report[1], &failed, sizeof failed);
            _exit(127);
        }
        for (const int sig : defaults)
            sigaction(sig, &byDefault, nullptr);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(launch.program, launch.argv, launch.envp);
        const int failed = errno;
        [[maybe_unused]] const ssize_t told = write(report[1], &failed, sizeof failed);
        _exit(127);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(report[1]);
    closeCopies();
    if (pid < 0) {
        close(report[0]);
        return {-1, forkError};
    }
    setpgid(pid, pid); // here too, so that the group exists before anyone signals it
    int failed = 0;
    ssize_t got;
    while ((got = read(report[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == ssize_t(sizeof failed)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {-1, failed};
    }
    return {pid, 0};
}

// Every other child: spawned from the calling thread.
int spawnPlainly(pid_t& pid, const QByteArray& program, const std::vector<char*>& argv,
                 const std::vector<char*>& envp, const QByteArray* dir, int out, bool discardErrors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (discardErrors)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out, 2);
    if (dir)
        posix_spawn_file_actions_addchdir_np(&actions, dir->constData());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0); // a group of its own, led by the child
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int spawned = posix_spawn(&pid, program.constData(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return spawned;
}

} // namespace

int killProgramChildren() {
    const std::lock_guard hold(programChildrenLock());
    for (const pid_t pid : programChildren())
        kill(-pid, SIGKILL);
    return int(programChildren().size());
}

ChildResult run(const QString& path, const QStringList& args, double timeoutSeconds,
                const std::optional<QString>& cwd, const QHash<QString, QString>& environment,
                bool discardErrors, bool endsWithProgram) {
    ChildResult result;
    if (endsWithProgram && Dispatch::stopRequested()) {
        result.stopped = true;
        result.launchError = QStringLiteral("the program is quitting");
        return result;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.launchError = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }

    const QByteArray program = QFile::encodeName(path);
    std::vector<QByteArray> argBytes{program};
    for (const QString& arg : args)
        argBytes.push_back(arg.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> envBytes = environmentWith(environment);
    std::vector<char*> envp;
    for (QByteArray& e : envBytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const QByteArray dir = cwd ? QFile::encodeName(*cwd) : QByteArray();
    pid_t pid = 0;
    int spawned = 0;
    if (endsWithProgram) {
        const int errors = discardErrors ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
        const auto [child, error] = forkEndingWithProgram(
            {program.constData(), argv.data(), envp.data(), cwd ? dir.constData() : nullptr, fds[1], errors});
        if (errors >= 0)
            close(errors);
        pid = child;
        spawned = error;
        if (!spawned) {
            const std::lock_guard hold(programChildrenLock());
            programChildren().insert(pid);
        }
    } else {
        spawned = spawnPlainly(pid, program, argv, envp, cwd ? &dir : nullptr, fds[1], discardErrors);
    }
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        result.launchError = QString::fromLocal8Bit(std::strerror(spawned));
        return result;
    }
    result.launched = true;

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(qint64(timeoutSeconds * 1000.0));
    const auto grace = std::chrono::milliseconds(qint64(terminateGrace * 1000.0));
    std::optional<Clock::time_point> killAt;   // when SIGKILL follows the SIGTERM
    std::optional<Clock::time_point> giveUpAt; // when the pipe is abandoned after SIGKILL
    int readFd = fds[0];
    bool exited = false;
    int waitStatus = 0;
    char buffer[65536];

    while (readFd >= 0 || !exited) {
        if (!exited)
            exited = reapIfEnded(pid, waitStatus, false);
        const auto now = Clock::now();
        // The program has ended: a helper it left behind holding the pipe gets a moment, not the time limit.
        if (exited && readFd >= 0 && !giveUpAt)
            giveUpAt = now + std::chrono::seconds(1);
        if (!exited && !result.timedOut && now >= deadline) {
            result.timedOut = true;
            kill(-pid, SIGTERM);
            killAt = now + grace;
        }
        // The program quits: the child ends as at its time limit, unless the quit kills it first.
        if (endsWithProgram && !exited && !result.stopped && Dispatch::stopRequested()) {
            result.stopped = true;
            kill(-pid, SIGTERM);
            if (!killAt)
                killAt = now + grace;
        }
        if (killAt && now >= *killAt) {
            kill(-pid, SIGKILL);
            killAt.reset();
            giveUpAt = now + std::chrono::seconds(1);
        }
        if (giveUpAt && now >= *giveUpAt && readFd >= 0) {
            // Something outside the group still holds the pipe: stop listening.
            close(readFd);
            readFd = -1;
        }
        if (readFd < 0) {
            if (!exited) {
                if (giveUpAt) {
                    exited = reapIfEnded(pid, waitStatus, true); // killed: it ends now
                } else {
                    usleep(10000);
                }
            }
            continue;
        }
        pollfd p{readFd, POLLIN, 0};
        const int ready = poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            const ssize_t n = read(readFd, buffer, sizeof buffer);
            if (n > 0) {
                result.out.append(buffer, n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(readFd);
                readFd = -1;
            }
        }
    }
    if (readFd >= 0)
        close(readFd);
    if (!exited)
        reapIfEnded(pid, waitStatus, true);
    // Killed once the program quits: the quit's doing, also when its kill came before this loop saw it.
    if (endsWithProgram && WIFSIGNALED(waitStatus) && Dispatch::stopRequested())
        result.stopped = true;
    result.status = statusOf(waitStatus);
    return result;
}

} // namespace ChildProcess
