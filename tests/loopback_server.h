#pragma once
// A plain-HTTP server on the loopback interface that stands in for a web service in tests: it records each
// request it receives and answers with the bytes its `answer` function gives (empty bytes: never answer).

#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>
#include <utility>

class LoopbackServer : public QObject {
public:
    struct Received {
        QByteArray method;
        QByteArray path;
        QList<std::pair<QByteArray, QByteArray>> headers; // names lower-cased, in the order sent
        QByteArray body;

        QByteArray header(const QByteArray& name) const {
            for (const auto& [key, value] : headers)
                if (key == name.toLower())
                    return value;
            return {};
        }
        int count(const QByteArray& name) const {
            int n = 0;
            for (const auto& [key, value] : headers)
                n += key == name.toLower();
            return n;
        }
    };

    std::function<QByteArray(const Received&)> answer = [](const Received&) { return reply(200, "ok"); };
    // Requests this accepts get a 200 response whose body never ends: filler bytes until the client hangs up.
    std::function<bool(const Received&)> endless = [](const Received&) { return false; };
    // That body in chunked transfer encoding, as a streaming server sends it, rather than until the close.
    bool chunked = false;
    QList<Received> received;

    LoopbackServer() {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            }
        });
    }

    QUrl origin() const { return QUrl(QString("http://127.0.0.1:%1").arg(server_.serverPort())); }
    QUrl url(const QString& path) const { return QUrl(origin().toString() + path); }

    // A whole HTTP/1.1 response with a Content-Length and the given extra header lines ("Name: value").
    static QByteArray reply(int status, const QByteArray& body, const QList<QByteArray>& extra = {}) {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
        for (const QByteArray& line : extra)
            out += line + "\r\n";
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        return out;
    }

private:
    void read(QTcpSocket* socket) {
        QByteArray& buffer = buffers_[socket];
        buffer += socket->readAll();
        for (;;) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            Received request;
            const QList<QByteArray> lines = buffer.left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            qsizetype length = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon < 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed();
                request.headers.append({name, value});
                if (name == "content-length")
                    length = value.toLongLong();
            }
            if (buffer.size() < end + 4 + length)
                return;
            request.body = buffer.mid(end + 4, length);
            buffer.remove(0, end + 4 + length);
            received.append(request);
            if (endless(request)) {
                stream(socket);
                return;
            }
            const QByteArray bytes = answer(request);
            if (!bytes.isEmpty())
                socket->write(bytes);
        }
    }

    // Keeps a few pieces queued at a time, so the server's own memory stays small however long it runs.
    void stream(QTcpSocket* socket) {
        socket->write(chunked ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n"
                              : "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
        QByteArray filler(64 * 1024, 'x');
        if (chunked)
            filler = QByteArray::number(filler.size(), 16) + "\r\n" + filler + "\r\n";
        auto topUp = [socket, filler] {
            while (socket->state() == QAbstractSocket::ConnectedState &&
                   socket->bytesToWrite() < 4 * filler.size())
                socket->write(filler);
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
        topUp();
    }

    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> buffers_;
};
