// The storage migration of a data folder in the earlier layout with 20,000 small memos: how long it takes
// and how many bytes it writes (the process's write_bytes) against the store's own size; then the whole
// application launched over such a store, ended by SIGTERM while it migrates (time to exit), and launched
// again to finish (every memo in the readable layout afterwards).
// Run it in the test environment with an X server: tests/testenv.sh --x11 build/tests/bench_migration
// Usage: bench_migration [memos, default 20000]

#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/StorageMigration.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"

#include "legacy_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>

#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/stat.h>

namespace {

// What the folder takes on disk: the blocks of every file and folder in it.
qint64 diskUsage(const QString& root) {
    qint64 bytes = 0;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        struct stat info {};
        if (::lstat(QFile::encodeName(it.next()).constData(), &info) == 0)
            bytes += qint64(info.st_blocks) * 512;
    }
    return bytes;
}

qint64 writeBytes() {
    const auto io = FileRead::whole(QStringLiteral("/proc/self/io"));
    for (const QByteArray& line : io.value_or(QByteArray()).split('\n'))
        if (line.startsWith("write_bytes:"))
            return line.mid(12).trimmed().toLongLong();
    return -1;
}

QString appLog() {
    return QString::fromUtf8(FileRead::whole(Paths::stateHome() + "/Orvalin.log").value_or(QByteArray()));
}

void launch(QProcess& orvalin) {
    orvalin.setProcessChannelMode(QProcess::ForwardedChannels);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ORVALIN_UPDATE_URL", "http://127.0.0.1:9/version.json");
    orvalin.setProcessEnvironment(environment);
    orvalin.start(QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin", {"--no-update"});
    orvalin.waitForStarted(10000);
}

bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QThread::msleep(5);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 20000;

    // In this process: time and bytes written.
    {
        QTemporaryDir scratch;
        const QString data = scratch.path() + "/data";
        setDataDir(data);
        setLogURL(scratch.path() + "/bench.log");
        const qint64 store = LegacyStore::build(data, count);
        const qint64 onDisk = diskUsage(data);
        ::sync();
        const qint64 before = writeBytes();
        QElapsedTimer clock;
        clock.start();
        const StorageMigration::Report report = StorageMigration::runIfNeeded();
        const qint64 took = clock.elapsed();
        ::sync();
        const qint64 written = writeBytes() - before;
        std::printf(
            "migration of %d memos (%.1f MB in memo files, %.1f MB on disk): %lld ms, %.1f MB written "
            "(%.1f× the files, %.1f× the disk use), %d moved\n",
            count, store / 1e6, onDisk / 1e6, qint64(took), written / 1e6, double(written) / double(store),
            double(written) / double(onDisk), report.moved);
        std::fflush(stdout);
        drainLog();
    }

    // The whole application: SIGTERM while it migrates, then a launch that finishes.
    const QString data = Paths::dataHome() + "/Orvalin";
    LegacyStore::build(data, count);
    QProcess orvalin;
    launch(orvalin);
    if (!waitFor([&] { return QDir(data + "/오발린 메모").exists(); }, 120000)) {
        std::printf("the migration never began\n");
        return 1;
    }
    QElapsedTimer ended;
    ended.start();
    ::kill(pid_t(orvalin.processId()), SIGTERM);
    if (!orvalin.waitForFinished(600000)) {
        std::printf("SIGTERM while migrating: still running after %lld ms\n", ended.elapsed());
        orvalin.kill();
        orvalin.waitForFinished();
    }
    const qint64 exitMs = ended.elapsed();
    const int movedByThen = LegacyStore::metaCount(data + "/오발린 메모");
    std::printf("SIGTERM while migrating: exited after %lld ms (status %d), %d of %d memos moved by then\n",
                exitMs, orvalin.exitCode(), movedByThen, count);
    std::fflush(stdout);

    QElapsedTimer finish;
    finish.start();
    launch(orvalin);
    const bool finished =
        waitFor([] { return appLog().contains(QRegularExpression("folders moved, .* in \\d+ms")); }, 600000);
    const qint64 finishMs = finish.elapsed();
    ::kill(pid_t(orvalin.processId()), SIGTERM);
    orvalin.waitForFinished(60000);
    const QStringList left = QDir(data + "/items").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    std::printf("next launch: %s in %lld ms; %d memos in the readable layout, %lld entries left in items\n",
                finished ? "finished" : "NOT finished", finishMs,
                LegacyStore::metaCount(data + "/오발린 메모"), qint64(left.size()));
    return finished && LegacyStore::metaCount(data + "/오발린 메모") == count ? 0 : 1;
}
