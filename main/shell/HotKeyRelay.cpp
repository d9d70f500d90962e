#include "shell/HotKeyRelay.h"

#include "capture/HotKeys.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "shell/SingleInstance.h"
#include "shell/TerminationSignals.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace HotKeyRelay {

namespace {

bool sameUser(const QLocalSocket* socket) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    return ::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           peer.uid == ::getuid();
}

// The socket's failure in words of our own: Qt's text for a missing socket ("Invalid name") says what is not
// so.
QString plainError(const QLocalSocket& socket) {
    switch (socket.error()) {
    case QLocalSocket::ServerNotFoundError:
    case QLocalSocket::ConnectionRefusedError:
        return QStringLiteral("no running copy");
    case QLocalSocket::SocketAccessError:
        return QStringLiteral("the running copy's socket cannot be reached (no permission)");
    case QLocalSocket::SocketTimeoutError:
        return QStringLiteral("the running copy did not answer in time");
    case QLocalSocket::PeerClosedError:
        return QStringLiteral("the running copy closed the connection");
    default:
        return QStringLiteral("the running copy cannot be reached (") + socket.errorString() + ")";
    }
}

const QString serverName = QStringLiteral("hotKeyRelay");

// The socket file as it stands: its inode, 0 when there is no socket there.
ino_t socketAt(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return 0;
    return info.st_ino;
}

// Callers beyond the bound are let go, the oldest first (one that speaks is answered at once), so that
// idle connections can never use up the descriptors: Qt closes a server whose accept fails, and takes its
// socket file with it.
void holdAtMost(QLocalServer* server, int bound) {
    QList<QLocalSocket*> open;
    for (QLocalSocket* socket : server->findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly))
        if (socket->state() != QLocalSocket::UnconnectedState)
            open.append(socket);
    for (qsizetype i = 0; i + bound < open.size(); ++i) {
        open[i]->abort();
        open[i]->deleteLater();
    }
}

// Puts the socket back in its place when it went missing (a failed accept closed it, something removed or
// replaced its file): without it every later hand-over would fail unseen.
void keepInPlace(QLocalServer* server, const QString& path) {
    struct Seen {
        ino_t inode = 0;
        bool failing = false; // told once, until it works again
    };
    auto seen = std::make_shared<Seen>(Seen{socketAt(path), false});
    auto* check = new QTimer(server);
    check->setInterval(checkIntervalMs);
    QObject::connect(check, &QTimer::timeout, server, [server, path, seen] {
        const bool listening = server->isListening();
        if (listening && seen->inode != 0 && socketAt(path) == seen->inode)
            return;
        const QString why = listening ? QStringLiteral("was removed")
                                      : QStringLiteral("was closed (") + server->errorString() + ")";
        // This copy holds the one-copy lock: whatever stands there now is no other copy's socket.
        server->close();
        QLocalServer::removeServer(path);
        if (!server->listen(path)) {
            if (!seen->failing)
                log(QStringLiteral("hotkey: hand-over socket ") + path + " " + why +
                    " and cannot be made again: " + server->errorString() +
                    "; tried again every few seconds");
            seen->inode = 0;
            seen->failing = true;
            return;
        }
        seen->inode = socketAt(path);
        seen->failing = false;
        log(QStringLiteral("hotkey: hand-over socket ") + path + " " + why + "; listening again");
    });
    check->start();
}

} // namespace

void stopListening(QObject* parent) {
    QLocalServer* server =
        parent ? parent->findChild<QLocalServer*>(serverName, Qt::FindDirectChildrenOnly) : nullptr;
    if (!server)
        return;
    // Closed now (its file goes with it), deleted later: this may run inside one of its own handlers.
    qDeleteAll(server->findChildren<QTimer*>(Qt::FindDirectChildrenOnly));
    server->setObjectName(QString());
    server->close();
    server->deleteLater();
}

QString socketPath(const QString& identifier) {
    return SingleInstance::runtimeFile(identifier, QStringLiteral("hotkey"));
}

std::optional<QString> listen(const QString& identifier, bool hotKeys,
                              std::function<void(const QString&)> onMessage, QObject* parent) {
    const QString path = socketPath(identifier);
    QDir().mkpath(QFileInfo(path).path());
    auto* server = new QLocalServer(parent);
    server->setObjectName(serverName);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // The caller holds the one-copy lock, so a socket left here belongs to a copy that died.
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
        const QString why = server->errorString();
        delete server;
        return why;
    }
    keepInPlace(server, path);
    QObject::connect(server, &QLocalServer::newConnection, server, [server, hotKeys, onMessage] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            holdAtMost(server, maxConnections);
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!sameUser(socket)) {
                socket->abort();
                continue;
            }
            // A caller that never speaks is let go.
            QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [server, socket, hotKeys, onMessage] {
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > 64)
                        socket->abort();
                    return;
                }
                // Quitting: a launch told "ok" now would leave nothing running.
                if (TerminationSignals::received()) {
                    socket->write("ending\n");
                    socket->disconnectFromServer();
                    return;
                }
                const QString name = QString::fromUtf8(socket->readLine(64)).trimmed();
                const std::optional<HotKeyID> id = hotKeyFromName(name);
                const bool known = name == showName || (hotKeys && id && *id != HotKeyID::escape);
                socket->write(known ? "ok\n" : "unknown\n");
                socket->disconnectFromServer();
                // Outside the socket's own signal: what the message opens may run events of its own, which
                // would let the socket go under this handler.
                if (known && onMessage)
                    QMetaObject::invokeMethod(
                        server, [onMessage, name] { onMessage(name); }, Qt::QueuedConnection);
            });
        }
    });
    return std::nullopt;
}

std::optional<QString> send(const QString& identifier, const QString& name, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath(identifier));
    if (!socket.waitForConnected(timeoutMs))
        return plainError(socket);
    socket.write(name.toUtf8() + "\n");
    if (!socket.waitForBytesWritten(timeoutMs))
        return plainError(socket);
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(timeoutMs))
            return QStringLiteral("no answer: ") + plainError(socket);
    const QByteArray answer = socket.readLine().trimmed();
    if (answer != "ok")
        return QStringLiteral("refused: ") + QString::fromUtf8(answer);
    return std::nullopt;
}

int runCommand(const QString& name, const std::function<void(const QString&)>& print) {
    const auto report = [&print](const QString& line) {
        log(line);
        print(line);
    };
    if (name == u"remove") {
        // Only the full edition adds desktop shortcuts; their names do not say which edition added them.
        if (isDemo()) {
            report(QStringLiteral("hotkey: the demo edition adds no desktop shortcuts; nothing removed"));
            return 0;
        }
        if (const auto error = removeDesktopShortcuts()) {
            report(QStringLiteral("hotkey: desktop shortcuts not removed: ") + *error);
            return 1;
        }
        report(QStringLiteral("hotkey: desktop shortcuts removed"));
        return 0;
    }
    const std::optional<HotKeyID> id = hotKeyFromName(name);
    if (!id || *id == HotKeyID::escape) {
        print(QStringLiteral("--hot-key takes open, text, voice or remove"));
        return 2;
    }
    if (const auto error = send(bundleID(), name)) {
        report(QStringLiteral("hotkey: --hot-key ") + name + " not handed over: " + *error);
        return 1;
    }
    return 0;
}

} // namespace HotKeyRelay
