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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// The same stand-in on threads of its own, for a test in which the GUI thread's event loop does not run (a
// quit's wait): each request is taken whole and counted, and its answer is held until the test lets it go,
// at a time it names; a request still held when the server ends gets no answer.
class ThreadedLoopbackServer {
public:
    using Clock = std::chrono::steady_clock;

    ThreadedLoopbackServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept(); });
    }
    ~ThreadedLoopbackServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (int fd : connections_)
                ::shutdown(fd, SHUT_RDWR);
        }
        changed_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (std::thread& t : handlers_)
            t.join();
        for (int fd : connections_)
            ::close(fd);
        ::close(listener_);
    }

    QUrl origin() const { return QUrl(QString("http://127.0.0.1:%1").arg(port_)); }
    // Requests taken whole so far.
    int requests() const { return received_; }
    // Held answers go at `at` (and later requests at once, from then on).
    void answerAt(Clock::time_point at, QByteArray response) {
        {
            std::lock_guard lock(mutex_);
            answer_ = std::move(response);
            at_ = at;
        }
        changed_.notify_all();
    }

private:
    void accept() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lock(mutex_);
            if (fd < 0 || stopping_) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            connections_.push_back(fd);
            handlers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        QByteArray buffer;
        char chunk[64 * 1024];
        for (;;) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            qsizetype length = 0;
            if (end >= 0)
                for (const QByteArray& line : buffer.left(end).split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
            if (end >= 0 && buffer.size() >= end + 4 + length) {
                buffer.remove(0, end + 4 + length);
                ++received_;
                std::unique_lock lock(mutex_);
                while (!stopping_ && !(at_ && Clock::now() >= *at_)) {
                    if (at_)
                        changed_.wait_until(lock, *at_);
                    else
                        changed_.wait(lock);
                }
                if (stopping_)
                    return;
                const QByteArray answer = answer_;
                lock.unlock();
                ::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
                continue;
            }
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            buffer.append(chunk, n);
        }
    }

    int listener_ = -1;
    quint16 port_ = 0;
    std::atomic<int> received_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::optional<Clock::time_point> at_;
    QByteArray answer_;
    std::vector<int> connections_;
    std::thread acceptor_;
    std::vector<std::thread> handlers_;
};
