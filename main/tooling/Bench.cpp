/*
 * Builds a large synthetic data folder and times how the store, the archive window and the detail
 * window handle it. The sample memos come first, then 409 generated notes in two folders go in
 * through the notes importer; import errors are swallowed, so the timings run on whatever landed.
 * Each measured block goes through timed, which appends its milliseconds to one list per stage.
 * The archive must be shown and sized before the rounds start. Three rounds per stage are taken,
 * and their medians make up the printed lines.
 */
#include "tooling/Bench.h"

#include "browser/Archive.h"
#include "browser/ArchiveCells.h"
#include "browser/ArchiveWindow.h"
#include "browser/DetailWindow.h"
#include "foundation/Dates.h"
#include "foundation/Store.h"
#include "imports/NotesFixtureSource.h"
#include "imports/NotesImporter.h"
#include "tooling/Fixtures.h"
#include "tooling/Probe.h"

#include <QApplication>
#include <QDateTime>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace Bench {

namespace {

// Each syllable here is one QChar and takes 3 bytes in UTF-8, which is the unit body counts in.
const QString syllables = QStringLiteral("가나다라마바사아자차카타파하고노도로모보소오조초코토포호구누두루무"
                                         "부수우주추쿠투푸후기니디리미비시이지치키티피히");

// Synthetic folder ids; folderA's id is also the one looked for among the sidebar entries.
const QString folderA = QStringLiteral("bench://F/A");
const QString folderB = QStringLiteral("bench://F/B");

// Wall-clock seconds since the epoch; only the differences between two calls are used.
double seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Times the block and appends its duration to the list.
void timed(QList<double>& list, const std::function<void()>& block) {
    const double start = seconds();
    block();
    list << roundedMs(seconds() - start);
}

// QRandomGenerator::bounded excludes its upper end, hence high + 1: (0, 4) yields one of the five
// values 0 to 4.
int globalUniform(int low, int high) {
    return int(QRandomGenerator::global()->bounded(low, high + 1));
}

} // namespace

// Adds one syllable (3 bytes) and, on a draw of 0 out of five, one separator (1 byte) until the
// count reaches bytes. For bytes = 4: 3, then 4 if a separator follows, else 6 or 7.
QString body(int bytes, const std::function<int(int, int)>& pick) {
    const std::function<int(int, int)> uniform = pick ? pick : globalUniform;
    QString text;
    // One QChar per counted 3 bytes, plus a little room for separators.
    text.reserve(bytes / 3 + 4);
    int size = 0;
    while (size < bytes) {
        text += syllables[uniform(0, int(syllables.size()) - 1)];
        size += 3;
        if (uniform(0, 4) == 0) {
            text += uniform(0, 7) == 0 ? QChar('\n') : QChar(' ');
            size += 1;
        }
    }
    return text;
}

// Multiplies to tenths of a millisecond, rounds, then divides by 10: 0.01234 s → 123.4 → 123 →
// 12.3 ms.
double roundedMs(double seconds) {
    return std::round(seconds * 10000) / 10;
}

// Sorts its own copy. For an even count this takes the upper middle: [1, 2, 3, 4] gives index 2,
// which is 3.
double median(QList<double> values) {
    if (values.isEmpty())
        return -1.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void runBench(const std::function<void(const QString&)>& print) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Fixtures::populate(now);

    // The counts match the loop's split: indexes 0–406 go to A (407 notes), and 407–408 go to B (2
    // notes).
    QList<NoteFolder> folders = {{folderA, QStringLiteral("Notes"), 407},
                                 {folderB, QStringLiteral("가져온 메모"), 2}};
    QMap<QString, QList<NoteRecord>> records;
    // Note 0 is 340000 bytes, every tenth note is 2000–9000 bytes, and the rest are 80–1200. Each
    // note is an hour older than the one before and was created a day before its change.
    for (int i = 0; i <= 408; ++i) {
        NoteRecord note;
        note.id = QStringLiteral("bench://N/%1").arg(i);
        note.name = QStringLiteral("메모 %1").arg(i);
        note.modified = now.addSecs(-qint64(i) * 3600);
        note.created = note.modified->addSecs(-86400);
        note.locked = false;
        const int length =
            i == 0 ? 340000 : (i % 10 == 0 ? globalUniform(2000, 9000) : globalUniform(80, 1200));
        note.plaintext = QStringLiteral("메모 %1\n").arg(i) + body(length);
        const NoteFolder& folder = i <= 406 ? folders[0] : folders[1];
        note.folderId = folder.id;
        note.folder = folder.name;
        records[folder.id].append(note);
    }
    FixtureNotesSource source(folders, records);
    QList<NoteFolder> listed;
    // If listing fails, listed stays empty and the import is still attempted.
    try {
        listed = source.folders();
    } catch (const NotesError&) {
    }
    try {
        NotesImporter::run(source, listed, {folderA, folderB}, std::nullopt, now);
    } catch (const NotesError&) {
    }

    QList<double> cold, warm;
    // The first load counts as cold; the three after it count as warm.
    timed(cold, [] { Store::loadAll(); });
    for (int i = 0; i < 3; ++i)
        timed(warm, [] { Store::loadAll(); });

    ArchiveWindow archive;
    DetailWindow detail;
    detail.build();
    archive.onOpen = [&detail](const Item& item, const ItemList& list) { detail.prepare(item, list); };
    // On screen, as a user has it: a hidden list neither reloads nor draws its rows.
    archive.show(std::nullopt);
    if (archive.window)
        archive.window->resize(860, 580);
    QApplication::processEvents();

    // If folder A's key is not found, the folder-list sample only measures a repaint.
    std::optional<QString> folderKey;
    for (const SidebarEntry& entry : archive.entries)
        if (entry.kind == SidebarEntry::Kind::notesFolder && entry.id == folderA) {
            folderKey = entry.key();
            break;
        }
    print("bench folder key found=" + Probe::boolText(folderKey.has_value()));

    QList<double> reload, folderList, typical, large, search;
    for (int round = 0; round < 3; ++round) {
        timed(reload, [&] { archive.reload(); });
        // Selects the day entry first, so the timed block switches to the folder on every round.
        archive.selectEntry(kstDayKey(now));
        timed(folderList, [&] {
            if (folderKey)
                archive.selectEntry(*folderKey);
            // A synchronous repaint, so drawing the 407 rows falls inside the measured time.
            archive.list->viewport()->repaint();
        });
        const ItemList items = archive.currentItems;
        // With fewer than two memos there is no typical memo to open; that sample is left out.
        if (items.size() >= 2)
            timed(typical, [&] {
                archive.onOpen(items[1], items);
                // Flushes pending layout requests, so laying out the detail window is counted too.
                QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            });
        for (const Item& item : items)
            if (item.notesId == QStringLiteral("bench://N/0")) {
                timed(large, [&] { archive.onOpen(item, items); });
                break;
            }
        // Runs over the whole store each round, so each sample also includes a loadAll.
        timed(search, [] { Archive::search(Store::loadAll(), QStringLiteral("가나 다라")); });
    }

    // A stage with no samples prints -1, for example detail open(typical) when the list held fewer
    // than two memos.
    print("bench items=" + QString::number(Store::loadAll().size()) + " loadAll cold=" +
          Probe::doubleText(median(cold)) + "ms warm=" + Probe::doubleText(median(warm)) + "ms");
    print("bench archive reload=" + Probe::doubleText(median(reload)) +
          "ms folder list(407)=" + Probe::doubleText(median(folderList)) + "ms detail open(typical)=" +
          Probe::doubleText(median(typical)) + "ms detail open(340KB)=" + Probe::doubleText(median(large)) +
          "ms search=" + Probe::doubleText(median(search)) + "ms");
}

} // namespace Bench
