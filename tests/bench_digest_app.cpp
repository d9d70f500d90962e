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
// Usage, under X in a fresh home: tests/testenv.sh --x11 build/tests/bench_digest_app quit|memory ...
// (ORVALIN_BENCH_APP: the program of another build instead of this one's).

#include "store_fixture.h"

#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "mail/ThumbMaker.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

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

void start(QProcess& orvalin) {
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORVALIN_DRY_RUN"), QStringLiteral("1"));
    environment.insert(QStringLiteral("ORVALIN_UPDATE_URL"),
                       QStringLiteral("http://127.0.0.1:9/version.json"));
    orvalin.setProcessEnvironment(environment);
    orvalin.setStandardOutputFile(QProcess::nullDevice());
    orvalin.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    orvalin.start(app(), {});
    orvalin.waitForStarted(10000);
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
    if (mode == "memory") {
        const QSize size(argc > 4 ? QByteArray(argv[3]).toInt() : 1200,
                         argc > 4 ? QByteArray(argv[4]).toInt() : 800);
        return memory(count > 0 ? count : 600, size, scratch.path(), anchor);
    }
    std::fprintf(stderr, "usage: bench_digest_app quit [count] | memory [count [width height]]\n");
    return 2;
}
