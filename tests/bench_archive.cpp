// The memo list's speed: with 480 memos stored in a scratch data folder, a reload followed by choosing All
// and drawing the list (three runs in a row, the slowest counts, goal under 100 ms); and a search over 10,000
// memos in memory (goal within 50 ms).
// Usage: bench_archive

#include "tst_archive_fixture.h"

#include "browser/Archive.h"
#include "browser/ArchiveCells.h"
#include "browser/ArchiveWindow.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "platform/Dispatch.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Nanosecond count scaled to milliseconds, so a run shorter than one millisecond still shows a
// fraction.
double ms(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// Hangul and Latin lines, one with an accented letter, picked by index modulo 8, so memo texts
// repeat and get a numeric suffix to tell them apart.
const QStringList phrases = {QStringLiteral("회의 끝나고 디자인 시안 다시 보기"),
                             QStringLiteral("내일 오전에 병원 예약 전화하기"),
                             QStringLiteral("Quarterly numbers look off in the Q3 sheet"),
                             QStringLiteral("장보기: 우유, 달걀, 두부"),
                             QStringLiteral("Read the café article about espresso"),
                             QStringLiteral("버그 재현 단계 정리해서 이슈로 올리기"),
                             QStringLiteral("Send the invoice to the client by Friday"),
                             QStringLiteral("주말에 읽을 책 목록 정리")};

const QStringList apps = {QStringLiteral("Safari"), QStringLiteral("Slack"), QStringLiteral("Notes"),
                          QStringLiteral("Figma"), QStringLiteral("카카오톡")};

} // namespace

int main(int argc, char** argv) {
    // Set before QApplication is constructed, because the platform plugin is chosen there; this
    // lets the bench run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir scratch;
    // Data and log live inside the scratch folder, which QTemporaryDir removes when it is
    // destroyed at the end of main.
    setDataDir(scratch.path() + "/data");
    setLogURL(scratch.path() + "/bench.log");

    // 480 memos over the last 40 days, a third of them with a screenshot.
    const QImage shot = sampleShot(1440, 900, QColor(70, 120, 200));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < 480; ++i) {
        // Memos are two hours apart, so i = 479 lies 479 × 7200 s, about 39.9 days, back.
        const QDateTime at = now.addSecs(-qint64(i) * 7200);
        // The photo test comes first, so of 480 memos there are 160 photos, 64 voice memos
        // (multiples of 5 but not of 15) and 256 texts.
        const ItemKind kind =
            i % 3 == 0 ? ItemKind::photoOnly : (i % 5 == 0 ? ItemKind::voice : ItemKind::text);
        Item item =
            Store::newItem(at, kind, SourceContext{apps[i % apps.size()], {}, {}, {}}, LinkStrength::none);
        if (kind == ItemKind::text)
            item.text = phrases[i % phrases.size()] + QStringLiteral(" #%1").arg(i);
        if (kind == ItemKind::voice) {
            item.transcript = phrases[(i + 3) % phrases.size()];
            // Voice lengths run from 5 to 54 seconds.
            item.voiceSeconds = 5.0 + i % 50;
        }
        if (kind == ItemKind::photoOnly) {
            const QString file = scratch.path() + QStringLiteral("/Screenshot %1.png").arg(i);
            shot.save(file);
            Store::attachPhoto(item, file);
        }
        // Pinned for i = 0, 37, …, 444, which is 13 memos; every other memo leaves the flag unset
        // rather than false.
        item.pinned = i % 37 == 0 ? std::optional<bool>(true) : std::nullopt;
        Store::writeMeta(item);
    }
    Store::index().invalidate();
    Store::loadAll(); // the index warmed up, as at launch

    ArchiveWindow window;
    window.collapsedStore = nullptr;
    window.askAvailable = [] { return false; };
    window.show(std::nullopt);
    // Lets the work queued by show finish, so the first timed run does not pay for it.
    Dispatch::runLoopFor(0.2);

    std::printf("reload + choose All + draw (480 memos):\n");
    double slowest = 0;
    for (int run = 1; run <= 3; ++run) {
        // Clearing the selection first makes each run choose All from nothing selected.
        window.select(std::nullopt);
        QElapsedTimer timer;
        timer.start();
        window.reload();
        window.selectEntry(ArchiveWindow::allKey);
        // repaint draws at once, so the painting falls inside the timed span; update would only
        // schedule it.
        window.list->viewport()->repaint();
        const double took = ms(timer);
        slowest = std::max(slowest, took);
        std::printf("  run %d: %.1f ms (%lld rows)\n", run, took, qlonglong(window.currentItems.size()));
        // Let the thumbnails of the visible rows arrive before the next run, as they would on screen.
        Dispatch::runLoopFor(0.3);
    }
    std::printf("  slowest: %.1f ms (goal < 100 ms) %s\n", slowest, slowest < 100 ? "OK" : "TOO SLOW");

    // 10,000 memos in memory: own memos, voice transcripts, notes and stickies.
    QList<Item> many;
    many.reserve(10000);
    // Memos are five minutes apart; the order of the tests gives 500 notes (multiples of 20), 300
    // stickies (multiples of 25 but not 100), 1,200 voice memos and 8,000 texts.
    for (int i = 0; i < 10000; ++i) {
        const QDateTime at = now.addSecs(-qint64(i) * 300);
        Item item;
        if (i % 20 == 0)
            item = note(at, QStringLiteral("업무"), QStringLiteral("노트 %1").arg(i),
                        phrases[i % phrases.size()]);
        else if (i % 25 == 0)
            item = sticky(at, phrases[(i + 1) % phrases.size()]);
        else if (i % 5 == 0) {
            item = memo(at, ItemKind::voice, std::nullopt, apps[i % apps.size()]);
            item.transcript = phrases[(i + 2) % phrases.size()] + QStringLiteral(" %1").arg(i);
        } else {
            item = memo(at, ItemKind::text, phrases[i % phrases.size()] + QStringLiteral(" %1").arg(i),
                        apps[i % apps.size()]);
            // Window titles repeat with a period of 97.
            item.source.title = QStringLiteral("Window title %1").arg(i % 97);
        }
        many.append(item);
    }
    std::printf("search over 10,000 memos:\n");
    double slowestSearch = 0;
    // The queries differ in script, letter case, accents and Unicode normalization form, and the
    // last one appears in none of the texts.
    for (const QString& query :
         {QStringLiteral("병원"), QStringLiteral("SAFARI invoice"), QStringLiteral("cafe"),
          nfd(QStringLiteral("디자인 시안")), QStringLiteral("nothing-matches-this")}) {
        double best = 1e9;
        qsizetype found = 0;
        // The best of three runs is printed for each query, but the goal is checked against the
        // slowest of all fifteen runs.
        for (int run = 0; run < 3; ++run) {
            QElapsedTimer timer;
            timer.start();
            found = Archive::search(many, query)->size();
            best = std::min(best, ms(timer));
            slowestSearch = std::max(slowestSearch, ms(timer));
        }
        // nfc prints the decomposed query in composed form, so it reads the same as the other
        // queries.
        std::printf("  %-24s %6lld found  %.1f ms\n", qPrintable(nfc(query)), qlonglong(found), best);
    }
    std::printf("  slowest: %.1f ms (goal <= 50 ms) %s\n", slowestSearch,
                slowestSearch <= 50 ? "OK" : "TOO SLOW");
    drainLog();
    return 0;
}
