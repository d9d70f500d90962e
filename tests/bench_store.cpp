// Builds 10,000 synthetic memos in a scratch data folder and prints how long the index takes to warm up
// from cold and to answer loadAll when warm, against the floor of reading every "meta.json" raw.
// Usage: bench_store [count]

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace {

QStringList metaFiles() {
    QStringList files;
    for (const QString& root : Store::newRoots() + QStringList{Store::itemsRoot()}) {
        QDir top(root);
        for (const QString& group : top.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QDir inner(top.filePath(group));
            for (const QString& folder : inner.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                files << inner.filePath(folder) + "/meta.json";
        }
    }
    return files;
}

double ms(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    QTemporaryDir scratch;
    setDataDir(scratch.path() + "/data");
    setLogURL(scratch.path() + "/bench.log");

    std::printf("building %d memos in %s\n", count, qPrintable(scratch.path()));
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-count / 100 - 1);
    for (int i = 0; i < count; ++i) {
        const QDateTime at = start.addSecs(qint64(i) * 864); // 100 a day
        Item item = Store::newItem(at, i % 7 == 0 ? ItemKind::voice : ItemKind::text,
                                   SourceContext{QStringLiteral("Safari"), QStringLiteral("com.apple.Safari"),
                                                 QStringLiteral("창 제목 %1").arg(i),
                                                 QStringLiteral("https://example.kr/%1").arg(i)},
                                   LinkStrength::none);
        item.text = QStringLiteral("메모 %1: 오늘 본 것을 적어 둔다.\n둘째 줄").arg(i);
        if (i % 7 == 0) {
            item.voiceFile = QStringLiteral("음성.m4a");
            item.transcript = QStringLiteral("받아쓴 글 %1").arg(i);
            item.voiceSeconds = 3.5;
        }
        if (i % 10 == 0)
            item.pinned = true;
        Store::writeMeta(item);
    }

    // The floor: open and read every "meta.json" (paths listed beforehand); twice, so the page cache is warm.
    const QStringList files = metaFiles();
    double raw = 0;
    qint64 bytes = 0;
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        bytes = 0;
        for (const QString& path : files) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                bytes += file.readAll().size();
        }
        raw = ms(timer);
    }

    // Cold: the index forgets everything and builds from disk (scan, decode, sort); best of three.
    double cold = 1e18;
    for (int round = 0; round < 3; ++round) {
        Store::index().invalidate();
        QElapsedTimer timer;
        timer.start();
        const qsizetype built = Store::index().all().size();
        cold = std::min(cold, ms(timer));
        if (built != count)
            std::printf("warning: index holds %lld items\n", static_cast<long long>(built));
    }

    // Warm: loadAll from the built index, averaged.
    const int runs = 50;
    QElapsedTimer timer;
    timer.start();
    qsizetype listed = 0;
    for (int i = 0; i < runs; ++i)
        listed += Store::loadAll().size();
    const double warm = ms(timer) / runs;

    std::printf("files: %lld (%lld bytes)\n", static_cast<long long>(files.size()),
                static_cast<long long>(bytes));
    std::printf("raw read of every meta.json: %8.1f ms\n", raw);
    std::printf("cold index warm-up:          %8.1f ms  (%.2fx raw; target within 2x)\n", cold, cold / raw);
    std::printf("warm loadAll:                %8.2f ms  (%.3fx raw; target under 20 ms)\n", warm, warm / raw);
    drainLog();
    return listed == qsizetype(count) * runs ? 0 : 1;
}
