#pragma once
// A sound server of the test's own: Debian's pulseaudio on a private socket, with no audio input until the
// test adds one (a null source) and takes it away again. Programs of the test find it through PULSE_SERVER.

#include "platform/Dispatch.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <optional>

#include <csignal>

class SoundServer {
public:
    // Where the server listens; the test points PULSE_SERVER here before anything looks for a server.
    explicit SoundServer(const QString& folder)
        : socket(QDir(folder).filePath(QStringLiteral("pulse.sock"))) {
        qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
    }
    ~SoundServer() { stop(); }

    // Starts the server and waits until it answers; why not, when it does not.
    std::optional<QString> start() {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (program.isEmpty())
            return QStringLiteral("pulseaudio is not installed (scripts/deps installs it)");
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.setStandardOutputFile(QProcess::nullDevice());
        // No configuration of the machine's, no idle exit, no second copy check against the user's own.
        server.start(program,
                     {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                      QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                      QStringLiteral("--disable-shm=yes"), QStringLiteral("--log-level=error"),
                      QStringLiteral("-L"),
                      QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket});
        if (!server.waitForStarted(10000))
            return QStringLiteral("pulseaudio did not start: ") + server.errorString();
        if (!Dispatch::runLoopUntil([this] { return pactl({QStringLiteral("info")}).has_value(); }, 20))
            return QStringLiteral("pulseaudio did not answer");
        return std::nullopt;
    }

    void stop() {
        if (server.state() == QProcess::NotRunning)
            return;
        resume();
        server.terminate();
        if (!server.waitForFinished(10000)) {
            server.kill();
            server.waitForFinished(10000);
        }
    }

    // Stops the server where it is, as a server too busy to answer, or lets it go on.
    bool pause() { return server.processId() > 0 && ::kill(pid_t(server.processId()), SIGSTOP) == 0; }
    bool resume() { return server.processId() > 0 && ::kill(pid_t(server.processId()), SIGCONT) == 0; }

    // Adds an audio input by that name; the module that holds it, to take it away again.
    std::optional<QString> addInput(const QString& name) {
        return pactl({QStringLiteral("load-module"), QStringLiteral("module-null-source"),
                      QStringLiteral("source_name=") + name});
    }
    // Adds an output, whose monitor is a source but no microphone.
    std::optional<QString> addOutput(const QString& name) {
        return pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                      QStringLiteral("sink_name=") + name});
    }
    bool remove(const QString& module) {
        return pactl({QStringLiteral("unload-module"), module}).has_value();
    }

    // What pactl printed, trimmed; none when it failed.
    static std::optional<QString> pactl(const QStringList& arguments) {
        QProcess p; // its complaints while the server is not up yet are not the test's
        p.start(QStringLiteral("pactl"), arguments);
        if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

private:
    QString socket;
    QProcess server;
};
