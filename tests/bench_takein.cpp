// How long a start takes to take in the screenshots the last run kept in its recovery file, for growing
// numbers of them: each run writes that many screenshots into the watched folder and lists them in the
// recovery file, then times the application's launch until it is done. Prints, per size, the time, the time
// per screenshot and the ratio to the size before: a take-in that grows linearly keeps the time per
// screenshot flat.
// Usage: bench_takein [sizes..., default 2500 5000 10000 20000]

#include "shell_fixture.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        if (const int size = QByteArray(argv[i]).toInt(); size > 0)
            sizes.append(size);
    if (sizes.isEmpty())
        sizes = {2500, 5000, 10000, 20000};

    // One small picture, copied under every name.
    QTemporaryDir scratch;
    const QString picture = scratch.filePath("picture.png");
    writePNG(picture);

    double perShotBefore = 0;
    for (int size : sizes) {
        ShellApp app(size);
        const QString watched = app.store.path(QStringLiteral("watched"));
        QDir().mkpath(watched);
        Recovery::Contents last;
        const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-3600);
        for (int i = 0; i < size; ++i) {
            const QString file =
                watched + QStringLiteral("/Screenshot 2026-12-15 at %1.png").arg(i, 6, 10, QChar('0'));
            QFile::copy(picture, file);
            last.screenshots.append({file, at.addMSecs(i), at.addMSecs(i), {}});
        }
        if (const QString error = Recovery::save(last); !error.isEmpty()) {
            fprintf(stderr, "cannot write the recovery file: %s\n", qPrintable(error));
            return 1;
        }
        QElapsedTimer timer;
        timer.start();
        app.launch(); // waits until the take-in is done
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        const qsizetype memos = Store::loadAll(true, false).size();
        const double perShot = seconds * 1000.0 / size;
        printf(
            "%6d kept: %7.2f s, %.3f ms a screenshot%s, %lld memos\n", size, seconds, perShot,
            perShotBefore > 0
                ? qPrintable(
                      QStringLiteral(" (%1 times the size before's)").arg(perShot / perShotBefore, 0, 'f', 2))
                : "",
            static_cast<long long>(memos));
        fflush(stdout);
        perShotBefore = perShot;
        drainLog();
    }
    return 0;
}
