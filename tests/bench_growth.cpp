// How the store and the windows grow with the data folder: a seeded generator fills a scratch data folder
// to 1,000, 10,000 and 100,000 memos (own memos over a year; imported notes whose bodies have a long tail up
// to 340 KB) and, at each size, times the cold index against the raw read of every "meta.json", a warm
// loadAll, the memo list's reload and draw, a search, Ask's choice of memos, the detail window opening the
// largest note (each the best of five runs), and reports the peak memory per memo. The scratch folder is
// removed at the end.
// Usage: bench_growth [largest size, default 100000]

#include "ask/AskRetrieval.h"
#include "browser/Archive.h"
#include "browser/ArchiveCells.h"
#include "browser/ArchiveWindow.h"
#include "browser/DetailWindow.h"
#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "tooling/Bench.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QListView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <random>
#include <unistd.h>

namespace {

double ms(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// The best of the runs: on a machine shared with other work the fastest run is the one least disturbed.
double best(const std::vector<double>& values) {
    return values.empty() ? -1.0 : *std::min_element(values.begin(), values.end());
}

// Peak resident memory of the process so far, in kilobytes.
qint64 peakKB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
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

struct Row {
    int size = 0;
    double raw = 0, cold = 0, warm = 0, list = 0, search = 0, ask = 0, detail = 0;
    qint64 peak = 0;
};

} // namespace

int main(int argc, char** argv) {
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
    ArchiveWindow window;
    window.collapsedStore = nullptr;
    window.askAvailable = [] { return false; };
    window.now = [now] { return now; };
    window.show(std::nullopt);
    if (window.window)
        window.window->resize(860, 580);
    DetailWindow detail;
    detail.build();
    const qint64 baseKB = peakKB();

    Generator generator(now);
    std::vector<Row> rows;
    for (int size : {1000, 10000, 100000}) {
        if (size > largest)
            break;
        std::fprintf(stderr, "growing to %d memos...\n", size);
        while (generator.made < size)
            generator.writeNext(photo);
        Store::index().invalidate();
        const QStringList files = metaFiles();
        Row row;
        row.size = size;

        // The floor: open and read every "meta.json" (paths listed beforehand, the page cache warm).
        // The floor and the cold index in turns, so that both see the same load on a shared machine; the
        // best of five of each.
        row.raw = row.cold = 1e18;
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer timer;
            timer.start();
            qint64 bytes = 0;
            for (const QString& path : files) {
                QFile file(path);
                if (file.open(QIODevice::ReadOnly))
                    bytes += file.readAll().size();
            }
            row.raw = std::min(row.raw, ms(timer));
            Store::index().invalidate();
            timer.start();
            Store::index().all();
            row.cold = std::min(row.cold, ms(timer));
        }
        // For a profiler: repeat the cold index alone.
        for (int round = qEnvironmentVariableIntValue("GROWTH_PROFILE_COLD"); round > 0; --round) {
            Store::index().invalidate();
            Store::index().all();
        }
        std::vector<double> warm, list, search, open;
        QList<Item> loaded;
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer timer;
            timer.start();
            loaded = Store::loadAll();
            warm.push_back(ms(timer));
        }
        row.warm = best(warm);
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer timer;
            timer.start();
            window.reload();
            window.selectEntry(ArchiveWindow::allKey);
            window.list->viewport()->repaint();
            list.push_back(ms(timer));
            app.processEvents();
        }
        row.list = best(list);
        for (int round = qEnvironmentVariableIntValue("GROWTH_PROFILE_LIST"); round > 0; --round) {
            window.reload();
            window.selectEntry(ArchiveWindow::allKey);
            window.list->viewport()->repaint();
        }
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer timer;
            timer.start();
            Archive::search(loaded, QStringLiteral("가나 다라"));
            search.push_back(ms(timer));
        }
        row.search = best(search);
        std::vector<double> ask;
        for (int round = 0; round < 5; ++round) {
            QElapsedTimer timer;
            timer.start();
            AskRetrieval::select(loaded, QStringLiteral("지난달에 적은 가나 다라 메모 찾아줘"), now);
            ask.push_back(ms(timer));
        }
        row.ask = best(ask);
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
        row.detail = best(open);
        row.peak = peakKB() - baseKB;
        rows.push_back(row);
    }

    std::printf("| memos | raw read | cold index | cold/raw | warm loadAll | list reload+draw | search | "
                "Ask retrieval | detail (340 KB) | peak memory | per memo |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Row& row : rows)
        std::printf("| %d | %.1f ms | %.1f ms | %.2f× | %.2f ms | %.1f ms | %.1f ms | %.1f ms | %.1f ms | "
                    "%.1f MB | %.2f KB |\n",
                    row.size, row.raw, row.cold, row.cold / row.raw, row.warm, row.list, row.search, row.ask,
                    row.detail, double(row.peak) / 1024.0, double(row.peak) / row.size);
    if (rows.size() == 3) {
        const Row &a = rows[1], &b = rows[2];
        const double x = double(b.size) / a.size;
        std::printf(
            "10,000 → 100,000 (linear = %.0f×): warm loadAll %.1f×, list %.1f×, search %.1f×, Ask %.1f×, "
            "peak %.1f×\n",
            x, b.warm / a.warm, b.list / a.list, b.search / a.search, b.ask / a.ask, double(b.peak) / a.peak);
    }
    drainLog();
    return 0;
}
