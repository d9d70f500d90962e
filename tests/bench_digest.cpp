// How long the window's thread waits while the daily summary of a day full of screenshot memos is composed:
// a scratch data folder gets that many photo memos (one 1200 × 800 picture, linked into each), the
// application's summary action runs over them to the outbox, and a timer on the window's thread every 10 ms
// records the longest time between two of its ticks. Prints, per size, the time until the summary's
// completion, that longest wait and the size of the parked mail, and the process's resident memory before
// the summary and once it is done and the pool idle.
// Usage: bench_digest [sizes..., default 100 300 600]

#include "store_fixture.h"

#include "foundation/Config.h"
#include "mail/MailActions.h"
#include "mail/Mailer.h"
#include "platform/Dispatch.h"
#include "platform/Memory.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>

int main(int argc, char** argv) {
    Memory::keepHoldSmall();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        if (const int size = QByteArray(argv[i]).toInt(); size > 0)
            sizes.append(size);
    if (sizes.isEmpty())
        sizes = {100, 300, 600};

    QTemporaryDir scratch;
    const QString photo = scratch.filePath("photo.png");
    if (!writePhoto(photo)) {
        fprintf(stderr, "cannot write the picture\n");
        return 1;
    }
    Config::override = Config{"re_key", {}, "me@example.com", {}, {}};
    Mailer::providerOverride = Mailer::Provider::outbox;

    for (const int size : sizes) {
        ScratchStore store;
        const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-3600);
        for (int i = 0; i < size; ++i) {
            Item item = Store::newItem(start.addSecs(i), ItemKind::photoOnly, SourceContext::empty(),
                                       LinkStrength::none);
            Store::attachPhoto(item, photo);
            Store::writeMeta(item);
        }
        Store::loadAll();
        bool inFlight = false;
        MailActions mail(inFlight);

        QElapsedTimer sinceTick;
        double longestWait = 0;
        QTimer ticks;
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            longestWait = std::max(longestWait, double(sinceTick.nsecsElapsed()) / 1e6);
            sinceTick.restart();
        });
        ticks.start(10);
        Dispatch::waitForBackground(60);
        const qint64 residentBefore = statusKB("VmRSS:");
        QElapsedTimer total;
        total.start();
        sinceTick.start();
        mail.sendDigestNow();
        Dispatch::runLoopUntil([&] { return !inFlight; }, 600);
        const double seconds = double(total.nsecsElapsed()) / 1e9;
        ticks.stop();
        longestWait = std::max(longestWait, double(sinceTick.nsecsElapsed()) / 1e6);

        Dispatch::waitForBackground(60);
        application.processEvents();
        const qint64 residentAfter = statusKB("VmRSS:");
        qint64 parked = 0;
        for (const QFileInfo& file : QDir(Store::outboxDir()).entryInfoList(QDir::Files))
            parked += file.size();
        printf("%5d photo memos: summary done in %6.2f s%s; the window's thread waited at most %7.1f ms at a "
               "time; mail %.1f MB; resident %.0f MB before, %.0f MB after\n",
               size, seconds, inFlight ? " (NOT done)" : "", longestWait, double(parked) / 1e6,
               double(residentBefore) / 1024.0, double(residentAfter) / 1024.0);
        fflush(stdout);
    }
    Mailer::providerOverride.reset();
    Config::override.reset();
    return 0;
}
