// The sample fixtures, the demo edition's data (seed, reset, fake folders, scripted answers) and the
// shared picture and sheet code of the renders.

#include "ask/Ask.h"
#include "ask/AskCard.h"
#include "ask/AskHistory.h"
#include "ask/AskRetrieval.h"
#include "ask/AskView.h"
#include "browser/ArchiveWindow.h"
#include "foundation/Dates.h"
#include "foundation/ItemNames.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "imports/StickiesParse.h"
#include "platform/AudioFile.h"
#include "shell_fixture.h"
#include "store_fixture.h"
#include "test_support.h"
#include "tooling/ArchiveRender.h"
#include "tooling/CardRender.h"
#include "tooling/DemoData.h"
#include "tooling/DemoWiring.h"
#include "tooling/DigestRender.h"
#include "tooling/Fixtures.h"
#include "tooling/UpdateRender.h"

#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QScopeGuard>
#include <QSet>
#include <QTest>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// A fixed instant that every expected date here is counted from, so the results never depend on
// the clock. For example, the history entries are expected at now0.addSecs(-7200) and
// now0.addSecs(-3600), which is two hours and one hour earlier.
const QDateTime now0 = QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC); // 18:00 in Korea

// Reads only the image header. A missing or unreadable file gives an invalid QSize, so a size
// comparison against it fails instead of crashing.
QSize pngSize(const QString& path) {
    return QImageReader(path).size();
}

// The size a render's "wrote <path> <W>x<H>" line reports.
QSize reportedSize(const QString& line) {
    // Takes the last space-separated word and splits it on 'x'. For example, "wrote /t/r.png
    // 352x410" gives "352x410", which gives QSize(352, 410). Any other shape of that word gives an
    // invalid QSize.
    const QStringList parts = line.split(' ').last().split('x');
    return parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
}

// Builds a bare Item that has only an id, a kind, a text and an optional note title, with every
// other field left at its default. The scriptedAnswer rows use it as the memos Ask picked.
Item memo(const QString& id, ItemKind kind, const std::optional<QString>& text,
          const std::optional<QString>& noteTitle = std::nullopt) {
    Item item;
    item.id = id;
    item.kind = kind;
    item.text = text;
    item.noteTitle = noteTitle;
    return item;
}

// A reply that is not JSON, or not a JSON object, gives an empty object. Its "answer" then reads
// as empty and its "used" as an empty list.
QJsonObject parsed(const QString& reply) {
    return QJsonDocument::fromJson(reply.toUtf8()).object();
}

// Keeps the order of the "used" array, so a comparison against it checks order as well as content.
// A missing key gives an empty list.
QStringList usedOf(const QJsonObject& object) {
    QStringList out;
    for (const QJsonValue& v : object.value("used").toArray())
        out << v.toString();
    return out;
}

} // namespace

// Each test either works in its own ScratchStore or temporary folder, or reruns itself in a child
// process as the demo edition.
class TestDemo : public QObject {
    Q_OBJECT

private slots:
    void kstTimeCountsKoreaDays() {
        // 00:30 in Korea is still the previous day in UTC.
        const QDateTime base(QDate(2026, 12, 13), QTime(15, 30), Qt::UTC);
        // The base is 00:30 on 12-14 in Korea. An offset of 1 means one Korea day earlier, so
        // 10:20 on 12-13 in Korea, which is 01:20 UTC on 12-13. An offset of -3 moves forward to
        // 00:00 on 12-17 in Korea, which is 15:00 UTC on 12-16.
        QCOMPARE(Fixtures::kstTime(base, 1, 10, 20), QDateTime(QDate(2026, 12, 13), QTime(1, 20), Qt::UTC));
        QCOMPARE(Fixtures::kstTime(base, -3, 0, 0), QDateTime(QDate(2026, 12, 16), QTime(15, 0), Qt::UTC));
    }

    // Checks the sample set memo by memo: the kind at each position, the photo and voice files on
    // disk, the pin times and the transcript states.
    void populateWritesTheNineSampleMemos() {
        ScratchStore store;
        const QList<Item> memos = Fixtures::populate(now0);
        QCOMPARE(memos.size(), 9);
        // The expected kind of each memo by its position in the returned list. The loop below
        // checks memo i against kinds[i].
        const QList<ItemKind> kinds{ItemKind::text,      ItemKind::voice, ItemKind::photoOnly,
                                    ItemKind::text,      ItemKind::voice, ItemKind::text,
                                    ItemKind::photoOnly, ItemKind::text,  ItemKind::voice};
        QSet<QString> days;
        int photos = 0, voices = 0;
        for (int i = 0; i < memos.size(); ++i) {
            const Item& m = memos[i];
            QVERIFY2(m.kind == kinds[i], qPrintable(toString(m.kind)));
            // Days are counted by the Korea day the memo was made, not the UTC day. The nine memos
            // must fall on exactly three such days.
            days.insert(kstDayKey(m.created()));
            QVERIFY(!QFileInfo::exists(m.dirURL() + "/source.png"));
            if (m.hasPhoto()) {
                ++photos;
                QVERIFY(QFileInfo::exists(*m.photoURL()));
                // The recorded original path is a made-up desktop path. Only the copied photo
                // inside the memo folder has to exist.
                QVERIFY(m.photoOriginalPath->startsWith("/Users/example/Desktop/스크린샷 "));
            }
            if (m.voiceFile) {
                ++voices;
                // A voice file must be real audio with a readable length, while the memo itself
                // stores no length yet.
                QVERIFY(AudioFile::duration(*m.voiceURL()).has_value());
                QVERIFY(!m.voiceSeconds);
            }
            if (m.isPinned())
                QCOMPARE(parseISO(*m.pinnedAt), m.created().addSecs(60));
            if (m.kind == ItemKind::text)
                QVERIFY(!m.transcriptStatus);
        }
        QCOMPARE(days.size(), 3);
        // Seven photos among nine memos, so photos are not limited to the two photo-only memos.
        QCOMPARE(photos, 7);
        QCOMPARE(voices, 3);
        QCOMPARE(memos[2].photoOriginalPath, QString("/Users/example/Desktop/스크린샷 가상 화면.png"));
        QCOMPARE(memos[1].transcriptStatus, QString("done"));
        QCOMPARE(memos[4].transcriptStatus, QString("pending"));
        QCOMPARE(memos[8].transcriptStatus, QString("done"));
        QVERIFY(memos[0].isPinned() && memos[8].isPinned());
        // populate also writes the memos to the store, not only returns them.
        QCOMPARE(Store::loadAll().size(), 9);
    }

    void stickiesWithoutImportAreDatedAndLeftAlone() {
        ScratchStore store;
        const QString folder = Fixtures::populateStickies(now0, store.path("st"), false);
        const auto listing = StickiesParse::list(folder);
        QVERIFY(listing.ok());
        QCOMPARE(listing.value->size(), 3);
        // The age of each note's date before now0: 7200 s is two hours, 172800 s is two days and
        // 777600 s is nine days.
        const QMap<QString, qint64> ages{
            {"4F1A-전화.rtfd", 7200}, {"8C3E-포스터.rtfd", 172800}, {"B27D-장보기.rtfd", 777600}};
        for (const StickyFile& file : *listing.value) {
            QCOMPARE(file.modified, now0.addSecs(-ages.value(file.name)));
            // The package folder itself carries the date too, not only its text file.
            QCOMPARE(QFileInfo(file.url).lastModified(), now0.addSecs(-ages.value(file.name)));
            const auto content = StickiesParse::read(file.url);
            QVERIFY(content.ok());
            // Of the three packages, only the one whose name starts with 8C3E holds an image.
            QCOMPARE(content.value->images.size(), file.name.startsWith("8C3E") ? 1 : 0);
        }
        // Without the import, no memo reaches the store and no sync time is recorded.
        QVERIFY(Store::loadAll().isEmpty());
        QVERIFY(!Store::loadState().stickiesLastSync);
    }

    void tempStoreIsPrivateAndPutBack() {
        const QString data = dataDir(), logFile = logURL();
        QString inside;
        // withTempStore points the data folder and the log at a fresh folder for the duration of
        // the callback, passes the callback's value through, then restores both and deletes the
        // folder.
        const int answer = Fixtures::withTempStore<int>("probe", [&](const QString& folder) {
            inside = folder;
            // QCOMPARE and QVERIFY return void on failure, so they cannot sit directly in a
            // callback that must return int. The inner void lambda gives them a legal place to
            // return from.
            [&] {
                QCOMPARE(dataDir(), folder);
                QCOMPARE(logURL(), folder + "/fixture.log");
                // The folder name carries the given tag and this process id, so runs in parallel
                // processes get separate folders.
                QVERIFY(QFileInfo(folder).fileName().startsWith(
                    "orvalin-probe-" + QString::number(QCoreApplication::applicationPid()) + "-"));
                QVERIFY(Fixtures::isDemoFolder(folder));
            }();
            return 7;
        });
        QCOMPARE(answer, 7);
        QCOMPARE(dataDir(), data);
        QCOMPARE(logURL(), logFile);
        QVERIFY(!inside.isEmpty() && !QFileInfo::exists(inside));
    }

    void sampleClipsAreSmall() {
        // 22,050 Hz, one channel, at most 32 kbit/s, as long as asked.
        ScratchStore store;
        const QString clip = store.path("clip.m4a");
        QVERIFY(Fixtures::writeSilentM4A(clip, 2.5));
        AVFormatContext* format = nullptr;
        QCOMPARE(avformat_open_input(&format, QFile::encodeName(clip).constData(), nullptr, nullptr), 0);
        // Closes the input on every way out, including the early return a failed QCOMPARE or
        // QVERIFY makes.
        const auto close = qScopeGuard([&format] { avformat_close_input(&format); });
        QVERIFY(avformat_find_stream_info(format, nullptr) >= 0);
        QCOMPARE(format->nb_streams, 1u);
        const AVCodecParameters* audio = format->streams[0]->codecpar;
        QCOMPARE(audio->codec_id, AV_CODEC_ID_AAC);
        QCOMPARE(audio->sample_rate, 22050);
        QCOMPARE(audio->ch_layout.nb_channels, 1);
        // A bit rate of zero would mean the container gave none, so the check requires a real
        // value of at most 32,000 bit/s.
        QVERIFY2(audio->bit_rate > 0 && audio->bit_rate <= 32000,
                 qPrintable(QString::number(audio->bit_rate)));
        const auto seconds = AudioFile::duration(clip);
        // The clip was asked for 2.5 s, and its measured length must be within 50 ms of that.
        QVERIFY(seconds && std::abs(*seconds - 2.5) < 0.05);
    }

    void seedPutsClipsOnTranscribedVoiceMemos() {
        ScratchStore store;
        const QString clip = store.path("clip.m4a");
        QVERIFY(Fixtures::writeSilentM4A(clip, 3));
        // Two clip slots: one real clip and one empty slot. The checks below show the clip landing
        // on the memo about the colours and the empty slot leaving the books memo without a
        // length.
        DemoData::seed(now0, QList<std::optional<QString>>{clip, std::nullopt});
        const QList<Item> all = Store::loadAll(false, true);
        QSet<ItemKind> kinds;
        QSet<QString> folders;
        for (const Item& m : all) {
            kinds.insert(m.kind);
            if (m.isNote())
                folders.insert(*m.folderId);
        }
        QVERIFY(kinds.contains(ItemKind::text) && kinds.contains(ItemKind::voice) &&
                kinds.contains(ItemKind::photoOnly) && kinds.contains(ItemKind::note));
        QCOMPARE(folders.size(), 2);
        std::optional<Item> colours, books;
        for (const Item& m : all) {
            if (m.transcript && m.transcript->startsWith("오 이 색 조합"))
                colours = m;
            if (m.transcript && m.transcript->startsWith("주말에 읽을"))
                books = m;
        }
        QVERIFY(colours && books);
        // The clip was written as 3 s, and the memo's stored length must be within 0.2 s of it.
        QVERIFY(colours->voiceSeconds && qAbs(*colours->voiceSeconds - 3) < 0.2);
        QVERIFY(!books->voiceSeconds);
        QVERIFY(Store::loadState().lastDigestAt);
        QVERIFY(Fixtures::isDemoFolder(dataDir()));

        // Two answered questions with citations, the cafe question on top, an hour apart.
        const QList<AskEntry> history = AskHistory::load();
        QCOMPARE(history.size(), 2);
        QCOMPARE(history[0].question, DemoData::sampleQuestions()[0]);
        // The first entry is the older one, two hours before now0, and the second is one hour
        // before.
        QCOMPARE(parseISO(history[0].at), now0.addSecs(-7200));
        QCOMPARE(parseISO(history[1].at), now0.addSecs(-3600));
        for (const AskEntry& entry : history) {
            QCOMPARE(entry.status, QString("ok"));
            QVERIFY(!entry.cited.isEmpty());
        }
        QVERIFY(history[0].answer->contains("구름정원"));

        // The script finds the cafe note among the memos Ask picks from the seeded store.
        const QList<Item> picked = AskRetrieval::select(all, DemoData::sampleQuestions()[0], now0);
        QSet<QString> ids;
        for (const Item& m : picked)
            ids.insert(m.id);
        const auto answer = Ask::parse(DemoData::scriptedAnswer(DemoData::sampleQuestions()[0], picked), ids);
        QVERIFY(answer && answer->text.contains("구름정원") && !answer->cited.isEmpty());
    }

    // A store that already holds imported notes counts as not empty. Seeding then adds no memo,
    // but the demo's stickies folder is still written.
    void seedIfEmptyLeavesAStoreWithImportsAlone() {
        ScratchStore store;
        Fixtures::populateNotes(now0);
        const qsizetype before = Store::loadAll(true, true).size();
        QVERIFY(before > 0);
        DemoData::seedIfEmpty(now0);
        QCOMPARE(Store::loadAll(true, true).size(), before);
        QVERIFY(QFileInfo::exists(dataDir() + "/demo-stickies/4F1A-전화.rtfd"));
    }

    void resetEmptiesOnlyAMarkedFolder() {
        // A folder without the demo's marker is refused, whatever its name says.
        {
            ScratchStore store;
            // The folder's name begins like a demo folder but carries no marker, so reset must
            // leave its nine memos alone and log the refusal.
            setDataDir(store.path("orvalin-not-marked"));
            Fixtures::populate(now0);
            DemoData::reset(now0);
            QCOMPARE(Store::loadAll().size(), 9);
            QVERIFY(logText().contains("demo: reset refused outside demo"));
        }
        ScratchStore store;
        DemoData::seed(now0, QList<std::optional<QString>>{});
        const qsizetype seeded = Store::loadAll(false, true).size();
        // A memo added after seeding, which reset must remove.
        Item extra = Store::newItem(now0, ItemKind::text, {}, LinkStrength::none);
        extra.text = QStringLiteral("지워져야 할 메모");
        Store::appendLine(Store::writeMeta(extra).item);
        // An empty config.json, which reset must leave in place.
        QFile keep(dataDir() + "/config.json");
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.close();
        // Links where the reset empties, to folders of the user's: each goes as a link, what it names stays.
        QDir(dataDir() + "/outbox").removeRecursively();
        // The outbox is replaced by a link to a folder outside the store, and a second link is
        // placed under the store's root. After the reset both targets must be untouched, the
        // outbox path must no longer be a link, and the inner link must be gone.
        const LinkedFolder outbox(store.path("user-outbox"), dataDir() + "/outbox");
        const LinkedFolder inside(store.path("user-folder"), Store::orvalinRoot() + "/2026-01-01");
        QVERIFY(outbox.planted() && inside.planted());
        DemoData::reset(now0, QList<std::optional<QString>>{});
        QVERIFY(outbox.untouched() && inside.untouched());
        QVERIFY(!QFileInfo(outbox.link).isSymLink() && inside.linkGone());
        const QList<Item> after = Store::loadAll(false, true);
        QCOMPARE(after.size(), seeded);
        for (const Item& m : after)
            QVERIFY(m.text != QStringLiteral("지워져야 할 메모"));
        // Reset writes back the two seeded Ask entries.
        QCOMPARE(AskHistory::load().size(), 2);
        QVERIFY(QFileInfo::exists(dataDir() + "/config.json"));
        QVERIFY(QFileInfo::exists(dataDir() + "/demo-home/Desktop/할 일.txt"));
        QVERIFY(logText().contains("demo: reset"));
    }

    // The menu's reset brings every open window back to the store: the Ask pane to the seeded history
    // without the answer it showed, the detail window without the hand-off or edit made before, and a memo
    // of before the reset opened from an old list cannot take an edit unnoticed.
    void resetBringsOpenWindowsBackToTheStore() {
        SKIP_UNDER_THREAD_SANITIZER("runs itself again in a child process");
        // Outside the demo edition, the test reruns only itself in a child process with
        // ORVALIN_DEMO=1 on the offscreen platform. The child's output becomes the failure
        // message.
        if (!isDemo()) {
            QByteArray output;
            QVERIFY2(passesInChild(QTest::currentTestFunction(),
                                   {{"ORVALIN_DEMO", "1"}, {"QT_QPA_PLATFORM", "offscreen"}}, &output),
                     output.constData());
            return;
        }
        setIsKorean(true);
        ShellApp app;
        // The demo's services are installed before the views are wired, then the store is seeded
        // at the current time.
        DemoWiring::install(app->services);
        app->wireViews();
        app->services.demoSeedIfEmpty(QDateTime::currentDateTimeUtc());
        ArchiveWindow* list = app->archiveWindow();
        AskView* pane = AskView::of(list->askView.get());
        QVERIFY(pane && pane->responder);
        list->show(std::nullopt);
        list->selectEntry(ArchiveWindow::askKey);
        const QString question = QStringLiteral("지난달에 적은 카페 이름 찾아줘");
        pane->input->setPlainText(question);
        pane->askClicked();
        pane->waitUntilAnswered(question, 5);
        // Two seeded entries plus the question just asked.
        QCOMPARE(pane->history.size(), 3);
        QVERIFY(!pane->answerArea()->findChildren<AskCard*>().isEmpty());
        // Records that an answer with at least one citation was on screen before the reset. It is
        // checked further down.
        const QString oldCited = pane->shown->cited.value(0);

        // The demo's edit of a note in Notes, read back into the detail window.
        DetailWindow* detail = app->detailForProbe();
        std::optional<Item> note, own;
        for (const Item& item : Store::loadAll(false, true)) {
            if (item.isNote() && item.noteTitle == QStringLiteral("동네 카페 이름"))
                note = item;
            if (item.kind == ItemKind::text && !own)
                own = item;
        }
        QVERIFY(note && own);
        detail->show(*note, {*note});
        // Clicking the sheet's first button makes the demo edit the note in Notes. The log line
        // shows that the edit was read back, which leaves an edit pending in the detail window.
        detail->editNoteInNotes();
        QVERIFY(detail->sheet);
        detail->sheet->buttons().constFirst()->click();
        QVERIFY2(
            Dispatch::runLoopUntil(
                [&] { return logText().contains("notes refresh: " + *note->notesId + " updated (demo)"); },
                5),
            qPrintable(logText()));
        QVERIFY(detail->pendingNoteEdit);

        app->resetDemo();
        QVERIFY(logText().contains("demo: reset"));
        // The reset must drop the pending Notes edit and every unsaved edit of the detail window.
        QVERIFY(!detail->pendingNoteEdit);
        QVERIFY(!detail->hasPendingEdits());
        // The pane: the history as the reset wrote it, no answer of before, no card.
        QCOMPARE(pane->history, AskHistory::load());
        QCOMPARE(pane->history.size(), 2);
        QCOMPARE(pane->historyTable->count(), 2);
        QVERIFY(!pane->shown);
        // Shows the list again, so the Ask pane is rebuilt from its state after the reset, with no
        // card.
        list->show(std::nullopt);
        QVERIFY(pane->answerArea()->findChildren<AskCard*>().isEmpty());
        QVERIFY(!oldCited.isEmpty());

        // The fresh note: coming back to the detail window reads nothing back into it, and the next Notes
        // sync brings no edit of before either.
        std::optional<Item> fresh;
        // Reset writes the note anew, so it is found again by its title rather than by its old id.
        for (const Item& item : Store::loadAll(false, true))
            if (item.isNote() && item.noteTitle == QStringLiteral("동네 카페 이름"))
                fresh = item;
        QVERIFY(fresh);
        detail->show(*fresh, {*fresh});
        // Simulates coming back to the window. It must not read the edit made before the reset
        // into the new note.
        detail->windowDidBecomeKey();
        bool synced = false;
        app->services.notesSyncIfEnabled(QStringLiteral("test"), [&synced] { synced = true; });
        QVERIFY(Dispatch::runLoopUntil([&] { return synced; }, 10));
        // After the sync reports done, the loop runs a little longer so that any late write lands
        // before the text is checked.
        Dispatch::runLoopFor(0.3);
        const auto full = Store::withFullText(*storedByID(fresh->id));
        QVERIFY2(!full.text.value_or(QString()).contains(QStringLiteral("메모 앱에서 고친 줄")),
                 qPrintable(full.text.value_or(QString())));
        QVERIFY(!logText().contains("notes refresh: " + *fresh->notesId + " updated (detail key)"));

        // A memo of before the reset, opened from a list made before it: typing into it is stopped and said.
        QVERIFY(!storedByID(own->id));
        detail->show(*own, {*own});
        detail->editors.value(EditField::memo)->setPlainText(QStringLiteral("리셋 뒤에 쓴 글"));
        // Typing into it makes the window find the memo gone and open a sheet. The typed text
        // stays in the editor and is not saved, and the memo's folder does not come back.
        QVERIFY(Dispatch::runLoopUntil([&] { return detail->memoIsGone(); }, 3));
        QVERIFY(detail->sheet);
        QCOMPARE(detail->sheet->text(), QStringLiteral("이 메모는 지워져서 더 이상 저장할 수 없어요"));
        QCOMPARE(detail->editors.value(EditField::memo)->text(), QStringLiteral("리셋 뒤에 쓴 글"));
        QVERIFY(!QFileInfo::exists(own->dir));
        detail->performClose();
        list->window->close();
    }

    // No run of the demo edition transcribes its pending sample memo: not the first, which seeds it, nor
    // one after a reset. Launched late in a Korea day, so that the memo was made before the launch.
    void thePendingSampleMemoStaysPending() {
        SKIP_UNDER_THREAD_SANITIZER("runs itself again in a child process");
        if (!isDemo()) {
            QByteArray output;
            QVERIFY2(passesAsDemo(QTest::currentTestFunction(), &output), output.constData());
            return;
        }
        ShellApp app;
        // The ids of voice memos whose transcript status is exactly "pending".
        const auto pendingSample = [] {
            QStringList pending;
            for (const Item& item : Store::loadAll(false, false))
                if (item.kind == ItemKind::voice &&
                    item.transcriptStatus == std::optional<QString>("pending"))
                    pending << item.id;
            return pending;
        };
        // The second round resets the demo, renews the app and launches again, so both a first
        // launch and a launch after a reset are covered.
        for (const bool afterReset : {false, true}) {
            if (afterReset) {
                app->resetDemo();
                app.renew();
            }
            DemoWiring::install(app->services);
            app->now = [] { return QDateTime(QDate(2026, 12, 14), QTime(14, 0), Qt::UTC); }; // 23:00 in Korea
            app.launch();
            // Background work is allowed to finish, then the run loop runs briefly, before the
            // pending memo is counted.
            QVERIFY(app->hasTakenInKept());
            QVERIFY(Dispatch::waitForBackground(30));
            Dispatch::runLoopFor(0.3);
            const QStringList pending = pendingSample();
            QCOMPARE(pending.size(), 1);
            QVERIFY2(pending[0].startsWith(QStringLiteral("171100-")), qPrintable(pending[0])); // sample 5
            // No transcription was started for the pending memo.
            QVERIFY(app.transcripts.isEmpty());
            QVERIFY2(!logText().contains("left without their transcript"), qPrintable(logText()));
        }
    }

    void fakeHomeIsWrittenOnce() {
        ScratchStore store;
        DemoData::ensureFakeHome(now0);
        const QString desktop = dataDir() + "/demo-home/Desktop";
        // The fake desktop holds seven entries, with the screenshot dated two days before now0.
        QCOMPARE(QDir(desktop).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 7);
        QCOMPARE(QFileInfo(desktop + "/스크린샷 2026-10-14 오전 9.40.22.png").lastModified(),
                 now0.addSecs(-2 * 86400));
        // After one entry is deleted, a second call must neither write it again nor log again: the
        // fake home is written only once.
        QFile::remove(desktop + "/할 일.txt");
        const qsizetype lines = logText().count("demo: wrote fake home");
        DemoData::ensureFakeHome(now0);
        QVERIFY(!QFileInfo::exists(desktop + "/할 일.txt"));
        QCOMPARE(logText().count("demo: wrote fake home"), lines);
    }

    void sampleShotIsAScreenshotNamedFileInTheDataFolder() {
        ScratchStore store;
        const QString shot = DemoData::sampleShot();
        QCOMPARE(QFileInfo(shot).absolutePath(), dataDir() + "/demo-shots");
        QVERIFY(QFileInfo(shot).fileName().startsWith("스크린샷 데모 "));
        // The sample screenshot is a 1280×800 PNG in demo-shots under the data folder.
        QCOMPARE(pngSize(shot), QSize(1280, 800));
    }

    void scriptedAnswer_data() {
        QTest::addColumn<QString>("question");
        QTest::addColumn<QList<Item>>("picked");
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QStringList>("used");
        const Item cafeNote =
            memo("n1", ItemKind::note, QStringLiteral("골목 끝"), QStringLiteral("동네 카페 이름"));
        const Item cafeMemo = memo("m8", ItemKind::text, QStringLiteral("이 카페 메뉴판 글씨체 좋다"));
        const Item spring =
            memo("n2", ItemKind::note, QStringLiteral("포스터"), QStringLiteral("봄 행사 준비"));
        const Item other = memo("m1", ItemKind::text, QStringLiteral("버튼"));
        // The expected order of used, n1 then m8, differs from the order of picked. The comparison
        // in scriptedAnswer is exact, so this order is part of what is checked.
        QTest::newRow("cafe") << "지난달에 적은 카페 이름 찾아줘" << QList<Item>{other, cafeMemo, cafeNote}
                              << "골목 끝 파란 문 카페였고 이름은 구름정원" << QStringList{"n1", "m8"};
        QTest::newRow("cafe, nothing picked")
            << "카페 이름" << QList<Item>{} << "메모에서는 카페 이름을 찾지 못했어요." << QStringList{};
        QTest::newRow("spring") << "봄 행사 준비물이 뭐였지?" << QList<Item>{other, spring}
                                << "포스터 두 장과 스티커 백 장이고" << QStringList{"n2"};
        QTest::newRow("supplies, nothing picked")
            << "준비물" << QList<Item>{} << "메모에서는 준비물을 찾지 못했어요." << QStringList{};
        // Three memos are picked but only m1 and m8 are expected as used. The answer starts with
        // the demo's notice rather than a found fact.
        QTest::newRow("other") << "구독 상품 생각 어떻게 했지" << QList<Item>{other, cafeMemo, spring}
                               << "데모판이라 실제 AI에는 묻지 않았어요. 실제 앱에서는 이렇게 고른 메모 3개로"
                               << QStringList{"m1", "m8"};
    }
    void scriptedAnswer() {
        QFETCH(QString, question);
        QFETCH(QList<Item>, picked);
        QFETCH(QString, starts);
        QFETCH(QStringList, used);
        // Each row checks the answer's opening, the exact used list, and that every used id
        // appears in the answer as "[id]".
        const QJsonObject reply = parsed(DemoData::scriptedAnswer(question, picked));
        QVERIFY2(reply.value("answer").toString().startsWith(starts),
                 qPrintable(reply.value("answer").toString()));
        QCOMPARE(usedOf(reply), used);
        for (const QString& id : used)
            QVERIFY(reply.value("answer").toString().contains("[" + id + "]"));
    }

    void sheetGeometry() {
        QTemporaryDir dir;
        QImage small(100, 50, QImage::Format_RGB32), wide(200, 80, QImage::Format_RGB32);
        small.fill(Qt::red);
        wide.fill(Qt::blue);
        // The middle shot has no picture. The pixel checks show the red 100×50 picture starting at
        // x 20 in the row, with the blue one to its right.
        const QList<ArchiveRender::Shot> shots{{"a", small}, {"gone", std::nullopt}, {"b", wide}};
        const QString column = dir.filePath("c.png"), row = dir.filePath("r.png");
        QCOMPARE(ArchiveRender::stack(shots, column), "wrote " + column + " 240x234");
        QCOMPARE(ArchiveRender::stack(shots, row, true), "wrote " + row + " 360x142");
        QCOMPARE(pngSize(column), QSize(240, 234));
        // In a row the pictures hang from one line 42 points below the top.
        const QImage sheet(row);
        QCOMPARE(sheet.pixelColor(20, 42), QColor(Qt::red));
        QCOMPARE(sheet.pixelColor(140, 42), QColor(Qt::blue));
        // One pixel above the line, the red picture is not drawn, so the pictures start exactly at
        // y 42.
        QVERIFY(sheet.pixelColor(20, 41) != QColor(Qt::red));
        const QString nowhere = dir.filePath("missing/x.png");
        // Stacking nothing into a folder that does not exist still reports 40x20 but writes no
        // file. A "wrote" line alone does not prove a file exists.
        QCOMPARE(ArchiveRender::stack({}, nowhere), "wrote " + nowhere + " 40x20");
        QVERIFY(!QFileInfo::exists(nowhere));
        // The suffix replaces the extension after the file name's last dot. A name with no dot
        // gets the suffix appended, even when the folder's name has a dot.
        QCOMPARE(ArchiveRender::derivedPath("/a/d.png", "-edit.png"), QString("/a/d-edit.png"));
        QCOMPARE(ArchiveRender::derivedPath("/a.b/d", "-min.png"), QString("/a.b/d-min.png"));
    }

    void cardSheetReportsWhatItDrew() {
        QTemporaryDir dir;
        const QString path = dir.filePath("card.png");
        const QString line = CardRender::render(path);
        QVERIFY(line.startsWith("wrote " + path + " 352x"));
        // The reported size is checked against the PNG actually written, not against a fixed
        // height.
        QCOMPARE(pngSize(path), reportedSize(line));
        const int empty = CardRender::editorImage(std::nullopt)->height();
        const int six = CardRender::editorImage(QStringLiteral("1\n2\n3\n4\n5\n6"))->height();
        QStringList lines;
        for (int i = 1; i <= 12; ++i)
            lines << QString::number(i);
        const int twelve = CardRender::editorImage(lines.join('\n'))->height();
        const int eight = CardRender::editorImage(lines.mid(0, 8).join('\n'))->height();
        // The editor grows with its line count up to eight lines. Twelve lines are no taller than
        // eight.
        QVERIFY(empty < six && six < eight);
        QCOMPARE(twelve, eight);
        // The card in its buttons state, drawn without the flag, is 320×140.
        QCOMPARE(CardRender::cardImage(CardState::buttons, false)->size(), QSize(320, 140));
    }

    void digestRenderCountsCharacters() {
        QTemporaryDir dir;
        const QString path = dir.filePath("d.html");
        const QStringList before = QDir(QDir::tempPath()).entryList({"orvalin-fixture*"});
        const QString line = DigestRender::render(path);
        const QString doc = QString::fromUtf8(readAll(path));
        // The reported count is of graphemes in the whole HTML file, not bytes or UTF-16 units.
        QCOMPARE(line, "wrote " + path + " (" + QString::number(graphemeCount(doc)) + " chars)");
        QCOMPARE(doc.count("data:image/jpeg;base64,"), 10); // five photo memos, in both halves
        // The render cleans up its own temporary fixture folders, leaving the temp folder listing
        // as it was.
        QCOMPARE(QDir(QDir::tempPath()).entryList({"orvalin-fixture*"}), before);
    }

    void updateRendersIncludeTheTitleBandAtTwiceTheSize() {
        QTemporaryDir dir;
        int plainHeight = 0, fullHeight = 0;
        for (const bool plain : {false, true}) {
            const QString path = dir.filePath(plain ? "p.png" : "u.png");
            const QString line = UpdateRender::renderUpdate(path, plain);
            // Every update render is 1120 wide, its height is whatever was drawn, and its line
            // ends with visible=false.
            QVERIFY2(line.startsWith("wrote " + path + " 1120x") && line.endsWith(" visible=false"),
                     qPrintable(line));
            const QSize size = pngSize(path);
            QCOMPARE(line, "wrote " + path + " 1120x" + QString::number(size.height()) + " visible=false");
            (plain ? plainHeight : fullHeight) = size.height();
        }
        // The plain render leaves out the title band, so it comes out shorter.
        QVERIFY(plainHeight < fullHeight);
        QVERIFY(UpdateRender::renderNotice(dir.filePath("n.png")).startsWith("wrote "));
        const QString nowhere = dir.filePath("missing/n.png");
        // A write into a missing folder reports "write failed" and leaves no file.
        QVERIFY(UpdateRender::renderNotice(nowhere).startsWith("write failed "));
        QVERIFY(!QFileInfo::exists(nowhere));
        QCOMPARE(UpdateRender::sampleImage().size(), QSize(960, 320));
    }

    // Every render switch of the program writes its PNG files at the size its "wrote " lines report.
    void renderSwitches_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QStringList>("suffixes");
        // Each suffix names one file "r<suffix>.png" and one stdout line, in order. For example,
        // --render-detail writes r.png, r-edit.png and r-min.png.
        QTest::newRow("card") << "--render-card" << QStringList{""};
        QTest::newRow("archive") << "--render-archive" << QStringList{""};
        QTest::newRow("detail") << "--render-detail" << QStringList{"", "-edit", "-min"};
        QTest::newRow("screenshot location") << "--render-screenshot-location" << QStringList{""};
        QTest::newRow("import") << "--render-import" << QStringList{"", "-stickies"};
        QTest::newRow("ask") << "--render-ask" << QStringList{""};
    }
    void renderSwitches() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(QString, option);
        QFETCH(QStringList, suffixes);
        QTemporaryDir dir;
        const QString path = dir.filePath("r.png");
        QTemporaryDir scratch;
        // TMPDIR points at an empty scratch folder, so the program's throw-away data folder lands
        // there and its removal can be checked.
        const Run run = runOrvalin(ORVALIN_APP_DIR, {option, path}, {{"TMPDIR", scratch.path()}});
        QCOMPARE(run.status, 0);
        const QStringList lines = run.out.trimmed().split('\n');
        // One "wrote" line for each expected file, with no other output.
        QCOMPARE(lines.size(), suffixes.size());
        for (int i = 0; i < lines.size(); ++i) {
            const QString file = dir.filePath("r" + suffixes[i] + ".png");
            QVERIFY2(lines[i].startsWith("wrote " + file + " "), qPrintable(lines[i]));
            QCOMPARE(pngSize(file), reportedSize(lines[i]));
        }
        // Nothing reached the real home: no Desktop, no screenshot folder, no screenshot setting.
        QVERIFY(!QFileInfo::exists(QDir::homePath() + "/Desktop"));
        QVERIFY(!QFileInfo::exists(QDir::homePath() + "/Pictures"));
        QVERIFY(!QFileInfo::exists(qEnvironmentVariable("XDG_CONFIG_HOME") + "/Orvalin/screencapture.json"));
        // The throw-away data folder is gone.
        QCOMPARE(QDir(scratch.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    void sampleShotSwitchWritesThePicture() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QTemporaryDir dir;
        const QString path = dir.filePath("s.png");
        // With no TMPDIR given, the sample shot still writes its picture and prints nothing.
        const Run run = runOrvalin(ORVALIN_APP_DIR, {"--render-sample-shot", path});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out, QString());
        QCOMPARE(pngSize(path), QSize(1280, 800));
    }
};

// QTEST_MAIN provides the application object that the window tests need, unlike a GUI-less main.
QTEST_MAIN(TestDemo)
#include "tst_demo.moc"
