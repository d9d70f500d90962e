#pragma once
// The one HTTPS client of the program (mail, the language model, updates). Requests run on the client's own
// network thread; each request's completion runs later, exactly once, on the GUI thread (a QCoreApplication
// is enough: headless runs use it too). Server certificates are checked against the system's store and are
// never waived. A request whose completion has not run when the application object is destroyed is
// dropped with it.
//
// Failure texts, one fixed table for every caller:
//   "offline"            no network path (host lookup failed, network session or temporary failure)
//   "timeout"            the request's time limit passed, or the transfer stalled past its idle limit
//   "network error N"    any other transport fault, N the numeric QNetworkReply::NetworkError
//   "error <text>"       anything else (protocol trouble, a response over the size cap, a refused redirect,
//                        a file write)
// An HTTP status of any value is not a failure: the status is reported and the caller judges it.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <utility>

namespace Http {

using Headers = QList<std::pair<QByteArray, QByteArray>>;

struct Request {
    QByteArray method = "GET";
    QUrl url;
    Headers headers;          // each sent as given, once
    QByteArray body;          // sent when not empty (and always with POST and PUT)
    double timeout = 60;      // seconds from start to end, whatever the traffic; 0: none
    double idleTimeout = 0;   // seconds without traffic that end the transfer; 0: none
    bool ignoreCache = false; // always load from the network, store nothing
    // The transfer is aborted as soon as the body passes this. -1: none of its own, and then a body held in
    // memory still stops at 64 MB while one written to downloadTo is not capped.
    qint64 maxBytes = -1;
    QString downloadTo; // when set, the body goes to this file (replaced atomically on success)
    // When set, a redirect is followed only to an address this accepts (it runs on the network thread); any
    // other ends the transfer before the new address is asked for anything.
    std::function<bool(const QUrl&)> allowRedirect;
    // The completion also runs in a quit's wait, after the event loop has ended (Dispatch::deliverOnMain):
    // for a request whose answer must be recorded (a mail the service may have taken).
    bool answerThroughQuit = false;
};

struct Response {
    int status = 0;        // HTTP status, 0 when no HTTP response came
    Headers headers;       // as received
    QByteArray body;       // empty when downloaded to a file
    QUrl finalUrl;         // the address after redirects
    QString failure;       // empty when the transfer completed
    int errorCode = 0;     // the QNetworkReply::NetworkError behind the failure, 0 for none
    QString description;   // that transport fault in the network library's words, empty for none
    bool tooLarge = false; // aborted for passing maxBytes

    bool ok() const { return failure.isEmpty(); }
    // The first header of that name, compared without regard to case; empty when none.
    QByteArray header(const QByteArray& name) const;
};

using Completion = std::function<void(const Response&)>;

// Starts the request and returns at once. From another thread the request starts once the GUI thread gets to
// it; either way the completion runs on the GUI thread.
void send(Request request, Completion completion);

// The failure text for a Qt network error code (an int holding QNetworkReply::NetworkError) and the
// reply's error description; empty for no error.
QString failureText(int networkError, const QString& description);

// Test seam: when set to an origin such as http://127.0.0.1:4567, every request's scheme, host and port are
// replaced by it (path and query kept), so the fixed service hosts reach a loopback server. Empty: off.
void setTestOrigin(const QUrl& origin);
QUrl testOrigin();

} // namespace Http
