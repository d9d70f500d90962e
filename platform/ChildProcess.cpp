#include "platform/ChildProcess.h"

#include "platform/Dispatch.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

timespec monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

double secondsBetween(const timespec& from, const timespec& to) {
    return double(to.tv_sec - from.tv_sec) + double(to.tv_nsec - from.tv_nsec) / 1e9;
}

// What a forked child puts back to the default before it lets signals in: every handler of this program
// (none may run in the child) and what posix_spawn puts back for the others. Gathered before the fork.
std::vector<int> signalsToDefault() {
    std::vector<int> defaults{SIGPIPE, SIGTERM, SIGINT};
    for (int sig = 1; sig < SIGRTMIN; ++sig) {
        struct sigaction current {};
        if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &current) == 0 &&
            current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)
            defaults.push_back(sig);
    }
    return defaults;
}

// In the child, just before exec: the default signal handling and no signal held back.
void signalsAsAtStart(const std::vector<int>& defaults) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (const int sig : defaults)
        sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void reportAndExit(int report, int error) {
    [[maybe_unused]] const ssize_t told = write(report, &error, sizeof error);
    _exit(127);
}

// Once the tool has ended by itself, what it started in its group is ended too: asked first, then killed
// once the grace has passed. The keeper steps into this program's group for that, so that it can tell when
// nothing else is left and end the rest without ending itself; the tool's orphans come to it (it is their
// subreaper), so that each one ended is reaped at once rather than counted as left.
void endWhatIsLeft(pid_t parent, double grace) {
    const pid_t group = getpid();
    const pid_t parentGroup = getpgid(parent);
    if (parentGroup < 0 || setpgid(0, parentGroup) != 0) {
        kill(0, SIGTERM); // held back here: at least asked
        return;
    }
    const auto reap = [] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    };
    reap();
    if (kill(-group, SIGTERM) != 0)
        return; // nothing was left
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGCHLD);
    // Until the group is empty, each ended one reaped; false when that took the whole time.
    const auto emptied = [&](double seconds) {
        const timespec from = monotonicNow();
        for (;;) {
            reap();
            if (kill(-group, 0) != 0)
                return true;
            if (secondsBetween(from, monotonicNow()) >= seconds)
                return false;
            const timespec poll{0, 10 * 1000 * 1000};
            sigtimedwait(&wake, nullptr, &poll);
        }
    };
    if (emptied(grace))
        return;
    kill(-group, SIGKILL);
    emptied(grace); // the killed are reaped here, not left to whoever would adopt them
}

// The tool's stand-in towards this program. It leads the group, starts the tool in it and waits for it,
// ending the way the tool ended; when this program dies, however it dies, it ends the whole group, and when
// the tool ends, what the tool left in it, so that nothing the tool started is left behind. Signals stay held
// back here: the group's SIGTERM (a time limit, the quit) is the tool's to answer, and the keeper only
// follows it once the tool has ended by it.
[[noreturn]] void keep(const Launch& launch, pid_t parent, int in, int out, int err, int report,
                       const std::vector<int>& defaults) {
    setpgid(0, 0); // a group of its own, led by the keeper
    // The death of this program comes as SIGHUP; if it died already, the keeper has another parent by now.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGHUP, &byDefault, nullptr);  // neither ignored (it would be dropped) nor handled
    sigaction(SIGCHLD, &byDefault, nullptr); // ignored, the tool would not be left to wait for
    if (prctl(PR_SET_PDEATHSIG, SIGHUP) != 0 || getppid() != parent)
        _exit(127);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || (launch.dir && chdir(launch.dir) != 0))
        reportAndExit(report, errno);
    // Nothing of this program's stays open here beyond 0-2 and the report (as 3, closed by a good exec).
    if (report != 3 && dup3(report, 3, O_CLOEXEC) < 0)
        reportAndExit(report, errno);
    ChildProcess::releaseDescriptorsFrom(4, false);
    const pid_t keeper = getpid();
    const pid_t tool = fork();
    if (tool == 0) {
        // Killed should the keeper be killed alone.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != keeper)
            _exit(127);
        signalsAsAtStart(defaults);
        execve(launch.program, launch.argv, launch.envp);
        reportAndExit(3, errno);
    }
    if (tool < 0)
        reportAndExit(3, errno);
    for (int fd = 0; fd <= 3; ++fd)
        close(fd);

    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGCHLD);
    sigaddset(&wake, SIGHUP);
    const double grace = 0.5; // for the tool to end politely once this program has died
    bool orphaned = false;
    timespec orphanedAt{};
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(tool, &status, WNOHANG);
        if (ended == tool || (ended < 0 && errno != EINTR))
            break;
        const timespec now = monotonicNow();
        if (!orphaned && getppid() != parent) {
            orphaned = true;
            orphanedAt = now;
            kill(0, SIGTERM);
        }
        if (orphaned && secondsBetween(orphanedAt, now) >= grace)
            kill(0, SIGKILL); // the keeper with them
        // The signals wake it; the poll is for one that was lost.
        const timespec poll{0, 100 * 1000 * 1000};
        sigtimedwait(&wake, nullptr, &poll);
    }
    if (orphaned)
        kill(0, SIGKILL); // what the tool started goes with it
    endWhatIsLeft(parent, grace);
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    // Ended by a signal: the keeper ends by the same one, so that the caller sees the tool's own ending.
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    sigaction(sig, &byDefault, nullptr);
    kill(getpid(), sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + sig);
}

// posix_spawn cannot set the parent-death signal, so these children are forked. The signal follows the
// thread that forks, not the process: it is the calling thread, which run() holds until the child has ended,
// so the signal comes only when this program dies. The child is the keeper (above), the tool its child.
// Answers the keeper's id, or the errno of what failed.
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
    int report[2]; // the errno of a failed start; closed by a successful exec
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
    const int reportOut = above2(report[1]);
    const std::vector<int> defaults = signalsToDefault();
    // No handler may run in the child: signals wait until the tool has put them back.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t parent = getpid();
    const pid_t pid = reportOut >= 0 ? fork() : -1;
    if (pid == 0)
        keep(launch, parent, in, out, err, reportOut, defaults);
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
// What exec takes, made before a fork: the child may not allocate.
struct ExecArguments {
    ExecArguments(const QString& path, const QStringList& args, const QHash<QString, QString>& environment)
        : program(QFile::encodeName(path)), envBytes(environmentWith(environment)) {
        argBytes.push_back(program);
        for (const QString& arg : args)
            argBytes.push_back(arg.toUtf8());
        for (QByteArray& a : argBytes)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (QByteArray& e : envBytes)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    ExecArguments(const ExecArguments&) = delete;
    ExecArguments& operator=(const ExecArguments&) = delete;
    QByteArray program;
    std::vector<QByteArray> argBytes;
    std::vector<QByteArray> envBytes;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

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
    // Nothing else this program holds open goes to the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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

void releaseDescriptorsFrom(int lowest, bool onExec) {
    if (kernelClosesRanges && close_range(unsigned(lowest), ~0U, onExec ? CLOSE_RANGE_CLOEXEC : 0) == 0)
        return;
    const auto release = [onExec](int fd) {
        if (!onExec) {
            close(fd);
        } else if (const int flags = fcntl(fd, F_GETFD); flags >= 0) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    };
    // An older kernel: each open descriptor, read from /proc without allocating.
    if (const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        alignas(dirent64) char buffer[4096];
        ssize_t got;
        while ((got = getdents64(dir, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                int fd = 0;
                bool number = entry->d_name[0] != '\0';
                for (const char* c = entry->d_name; number && *c; ++c) {
                    number = *c >= '0' && *c <= '9' && fd < 100000000;
                    fd = fd * 10 + (*c - '0');
                }
                if (number && fd >= lowest && fd != dir)
                    release(fd);
            }
        }
        close(dir);
        return;
    }
    // Nor /proc: every number the limit allows.
    rlimit limit{};
    const rlim_t highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? std::min<rlim_t>(limit.rlim_cur, rlim_t(1) << 20)
                               : 65536;
    for (rlim_t fd = rlim_t(lowest); fd < highest; ++fd)
        release(int(fd));
}

std::optional<QString> startDetached(const QString& path, const QStringList& args,
                                     const QHash<QString, QString>& environment) {
    const ExecArguments exec(path, args, environment);
    const QByteArray& program = exec.program;
    const std::vector<char*>& argv = exec.argv;
    const std::vector<char*>& envp = exec.envp;

    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    int report[2]; // the errno of a failed start; closed by a successful exec
    if (null < 0 || pipe2(report, O_CLOEXEC) != 0) {
        const int failed = errno;
        if (null >= 0)
            close(null);
        return QString::fromLocal8Bit(std::strerror(failed));
    }
    // Set up before the fork: the children make only calls that are safe after it.
    const int nullAbove = null > 2 ? null : fcntl(null, F_DUPFD_CLOEXEC, 3);
    const int reportAbove = report[1] > 2 ? report[1] : fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    const std::vector<int> defaults = signalsToDefault();
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    // Two forks: the program's parent ends at once, so that nobody here waits for it and it outlives us.
    const pid_t middle = nullAbove >= 0 && reportAbove >= 0 ? fork() : -1;
    if (middle == 0) {
        setsid();
        const pid_t pid = fork();
        if (pid == 0) {
            if (dup2(nullAbove, 0) < 0 || dup2(nullAbove, 1) < 0 || dup2(nullAbove, 2) < 0)
                reportAndExit(reportAbove, errno);
            releaseDescriptorsFrom(3, true); // the report stays open until the exec
            signalsAsAtStart(defaults);
            execve(program.constData(), argv.data(), envp.data());
            reportAndExit(reportAbove, errno);
        }
        if (pid < 0)
            reportAndExit(reportAbove, errno);
        _exit(0);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(null);
    close(report[1]);
    if (nullAbove >= 0 && nullAbove != null)
        close(nullAbove);
    if (reportAbove >= 0 && reportAbove != report[1])
        close(reportAbove);
    if (middle < 0) {
        close(report[0]);
        return QString::fromLocal8Bit(std::strerror(forkError));
    }
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    int failed = 0;
    ssize_t got;
    while ((got = read(report[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == ssize_t(sizeof failed))
        return QString::fromLocal8Bit(std::strerror(failed));
    return std::nullopt;
}

bool tooLateToStart() {
    return Dispatch::stopRequested() && Dispatch::secondsSinceStop() >= quitAllowance;
}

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
    if (endsWithProgram && tooLateToStart()) {
        result.stopped = true;
        result.launchError = QStringLiteral("the program is quitting");
        return result;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.launchError = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }

    const ExecArguments exec(path, args, environment);
    const QByteArray& program = exec.program;
    const std::vector<char*>& argv = exec.argv;
    const std::vector<char*>& envp = exec.envp;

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
        // The program quits: the child gets quitAllowance from the quit's start or its own, whichever came
        // later, then ends as at its time limit, unless the quit kills it first.
        if (endsWithProgram && !exited && !result.stopped && Dispatch::stopRequested() &&
            std::min(Dispatch::secondsSinceStop(), std::chrono::duration<double>(now - start).count()) >=
                quitAllowance) {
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
