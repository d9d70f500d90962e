#include "platform/ChildProcess.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

} // namespace

ChildResult run(const QString& path, const QStringList& args, double timeoutSeconds,
                const std::optional<QString>& cwd, const QHash<QString, QString>& environment,
                bool discardErrors) {
    ChildResult result;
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (discardErrors)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    const QByteArray dir = cwd ? QFile::encodeName(*cwd) : QByteArray();
    if (cwd)
        posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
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

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.constData(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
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
        if (!exited) {
            const pid_t done = waitpid(pid, &waitStatus, WNOHANG);
            if (done == pid || (done < 0 && errno == ECHILD))
                exited = true;
        }
        const auto now = Clock::now();
        // The program has ended: a helper it left behind holding the pipe gets a moment, not the time limit.
        if (exited && readFd >= 0 && !giveUpAt)
            giveUpAt = now + std::chrono::seconds(1);
        if (!exited && !result.timedOut && now >= deadline) {
            result.timedOut = true;
            kill(-pid, SIGTERM);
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
                    waitpid(pid, &waitStatus, 0); // killed: it ends now
                    exited = true;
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
        waitpid(pid, &waitStatus, 0);
    result.status = statusOf(waitStatus);
    return result;
}

} // namespace ChildProcess
