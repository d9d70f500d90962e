#include "shell/HotKeyRelay.h"

#include "capture/HotKeys.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "shell/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <sys/socket.h>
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

} // namespace

QString socketPath(const QString& identifier) {
    return SingleInstance::runtimeFile(identifier, QStringLiteral("hotkey"));
}

std::optional<QString> listen(const QString& identifier, bool hotKeys,
                              std::function<void(const QString&)> onMessage, QObject* parent) {
    const QString path = socketPath(identifier);
    QDir().mkpath(QFileInfo(path).path());
    auto* server = new QLocalServer(parent);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // The caller holds the one-copy lock, so a socket left here belongs to a copy that died.
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
        const QString why = server->errorString();
        delete server;
        return why;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server, hotKeys, onMessage] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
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
