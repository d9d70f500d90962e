// How the store and the windows grow with the data folder: a seeded generator fills a scratch data folder
// to 1,000, 10,000 and 100,000 memos (own memos over a year; imported notes whose bodies have a long tail up
// to 340 KB) and, at each size, times the cold index against a floor that reads every "meta.json" plainly on
// as many threads, loadAll after a write, the memo list's reload and draw on screen, the hot key's card, the
// card's saved link, a search, Ask's choice of memos and the detail window opening the largest note (each the
// median of five runs), and reports the process's peak memory and the folded note text search holds. The
// scratch folder is removed at the end.
// Before that, in a process and folders of its own, it scrolls the memo list through 600 and 10,000 memos
// with photos (screenshot-sized, 1200 × 800) a page at a time, each page until its pictures are shown, and
// reports how much the resident memory grew and how long a row at the top takes to show its picture again on
// the way back. Usage: bench_growth [largest size, default 100000]; GROWTH_THUMBS_ONLY=1 runs only the
// scrolling. QT_SCALE_FACTOR=2 scrolls as on a dense screen.

#include "test_support.h"

#include "ask/AskRetrieval.h"
#include "browser/Archive.h"
#include "browser/ArchiveCells.h"
#include "browser/ArchiveWindow.h"
#include "browser/DetailWindow.h"
#include "capture/Card.h"
#include "capture/CardController.h"
#include "capture/Editor.h"
#include "foundation/AttachRule.h"
#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/Dispatch.h"
#include "platform/Memory.h"
#include "tooling/Bench.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace {

double ms(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// Starts the peak resident memory afresh from what the process holds now.
void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Peak resident memory of the process since the last reset, in kilobytes.
qint64 peakKB() {
    return statusKB("VmHWM:");
}

const QStringList notesFolders = {QStringLiteral("Notes"),    QStringLiteral("업무"),
                                  QStringLiteral("아이디어"), QStringLiteral("여행"),
                                  QStringLiteral("읽을거리"), QStringLiteral("가계부")};
const QStringList apps = {QStringLiteral("Safari"), QStringLiteral("Slack"), QStringLiteral("Figma"),
                          QStringLiteral("카카오톡"), QStringLiteral("Xcode")};

// Own memos over the year before `end` and imported notes, the same for the same seed.
class Generator {
public:
    explicit Generator(const QDateTime& end) : end(end) {}

    // Writes the next memo's folder the way the store lays it out; answers the body's size in bytes.
    qint64 writeNext(const QString& photo) {
        Item item;
        const int n = made++;
        const QDateTime at = end.addSecs(-qint64(uniform(0, 365 * 86400 - 1)));
        item.createdAt = isoString(at);
        item.id =
            at.toString(QStringLiteral("HHmmss")) + "-" + QStringLiteral("g%1").arg(n, 7, 10, QChar('0'));
        const int roll = n == 0 ? 0 : uniform(0, 99);
        if (roll < 15) {
            item.kind = ItemKind::note;
            const int folder = uniform(0, int(notesFolders.size()) - 1);
            item.folder = notesFolders[folder];
            item.folderId = QStringLiteral("growth://F/%1").arg(folder);
            item.notesId = QStringLiteral("growth://N/%1").arg(n);
            item.noteTitle = QStringLiteral("노트 %1").arg(n);
            item.modifiedAt = item.createdAt;
            item.importedAt = item.createdAt;
            // Long-tailed bodies: most a few hundred bytes, a few up to the 340 KB of the largest.
            const double u = std::uniform_real_distribution<double>(1e-9, 1.0)(rng);
            const qint64 length =
                n == 0 ? 340000 : std::min<qint64>(340000, qint64(150.0 / std::pow(u, 0.8)));
            item.text = *item.noteTitle + "\n" + body(length);
        } else {
            item.source.app = apps[uniform(0, int(apps.size()) - 1)];
            item.source.title = QStringLiteral("창 %1").arg(uniform(0, 500));
            if (roll < 60) {
                item.kind = ItemKind::text;
                item.text = body(uniform(20, 400));
            } else if (roll < 75) {
                item.kind = ItemKind::voice;
                item.voiceFile = ItemFile::voice;
                item.voiceSeconds = uniform(2, 60);
                item.transcript = body(uniform(30, 300));
            } else {
                item.kind = ItemKind::photoOnly;
            }
            if (roll % 5 == 0) {
                item.photoFile = ItemFile::photo(QStringLiteral("png"));
                item.linkStrength = LinkStrength::strong;
            }
            if (uniform(0, 49) == 0)
                item.pinned = true;
        }
        item.dir = ItemNames::folder(item);
        QDir().mkpath(item.dir);
        writeFile(item.dir + "/" + ItemFile::meta, Store::encoder.encode(item.toJson()));
        if (item.text)
            writeFile(item.dir + "/" + ItemFile::memo, item.text->toUtf8());
        if (item.transcript)
            writeFile(item.dir + "/" + ItemFile::transcript, item.transcript->toUtf8());
        if (item.photoFile)
            ::link(QFile::encodeName(photo).constData(),
                   QFile::encodeName(item.dir + "/" + *item.photoFile).constData());
        return item.text ? item.text->toUtf8().size() : 0;
    }

    int made = 0;

private:
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

    QString body(qint64 bytes) {
        return Bench::body(int(bytes), [this](int low, int high) { return uniform(low, high); });
    }

    static void writeFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    }

    QDateTime end;
    std::mt19937_64 rng{20261214};
};

QStringList metaFiles() {
    QStringList files;
    for (const Item& item : Store::loadAll(true, true))
        files << item.dir + "/" + ItemFile::meta;
    return files;
}

// The floor under the cold index: every "meta.json" opened and read whole with plain system calls, on as
// many threads as the index reads with, in the same slices.
qint64 readFloor(const std::vector<QByteArray>& files) {
    std::atomic<qint64> total{0};
    Dispatch::inSlices(qsizetype(files.size()), 128, [&](qsizetype begin, qsizetype end) {
        char buffer[16384];
        qint64 bytes = 0;
        for (qsizetype i = begin; i < end; ++i) {
            const int fd = ::open(files[size_t(i)].constData(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            ssize_t got;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
                bytes += got;
            ::close(fd);
        }
        total += bytes;
    });
    return total;
}

// Resident memory of the process now, in kilobytes.
qint64 residentKB() {
    return statusKB("VmRSS:");
}

// A screenshot-like picture: a window with a side bar, a few panels and lines of text.
QImage screenshotPicture(int width, int height, int seed) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(246, 246, 246));
    QPainter p(&image);
    std::mt19937 rng{unsigned(seed)};
    const auto pick = [&rng](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(rng);
    };
    p.fillRect(0, 0, width, 38, QColor(225, 225, 228));
    p.fillRect(0, 38, 220, height - 38, QColor(236, 238, 242));
    for (int panel = 0; panel < 6; ++panel)
        p.fillRect(pick(240, width - 300), pick(60, height - 200), pick(120, 280), pick(60, 180),
                   QColor::fromHsv(pick(0, 359), pick(40, 160), pick(160, 250)));
    p.setPen(QColor(40, 40, 40));
    p.setFont(QFont(QStringLiteral("NanumGothic"), 13));
    for (int line = 0; line < 40; ++line)
        p.drawText(pick(240, 400), 70 + line * 18,
                   QStringLiteral("회의 메모 %1 · the quick brown fox %2").arg(pick(0, 9999)).arg(line));
    return image;
}

struct ThumbRow {
    int size = 0;
    double ratio = 1, growthMB = 0, backMB = 0, shownAgain = 0;
    qint64 residentAfter = 0;
    bool allShown = false;
};

// Fills a data folder of its own with `count` photo memos, opens the list on all of them and scrolls it from
// the top to the bottom a page at a time, each page until its pictures are shown, then back to the top.
ThumbRow scrollPhotos(QApplication& app, const QString& root, int count, const QDateTime& now) {
    ThumbRow row;
    row.size = count;
    setDataDir(root + "/data");
    QDir().mkpath(dataDir());
    QStringList photos;
    for (int n = 0; n < 8; ++n) {
        photos << root + QStringLiteral("/shot%1.png").arg(n);
        screenshotPicture(1200, 800, n).save(photos.last());
    }
    for (int n = 0; n < count; ++n) {
        Item item;
        const QDateTime at = now.addSecs(-qint64(n) * 97);
        item.createdAt = isoString(at);
        item.id =
            at.toString(QStringLiteral("HHmmss")) + "-" + QStringLiteral("p%1").arg(n, 7, 10, QChar('0'));
        item.kind = ItemKind::photoOnly;
        item.photoFile = ItemFile::photo(QStringLiteral("png"));
        item.linkStrength = LinkStrength::strong;
        item.dir = ItemNames::folder(item);
        QDir().mkpath(item.dir);
        QFile meta(item.dir + "/" + ItemFile::meta);
        if (meta.open(QIODevice::WriteOnly))
            meta.write(Store::encoder.encode(item.toJson()));
        ::link(QFile::encodeName(photos[n % photos.size()]).constData(),
               QFile::encodeName(item.dir + "/" + *item.photoFile).constData());
    }
    Store::index().invalidate();
    // Each size starts with no thumbnails, as a new process does.
    setThumbBudget(0);
    setThumbBudget(thumbBudgetDefault);

    ArchiveWindow window;
    window.collapsedStore = nullptr;
    window.askAvailable = [] { return false; };
    window.now = [now] { return now; };
    window.show(std::nullopt);
    if (window.window)
        window.window->resize(860, 580);
    window.selectEntry(ArchiveWindow::allKey);
    QListView* list = window.list;
    row.ratio = list->viewport()->devicePixelRatioF();
    const auto pageShown = [&] {
        const int first = std::max(0, list->indexAt(QPoint(1, 0)).row());
        int last = list->indexAt(QPoint(1, list->viewport()->height() - 1)).row();
        if (last < 0)
            last = int(window.currentItems.size()) - 1;
        for (int r = first; r <= last && r < window.currentItems.size(); ++r)
            if (cachedListThumb(window.currentItems[r], 240).isNull())
                return false;
        return true;
    };
    const auto settle = [&] {
        list->viewport()->repaint();
        Dispatch::runLoopUntil(pageShown, 60);
        app.processEvents();
    };
    settle();
    Dispatch::waitForBackground(60);
    app.processEvents();
    const qint64 before = residentKB();
    QScrollBar* bar = list->verticalScrollBar();
    const int page = std::max(1, list->viewport()->height());
    for (int value = 0; value < bar->maximum() + page; value += page) {
        bar->setValue(std::min(value, bar->maximum()));
        settle();
    }
    Dispatch::waitForBackground(60);
    app.processEvents();
    row.residentAfter = residentKB();
    row.growthMB = double(row.residentAfter - before) / 1024.0;
    // Back to the top: the time until every row in view shows its picture, made again where it was dropped.
    QElapsedTimer timer;
    timer.start();
    bar->setValue(0);
    list->viewport()->repaint();
    row.allShown = Dispatch::runLoopUntil(pageShown, 60);
    list->viewport()->repaint();
    row.shownAgain = ms(timer);
    Dispatch::waitForBackground(60);
    app.processEvents();
    row.backMB = double(residentKB() - before) / 1024.0;
    return row;
}

struct Row {
    int size = 0;
    double floor = 0, cold = 0, afterWrite = 0, list = 0, card = 0, link = 0, search = 0, firstSearch = 0,
           ask = 0, detail = 0;
    qint64 peak = 0, processPeak = 0, folded = 0;
};

// Scrolls the memo list through memos with photos and prints its table.
void runScrolling(QApplication& app, const QString& root, int largest, const QDateTime& now) {
    std::vector<ThumbRow> thumbRows;
    for (int size : {600, 10000}) {
        if (size > largest)
            break;
        std::fprintf(stderr, "scrolling %d memos with photos...\n", size);
        thumbRows.push_back(scrollPhotos(app, root + QStringLiteral("/photos-%1").arg(size), size, now));
    }
    std::printf(
        "Scrolling the memo list (all memos, 860 × 580) through memos with 1200 × 800 photos, a page at "
        "a time, each page until its pictures are shown; then back to the top.\n");
    std::printf("| memos with photos | screen ratio | memory growth after scrolling | resident after | "
                "top rows shown again | memory growth back at the top |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|\n");
    for (const ThumbRow& row : thumbRows)
        std::printf("| %d | %.2g | %.0f MB | %.0f MB | %.1f ms%s | %.0f MB |\n", row.size, row.ratio,
                    row.growthMB, double(row.residentAfter) / 1024.0, row.shownAgain,
                    row.allShown ? "" : " (not all)", row.backMB);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    Memory::keepHoldSmall();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int largest = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
    QTemporaryDir scratch(QDir::tempPath() + "/orvalin-growth-XXXXXX");
    setDataDir(scratch.path() + "/data");
    setLogURL(scratch.path() + "/bench.log");
    QDir().mkpath(dataDir());
    const QString photo = scratch.path() + "/shot.png";
    QImage(320, 200, QImage::Format_RGB32).save(photo);

    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The scrolling runs in a process of its own: the pictures it leaves behind would count in the peak
    // memory of the list below.
    if (!qEnvironmentVariableIntValue("GROWTH_THUMBS_ONLY")) {
        QProcess scrolling;
        scrolling.setProcessChannelMode(QProcess::ForwardedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("GROWTH_THUMBS_ONLY"), QStringLiteral("1"));
        scrolling.setProcessEnvironment(environment);
        scrolling.start(QCoreApplication::applicationFilePath(), QCoreApplication::arguments().mid(1));
        if (!scrolling.waitForFinished(-1) || scrolling.exitCode() != 0)
            std::fprintf(stderr, "the scrolling run failed\n");
    } else {
        runScrolling(app, scratch.path(), largest, now);
        drainLog();
        return 0;
    }
    setDataDir(scratch.path() + "/data");
    ArchiveWindow window;
    window.collapsedStore = nullptr;
    window.askAvailable = [] { return false; };
    window.now = [now] { return now; };
    window.show(std::nullopt);
    if (window.window)
        window.window->resize(860, 580);
    DetailWindow detail;
    detail.build();
    CardController card;

    Generator generator(now);
    std::vector<Row> rows;
    for (int size : {1000, 10000, 100000}) {
        if (size > largest)
            break;
        std::fprintf(stderr, "growing to %d memos...\n", size);
        while (generator.made < size)
            generator.writeNext(photo);
        Store::index().invalidate();
        std::vector<QByteArray> files;
        for (const QString& path : metaFiles())
            files.push_back(QFile::encodeName(path));
        Row row;
        row.size = size;

        // The floor and the cold index in turns, so that both see the same load on a shared machine.
        QList<double> floor, cold, afterWrite, list, card_, link, search, ask, open;
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer timer;
            timer.start();
            readFloor(files);
            floor.push_back(ms(timer));
            Store::index().invalidate();
            timer.start();
            Store::index().all();
            cold.push_back(ms(timer));
        }
        row.floor = Bench::median(floor);
        row.cold = Bench::median(cold);
        // The floor's list of paths is the benchmark's own; the memory counted later is the program's.
        std::vector<QByteArray>().swap(files);
        // For a profiler: repeat the cold index alone.
        for (int round = qEnvironmentVariableIntValue("GROWTH_PROFILE_COLD"); round > 0; --round) {
            Store::index().invalidate();
            Store::index().all();
        }
        // Each figure below follows a save, as it does in use: one memo is written (untimed) first.
        int saved = 0;
        const auto saveOne = [&] {
            Item memo = Store::newItem(now.addSecs(-60 - saved++), ItemKind::text, SourceContext::empty(),
                                       LinkStrength::none);
            memo.text = QStringLiteral("저장 %1").arg(saved);
            return Store::writeMeta(memo).item;
        };
        ItemList loaded;
        for (int round = 0; round < 5; ++round) {
            saveOne();
            QElapsedTimer timer;
            timer.start();
            ItemList fresh = Store::loadAll();
            afterWrite.push_back(ms(timer));
            // Letting go of the list taken before the write is the caller's cost, not loadAll's.
            loaded = std::move(fresh);
        }
        row.afterWrite = Bench::median(afterWrite);
        // The list on screen: reload and draw, as a save or the window's opening makes it. The peak memory is
        // counted from here, with the list open (the cold builds and the generator's work before are not).
        const qint64 peakBefore = peakKB();
        resetPeak();
        for (int round = 0; round < 5; ++round) {
            saveOne();
            QElapsedTimer timer;
            timer.start();
            window.reload();
            window.selectEntry(ArchiveWindow::allKey);
            window.list->viewport()->repaint();
            list.push_back(ms(timer));
            app.processEvents();
        }
        row.list = Bench::median(list);
        row.peak = peakKB();
        for (int round = qEnvironmentVariableIntValue("GROWTH_PROFILE_LIST"); round > 0; --round) {
            window.reload();
            window.selectEntry(ArchiveWindow::allKey);
            window.list->viewport()->repaint();
        }
        // The hot key's work in process, from its handler's first step to the card drawn: the choice of a
        // photo to attach to among the own memos, the new memo written, and the card shown and painted.
        for (int round = 0; round < 5; ++round) {
            saveOne();
            QElapsedTimer timer;
            timer.start();
            const std::optional<Item> target = attachTarget(Store::loadAll(false, false), now);
            Q_UNUSED(target);
            Item memo = Store::newItem(now, ItemKind::photoOnly, SourceContext::empty(), LinkStrength::none);
            Store::writeMeta(memo);
            CardRequest request;
            request.voiceURL = memo.dirURL() + "/" + ItemFile::voice;
            card.show(request, [](const CardOutcome&, bool) { return true; });
            if (QWidget* panel = card.probePanel())
                panel->repaint();
            card_.push_back(ms(timer));
            card.escape();
            app.processEvents();
        }
        row.card = Bench::median(card_);
        // The card's "saved" link: the saved memo's day found and the detail window filled with it.
        for (int round = 0; round < 5; ++round) {
            const Item memo = saveOne();
            QElapsedTimer timer;
            timer.start();
            const auto context = Archive::savedContext(memo.id, Store::loadAll(false, false), now);
            if (context) {
                detail.prepare(context->item(), context->day);
                QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            }
            link.push_back(ms(timer));
        }
        row.link = Bench::median(link);
        loaded = Store::loadAll();
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer timer;
            timer.start();
            Archive::search(loaded, QStringLiteral("가나 다라"));
            search.push_back(ms(timer));
        }
        row.firstSearch = search.front();
        row.search = Bench::median(search);
        row.folded = Archive::foldedBodyBytes();
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer timer;
            timer.start();
            AskRetrieval::select(loaded, QStringLiteral("지난달에 적은 가나 다라 메모 찾아줘"), now);
            ask.push_back(ms(timer));
        }
        row.ask = Bench::median(ask);
        std::optional<Item> big;
        for (const Item& item : loaded)
            if (item.notesId == QStringLiteral("growth://N/0"))
                big = item;
        for (int round = 0; big && round < 5; ++round) {
            QElapsedTimer timer;
            timer.start();
            detail.prepare(*big, {*big});
            QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            open.push_back(ms(timer));
        }
        row.detail = Bench::median(open);
        row.processPeak = std::max(peakBefore, peakKB());
        rows.push_back(row);
    }

    std::printf(
        "Medians of five runs. hot key card: in process, from the handler's first step (choosing a photo "
        "to attach to) through the new memo's write to the card shown and painted offscreen.\n");
    std::printf(
        "| memos | floor | cold index | cold/floor | loadAll after write | list open | hot key card | "
        "saved link | search | peak memory | first search | folded text | Ask retrieval | "
        "detail (340 KB) | process peak |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Row& row : rows)
        std::printf("| %d | %.1f ms | %.1f ms | %.2f× | %.3f ms | %.1f ms | %.1f ms | %.1f ms | %.1f ms | "
                    "%.0f MB | %.1f ms | %.1f MB | %.1f ms | %.1f ms | %.0f MB |\n",
                    row.size, row.floor, row.cold, row.cold / row.floor, row.afterWrite, row.list, row.card,
                    row.link, row.search, double(row.peak) / 1024.0, row.firstSearch,
                    double(row.folded) / 1048576.0, row.ask, row.detail, double(row.processPeak) / 1024.0);
    if (rows.size() == 3) {
        const Row &a = rows[1], &b = rows[2];
        const double x = double(b.size) / a.size;
        std::printf(
            "10,000 → 100,000 (linear = %.0f×): cold index %.1f×, loadAll after write %.1f×, list open "
            "%.1f×, hot key card %.1f×, saved link %.1f×, search %.1f×, peak %.1f×\n",
            x, b.cold / a.cold, b.afterWrite / a.afterWrite, b.list / a.list, b.card / a.card,
            b.link / a.link, b.search / a.search, double(b.peak) / a.peak);
    }
    drainLog();
    return 0;
}
