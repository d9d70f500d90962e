// The daily summary in the whole program, started as the user starts it (a dry run: mail goes to the outbox,
// ungrouped), in the data folder of the test environment, with a summary due.
//   quit [count, default 12000]: that many small photo memos of the last day (each its own picture); SIGTERM
//     10 ms after the log says the summary's mail was written to the outbox, then a start with a summary due
//     once more that runs until that summary has ended. Prints how many memos the quit left marked, how long
//     the quit took, and in how many outbox mails each memo's picture is.
//   memory [count, default 600 [width height]]: that many photo memos (one picture, 1200 × 800 unless said,
//     linked into each), unless the data folder has memos already (two builds compared on the same data).
//     Prints the program's resident memory when the summary becomes due, when it is done, and a minute
//     later.
//   mailquit [count, default 650 [seconds, default 3]]: that many photo memos (one grainy picture of
//     1200 × 800, linked into each) and mail through Resend, to a stand-in service that holds its answer;
//     SIGTERM 0.5 s after the whole summary mail has arrived, the answer that many seconds after the signal.
//     Prints how long the quit took, what it logged, how many memos it left marked, and how many mails the
//     next start (a summary due once more) sent. Run it inside tests/mail_service_namespace.sh, which makes
//     the stand-in the service's address (tests/testenv.sh --x11 tests/mail_service_namespace.sh
//     build/tests/bench_digest_app mailquit 650 3).
// Usage, under X in a fresh home: tests/testenv.sh --x11 build/tests/bench_digest_app quit|memory ...
// (ORVALIN_BENCH_APP: the program of another build instead of this one's).

#include "store_fixture.h"

#include "foundation/Config.h"
#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "mail/ThumbMaker.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

QString app() {
    const QString other = qEnvironmentVariable("ORVALIN_BENCH_APP");
    return other.isEmpty() ? QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin" : other;
}

QString appLogPath() {
    return Paths::stateHome() + "/Orvalin.log";
}

// A picture of 64 × 16 whose sixteen columns of four pixels, black or white, spell the number: every memo's
// thumbnail differs from every other's.
QImage numbered(int n) {
    QImage image(64, 16, QImage::Format_RGB32);
    for (int bit = 0; bit < 16; ++bit)
        for (int x = bit * 4; x < bit * 4 + 4; ++x)
            for (int y = 0; y < 16; ++y)
                image.setPixel(x, y, (n >> bit) & 1 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    return image;
}

// Memos of the last twenty hours, each with the picture photo(n) gives (a file the memo takes in).
void writeMemos(int count, const std::function<QString(int)>& photo) {
    const QDateTime first = QDateTime::currentDateTimeUtc().addSecs(-20 * 3600);
    for (int n = 0; n < count; ++n) {
        Item item = Store::newItem(first.addMSecs(qint64(n) * 20 * 3600 * 1000 / count), ItemKind::photoOnly,
                                   SourceContext::empty(), LinkStrength::none);
        Store::attachPhoto(item, photo(n));
        Store::writeMeta(item);
    }
}

void setDue(const QString& anchor) {
    Store::updateState([&](Store::State& state) {
        state.lastDigestAt = anchor;
        state.digestPending.reset();
    });
}

// The program, with no update check; a dry run unless the mail is to go out.
bool start(QProcess& orvalin, bool dryRun = true) {
    auto environment = QProcessEnvironment::systemEnvironment();
    if (dryRun)
        environment.insert(QStringLiteral("ORVALIN_DRY_RUN"), QStringLiteral("1"));
    environment.insert(QStringLiteral("ORVALIN_UPDATE_URL"),
                       QStringLiteral("http://127.0.0.1:9/version.json"));
    orvalin.setProcessEnvironment(environment);
    orvalin.setStandardOutputFile(QProcess::nullDevice());
    orvalin.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    orvalin.start(app(), {});
    return orvalin.waitForStarted(10000);
}

void terminate(QProcess& orvalin) {
    ::kill(pid_t(orvalin.processId()), SIGTERM);
    orvalin.waitForFinished(600000);
}

qint64 logSize() {
    return QFileInfo(appLogPath()).size();
}

// Reads the program's log from `from` on, every millisecond, until a line holds one of the texts; false
// when the program ended or the time ran out first.
bool waitForLine(const QStringList& texts, qint64 from, QProcess& orvalin, int seconds) {
    QFile log(appLogPath());
    QByteArray seen;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000) {
        if (log.isOpen() || log.open(QIODevice::ReadOnly)) {
            log.seek(from + seen.size());
            seen += log.readAll();
            for (const QString& text : texts)
                if (seen.contains(text.toUtf8()))
                    return true;
        }
        if (orvalin.waitForFinished(1))
            break;
    }
    return false;
}

const QStringList summaryEnded = {QStringLiteral("digest: done via "), QStringLiteral("digest: FAILED via "),
                                  QStringLiteral("digest: nothing to send")};

double residentMB(const QProcess& orvalin) {
    QFile status(QStringLiteral("/proc/%1/status").arg(orvalin.processId()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

int quit(int count, const QString& scratch, const QString& anchor) {
    std::fprintf(stderr, "writing %d small photo memos...\n", count);
    QList<QString> thumbs;
    writeMemos(count, [&](int n) {
        const QString photo = scratch + QStringLiteral("/shot-%1.png").arg(n);
        numbered(n).save(photo);
        thumbs << ThumbMaker::dataURI(photo, 240, 0.7).value_or(QString());
        return photo;
    });
    if (QSet<QString>(thumbs.begin(), thumbs.end()).size() != count) {
        std::fprintf(stderr, "the pictures' thumbnails are not all different\n");
        return 1;
    }
    setDue(anchor);

    std::fprintf(stderr, "first start, SIGTERM 10 ms after the summary's outbox mail...\n");
    QProcess orvalin;
    start(orvalin);
    if (!waitForLine({QStringLiteral("mail outbox wrote ")}, 0, orvalin, 600)) {
        std::fprintf(stderr, "the summary was not written to the outbox\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QElapsedTimer quitting;
    quitting.start();
    terminate(orvalin);
    const double quitSeconds = double(quitting.elapsed()) / 1000.0;
    Store::index().invalidate();
    int marked = 0;
    for (const Item& memo : Store::loadAll())
        if (memo.digestedAt)
            ++marked;
    const bool moved = Store::loadState().lastDigestAt != anchor;

    std::fprintf(stderr, "second start, until its summary has ended...\n");
    setDue(anchor);
    const qint64 from = logSize();
    start(orvalin);
    const bool ended = waitForLine(summaryEnded, from, orvalin, 600);
    terminate(orvalin);

    // Every picture of every outbox mail, once per mail.
    QHash<QString, int> mails;
    const QRegularExpression uri(QStringLiteral("data:image/jpeg;base64,[A-Za-z0-9+/=]+"));
    const QStringList files = QDir(Store::outboxDir()).entryList(QDir::Files);
    for (const QString& file : files) {
        const QString html = QString::fromUtf8(readAll(Store::outboxDir() + "/" + file));
        QSet<QString> inThis;
        for (auto it = uri.globalMatch(html); it.hasNext();)
            inThis.insert(it.next().captured());
        for (const QString& picture : std::as_const(inThis))
            ++mails[picture];
    }
    int once = 0, more = 0, never = 0;
    for (const QString& picture : std::as_const(thumbs)) {
        const int in = mails.value(picture);
        (in == 1 ? once : in == 0 ? never : more)++;
    }
    std::printf("%d small photo memos, SIGTERM 10 ms after the outbox mail: the quit took %.2f s; %d memos "
                "marked, the summary's time %s\n",
                count, quitSeconds, marked, moved ? "moved" : "unchanged");
    std::printf("after a start and its next summary%s: %d outbox mails; pictures in exactly one mail %d, in "
                "two or more %d, in none %d\n",
                ended ? "" : " (NOT ended)", int(files.size()), once, more, never);
    return 0;
}

int memory(int count, QSize size, const QString& scratch, const QString& anchor) {
    if (Store::loadAll().isEmpty()) {
        std::fprintf(stderr, "writing %d photo memos...\n", count);
        const QString photo = scratch + "/photo.png";
        if (!writePhoto(photo, size.width(), size.height()))
            return 1;
        writeMemos(count, [&](int) { return photo; });
    }
    setDue(anchor);
    QProcess orvalin;
    start(orvalin);
    if (!waitForLine({QStringLiteral("digest: due (last=")}, 0, orvalin, 120)) {
        std::fprintf(stderr, "the summary did not become due\n");
        return 1;
    }
    const double due = residentMB(orvalin);
    const bool ended = waitForLine(summaryEnded, 0, orvalin, 600);
    const double done = residentMB(orvalin);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double later = residentMB(orvalin);
    terminate(orvalin);
    std::printf(
        "%d photo memos, the memo list closed: resident %.0f MB when the summary was due, %.0f MB when "
        "it was done%s, %.0f MB a minute later\n",
        count, due, done, ended ? "" : " (NOT done)", later);
    return 0;
}

// The mail service over HTTPS on 127.0.0.1:443 with the certificate tests/mail_service_namespace.sh made:
// takes each request whole, counts it, and holds its answer until released (at once once released).
class StandInService : public QObject {
public:
    bool listen() {
        QFile certFile(qEnvironmentVariable("ORVALIN_SERVICE_CERT")),
            keyFile(qEnvironmentVariable("ORVALIN_SERVICE_KEY"));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            return false;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(certFile.readAll()));
        tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
        server.setSslConfiguration(tls);
        connect(&server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            }
        });
        return server.listen(QHostAddress::LocalHost, 443);
    }
    void release() {
        released = true;
        for (const QPointer<QTcpSocket>& socket : std::as_const(held))
            if (socket)
                answer(socket);
        held.clear();
    }

    int requests = 0;
    qint64 lastBytes = 0;
    bool released = false;

private:
    void read(QTcpSocket* socket) {
        QByteArray& buffer = buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        qsizetype length = 0;
        for (const QByteArray& line : buffer.left(end).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        if (buffer.size() < end + 4 + length)
            return;
        lastBytes = end + 4 + length;
        buffer.remove(0, end + 4 + length);
        ++requests;
        if (released)
            answer(socket);
        else
            held << socket;
    }
    static void answer(QTcpSocket* socket) {
        const QByteArray body = "{\"id\":\"x-1\"}";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }

    QSslServer server;
    QHash<QTcpSocket*, QByteArray> buffers;
    QList<QPointer<QTcpSocket>> held;
};

// Runs the event loop (the stand-in service is served in it) until done() or the time is up.
bool runUntil(const std::function<bool()>& done, double seconds) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > qint64(seconds * 1000))
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

QString logFrom(qint64 from) {
    QFile log(appLogPath());
    if (!log.open(QIODevice::ReadOnly) || !log.seek(from))
        return {};
    return QString::fromUtf8(log.readAll());
}

int mailQuit(int count, double answerAfter, const QString& scratch, const QString& anchor) {
    StandInService service;
    if (!service.listen()) {
        std::fprintf(stderr, "no stand-in service on 127.0.0.1:443: run this inside "
                             "tests/mail_service_namespace.sh\n");
        return 1;
    }
    Config config;
    config.mailTo = QStringLiteral("me@example.com");
    config.resendApiKey = QStringLiteral("re_stand_in");
    if (!Config::save(config))
        return 1;
    std::fprintf(stderr, "writing %d photo memos...\n", count);
    // Detail that survives the thumbnail, so the mail is the size of a day of real screenshots (about 16 KB a
    // memo).
    QImage picture(1200, 800, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int(seed >> 25);
            picture.setPixel(x, y, qRgb((x / 5 + grain) & 255, (y / 3 + grain) & 255, (x + y + grain) & 255));
        }
    const QString photo = scratch + "/photo.png";
    if (!picture.save(photo))
        return 1;
    writeMemos(count, [&](int) { return photo; });
    setDue(anchor);

    const auto run = [](QProcess& orvalin) { return start(orvalin, false); };
    std::fprintf(stderr, "first start, until the service has the summary mail...\n");
    QProcess orvalin;
    if (!run(orvalin) || !runUntil([&] { return service.requests == 1; }, 600)) {
        std::fprintf(stderr, "the summary mail did not reach the service\n");
        return 1;
    }
    runUntil([] { return false; }, 0.5);
    QElapsedTimer quitting;
    quitting.start();
    ::kill(pid_t(orvalin.processId()), SIGTERM);
    QTimer::singleShot(int(answerAfter * 1000), &service, [&] { service.release(); });
    const bool ended = runUntil([&] { return orvalin.state() == QProcess::NotRunning; }, 120);
    const double quitSeconds = double(quitting.elapsed()) / 1000.0;
    if (!ended) {
        orvalin.kill();
        orvalin.waitForFinished();
    }
    const QString firstLog = logFrom(0);
    for (const QString& line : firstLog.split('\n'))
        if (line.contains(QStringLiteral(" quit: ")) || line.contains(QStringLiteral(" mail ")) ||
            line.contains(QStringLiteral(" digest: ")) || line.contains(QStringLiteral(" signal ")))
            std::fprintf(stderr, "  %s\n", qPrintable(line));
    Store::index().invalidate();
    int marked = 0;
    for (const Item& memo : Store::loadAll())
        if (memo.digestedAt)
            ++marked;
    const Store::State state = Store::loadState();

    std::fprintf(stderr, "second start, a summary due once more, until that summary has ended...\n");
    const int before = service.requests;
    setDue(anchor);
    const qint64 from = logSize();
    const bool started = run(orvalin);
    const bool summaryDone =
        started && runUntil(
                       [&] {
                           const QString log = logFrom(from);
                           return std::any_of(summaryEnded.begin(), summaryEnded.end(),
                                              [&](const QString& t) { return log.contains(t); });
                       },
                       600);
    ::kill(pid_t(orvalin.processId()), SIGTERM);
    runUntil([&] { return orvalin.state() == QProcess::NotRunning; }, 120);
    const QString secondLog = logFrom(from);
    for (const QString& line : secondLog.split('\n'))
        if (line.contains(QStringLiteral(" mail ")) || line.contains(QStringLiteral(" digest: ")))
            std::fprintf(stderr, "  %s\n", qPrintable(line));

    std::printf("%d photo memos, the summary mail (%.1f MB) taken by the service, SIGTERM 0.5 s later, its "
                "answer %.1f s after the signal: the quit took %.2f s%s; it logged %s%s\n",
                count, double(service.lastBytes) / 1e6, answerAfter, quitSeconds, ended ? "" : " (NOT ended)",
                firstLog.contains("quit: waiting up to 10 s for the answer to the mail")
                    ? "that it waits"
                    : "NOTHING about the mail",
                firstLog.contains("its outcome is unknown") ? ", and that its outcome is unknown" : "");
    std::printf("after the quit: %d memos marked, the summary's time %s, %s\n", marked,
                state.lastDigestAt != anchor ? "moved" : "unchanged",
                state.digestPending
                    ? qPrintable("a pending record (" + state.digestPending->reason.value_or("?") + ")")
                    : "no pending record");
    std::printf("the next start (its summary %s): %d mails sent\n",
                !summaryDone                                    ? "NOT ended"
                : secondLog.contains("digest: nothing to send") ? "had nothing to send"
                                                                : "sent",
                service.requests - before);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    const int count = argc > 2 ? QByteArray(argv[2]).toInt() : 0;
    QTemporaryDir scratch;
    // The benchmark's own lines stay out of the program's log.
    setLogURL(scratch.filePath("bench.log"));
    QDir().mkpath(dataDir());
    const QString anchor = isoString(QDateTime::currentDateTimeUtc().addDays(-2));
    if (mode == "quit")
        return quit(count > 0 ? count : 12000, scratch.path(), anchor);
    if (mode == "mailquit")
        return mailQuit(count > 0 ? count : 650, argc > 3 ? QByteArray(argv[3]).toDouble() : 3.0,
                        scratch.path(), anchor);
    if (mode == "memory") {
        const QSize size(argc > 4 ? QByteArray(argv[3]).toInt() : 1200,
                         argc > 4 ? QByteArray(argv[4]).toInt() : 800);
        return memory(count > 0 ? count : 600, size, scratch.path(), anchor);
    }
    std::fprintf(stderr, "usage: bench_digest_app quit [count] | memory [count [width height]] | mailquit "
                         "[count [seconds]]\n");
    return 2;
}
