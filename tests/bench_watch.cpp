// How soon a screenshot gets its card when a burst of other entries arrives just before it: a folder watcher
// on a folder that already holds 5,000 files, then a burst of 2,000 new entries (plain files; then FIFOs,
// sockets, dangling links and folders, all named like screenshots), then one screenshot. Prints, per burst,
// the time from the screenshot's arrival to its hand-off (at least the half second a file must stay
// unchanged) and how many listings the watcher took. Then a series of screenshots saved 0.1 s apart: the
// longest time from a file's arrival to its being told as seen (when its owner keeps it), against the time to
// its hand-off, which the one-after-another settling makes seconds for the last of a series.
// Last, screenshots named and written as GNOME writes them, each moved out of the folder once handed on: how
// many of them are handed on.
// Usage: bench_watch [existing, default 5000] [burst, default 2000] [series, default 12]

#include "capture/DesktopScreenshotMover.h"
#include "capture/FolderWatcher.h"
#include "foundation/Log.h"
#include "platform/Dispatch.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// One entry of the burst, of the kind asked for.
void plant(const QString& path, const QString& kind) {
    const QByteArray name = QFile::encodeName(path);
    if (kind == "files") {
        writeFile(path, "burst");
    } else if (kind == "fifo") {
        ::mkfifo(name.constData(), 0600);
    } else if (kind == "socket") {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name.constData());
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(fd);
    } else if (kind == "dangling link") {
        ::symlink("/nonexistent/screenshot.png", name.constData());
    } else if (kind == "folder") {
        ::mkdir(name.constData(), 0700);
    }
}

struct Result {
    double cardMs = -1;
    int listings = 0;
};

Result measure(const QString& root, int existing, int burst, const QString& kind) {
    const QString folder = root + "/" + kind;
    QDir().mkpath(folder);
    for (int i = 0; i < existing; ++i)
        writeFile(folder + QStringLiteral("/old-%1.dat").arg(i), "old");

    QElapsedTimer clock;
    qint64 arrived = -1, handed = -1;
    const auto watcher = std::make_shared<FolderWatcher>(folder);
    watcher->onScreenshot = [&](const QString&, const QDateTime&) { handed = clock.nsecsElapsed(); };
    watcher->start();
    const int listingsBefore = watcher->listingCount();

    // Plain files as an unpacked archive brings them; the other kinds named like screenshots.
    const QString name =
        kind == "files" ? QStringLiteral("/file-%1.dat") : QStringLiteral("/Screenshot %1.png");
    for (int i = 0; i < burst; ++i)
        plant(folder + name.arg(i), kind);
    clock.start();
    writeFile(folder + "/Screenshot 2026-12-15 at 05.00.00.png", QByteArray(4096, 'p'));
    arrived = clock.nsecsElapsed();

    Dispatch::runLoopUntil([&] { return handed >= 0; }, 600);
    Result result;
    if (handed >= 0)
        result.cardMs = double(handed - arrived) / 1e6;
    result.listings = watcher->listingCount() - listingsBefore;
    watcher->stop();
    return result;
}

struct SeriesResult {
    double seenMs = -1;    // the longest from a file's arrival to its being told as seen
    double settledMs = -1; // the longest from a file's arrival to its hand-off
    int distinctTimes = 0;
};

SeriesResult measureSeries(const QString& root, int count) {
    const QString folder = root + "/series";
    QDir().mkpath(folder);
    QElapsedTimer clock;
    clock.start();
    QHash<QString, qint64> arrived, seen, settled;
    QSet<qint64> times;
    const auto watcher = std::make_shared<FolderWatcher>(folder);
    watcher->onSeen = [&](const QString& file, const QDateTime& when) {
        seen.insert(file, clock.nsecsElapsed());
        times.insert(when.toMSecsSinceEpoch());
    };
    watcher->onScreenshot = [&](const QString& file, const QDateTime&) {
        settled.insert(file, clock.nsecsElapsed());
    };
    watcher->start();
    for (int i = 0; i < count; ++i) {
        const QString file =
            folder + QStringLiteral("/Screenshot 2026-12-15 at 10.00.%1.png").arg(i, 2, 10, QLatin1Char('0'));
        writeFile(folder + "/.partial", QByteArray(200 * 1024, 'p'));
        arrived.insert(file, clock.nsecsElapsed());
        QFile::rename(folder + "/.partial", file);
        Dispatch::runLoopFor(0.1);
    }
    Dispatch::runLoopUntil([&] { return settled.size() == count; }, 120);
    watcher->stop();
    SeriesResult result;
    for (auto it = arrived.cbegin(); it != arrived.cend(); ++it) {
        result.seenMs = std::max(result.seenMs, double(seen.value(it.key(), -1) - it.value()) / 1e6);
        result.settledMs = std::max(result.settledMs, double(settled.value(it.key(), -1) - it.value()) / 1e6);
    }
    result.distinctTimes = int(times.size());
    return result;
}

// Screenshots saved as GNOME Shell 43 saves them: each created in place under the first name of its second
// free at that moment ("… 10-42-05.png", "…-1.png", …) and written over 0.3 s, one begun every `period`
// seconds; the watcher's owner moves each settled one out of the folder, as the tool's folder is emptied
// into the chosen one, so that the next of its second may take its name again. How many are handed on.
int measureGnome(const QString& root, int count, double period, int perSecond, bool tell) {
    static int runs = 0;
    const QString folder = root + QStringLiteral("/gnome-%1").arg(runs);
    const QString into = root + QStringLiteral("/chosen-%1").arg(runs++);
    QDir().mkpath(folder);
    QDir().mkpath(into);
    QImage image(64, 40, QImage::Format_ARGB32);
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    int handed = 0;
    const auto watcher = std::make_shared<FolderWatcher>(folder);
    const std::weak_ptr<FolderWatcher> weak = watcher;
    watcher->onScreenshot = [&handed, weak, into, tell](const QString& file, const QDateTime&) {
        ++handed;
        Dispatch::inBackground([weak, file, into, tell] {
            const QString name = QFileInfo(file).fileName();
            DesktopScreenshotMover::moveFile(file, into,
                                             [weak, name, tell](const std::function<int()>& step) {
                                                 const auto self = weak.lock();
                                                 return self && tell ? self->leave(name, step) : step();
                                             });
        });
    };
    watcher->start();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        using namespace std::chrono;
        const auto start = steady_clock::now();
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(
                start + duration_cast<steady_clock::duration>(duration<double>(i * period)));
            const int second = perSecond > 0 ? i / perSecond : int(i * period);
            const QString base =
                folder +
                QStringLiteral("/Screenshot from 2026-12-16 10-42-%1").arg(second, 2, 10, QChar('0'));
            int fd = -1;
            for (int n = 0; fd < 0 && n < 100; ++n)
                fd = ::open(
                    QFile::encodeName(base + (n ? "-" + QString::number(n) : QString()) + ".png").constData(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            const qsizetype piece = png.size() / 3 + 1;
            for (qsizetype at = 0; fd >= 0 && at < png.size(); at += piece) {
                if (at > 0)
                    std::this_thread::sleep_for(milliseconds(150));
                [[maybe_unused]] const auto put =
                    ::write(fd, png.constData() + at, size_t(std::min(piece, png.size() - at)));
            }
            if (fd >= 0)
                ::close(fd);
        }
        written = true;
    });
    Dispatch::runLoopUntil([&] { return written.load(); }, 120);
    // A settling takes at most ten seconds after the last write.
    Dispatch::runLoopUntil([&] { return handed == count; }, 40);
    // What is still settling when the last is handed on would come within its ten seconds.
    Dispatch::runLoopUntil([&] { return handed > count; }, 2);
    writer.join();
    watcher->stop();
    return handed;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int existing = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 5000;
    const int burst = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 2000;
    QTemporaryDir scratch(QDir::tempPath() + "/bw-XXXXXX");
    setLogURL(scratch.path() + "/bench.log");
    std::printf("%d files in the folder, a burst of %d entries, then one screenshot\n", existing, burst);
    for (const QString kind : {"files", "fifo", "socket", "dangling link", "folder"}) {
        const Result result = measure(scratch.path(), existing, burst, kind);
        std::printf("  burst of %-14s card after %8.0f ms, %4d listings\n", qPrintable(kind + ":"),
                    result.cardMs, result.listings);
        std::fflush(stdout);
    }
    const int series = argc > 3 ? QString::fromLocal8Bit(argv[3]).toInt() : 12;
    const SeriesResult result = measureSeries(scratch.path(), series);
    std::printf("a series of %d screenshots 0.1 s apart: each told as seen within %.0f ms, handed on within "
                "%.0f ms, %d distinct times\n",
                series, result.seenMs, result.settledMs, result.distinctTimes);
    std::fflush(stdout);
    // Without telling the watcher that a name left, as the mover once did, for comparison.
    for (const bool tell : {true, false}) {
        std::printf(
            "GNOME's names, each screenshot moved out once settled%s: three in each of five seconds: %d "
            "of 15",
            tell ? "" : " (its watcher not told)", measureGnome(scratch.path(), 15, 0.7, 3, tell));
        std::printf("; bursts of 30, 0.3 s apart:");
        for (int round = 0; round < 4; ++round) {
            std::fflush(stdout);
            std::printf(" %d", measureGnome(scratch.path(), 30, 0.3, 0, tell));
        }
        std::printf(" of 30\n");
    }
    drainLog();
    return 0;
}
