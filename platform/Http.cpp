/*
 * Runs every request on one network thread that is made on first use and ended with the
 * application object. send hops to the GUI thread when called elsewhere, applies the test origin,
 * then posts the request to the network thread, where a Transfer is made under the engine's
 * context and started. The Transfer takes the body in bounded chunks, into memory or a QSaveFile,
 * and records why it aborted in flags. When the reply finishes it builds one Response, hands the
 * completion to the GUI thread and deletes itself.
 */
#include "platform/Http.h"

#include "platform/Dispatch.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QThread>
#include <QTimer>

#include <future>
#include <memory>
#include <mutex>

namespace Http {

namespace {

// The reply buffers at most this much between readyRead signals, which take drains each time.
constexpr qint64 readBufferBytes = 1024 * 1024;
// A body held in memory without a cap of its own stops here.
constexpr qint64 maxMemoryBodyBytes = 64 * 1024 * 1024;

// Guarded by originMutex, since send may read it on the GUI thread while a test sets it elsewhere;
// an empty URL leaves requests unchanged.
std::mutex originMutex;
QUrl origin;

// The network thread with its access manager, made on first use and ended with the application object.
struct Engine {
    QThread thread;
    QObject* context = nullptr; // lives on the thread; parent of the manager and of every transfer
    QNetworkAccessManager* manager = nullptr;
};

// The mutex guards only the pointer; the engine's objects are used on their own threads.
std::mutex engineMutex;
Engine* engine = nullptr;

// The pointer is swapped out under the lock so the waits below run without holding it. Deleting
// the context on its thread takes the manager and every Transfer with it, so any completion not
// yet handed over is never run. The wait on the promise keeps the captured reference valid and
// ensures the deletion is done before the thread's loop is quit.
void shutdown() {
    Engine* e = nullptr;
    {
        std::lock_guard lock(engineMutex);
        std::swap(e, engine);
    }
    if (!e)
        return;
    std::promise<void> deleted;
    Dispatch::onThreadOf(e->context, [e, &deleted] {
        delete e->context;
        deleted.set_value();
    });
    deleted.get_future().wait();
    e->thread.quit();
    e->thread.wait();
    delete e;
}

// The context is moved before the thread starts, so every object parented to it later lives on
// that thread. The manager is not made here but in the first posted request, on the network
// thread.
Engine* theEngine() {
    std::lock_guard lock(engineMutex);
    if (!engine) {
        engine = new Engine;
        engine->thread.setObjectName("Http");
        engine->context = new QObject;
        engine->context->moveToThread(&engine->thread);
        engine->thread.start();
        qAddPostRoutine(shutdown);
    }
    return engine;
}

// One request in flight, owned by the engine's context on the network thread.
class Transfer : public QObject {
public:
    Transfer(Request request, Completion completion, QObject* parent)
        : QObject(parent), request_(std::move(request)), completion_(std::move(completion)) {}

    // Every option is set on the QNetworkRequest before the reply exists, because Qt reads them
    // when the request is issued. The idle limit is in milliseconds, so 2.5 seconds becomes 2500.
    // The user-verified policy makes Qt wait for redirectAllowed before following a redirect.
    void start(QNetworkAccessManager* manager) {
        QNetworkRequest r(request_.url);
        for (const auto& [name, value] : request_.headers)
            r.setRawHeader(name, value);
        if (request_.ignoreCache) {
            r.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
            r.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        }
        if (request_.idleTimeout > 0)
            r.setTransferTimeout(int(request_.idleTimeout * 1000.0));
        if (request_.allowRedirect)
            r.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                           QNetworkRequest::UserVerifiedRedirectPolicy);
        if (!request_.downloadTo.isEmpty()) {
            file_ = std::make_unique<QSaveFile>(request_.downloadTo);
            // No reply exists yet here, so the failure is delivered at once and finish never runs.
            if (!file_->open(QIODevice::WriteOnly)) {
                finishEarly("error " + file_->errorString());
                return;
            }
        }
        // The method is matched in upper case, so "post" is sent as POST; any other name goes out
        // as a custom request with the body.
        const QByteArray method = request_.method.toUpper();
        if (method == "GET")
            reply_ = manager->get(r);
        else if (method == "POST")
            reply_ = manager->post(r, request_.body);
        else if (method == "PUT")
            reply_ = manager->put(r, request_.body);
        else if (method == "HEAD")
            reply_ = manager->head(r);
        else
            reply_ = manager->sendCustomRequest(r, method, request_.body);
        // Parenting the reply to the transfer frees it with the transfer's deleteLater.
        reply_->setParent(this);
        // The network is read no faster than the body is taken (into the file, or counted against its cap),
        // rather than piling up in memory between the threads: a body that never ends is cut at its cap.
        reply_->setReadBufferSize(readBufferBytes);
        // With no file, an unset cap or one above 64 MiB becomes 64 MiB, so 100 MiB is lowered to
        // 64 MiB. With a file, -1 stays uncapped.
        if (!file_ && (request_.maxBytes < 0 || request_.maxBytes > maxMemoryBodyBytes))
            request_.maxBytes = maxMemoryBodyBytes;
        connect(reply_, &QNetworkReply::readyRead, this, [this] { take(); });
        connect(reply_, &QNetworkReply::finished, this, [this] { finish(); });
        if (request_.allowRedirect)
            connect(reply_, &QNetworkReply::redirected, this, [this](const QUrl& to) {
                // The target is resolved against the current URL, so a relative Location is judged
                // as a full address. A refusal aborts the reply, and finish reports it through the
                // flag.
                if (request_.allowRedirect(reply_->url().resolved(to))) {
                    emit reply_->redirectAllowed();
                    return;
                }
                redirectRefused_ = true;
                reply_->abort();
            });
        if (request_.timeout > 0) {
            timer_ = new QTimer(this);
            timer_->setSingleShot(true);
            // The flag is set before the abort so finish reports "timeout" rather than the cancel
            // error the abort causes.
            connect(timer_, &QTimer::timeout, this, [this] {
                timedOut_ = true;
                reply_->abort();
            });
            timer_->start(int(request_.timeout * 1000.0));
        }
    }

private:
    // Once any abort reason is set, later data is ignored. The count is checked before storing, so
    // the chunk that crosses the cap is dropped: with a cap of 10, 8 bytes held and a chunk of 5,
    // 13 exceeds 10 and the transfer aborts.
    void take() {
        if (tooLarge_ || writeFailed_ || redirectRefused_)
            return;
        const QByteArray chunk = reply_->readAll();
        received_ += chunk.size();
        if (request_.maxBytes >= 0 && received_ > request_.maxBytes) {
            tooLarge_ = true;
            reply_->abort();
            return;
        }
        if (file_) {
            if (file_->write(chunk) != chunk.size()) {
                writeFailed_ = true;
                writeError_ = file_->errorString();
                reply_->abort();
            }
        } else {
            body_.append(chunk);
        }
    }

    // The timer is stopped first so it cannot abort a finished reply. take then drains data still
    // buffered before the reply's attributes are read.
    void finish() {
        if (timer_)
            timer_->stop();
        take();
        Response response;
        const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        response.status = status.isValid() ? status.toInt() : 0;
        response.headers = reply_->rawHeaderPairs();
        response.finalUrl = reply_->url();
        const QNetworkReply::NetworkError error = reply_->error();
        // Qt turns 4xx and 5xx statuses into errors of its own; an answer with a status is no transport
        // fault.
        const bool statusError =
            response.status > 0 && ((error >= 201 && error <= 299) || (error >= 401 && error <= 499) ||
                                    error == QNetworkReply::ProtocolInvalidOperationError);
        // The transfer's own abort reasons are checked first. Each abort also leaves
        // OperationCanceledError on the reply, which failureText would report as "timeout".
        if (tooLarge_) {
            response.tooLarge = true;
            response.failure = "error response too large";
        } else if (redirectRefused_) {
            response.failure = "error redirect refused";
        } else if (writeFailed_) {
            response.failure = "error " + writeError_;
        } else if (timedOut_) {
            response.failure = "timeout";
            response.errorCode = QNetworkReply::TimeoutError;
        } else if (error != QNetworkReply::NoError && !statusError) {
            response.failure = failureText(error, reply_->errorString());
            response.errorCode = error;
            response.description = reply_->errorString();
        }
        // The file replaces its target only on success, and a failed commit turns success into a
        // failure. Otherwise cancelWriting leaves any earlier file untouched.
        if (file_) {
            if (response.ok() && !file_->commit())
                response.failure = "error " + file_->errorString();
            else if (!response.ok())
                file_->cancelWriting();
            file_.reset();
        } else {
            response.body = body_;
        }
        deliver(std::move(response));
    }

    // This is used only before a reply exists, so status stays 0 and finalUrl is the requested
    // address.
    void finishEarly(const QString& failure) {
        Response response;
        response.failure = failure;
        response.finalUrl = request_.url;
        deliver(std::move(response));
    }

    // The flag makes delivery happen once. The completion is moved into the posted call, and a
    // null completion is skipped there. The transfer deletes itself on the network thread's loop
    // afterwards.
    void deliver(Response response) {
        if (delivered_)
            return;
        delivered_ = true;
        auto run = [completion = std::move(completion_), response = std::move(response)] {
            if (completion)
                completion(response);
        };
        if (request_.answerThroughQuit)
            Dispatch::deliverOnMain(std::move(run));
        else
            Dispatch::onMain(std::move(run));
        deleteLater();
    }

    Request request_;
    Completion completion_;
    QNetworkReply* reply_ = nullptr;
    QTimer* timer_ = nullptr;
    std::unique_ptr<QSaveFile> file_;
    QByteArray body_;
    qint64 received_ = 0;
    bool timedOut_ = false;
    bool tooLarge_ = false;
    bool writeFailed_ = false;
    bool redirectRefused_ = false;
    QString writeError_;
    bool delivered_ = false;
};

} // namespace

// The search is linear, so the first header of that name wins over repeats.
QByteArray Response::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

// For example, HostNotFoundError gives "offline", a connection fault below 200 gives "network
// error" with its number, and a content fault gives "error " with the description.
QString failureText(int networkError, const QString& description) {
    switch (networkError) {
    case QNetworkReply::NoError:
        return {};
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return "offline";
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // how Qt ends a transfer past its idle time-out
        return "timeout";
    default:
        break;
    }
    // Connection, TLS and proxy faults are 1..199 in Qt's table; content and protocol faults come after.
    if (networkError > 0 && networkError < 200)
        return "network error " + QString::number(networkError);
    return "error " + description;
}

// Without an application object the request is dropped and its completion never runs. A call from
// another thread re-posts itself to the GUI thread.
void send(Request request, Completion completion) {
    if (!QCoreApplication::instance())
        return; // no GUI thread to deliver to
    // The engine is made and fed from the GUI thread, which also owns its end with the application object.
    if (!Dispatch::isMainThread()) {
        Dispatch::onMain([request = std::move(request), completion = std::move(completion)]() mutable {
            send(std::move(request), std::move(completion));
        });
        return;
    }
    {
        std::lock_guard lock(originMutex);
        if (!origin.isEmpty()) {
            request.url.setScheme(origin.scheme());
            request.url.setHost(origin.host());
            // An origin without a port has port -1, so the request then uses its scheme's default
            // port.
            request.url.setPort(origin.port());
        }
    }
    Engine* e = theEngine();
    QObject* context = e->context;
    // The Transfer and the manager are made inside the posted call, so both belong to the network
    // thread.
    Dispatch::onThreadOf(
        context, [e, context, request = std::move(request), completion = std::move(completion)]() mutable {
            if (!e->manager)
                e->manager = new QNetworkAccessManager(context);
            auto* transfer = new Transfer(std::move(request), std::move(completion), context);
            transfer->start(e->manager);
        });
}

void setTestOrigin(const QUrl& url) {
    std::lock_guard lock(originMutex);
    origin = url;
}

QUrl testOrigin() {
    std::lock_guard lock(originMutex);
    return origin;
}

} // namespace Http
