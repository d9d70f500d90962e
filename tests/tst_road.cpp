// The road from a new screenshot to a saved memo: the photo-only memo at arrival, its card, each card
// outcome saved with exactly one journal line, busy and replaced cards, the browser's late answer, the voice
// memo's transcript and its one e-mail, the memo started from the hot key, and what the card holds at quit.

#include "shell_fixture.h"

#include "capture/Transcriber.h"
#include "foundation/Dates.h"
#include "foundation/ItemNames.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "platform/FileTree.h"
#include "small_disk.h"

#include <QAbstractButton>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMessageBox>
#include <QTest>

#include <sys/stat.h>

#include <atomic>

namespace {

// Memo folders (inside the day folders) that hold no "meta.json".
QStringList foldersWithoutRecord() {
    QStringList found;
    const QDir root(Store::orvalinRoot());
    for (const QString& day : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        for (const QString& memo : QDir(root.filePath(day)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (!QFileInfo::exists(root.filePath(day + "/" + memo + "/meta.json")))
                found << day + "/" + memo;
    return found;
}

// The files named in the recovery file, and the original files of the memos.
QSet<QString> keptFiles() {
    QSet<QString> files;
    for (const Recovery::Screenshot& shot : Recovery::load().screenshots)
        files.insert(shot.file);
    return files;
}
QMultiMap<QString, Item> memosByFile() {
    QMultiMap<QString, Item> memos;
    for (const Item& item : Store::loadAll(true, true))
        if (item.photoOriginalPath)
            memos.insert(*item.photoOriginalPath, item);
    return memos;
}

} // namespace

class TestRoad : public QObject {
    Q_OBJECT
    int number = 0;

private slots:
    void initTestCase() {
        // Without an X server the hot keys fail in the log instead of grabbing real keys.
        qunsetenv("DISPLAY");
        setIsKorean(true);
    }
    void init() {
        VoiceRecorder::openInput = nullptr;
        VoiceRecorder::inputPresent = [] { return true; };
    }
    void cleanup() { FileRead::failRead = nullptr; }

    void watchedScreenshotBecomesPhotoOnlyMemoWithCard() {
        ShellApp app(++number);
        app.context = {
            QStringLiteral("Terminal"), QStringLiteral("org.gnome.Terminal"), QStringLiteral("~/src"), {}};
        const QString folder = app.store.path(QStringLiteral("Screenshots"));
        QVERIFY(QDir().mkpath(folder));
        app->screenshotWatch->resolve = [folder] { return folder; };
        app->firstRunLocationDelay = 3600;
        app->applicationDidFinishLaunching();
        QVERIFY(app->hasLaunched());
        QCOMPARE(app->screenshotWatch->folder.value_or(QString()), folder);

        const QString file = folder + "/Screenshot 2026-12-14 at 10.00.00.png";
        QVERIFY(writePNG(file));
        QVERIFY(Dispatch::runLoopUntil([&] { return app->card->isVisible(); }, 10));
        QVERIFY(app->pendingItem);
        const Item pending = *app->pendingItem;
        const auto stored = Store::readMeta(pending.dirURL());
        QVERIFY(stored);
        QCOMPARE(toString(stored->kind), toString(ItemKind::photoOnly));
        QCOMPARE(toString(stored->linkStrength), toString(LinkStrength::strong));
        QCOMPARE(stored->source, app.context);
        QCOMPARE(stored->photoOriginalPath.value_or(QString()), file);
        // Hard-linked: the screenshot and the memo's photo are one file.
        QCOMPARE(linkCount(*stored->photoURL()), nlink_t(2));
        QVERIFY(app->card->probeView()->hasThumb);
        QVERIFY(journal().isEmpty());
        QVERIFY(logText().contains("context: app=Terminal id=org.gnome.Terminal title=yes"));
        QVERIFY(logText().contains("timing: file Screenshot 2026-12-14 at 10.00.00.png mtime→card "));

        app->card->escape();
        QCOMPARE(journal().size(), 1);
        QCOMPARE(journal()[0].value("kind").toString(), QStringLiteral("photo-only"));
        QCOMPARE(app.mailed.size(), 1);
        QVERIFY(!app->pendingItem);
    }

    void eachOutcomeSavedWithOneJournalLine_data() {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("kind");
        QTest::newRow("text") << "text"
                              << "text";
        QTest::newRow("voice") << "voice"
                               << "voice";
        QTest::newRow("dismissed") << "dismissed"
                                   << "photo-only";
    }
    void eachOutcomeSavedWithOneJournalLine() {
        QFETCH(QString, outcome);
        QFETCH(QString, kind);
        useSilentMic();
        ShellApp app(++number);
        app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        QVERIFY(app->card->isVisible());
        const Item memo = *app->pendingItem;
        // What the card calls saved is on disk the moment it says so: a kill during the saved state loses
        // nothing, and the card's end writes no second line.
        const auto onDiskWhenSaved = [&] {
            QCOMPARE(toString(app->card->state()), QStringLiteral("saved"));
            QVERIFY(!app->card->isUnsaved());
            QCOMPARE(journal().size(), 1);
            QCOMPARE(journal()[0].value("kind").toString(), kind);
            QCOMPARE(toString(storedByID(memo.id)->kind), kind);
        };
        if (outcome == "text") {
            app.typeText(QStringLiteral("  회의 메모  "));
            onDiskWhenSaved();
            QCOMPARE(storedByID(memo.id)->text.value_or(QString()), QStringLiteral("회의 메모"));
            QCOMPARE(app.mailed.size(), 1);
            app.clickSaved();
        } else if (outcome == "voice") {
            app->card->probeView()->voiceButton->click();
            QTRY_COMPARE(toString(app->card->state()), QStringLiteral("recording"));
            Dispatch::runLoopFor(0.3);
            app->card->probeView()->saveButton->click();
            onDiskWhenSaved();
            QCOMPARE(storedByID(memo.id)->voiceFile.value_or(QString()), ItemFile::voice);
            app.clickSaved();
        } else {
            app->card->escape();
        }
        QVERIFY(!app->card->isVisible());
        const QList<QJsonObject> lines = journal();
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0].value("kind").toString(), kind);
        QCOMPARE(lines[0].value("id").toString(), memo.id);
        const auto stored = storedByID(memo.id);
        QVERIFY(stored);
        QVERIFY(stored->hasPhoto());
        QVERIFY(logText().contains("item " + memo.id + " saved kind=" + kind + " link=strong photo=true"));
        if (outcome == "text") {
            QCOMPARE(stored->text.value_or(QString()), QStringLiteral("회의 메모"));
            QCOMPARE(app.mailed.size(), 1);
            // The click opens the saved memo after it was stored.
            QCOMPARE(app.detailShowing().value_or(QString()), memo.id);
            QCOMPARE(toString(app->detailForProbe()->current->kind), toString(ItemKind::text));
            QCOMPARE(app->detailForProbe()->current->text.value_or(QString()), QStringLiteral("회의 메모"));
            QVERIFY(logText().contains("card: opened saved item " + memo.id + " (day "));
        } else if (outcome == "voice") {
            QCOMPARE(stored->voiceFile.value_or(QString()), ItemFile::voice);
            QCOMPARE(stored->transcriptStatus.value_or(QString()), QStringLiteral("pending"));
            QVERIFY(stored->voiceSeconds.value_or(0) > 0);
            // The e-mail waits for the transcript.
            QCOMPARE(app.mailed.size(), 0);
            QCOMPARE(app.transcripts.size(), 1);
            app.transcripts[0](QStringLiteral("안녕하세요"), Transcriber::Backend::whisperCpp);
            const auto transcribed = storedByID(memo.id);
            QCOMPARE(transcribed->transcript.value_or(QString()), QStringLiteral("안녕하세요"));
            QCOMPARE(transcribed->transcriptStatus.value_or(QString()), QStringLiteral("done"));
            QCOMPARE(app.mailed.size(), 1);
            QCOMPARE(app.mailed[0].transcript.value_or(QString()), QStringLiteral("안녕하세요"));
            QVERIFY(logText().contains("item " + memo.id + ": transcript done via whisper.cpp"));
            // The transcript is a "meta.json" write only.
            QCOMPARE(journal().size(), 1);
        } else {
            QCOMPARE(app.mailed.size(), 1);
            QVERIFY(!app.detailShowing());
        }
    }

    // A new screenshot while the card is up: busy states keep the card, the others give way to the new one.
    void secondScreenshotWhileCardIsUp_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("firstKind");
        QTest::newRow("typing") << "text"
                                << "";
        QTest::newRow("buttons") << "buttons"
                                 << "photo-only";
        QTest::newRow("saved") << "saved"
                               << "text";
    }
    void secondScreenshotWhileCardIsUp() {
        QFETCH(QString, state);
        QFETCH(QString, firstKind);
        ShellApp app(++number);
        app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        const Item first = *app->pendingItem;
        if (state == "text") {
            app->card->beginText();
        } else if (state == "saved") {
            app.typeText(QStringLiteral("첫 메모"));
        }
        QCOMPARE(toString(app->card->state()), state);

        app->screenshotArrived(app.shot(QStringLiteral("Screenshot 2026-12-14 at 10.00.05.png")),
                               QDateTime::currentDateTimeUtc());
        const QList<QJsonObject> lines = journal();
        QCOMPARE(lines.size(), 1);
        QVERIFY(app->card->isVisible());
        if (state == "text") {
            // The second memo is saved photo-only beside the card, which goes on with the first.
            QVERIFY(lines[0].value("id").toString() != first.id);
            QCOMPARE(lines[0].value("kind").toString(), QStringLiteral("photo-only"));
            QVERIFY(logText().contains("card busy (text); new screenshot saved photo-only without a card"));
            QCOMPARE(app->pendingItem->id, first.id);
            QCOMPARE(toString(app->card->state()), QStringLiteral("text"));
            MemoEditor* editor = app->card->probeEditor();
            editor->view->textView->setPlainText(QStringLiteral("계속 쓰던 메모"));
            ctrlReturn(editor->view->textView);
            app.clickSaved();
            QCOMPARE(journal().size(), 2);
            QCOMPARE(journal()[1].value("id").toString(), first.id);
            QCOMPARE(journal()[1].value("kind").toString(), QStringLiteral("text"));
        } else {
            // The first memo is settled with what its card held, and the new card shows.
            QCOMPARE(lines[0].value("id").toString(), first.id);
            QCOMPARE(lines[0].value("kind").toString(), firstKind);
            QVERIFY(app->pendingItem->id != first.id);
            QCOMPARE(toString(app->card->state()), QStringLiteral("buttons"));
            QVERIFY(!app.detailShowing());
            app->card->escape();
            QCOMPARE(journal().size(), 2);
        }
    }

    void browserAnswerIsMerged_data() {
        QTest::addColumn<bool>("afterCard");
        QTest::addColumn<QString>("windowTitle");
        QTest::addColumn<QString>("expectedTitle");
        QTest::newRow("after the card, window title kept") << true << "창 제목"
                                                           << "창 제목";
        QTest::newRow("after the card, no window title") << true << ""
                                                         << "탭 제목";
        QTest::newRow("while pending") << false << "창 제목"
                                       << "창 제목";
    }
    void browserAnswerIsMerged() {
        QFETCH(bool, afterCard);
        QFETCH(QString, windowTitle);
        QFETCH(QString, expectedTitle);
        ShellApp app(++number);
        app.context.app = QStringLiteral("Google Chrome");
        app.context.bundleId = QStringLiteral("com.google.Chrome");
        if (!windowTitle.isEmpty())
            app.context.title = windowTitle;
        app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        const Item memo = *app->pendingItem;
        QCOMPARE(app.browserAnswers.size(), 1);
        if (afterCard)
            app->card->escape();
        app.browserAnswers[0](QStringLiteral("https://example.com/a"), QStringLiteral("탭 제목"));
        if (!afterCard) {
            QCOMPARE(app->pendingItem->source.url.value_or(QString()),
                     QStringLiteral("https://example.com/a"));
            app.typeText(QStringLiteral("메모"));
            app.clickSaved();
        }
        const auto stored = storedByID(memo.id);
        QCOMPARE(stored->source.url.value_or(QString()), QStringLiteral("https://example.com/a"));
        QCOMPARE(stored->source.title.value_or(QString()), expectedTitle);
        QCOMPARE(journal().size(), 1);
        QVERIFY(logText().contains("context: browser url=true title=true"));
        if (afterCard)
            QVERIFY(!journal()[0].value("source").toObject().contains("url"));
        else
            QCOMPARE(journal()[0].value("source").toObject().value("url").toString(),
                     QStringLiteral("https://example.com/a"));
    }

    // The voice memo's one e-mail: at the wait with the transcript pending when it is late, never when the
    // memo was deleted first.
    void voiceMemoMailedOnce_data() {
        QTest::addColumn<bool>("deleted");
        QTest::newRow("transcript late") << false;
        QTest::newRow("deleted before transcript") << true;
    }
    void voiceMemoMailedOnce() {
        QFETCH(bool, deleted);
        useSilentMic();
        ShellApp app(++number);
        app->transcriptWaitSeconds = 0.3;
        app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        const Item memo = *app->pendingItem;
        app->card->probeView()->voiceButton->click();
        QTRY_COMPARE(toString(app->card->state()), QStringLiteral("recording"));
        Dispatch::runLoopFor(0.4);
        app->card->probeView()->saveButton->click();
        QCOMPARE(toString(app->card->state()), QStringLiteral("saved"));
        app.clickSaved();
        QCOMPARE(app.transcripts.size(), 1);
        if (deleted) {
            QVERIFY(Store::trash(*storedByID(memo.id), QDateTime::currentDateTimeUtc(),
                                 [](const QString&) { return std::optional<QString>(); }));
            app.transcripts[0](QStringLiteral("늦은 글"), Transcriber::Backend::whisperCpp);
            QVERIFY(logText().contains("item " + memo.id +
                                       ": removed before transcript finished; not writing, not emailing"));
            Dispatch::runLoopFor(0.5);
            QCOMPARE(app.mailed.size(), 0);
            QVERIFY(!storedByID(memo.id)->transcript);
        } else {
            // Changed during the wait: the mail carries the memo as it is stored now, whole, also when it is
            // so long that the index holds only its preview.
            const QString written = QStringLiteral("기다리는 동안 쓴 글") + QString(70000, u'가');
            QVERIFY(Store::editText(*storedByID(memo.id), written));
            QVERIFY(storedByID(memo.id)->textIsPreview);
            QVERIFY(Store::setPinned(*storedByID(memo.id), true));
            QVERIFY(Dispatch::runLoopUntil([&] { return !app.mailed.isEmpty(); }, 5));
            QCOMPARE(app.mailed[0].transcriptStatus.value_or(QString()), QStringLiteral("pending"));
            QCOMPARE(app.mailed[0].text.value_or(QString()), written);
            QVERIFY(app.mailed[0].isPinned());
            QVERIFY(logText().contains("item " + memo.id +
                                       ": transcript still pending after 0s, emailing anyway"));
            app.transcripts[0](std::nullopt, Transcriber::Backend::none);
            QCOMPARE(storedByID(memo.id)->transcriptStatus.value_or(QString()), QStringLiteral("failed"));
            QVERIFY(logText().contains("item " + memo.id +
                                       ": transcript arrived after email; saved for the digest"));
            QCOMPARE(app.mailed.size(), 1);
        }
        QCOMPARE(journal().size(), deleted ? 2 : 3); // the deletion and the two edits write their own lines
    }

    // A voice memo saved as the application ends (a quit, a logout, an ending signal during the recording)
    // gets its transcript when it comes back within the quit's wait, without an e-mail; one that comes later,
    // or never, is transcribed again at the next start, in the background and one at a time after the
    // start's own work, with the road's log line and no e-mail of its own: "done" with words, "failed"
    // without a transcriber. A memo whose recording is gone stays as it is.
    void aVoiceMemoLeftPendingGetsItsTranscript_data() {
        QTest::addColumn<bool>("arrivesAtTheQuit");
        QTest::addColumn<bool>("transcriber");
        QTest::newRow("arrives during the quit") << true << true;
        QTest::newRow("next start, transcribed") << false << true;
        QTest::newRow("next start, no transcriber") << false << false;
    }
    void aVoiceMemoLeftPendingGetsItsTranscript() {
        QFETCH(bool, arrivesAtTheQuit);
        QFETCH(bool, transcriber);
        useSilentMic();
        ShellApp app(++number);
        app.launch();
        app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        const Item memo = *app->pendingItem;
        app->card->toggleVoice();
        QTRY_COMPARE(toString(app->card->state()), QStringLiteral("recording"));
        Dispatch::runLoopFor(0.4);
        // The ending signal comes during the recording.
        app->applicationWillTerminate();
        QCOMPARE(toString(storedByID(memo.id)->kind), toString(ItemKind::voice));
        QCOMPARE(storedByID(memo.id)->transcriptStatus, std::optional<QString>("pending"));
        QCOMPARE(app.transcripts.size(), 1);
        if (arrivesAtTheQuit) {
            app.transcripts[0](QStringLiteral("끝날 때 받아쓴 글"), Transcriber::Backend::whisperCpp);
            QCOMPARE(storedByID(memo.id)->transcript, std::optional<QString>("끝날 때 받아쓴 글"));
            QCOMPARE(storedByID(memo.id)->transcriptStatus, std::optional<QString>("done"));
            drainLog();
            QVERIFY(logText().contains("item " + memo.id + ": transcript done via whisper.cpp"));
            QVERIFY(app.mailed.isEmpty());
            return;
        }
        // Three more left pending by an earlier run: one with a recording, one whose recording is gone, one
        // whose recording is no file.
        const QString recorded = *storedByID(memo.id)->voiceURL();
        const auto leftPending = [&](int minutesAgo, const QString& recording) {
            Item other = Store::newItem(QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo),
                                        ItemKind::voice, {}, LinkStrength::none);
            const QString voice = other.dirURL() + "/" + ItemFile::voice;
            if (recording == "copy")
                QFile::copy(recorded, voice);
            else if (recording == "fifo")
                ::mkfifo(QFile::encodeName(voice).constData(), 0600);
            other.voiceFile = ItemFile::voice;
            other.transcriptStatus = QStringLiteral("pending");
            return Store::writeMeta(other).item;
        };
        const Item second = leftPending(5, "copy");
        const Item noRecording = leftPending(6, "none");
        const Item fifo = leftPending(7, "fifo");

        app.transcripts.clear();
        app.mailed.clear();
        app.renew();
        const qsizetype launched = logText().size();
        app.launch();
        // One at a time: the next is asked for once the first has come back.
        QVERIFY(Dispatch::runLoopUntil([&] { return !app.transcripts.isEmpty(); }, 20));
        Dispatch::runLoopFor(0.2);
        QCOMPARE(app.transcripts.size(), 1);
        const auto answer = [&](int i) {
            if (transcriber)
                app.transcripts[i](QStringLiteral("다음에 받아쓴 글 %1").arg(i),
                                   Transcriber::Backend::whisperCpp);
            else
                app.transcripts[i](std::nullopt, Transcriber::Backend::none);
        };
        answer(0);
        QVERIFY(Dispatch::runLoopUntil([&] { return app.transcripts.size() == 2; }, 20));
        answer(1);
        Dispatch::runLoopFor(0.2);
        QCOMPARE(app.transcripts.size(), 2);
        drainLog();
        const QString lines = logText().mid(launched);
        for (const Item& done : {memo, second}) {
            const Item stored = *storedByID(done.id);
            QCOMPARE(stored.transcriptStatus, std::optional<QString>(transcriber ? "done" : "failed"));
            QCOMPARE(stored.transcript.has_value(), transcriber);
            QVERIFY2(lines.contains("item " + done.id + ": transcript " + (transcriber ? "done" : "failed") +
                                    " via " + (transcriber ? "whisper.cpp" : "none")),
                     qPrintable(lines));
        }
        for (const Item& left : {noRecording, fifo})
            QCOMPARE(storedByID(left.id)->transcriptStatus, std::optional<QString>("pending"));
        QVERIFY(app.mailed.isEmpty());
        // The list still shows a voice memo without words as before: it has its recording and no text.
        QVERIFY(!storedByID(memo.id)->text);
    }

    // The start's pass takes only what an earlier run left: not a voice this start wrote from the recovery
    // file, even when its transcription ends between the pass's reading of the memos and its taking them,
    // nor a memo made since the launch. What a transcription cut short by a kill left beside a recording
    // goes; the recording stays.
    void thePassTakesOnlyWhatAnEarlierRunLeft() {
        ShellApp app(++number);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const auto voiceMemo = [](const QDateTime& created) {
            Item memo = Store::newItem(created, ItemKind::voice, {}, LinkStrength::none);
            writeBytes(memo.dirURL() + "/" + ItemFile::voice, "the recording");
            memo.voiceFile = ItemFile::voice;
            memo.transcriptStatus = QStringLiteral("pending");
            return Store::writeMeta(memo).item;
        };
        const Item left = voiceMemo(now.addSecs(-300));
        const Item madeSince = voiceMemo(now.addSecs(3600));
        const QString folder = left.dirURL();
        QVERIFY(writeBytes(folder + "/transcript-wcpp.txt", "half a transcript"));
        QVERIFY(writeBytes(folder + QStringLiteral("/음성.wav"), "converted"));
        QVERIFY(writeBytes(folder + QStringLiteral("/whisper-out/음성.txt"), "half"));
        // A card's recording kept in the recovery file for want of room; its memo a photo so far.
        Item kept = Store::newItem(now.addSecs(-600), ItemKind::photoOnly, {}, LinkStrength::none);
        kept = Store::writeMeta(kept).item;
        const QString keptVoice = kept.dirURL() + "/" + ItemFile::voice;
        QVERIFY(writeBytes(keptVoice, "the kept recording"));
        Recovery::Contents waiting;
        waiting.texts.append({kept, QStringLiteral("voice"), keptVoice, false});
        QCOMPARE(Recovery::save(waiting), QString());

        // The kept voice is written into its memo at this start, and its transcription asked for just before
        // the pass begins: it comes back once the pass has read the memos, before the pass takes them.
        bool scanned = false;
        app->transcribe = [&](const QString&,
                              std::function<void(std::optional<QString>, Transcriber::Backend)> done) {
            app.transcripts.append(done);
            if (app.transcripts.size() == 1)
                Dispatch::onMain([&scanned, done] {
                    scanned = Dispatch::waitForBackground(30);
                    done(QStringLiteral("남겨 둔 목소리"), Transcriber::Backend::whisperCpp);
                });
        };
        app.launch();
        QVERIFY(Dispatch::runLoopUntil([&] { return app.transcripts.size() == 2; }, 20));
        QVERIFY(scanned);
        app.transcripts[1](QStringLiteral("지난번 목소리"), Transcriber::Backend::whisperCpp);
        Dispatch::runLoopFor(0.3);
        QCOMPARE(app.transcripts.size(), 2);
        drainLog();
        QVERIFY2(
            logText().contains("transcribe: 1 voice memos left without their transcript by an earlier run; "
                               "transcribing them"),
            qPrintable(logText()));
        QCOMPARE(storedByID(kept.id)->transcript, std::optional<QString>("남겨 둔 목소리"));
        QCOMPARE(storedByID(left.id)->transcript, std::optional<QString>("지난번 목소리"));
        QCOMPARE(storedByID(madeSince.id)->transcriptStatus, std::optional<QString>("pending"));
        QVERIFY(Transcriber::queue().drain(20));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{ItemFile::meta, ItemFile::transcript, ItemFile::voice}));
        QCOMPARE(readAll(folder + "/" + ItemFile::voice), QByteArray("the recording"));
    }

    void photoThatCannotBeSavedStopsTheRoad() {
        ShellApp app(++number);
        app->screenshotArrived(app.store.path(QStringLiteral("missing/Screenshot 1.png")),
                               QDateTime::currentDateTimeUtc());
        QVERIFY(!app->card->isVisible());
        QVERIFY(!app->pendingItem);
        QVERIFY(Store::loadAll(true, true).isEmpty());
        QVERIFY(logText().contains("photo copy failed: "));
    }

    // The hot key attaches to a saved photo-only memo; a dismissed card leaves that memo exactly as it was.
    void hotKeyAttachesAndDismissLeavesMemoAsItWas() {
        ShellApp app(++number);
        app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        const Item memo = *app->pendingItem;
        app->card->escape();
        QCOMPARE(journal().size(), 1);
        QCOMPARE(app.mailed.size(), 1);
        const QByteArray meta = readAll(storedByID(memo.id)->dirURL() + "/meta.json");

        app->openWithoutScreenshot();
        QVERIFY(app->card->isVisible());
        QCOMPARE(app->pendingItem->id, memo.id);
        QCOMPARE(app->card->probeView()->hintLabel->text(), QStringLiteral("조금 전 사진에 붙여요"));
        QVERIFY(app->card->probeView()->hasThumb);
        QVERIFY(logText().contains("hotkey open: attaching to photo-only " + memo.id));
        app->openWithoutScreenshot();
        QVERIFY(logText().contains("hotkey open: card already visible"));
        app->card->escape();
        QCOMPARE(journal().size(), 1);
        QCOMPARE(app.mailed.size(), 1);
        QCOMPARE(readAll(storedByID(memo.id)->dirURL() + "/meta.json"), meta);

        // Words given through the attached card are saved into that memo, photo and all, with a weak link.
        app->openWithoutScreenshot();
        app.typeText(QStringLiteral("사진에 붙인 글"));
        app.clickSaved();
        QCOMPARE(journal().size(), 2);
        const auto stored = storedByID(memo.id);
        QCOMPARE(toString(stored->kind), toString(ItemKind::text));
        QCOMPARE(toString(stored->linkStrength), toString(LinkStrength::weak));
        QVERIFY(stored->hasPhoto());
        QCOMPARE(app.mailed.size(), 2);
    }

    void hotKeyWithoutTargetDismissedLeavesNothing() {
        ShellApp app(++number);
        app->openWithoutScreenshot();
        QVERIFY(app->card->isVisible());
        const Item memo = *app->pendingItem;
        QCOMPARE(toString(memo.linkStrength), toString(LinkStrength::none));
        QVERIFY(QFile::exists(memo.dirURL() + "/meta.json"));
        QVERIFY(!app->card->probeView()->hasThumb);
        app->card->escape();
        QVERIFY(!QFileInfo::exists(memo.dirURL()));
        QVERIFY(Store::loadAll(true, true).isEmpty());
        QVERIFY(journal().isEmpty());
        QVERIFY(app.mailed.isEmpty());
        QVERIFY(logText().contains("item " + memo.id + ": nothing left, removing empty item"));
    }

    // A memo left with nothing goes with its folder; a folder that is a link goes as a link, and the folder
    // it names keeps what it holds.
    void emptyMemoFolderThatIsALinkGoesAsALink() {
        ShellApp app(++number);
        app->openWithoutScreenshot();
        const Item memo = *app->pendingItem;
        const QString elsewhere = app.store.path("elsewhere");
        QVERIFY(QDir().rename(memo.dirURL(), elsewhere));
        QVERIFY(QFile::link(elsewhere, memo.dir));
        QVERIFY(writeBytes(elsewhere + "/keep.txt", "the user's own"));
        app->card->escape();
        QVERIFY(!QFileInfo(memo.dir).isSymLink());
        QCOMPARE(readAll(elsewhere + "/keep.txt"), QByteArray("the user's own"));
        QVERIFY(QFileInfo::exists(elsewhere + "/meta.json"));
    }

    // On a full disk what the card holds is not lost: the card stays with it, says so and stops counting
    // down; a click with room again saves it. No memo folder is ever left without its record.
    void cardOnAFullDiskKeepsItsText_data() {
        QTest::addColumn<bool>("screenshot");
        QTest::newRow("memo from the hot key") << false;
        QTest::newRow("memo of a screenshot") << true;
    }
    void cardOnAFullDiskKeepsItsText() {
        QFETCH(bool, screenshot);
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP("a tmpfs mount needs root");
        ShellApp app(++number);
        setDataDir(disk.path(QStringLiteral("data")));
        if (screenshot)
            app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        QVERIFY(disk.fill());
        if (!screenshot)
            app->openWithoutScreenshot();
        QVERIFY(app->card->isVisible());
        const QString id = app->pendingItem->id;
        const QString text = QStringLiteral("꼭 남길 말");
        app.typeText(text);

        // Said at once: the card never calls saved what found no room.
        QVERIFY(app->card->isVisible());
        QVERIFY(app->card->isUnsaved());
        QVERIFY(app->card->isBusy());
        QCOMPARE(app->card->heldOutcome(), std::optional<CardOutcome>(CardOutcome::makeText(text)));
        QCOMPARE(app->card->probeView()->savedLabel->text(), QStringLiteral("저장할 자리가 없어요"));
        QCOMPARE(app->card->probeView()->savedHint->text(),
                 QStringLiteral("공간을 비운 뒤 다시 눌러 주세요"));
        QVERIFY(!app->card->probeView()->countdown->isVisible());
        // It does not time out.
        const double remaining = app->card->probeRemaining();
        Dispatch::runLoopFor(0.2);
        QCOMPARE(app->card->probeRemaining(), remaining);
        QCOMPARE(foldersWithoutRecord(), QStringList());
        QVERIFY(journal().isEmpty());
        QVERIFY(app.mailed.isEmpty());
        QVERIFY(!app.detailShowing());
        drainLog();
        QVERIFY(logText().contains("item " + id + ": not saved ("));
        QVERIFY(!logText().contains("removed while its card was open"));

        // Still full: a click tries again and the card stays.
        app.clickSaved();
        QVERIFY(app->card->isUnsaved());

        disk.free();
        app.clickSaved();
        QVERIFY(!app->card->isVisible());
        QVERIFY(!app->card->isUnsaved());
        const auto stored = storedByID(id);
        QVERIFY(stored);
        QCOMPARE(stored->text, std::optional<QString>(text));
        QCOMPARE(toString(stored->kind), toString(ItemKind::text));
        QCOMPARE(journal().size(), 1);
        QCOMPARE(app.mailed.size(), 1);
        QCOMPARE(foldersWithoutRecord(), QStringList());
    }

    // A screenshot that cannot be taken in on a full disk is not lost: it is tried again each minute and
    // becomes its memo once there is room, with its card.
    void screenshotOnAFullDiskIsTakenInLater() {
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP("a tmpfs mount needs root");
        ShellApp app(++number);
        setDataDir(disk.path(QStringLiteral("data")));
        const QString shot = app.shot();
        QVERIFY(disk.fill());
        // Where and when it was taken is what the memo keeps, also when it is made on a later try.
        const QDateTime taken = QDateTime::currentDateTimeUtc().addSecs(-120);
        app.context.app = QStringLiteral("Preview");
        app->now = [taken] { return taken; };
        app->screenshotArrived(shot, QDateTime::currentDateTimeUtc());
        app.context.app = QStringLiteral("Terminal");
        app->now = [] { return QDateTime::currentDateTimeUtc(); };
        QVERIFY(!app->card->isVisible());
        QVERIFY(Store::loadAll(true, true).isEmpty());
        QCOMPARE(foldersWithoutRecord(), QStringList());
        // Still full at the next minute: it waits on, once.
        app->retryScreenshots();
        app->screenshotArrived(shot, QDateTime::currentDateTimeUtc());
        QCOMPARE(app->notTakenIn.size(), 1);
        QVERIFY(Store::loadAll(true, true).isEmpty());

        disk.free();
        app->retryScreenshots();
        QVERIFY(app->notTakenIn.isEmpty());
        QVERIFY(app->card->isVisible());
        const auto stored = storedByID(app->pendingItem->id);
        QVERIFY(stored);
        QCOMPARE(stored->photoOriginalPath, std::optional<QString>(shot));
        QVERIFY(QFileInfo(*stored->photoURL()).size() > 0);
        QCOMPARE(stored->source.app, std::optional<QString>(QStringLiteral("Preview")));
        QCOMPARE(stored->created().toSecsSinceEpoch(), taken.toSecsSinceEpoch());
        drainLog();
        const QString log = logText();
        QVERIFY(
            log.contains("photo: Screenshot 2026-12-14 at 10.00.00.png could not be taken in; it is tried "
                         "again in a minute"));
        QCOMPARE(log.count("could not be taken in"), 1);
        QVERIFY(log.contains("photo: Screenshot 2026-12-14 at 10.00.00.png taken in on a later try"));
    }

    // A card that cannot save on a full disk is let go by Esc: it shows its picture meanwhile, its words
    // wait with one notice, the hot key opens a card again, Quit asks first, and the words reach their memo
    // once there is room. A voice begun on a hot-key card whose memo could not be made records into it.
    void noRoomCardIsLetGoAndItsWordsWait() {
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP("a tmpfs mount needs root");
        useSilentMic();
        ShellApp app(++number);
        setDataDir(disk.path(QStringLiteral("data")));
        app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        const QString id = app->pendingItem->id;
        QVERIFY(disk.fill());
        app.typeText(QStringLiteral("나중에라도 남길 말"));
        app.clickSaved();
        QVERIFY(app->card->isUnsaved());
        QVERIFY(app->card->probeView()->thumb->isVisible());
        // Quit asks while the words wait, saying how many; keeping it open keeps everything.
        app->quit();
        QCOMPARE(app.terminations, 0);
        QVERIFY(app->quitQuestion);
        QCOMPARE(app->quitQuestion->text(), QStringLiteral("아직 저장하지 못한 글이 1개 있어요"));
        QStringList titles;
        for (QAbstractButton* button : app->quitQuestion->buttons())
            titles << button->text();
        QCOMPARE(QSet<QString>(titles.begin(), titles.end()),
                 (QSet<QString>{QStringLiteral("열어 두기"), QStringLiteral("그래도 끝내기")}));
        app->quitQuestion->escapeButton()->click();
        QCOMPARE(app.terminations, 0);
        QVERIFY(app->card->isUnsaved());

        app->card->escape();
        QVERIFY(!app->card->isVisible());
        QCOMPARE(app->waiting.texts.size(), 1);
        QCOMPARE(app.notices.size(), 1);
        QVERIFY(journal().isEmpty());
        // The hot key opens a card again.
        app->openWithoutScreenshot();
        QVERIFY(app->card->isVisible());
        app->card->escape();
        QVERIFY(!app->card->isVisible());

        disk.free();
        // With room again the minute's retry writes the words into their memo, once.
        app->retryTexts();
        QVERIFY(app->waiting.texts.isEmpty());
        QCOMPARE(storedByID(id)->text, std::optional<QString>(QStringLiteral("나중에라도 남길 말")));
        QCOMPARE(journal().size(), 1);
        QCOMPARE(app.notices.size(), 1);
        app->waitingKeeper.settle();
        for (const QString& place : *Recovery::placesOverride)
            QVERIFY(!QFileInfo::exists(place));
        app->quit();
        QCOMPARE(app.terminations, 1);
    }

    // A voice begun on a hot-key card whose memo could not be made records once there is room: its folder
    // comes with the recording.
    void voiceOnACardWhoseMemoCouldNotBeMade() {
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP("a tmpfs mount needs root");
        useSilentMic();
        ShellApp app(++number);
        setDataDir(disk.path(QStringLiteral("data")));
        QVERIFY(disk.fill());
        app->openWithoutScreenshot();
        QVERIFY(app->card->isVisible());
        const Item memo = *app->pendingItem;
        QVERIFY(!QFileInfo::exists(memo.dirURL()));
        disk.free();
        app->card->toggleVoice();
        QTRY_COMPARE(toString(app->card->state()), QStringLiteral("recording"));
        Dispatch::runLoopFor(0.4);
        app->card->toggleVoice();
        QCOMPARE(toString(app->card->state()), QStringLiteral("saved"));
        app.clickSaved();
        QVERIFY(!app->card->isVisible());
        const auto stored = storedByID(memo.id);
        QVERIFY(stored);
        QCOMPARE(toString(stored->kind), toString(ItemKind::voice));
        QVERIFY(QFileInfo(*stored->voiceURL()).size() > 0);
        QCOMPARE(journal().size(), 1);
    }

    // At quit (the menu's Quit, or an ending signal, which asks nothing) the words typed into the card and
    // a recording under way reach the card's memo as the card's own save would: a screenshot's memo, a
    // hot-key card's new memo, and the photo-only memo a hot-key card is attached to. A recording too short
    // to keep is not kept.
    void cardWordsAndRecordingReachTheirMemoAtQuit_data() {
        QTest::addColumn<QString>("memo");  // screenshot, hot key, attached
        QTest::addColumn<QString>("given"); // words, blanks, recording, short recording
        QTest::addColumn<bool>("signal");
        QTest::addColumn<QString>("kind");
        QTest::newRow("words, Quit") << "screenshot"
                                     << "words" << false << "text";
        QTest::newRow("words, signal") << "screenshot"
                                       << "words" << true << "text";
        QTest::newRow("words on a hot-key card, signal") << "hot key"
                                                         << "words" << true << "text";
        QTest::newRow("words on an attached hot-key card, Quit") << "attached"
                                                                 << "words" << false << "text";
        QTest::newRow("recording, Quit") << "screenshot"
                                         << "recording" << false << "voice";
        QTest::newRow("recording on a hot-key card, signal") << "hot key"
                                                             << "recording" << true << "voice";
        QTest::newRow("only blanks typed, Quit") << "screenshot"
                                                 << "blanks" << false << "photo-only";
        QTest::newRow("recording too short, signal") << "screenshot"
                                                     << "short recording" << true << "photo-only";
    }
    void cardWordsAndRecordingReachTheirMemoAtQuit() {
        QFETCH(QString, memo);
        QFETCH(QString, given);
        QFETCH(bool, signal);
        QFETCH(QString, kind);
        useSilentMic();
        ShellApp app(++number);
        if (memo == "hot key") {
            app->openWithoutScreenshot();
        } else {
            app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
            if (memo == "attached") {
                app->card->escape();
                app->openWithoutScreenshot();
            }
        }
        QVERIFY(app->card->isVisible());
        const Item pending = *app->pendingItem;
        const qsizetype linesBefore = journal().size();
        if (given == "words" || given == "blanks") {
            app->card->beginText();
            // No ⌃↩: the words are only on screen.
            app->card->probeEditor()->view->textView->setPlainText(
                given == "words" ? QStringLiteral("  끝내기 전에 쓴 글\n둘째 줄 ") : QStringLiteral(" \n "));
        } else {
            app->card->toggleVoice();
            QTRY_COMPARE(toString(app->card->state()), QStringLiteral("recording"));
            if (given == "recording")
                Dispatch::runLoopFor(0.4);
            else
                app->card->recorder.startedAt = QDateTime::currentDateTimeUtc();
        }

        if (signal) {
            app->applicationWillTerminate();
        } else {
            app->quit();
            QVERIFY(!app->quitQuestion); // saved, so nothing waits and nothing is asked
            QCOMPARE(app.terminations, 1);
            app->applicationWillTerminate();
        }
        // What was kept ended the card; the rest left it with its buttons, and its memo as a dismissed one.
        QCOMPARE(app->card->isVisible(), kind == "photo-only");
        QVERIFY(!app->card->recorder.isRecording());
        const auto stored = storedByID(pending.id);
        QVERIFY(stored);
        QCOMPARE(toString(stored->kind), kind);
        QCOMPARE(journal().size(), linesBefore + 1);
        QCOMPARE(stored->hasPhoto(), memo != "hot key");
        QCOMPARE(toString(stored->linkStrength), memo == "attached"  ? toString(LinkStrength::weak)
                                                 : memo == "hot key" ? toString(LinkStrength::none)
                                                                     : toString(LinkStrength::strong));
        if (given == "words")
            QCOMPARE(stored->text.value_or(QString()), QStringLiteral("끝내기 전에 쓴 글\n둘째 줄"));
        if (given == "recording") {
            QCOMPARE(stored->voiceFile.value_or(QString()), ItemFile::voice);
            QVERIFY(QFileInfo(*stored->voiceURL()).size() > 0);
            QVERIFY(stored->voiceSeconds.value_or(0) > 0);
        } else {
            QVERIFY(!QFileInfo::exists(pending.dirURL() + "/" + ItemFile::voice));
        }
        QCOMPARE(Recovery::load().texts.size(), 0);
        drainLog();
        QCOMPARE(logText().contains("card: handed over at quit"), kind != "photo-only");
    }

    // On a full disk the words typed into the card at quit go the road of words that wait for room: Quit
    // asks first and the card keeps them while Orvalin stays open; quitting anyway, or an ending signal,
    // keeps them outside the data folder, and the next start with room writes them into their memo.
    void cardWordsAtQuitOnAFullDiskWaitForRoom_data() {
        QTest::addColumn<QString>("ending");
        QTest::newRow("Quit, then quit anyway") << "quit";
        QTest::newRow("signal") << "signal";
        // The end of a session: the display gone first, or the session manager asking to save.
        QTest::newRow("display gone") << "display gone";
        QTest::newRow("session manager's save") << "session save";
    }
    void cardWordsAtQuitOnAFullDiskWaitForRoom() {
        QFETCH(QString, ending);
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP("a tmpfs mount needs root");
        ShellApp app(++number);
        setDataDir(disk.path(QStringLiteral("data")));
        app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        const QString id = app->pendingItem->id;
        QVERIFY(disk.fill());
        app->card->beginText();
        app->card->probeEditor()->view->textView->setPlainText(QStringLiteral("자리가 없을 때 쓴 글"));
        if (ending == "signal") {
            app->applicationWillTerminate();
        } else if (ending == "display gone") {
            app->saveWithoutDisplay();
        } else if (ending == "session save") {
            app->saveForSessionEnd();
            // The session may go on: the card keeps the words, and says there is no room.
            QVERIFY(app->card->isUnsaved());
        } else {
            app->quit();
            QCOMPARE(app.terminations, 0);
            QVERIFY(app->quitQuestion);
            QCOMPARE(app->quitQuestion->text(), QStringLiteral("아직 저장하지 못한 글이 1개 있어요"));
            // Kept open: the card holds the words, and says there is no room.
            QVERIFY(app->card->isUnsaved());
            QCOMPARE(app->card->heldOutcome(), std::optional<CardOutcome>(CardOutcome::makeText(
                                                   QStringLiteral("자리가 없을 때 쓴 글"))));
            QAbstractButton* anyway = app.quitQuestionButton(QStringLiteral("그래도 끝내기"));
            QVERIFY(anyway);
            anyway->click();
            QCOMPARE(app.terminations, 1);
            app->applicationWillTerminate();
        }
        const Recovery::Contents kept = Recovery::load();
        QCOMPARE(kept.texts.size(), 1);
        QCOMPARE(kept.texts[0].text, QStringLiteral("자리가 없을 때 쓴 글"));
        QCOMPARE(foldersWithoutRecord(), QStringList());

        disk.free();
        app.renew();
        app.launch();
        app->waitingKeeper.settle();
        const auto stored = storedByID(id);
        QVERIFY(stored);
        QCOMPARE(stored->text.value_or(QString()), QStringLiteral("자리가 없을 때 쓴 글"));
        QCOMPARE(toString(stored->kind), toString(ItemKind::text));
        for (const QString& place : *Recovery::placesOverride)
            QVERIFY(!QFileInfo::exists(place));
    }

    // The display gone under a memo window with an edit waiting for its autosave: the edit is in its memo
    // before the application ends.
    void detailEditIsSavedWhenTheDisplayGoes() {
        ShellApp app(++number);
        app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        const QString id = app->pendingItem->id;
        app->card->escape();
        const auto memo = storedByID(id);
        QVERIFY(memo);
        app->detail->show(*memo, {*memo});
        app->detail->editors.value(EditField::memo)->setPlainText(QStringLiteral("창에서 쓰던 글"));
        QVERIFY(app->detail->isAutosavePending());
        app->saveWithoutDisplay();
        QCOMPARE(storedByID(id)->text.value_or(QString()), QStringLiteral("창에서 쓰던 글"));
        QVERIFY(Recovery::load().texts.isEmpty());
    }

    // What waits for room at quit (a card's words, a detail window's edit, a screenshot not taken in) is
    // kept outside the data folder; a start still without room keeps it on, and the first start with room
    // writes each into its memo, or into a new memo when its memo is gone, and takes the screenshot in with
    // its own time and context.
    void quitWhileWaitingKeepsWhatWaitsForTheNextStart_data() {
        QTest::addColumn<bool>("memosGone");
        QTest::newRow("memos still there") << false;
        QTest::newRow("memos gone meanwhile") << true;
    }
    void quitWhileWaitingKeepsWhatWaitsForTheNextStart() {
        QFETCH(bool, memosGone);
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP("a tmpfs mount needs root");
        ShellApp app(++number);
        setDataDir(disk.path(QStringLiteral("data")));
        app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        app->card->escape();
        const Item edited = *storedByID(journal()[0].value("id").toString());
        app->screenshotArrived(app.shot(QStringLiteral("Screenshot 2026-12-14 at 10.01.00.png")),
                               QDateTime::currentDateTimeUtc());
        const Item carded = *app->pendingItem;
        QVERIFY(disk.fill());
        app.typeText(QStringLiteral("카드에 쓴 글"));
        app.clickSaved();
        QVERIFY(app->card->isUnsaved());
        DetailWindow* detail = app->detailForProbe();
        detail->show(edited, {edited});
        detail->editors.value(EditField::memo)->setPlainText(QStringLiteral("상세 창에서 쓴 글"));
        QVERIFY(!detail->flushPendingEdits());
        const QString late = app.watchedShot(QStringLiteral("Screenshot 2026-12-14 at 10.02.00.png"));
        const QDateTime taken = QDateTime::currentDateTimeUtc().addSecs(-300);
        app.context.app = QStringLiteral("Preview");
        app->now = [taken] { return taken; };
        app->screenshotArrived(late, QDateTime::currentDateTimeUtc());
        app.context.app = QStringLiteral("Terminal");
        QCOMPARE(app->notTakenIn.size(), 1);

        const auto ids = [] {
            QSet<QString> all;
            for (const Item& item : Store::loadAll(true, true))
                all.insert(item.id);
            return all;
        };
        const QSet<QString> before = ids();
        app->applicationWillTerminate();
        Recovery::Contents kept = Recovery::load();
        QCOMPARE(kept.texts.size(), 2);
        QCOMPARE(kept.screenshots.size(), 1);
        QVERIFY(QFileInfo::exists(Recovery::placesOverride->first()));

        // A start still without room keeps all of it.
        app.renew();
        app.launch();
        app->waitingKeeper.settle();
        kept = Recovery::load();
        QCOMPARE(kept.texts.size(), 2);
        QCOMPARE(kept.screenshots.size(), 1);
        QCOMPARE(ids(), before);
        app->applicationWillTerminate();

        disk.free();
        if (memosGone) {
            QVERIFY(QDir(edited.dirURL()).removeRecursively());
            QVERIFY(QDir(carded.dirURL()).removeRecursively());
        }
        app.renew();
        app.launch();
        drainLog();
        app->waitingKeeper.settle();
        for (const QString& place : *Recovery::placesOverride)
            QVERIFY(!QFileInfo::exists(place));
        QVERIFY(!app->card->isVisible());
        QHash<QString, Item> made;
        for (const Item& item : Store::loadAll(false, true))
            if (!before.contains(item.id))
                made.insert(item.text.value_or(item.photoOriginalPath.value_or(QString())), item);
        QCOMPARE(made.size(), memosGone ? 3 : 1);
        const Item shot = made.value(late);
        QCOMPARE(shot.source.app, std::optional<QString>(QStringLiteral("Preview")));
        QCOMPARE(shot.created().toSecsSinceEpoch(), taken.toSecsSinceEpoch());
        QCOMPARE(toString(shot.kind), toString(ItemKind::photoOnly));
        if (memosGone) {
            QVERIFY(made.contains(QStringLiteral("카드에 쓴 글")));
            QVERIFY(made.contains(QStringLiteral("상세 창에서 쓴 글")));
            QVERIFY(logText().contains("item " + carded.id +
                                       ": memo gone; its waiting card written into new memo"));
        } else {
            QCOMPARE(storedByID(carded.id)->text, std::optional<QString>(QStringLiteral("카드에 쓴 글")));
            QCOMPARE(toString(storedByID(carded.id)->kind), toString(ItemKind::text));
            QCOMPARE(storedByID(edited.id)->text,
                     std::optional<QString>(QStringLiteral("상세 창에서 쓴 글")));
            QVERIFY(logText().contains("item " + edited.id + ": waiting memo edit written into its memo"));
        }
        QVERIFY(
            logText().contains("photo: Screenshot 2026-12-14 at 10.02.00.png taken in from the last run"));
    }

    // Screenshots seen and not yet memos are kept as they arrive, so a kill loses none: a fresh start takes
    // each in once, with the time and context of its arrival, drops one that is gone with a log line, and
    // makes no second memo of one already taken in or brought again by the watcher.
    void killDuringABurstTakesEachInOnce() {
        ShellApp app(++number);
        QStringList files;
        for (int i = 0; i < 4; ++i) {
            files << app.watchedShot(QStringLiteral("Screenshot 2026-12-14 at 11.00.0%1.png").arg(i));
            const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-60 * (4 - i));
            app->now = [at] { return at; };
            app.context.app = QStringLiteral("App %1").arg(i);
            app->screenshotSeen(files[i], at);
        }
        app->now = [] { return QDateTime::currentDateTimeUtc(); };
        app.context.app = QStringLiteral("Later");
        // The first settles and becomes its memo; the kill comes before it is forgotten here.
        const Recovery::Contents atKill = app->waiting;
        app->screenshotArrived(files[0], QDateTime::currentDateTimeUtc());
        app->card->escape();
        app->waitingKeeper.settle();
        QCOMPARE(Recovery::load().screenshots.size(), 3);
        QCOMPARE(Recovery::save(atKill), QString());
        QVERIFY(QFile::remove(files[2]));

        app.renew();
        app.launch();
        // The watcher brings one again: nothing more.
        app->screenshotSeen(files[1], QDateTime::currentDateTimeUtc());
        app->screenshotArrived(files[1], QDateTime::currentDateTimeUtc());
        drainLog();
        QMap<QString, Item> byFile;
        int memos = 0;
        for (const Item& item : Store::loadAll(true, true)) {
            ++memos;
            byFile.insert(item.photoOriginalPath.value_or(QString()), item);
        }
        QCOMPARE(memos, 3);
        for (int i : {0, 1, 3}) {
            QVERIFY(byFile.contains(files[i]));
            QCOMPARE(byFile[files[i]].source.app, std::optional<QString>(QStringLiteral("App %1").arg(i)));
            QCOMPARE(byFile[files[i]].created().toSecsSinceEpoch(),
                     atKill.screenshots[i].at.toSecsSinceEpoch());
        }
        const QString log = logText();
        QVERIFY(
            log.contains("photo: Screenshot 2026-12-14 at 11.00.02.png is gone before it could be taken in"));
        QVERIFY(log.contains("photo: Screenshot 2026-12-14 at 11.00.00.png is a memo already"));
        QVERIFY(log.contains("photo: Screenshot 2026-12-14 at 11.00.01.png was taken in from the last run"));
        app->waitingKeeper.settle();
        QVERIFY(Recovery::load().isEmpty());
    }

    // A series of screenshots cut short by a quit or a kill: each arrival is kept outside the data folder as
    // soon as the folder tells of it, long before its turn to settle, so the next start makes each a memo,
    // once, with the time it arrived.
    void aSeriesCutShortBecomesItsMemos_data() {
        QTest::addColumn<bool>("kill");
        QTest::newRow("quit") << false;
        QTest::newRow("kill") << true;
    }
    void aSeriesCutShortBecomesItsMemos() {
        QFETCH(bool, kill);
        ShellApp app(++number);
        const QString watched = app.store.path(QStringLiteral("watched"));
        QVERIFY(QDir().mkpath(watched));
        app.launch();
        QStringList files;
        QList<QDateTime> saved;
        for (int i = 0; i < 8; ++i) {
            files << watched + QStringLiteral("/Screenshot 2026-12-15 at 10.00.0%1.png").arg(i);
            QVERIFY(writePNG(watched + "/.partial"));
            saved << QDateTime::currentDateTimeUtc();
            QVERIFY(QFile::rename(watched + "/.partial", files.last()));
            Dispatch::runLoopFor(0.1);
        }
        // Every file is a memo or kept; the last is kept, its turn to settle seconds away.
        QVERIFY(Dispatch::runLoopUntil(
            [&] {
                const QSet<QString> kept = keptFiles();
                const QMultiMap<QString, Item> memos = memosByFile();
                for (const QString& file : std::as_const(files))
                    if (!kept.contains(file) && !memos.contains(file))
                        return false;
                return true;
            },
            10));
        QVERIFY(keptFiles().contains(files.last()));
        if (kill) {
            // What a kill leaves: the file as it is now, whatever the run did after.
            const Recovery::Contents atKill = Recovery::load();
            app.renew();
            QCOMPARE(Recovery::save(atKill), QString());
        } else {
            app->applicationWillTerminate();
            app.renew();
        }
        app.launch();
        drainLog();
        const QMultiMap<QString, Item> memos = memosByFile();
        QCOMPARE(memos.size(), files.size());
        for (int i = 0; i < files.size(); ++i) {
            QCOMPARE(memos.count(files[i]), 1);
            const QDateTime created = memos.value(files[i]).created();
            QVERIFY2(created >= saved[i].addMSecs(-1) && created < saved[i].addMSecs(1000),
                     qPrintable(files[i] + ": " + QString::number(saved[i].msecsTo(created)) + " ms"));
        }
        QVERIFY(logText().contains(QFileInfo(files.last()).fileName() + " taken in from the last run"));
        app->waitingKeeper.settle();
        QVERIFY(Recovery::load().isEmpty());
    }

    // A kill while a start takes in what the last run kept: every entry stays in the recovery file until
    // its memo exists, the kept text too, so the start after the kill makes the rest, each once, and writes
    // the text no second time.
    void aKillDuringTheTakeInLosesNothing() {
        ShellApp app(++number);
        const Item memo = Store::writeMeta(Store::newItem(QDateTime::currentDateTimeUtc(),
                                                          ItemKind::photoOnly, {}, LinkStrength::none))
                              .item;
        Recovery::Contents last;
        last.texts.append({memo, QStringLiteral("card"), QStringLiteral("남아 있어야 할 글"), false});
        const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-600);
        QStringList files;
        for (int i = 0; i < 100; ++i) {
            files << app.watchedShot(QStringLiteral("Screenshot 2026-12-15 at %1.%2.00.png")
                                         .arg(10 + i / 60)
                                         .arg(i % 60, 2, 10, QChar('0')));
            last.screenshots.append({files.last(), at.addSecs(i), at.addSecs(i), {}});
        }
        QCOMPARE(Recovery::save(last), QString());

        // What the file holds whenever a memo is made: never less than what is not a memo yet.
        int made = 0;
        Recovery::Contents atKill;
        app->services.emailImmediate = [&](const Item& item) {
            if (!item.photoOriginalPath)
                return;
            app->waitingKeeper.settle();
            const Recovery::Contents now = Recovery::load();
            QSet<QString> kept;
            for (const Recovery::Screenshot& shot : now.screenshots)
                kept.insert(shot.file);
            const QMultiMap<QString, Item> memos = memosByFile();
            for (const QString& file : std::as_const(files))
                QVERIFY2(kept.contains(file) || memos.contains(file), qPrintable(file));
            if (++made == 80)
                atKill = now;
        };
        app.launch();
        QCOMPARE(made, files.size());
        QCOMPARE(atKill.texts.size(), 0);
        QVERIFY(!atKill.screenshots.isEmpty() && atKill.screenshots.size() < files.size());
        QCOMPARE(storedByID(memo.id)->text, std::optional<QString>(QStringLiteral("남아 있어야 할 글")));

        // The kill came at the eightieth memo, after some had left the file: the file is as it was then. The
        // text is kept there too, as when the kill came before its memo was written (not written twice).
        app.renew();
        atKill.texts = last.texts;
        QCOMPARE(Recovery::save(atKill), QString());
        app.launch();
        drainLog();
        const QMultiMap<QString, Item> memos = memosByFile();
        for (const QString& file : std::as_const(files))
            QCOMPARE(memos.count(file), 1);
        int textLines = 0;
        for (const QJsonObject& line : journal())
            textLines += line.value("id").toString() == memo.id ? 1 : 0;
        QCOMPARE(textLines, 1);
        QVERIFY(logText().contains("item " + memo.id + ": waiting card is in its memo already"));
        app->waitingKeeper.settle();
        QVERIFY(Recovery::load().isEmpty());
    }

    // The next start trusts the recovery file no further than the watcher: only a regular file named as a
    // screenshot, directly inside the watched folder once its path is made canonical, is taken in, once.
    void keptScreenshotsAreTakenInAsTheWatcherWould_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("taken");
        QTest::newRow("a screenshot") << "screenshot" << true;
        QTest::newRow("the same screenshot also through ..") << "dot-dot" << true;
        QTest::newRow("a FIFO named as a screenshot") << "fifo" << false;
        QTest::newRow("a link to a file outside") << "link" << false;
        QTest::newRow("a folder named as a screenshot") << "folder" << false;
        QTest::newRow("a screenshot outside the folder") << "outside" << false;
        QTest::newRow("a file in the folder not named as a screenshot") << "unnamed" << false;
    }
    void keptScreenshotsAreTakenInAsTheWatcherWould() {
        QFETCH(QString, kind);
        QFETCH(bool, taken);
        ShellApp app(++number);
        const QString watched = app.store.path(QStringLiteral("watched"));
        const QString home = app.store.path(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(watched) && QDir().mkpath(home));
        QVERIFY(writePNG(home + "/secret.png"));
        const QString name = QStringLiteral("Screenshot 2026-12-15 at 09.00.00.png");
        const QString shot = watched + "/" + name;
        QStringList entries{shot};
        if (kind == "screenshot") {
            QVERIFY(writePNG(shot));
        } else if (kind == "dot-dot") {
            QVERIFY(writePNG(shot));
            entries << watched + "/../watched/" + name;
        } else if (kind == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(shot).constData(), 0600), 0);
        } else if (kind == "link") {
            QVERIFY(QFile::link(home + "/secret.png", shot));
        } else if (kind == "folder") {
            QVERIFY(QDir().mkpath(shot));
        } else if (kind == "outside") {
            entries = {home + "/" + name};
            QVERIFY(writePNG(entries[0]));
        } else if (kind == "unnamed") {
            entries = {watched + "/secret.png"};
            QVERIFY(writePNG(entries[0]));
        }
        Recovery::Contents kept;
        const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-30);
        for (int i = 0; i < entries.size(); ++i)
            kept.screenshots.append({entries[i], at, at.addMSecs(i), {}});
        QCOMPARE(Recovery::save(kept), QString());

        app.launch();
        const QList<Item> memos = Store::loadAll(true, true);
        QCOMPARE(memos.size(), taken ? 1 : 0);
        if (taken)
            QCOMPARE(memos[0].photoOriginalPath, std::optional<QString>(shot));
        QVERIFY(!app->card->isVisible());
        drainLog();
        if (!taken)
            QVERIFY(logText().contains(" kept from the last run is not taken in: "));
        app->waitingKeeper.settle();
        QVERIFY(Recovery::load().isEmpty());
    }

    // What waits never writes outside the data folder, however its memo's path reaches there (an absolute
    // path, "..", a link, a folder beside it whose name begins with the same letters, the data folder
    // itself), nor into a folder of the store that is no memo's (the journal's, a day's): a voice stays in
    // the recovery file, told once, and words become a new memo inside. A recording is used only as a card
    // records one, a regular file in its memo's own folder: a FIFO there (which would hold any reader for
    // good) or a recording in another memo's folder stays in the recovery file too.
    void waitingEntriesNeverWriteOutsideTheDataFolder_data() {
        QTest::addColumn<QString>("field"); // voice, card
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("told");
        const QString outside = QStringLiteral(" lies outside the data folder");
        const QString noMemo = QStringLiteral(" is not a memo folder of the store");
        for (const char* field : {"voice", "card"}) {
            for (const char* where : {"absolute", "dot-dot", "link", "beside", "the data folder itself"})
                QTest::addRow("%s, %s", field, where) << QString(field) << QString(where) << outside;
            for (const char* where : {"the journal's folder", "a day folder"})
                QTest::addRow("%s, %s", field, where) << QString(field) << QString(where) << noMemo;
        }
        const QString unusable = QStringLiteral(" is not a regular file in its memo's folder");
        QTest::newRow("voice, a FIFO as the recording") << "voice"
                                                        << "fifo" << unusable;
        QTest::newRow("voice, the recording in another memo's folder") << "voice"
                                                                       << "another memo" << unusable;
    }
    void waitingEntriesNeverWriteOutsideTheDataFolder() {
        QFETCH(QString, field);
        QFETCH(QString, where);
        QFETCH(QString, told);
        ShellApp app(++number);
        const QString data = dataDir();
        const QString outside = app.store.path(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(data));
        const QString memoFolder = Store::orvalinRoot() + QStringLiteral("/2026-12-15/09.00 사진만 (abcdef)");
        QString folder = outside + "/memo"; // as the entry names it
        QString real = folder;              // where that is
        QString recording;                  // when not in the folder itself
        if (where == "dot-dot") {
            folder = data + "/../outside/memo";
        } else if (where == "link") {
            QVERIFY(QDir().mkpath(outside));
            QVERIFY(QFile::link(outside, data + "/linked"));
            folder = data + "/linked/memo";
        } else if (where == "beside") {
            folder = real = data + "2/memo";
        } else if (where == "the data folder itself") {
            folder = real = data;
        } else if (where == "the journal's folder") {
            folder = real = Store::itemsRoot();
        } else if (where == "a day folder") {
            folder = real = Store::orvalinRoot() + "/2026-12-15";
        } else if (where == "fifo") {
            folder = real = memoFolder;
        } else if (where == "another memo") {
            folder = real = memoFolder;
            recording =
                Store::orvalinRoot() + QStringLiteral("/2026-12-15/09.01 사진만 (ghijkl)/") + ItemFile::voice;
        }
        QVERIFY(QDir().mkpath(real));
        if (recording.isEmpty())
            recording = real + "/" + ItemFile::voice;
        QVERIFY(QDir().mkpath(QFileInfo(recording).absolutePath()));
        if (where == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(recording).constData(), 0600), 0);
        else
            QVERIFY(writeBytes(recording, "the recording"));
        const QStringList before =
            QDir(real).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        Item memo;
        memo.id = QStringLiteral("090000-abcdef");
        memo.createdAt = isoString(QDateTime::currentDateTimeUtc().addSecs(-600));
        memo.kind = ItemKind::photoOnly;
        memo.dir = folder;
        Recovery::Contents kept;
        const bool voice = field == "voice";
        kept.texts.append({memo, field, voice ? recording : QStringLiteral("남길 말"), false});
        QCOMPARE(Recovery::save(kept), QString());

        app.launch();
        app->retryTexts(); // the minute's retry
        // The data folder itself gets the application's own folders, and the journal's folder the journal;
        // nothing of a memo.
        if (real != data && real != Store::itemsRoot())
            QCOMPARE(QDir(real).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
        QVERIFY(!QFileInfo::exists(real + "/" + ItemFile::meta) &&
                !QFileInfo::exists(real + "/" + ItemFile::memo));
        if (where != "fifo")
            QCOMPARE(readAll(recording), QByteArray("the recording"));
        const QList<Item> memos = Store::loadAll(true, true);
        app->waitingKeeper.settle();
        drainLog();
        if (voice) {
            QVERIFY(memos.isEmpty());
            QVERIFY(journal().isEmpty());
            QCOMPARE(Recovery::load().texts, kept.texts);
            QCOMPARE(logText().count(told), 1);
            QVERIFY(logText().contains("item 090000-abcdef: "));
            QVERIFY(logText().contains(" stays in the recovery file"));
            // It waits for no room: quitting asks nothing of it.
            QCOMPARE(app->textsWaitingForRoom(), 0);
        } else {
            QCOMPARE(memos.size(), 1);
            QCOMPARE(memos[0].text, std::optional<QString>(QStringLiteral("남길 말")));
            QVERIFY2(liesInside(memos[0].dir, data), qPrintable(memos[0].dir));
            QVERIFY(Store::isOwnMemoFolder(memos[0].dir));
            QCOMPARE(journal().size(), 1);
            QVERIFY(Recovery::load().isEmpty());
            QVERIFY(logText().contains("item 090000-abcdef: memo folder" + told +
                                       "; its waiting card written into new memo " + memos[0].id));
        }
    }

    // A waiting voice is used only as a card records one: by the recording's name, in a folder whose own
    // record names its memo. A real memo of another id, or a photo of its own memo, is no recording of it:
    // the entry stays in the recovery file, told once, and nothing is written or moved.
    void aWaitingVoiceIsUsedOnlyAsItsMemosRecording_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("its folder a memo of another id") << "another memo";
        QTest::newRow("a photo of its own memo") << "photo";
    }
    void aWaitingVoiceIsUsedOnlyAsItsMemosRecording() {
        QFETCH(QString, kind);
        ShellApp app(++number);
        const QString picture = app.store.path(QStringLiteral("Screenshot 2026-12-15 at 09.00.00.png"));
        QVERIFY(writePNG(picture));
        Item other = Store::newItem(QDateTime::currentDateTimeUtc().addSecs(-600), ItemKind::photoOnly, {},
                                    LinkStrength::strong);
        QVERIFY(Store::attachPhoto(other, picture));
        QVERIFY(writeBytes(other.dirURL() + "/" + ItemFile::voice, "the recording"));
        QVERIFY(Store::writeMeta(other).ok());
        const QString folder = other.dirURL();
        Item memo = other;
        if (kind == "another memo")
            memo.id = QStringLiteral("090000-abcdef");
        memo.dir = folder;
        const QString recording = kind == "photo" ? *other.photoURL() : folder + "/" + ItemFile::voice;
        Recovery::Contents kept;
        kept.texts.append({memo, QStringLiteral("voice"), recording, false});
        QCOMPARE(Recovery::save(kept), QString());
        const auto everything = [&] {
            QStringList files;
            for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
                files << name + ": " +
                             QString::fromUtf8(QCryptographicHash::hash(readAll(folder + "/" + name),
                                                                        QCryptographicHash::Sha256)
                                                   .toHex());
            return files;
        };
        const QStringList before = everything();

        app.launch();
        app->retryTexts(); // the minute's retry
        app->waitingKeeper.settle();
        drainLog();
        QCOMPARE(everything(), before);
        QCOMPARE(Store::loadAll(true, true).size(), 1);
        QVERIFY(journal().isEmpty());
        QCOMPARE(Recovery::load().texts, kept.texts);
        QCOMPARE(logText().count(" is not a regular file in its memo's folder"), 1);
    }

    // A recovery file of many entries that come to nothing tells each kind once, with its count: the log
    // keeps the start's own lines.
    void manyKeptEntriesAreToldOncePerKind() {
        ShellApp app(++number);
        const QString watched = app.store.path(QStringLiteral("watched"));
        const QString home = app.store.path(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(watched) && QDir().mkpath(home));
        const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-30);
        Recovery::Contents kept;
        constexpr int goneCount = 100000;
        for (int i = 0; i < goneCount; ++i)
            kept.screenshots.append(
                {watched + QStringLiteral("/Screenshot 2026-12-15 at 09.00.00 (%1).png").arg(i), at, at, {}});
        for (int i = 0; i < 3; ++i) {
            const QString outside = home + QStringLiteral("/Screenshot 2026-12-15 at 10.00.0%1.png").arg(i);
            QVERIFY(writePNG(outside));
            kept.screenshots.append({outside, at, at, {}});
        }
        for (int i = 0; i < 2; ++i) {
            const QString name = QStringLiteral("Screenshot 2026-12-15 at 11.00.0%1.png").arg(i);
            QVERIFY(writePNG(watched + "/" + name));
            Item memo = Store::newItem(at.addMSecs(i), ItemKind::photoOnly, {}, LinkStrength::strong);
            QVERIFY(Store::attachPhoto(memo, watched + "/" + name));
            QVERIFY(Store::writeMeta(memo).ok());
            kept.screenshots.append({watched + "/" + name, at, at.addMSecs(i), {}});
        }
        for (int i = 0; i < 2; ++i) {
            const QString name = QStringLiteral("Screenshot 2026-12-15 at 12.00.0%1.png").arg(i);
            QVERIFY(writePNG(watched + "/" + name));
            kept.screenshots.append({watched + "/" + name, at, at, {}});
            kept.screenshots.append({watched + "/../watched/" + name, at, at, {}});
        }
        for (int i = 0; i < 1000; ++i) {
            Item memo;
            memo.id = QStringLiteral("090000-%1").arg(i, 6, 10, QLatin1Char('0'));
            memo.createdAt = isoString(at);
            memo.kind = ItemKind::photoOnly;
            memo.dir = dataDir() + "/" + memo.id;
            kept.texts.append({memo, QStringLiteral("voice"), home + "/gone/" + memo.id + ".m4a", false});
        }
        QCOMPARE(Recovery::save(kept), QString());

        // A later process: what was written before it is no new screenshot to its watcher.
        app->screenshotWatch->started = QDateTime::currentDateTimeUtc();
        // The file is read, and its entries looked at on disk, off the GUI thread.
        const QString place = Recovery::placesOverride->first();
        std::atomic<int> readOnTheGuiThread{0}, read{0};
        FileRead::failRead = [&](const char* path) {
            if (QFile::decodeName(path) == place) {
                ++read;
                readOnTheGuiThread += Dispatch::isMainThread() ? 1 : 0;
            }
            return 0;
        };
        app.launch();
        QVERIFY(app->hasTakenInKept());
        QVERIFY(read > 0);
        QCOMPARE(readOnTheGuiThread.load(), 0);
        drainLog();
        QVERIFY(!QFileInfo::exists(logURL() + ".1"));
        const QString log = logText();
        QVERIFY(log.contains("launch Orvalin "));
        const QList<std::pair<QString, QString>> kinds{
            {" is gone before it could be taken in", "(the first of 100000)"},
            {" kept from the last run is not taken in: ", "(the first of 3)"},
            {" is a memo already", "(the first of 2)"},
            {" is kept twice; taken in once", "(the first of 2)"},
            {": waiting recording is gone; nothing to save", "(the first of 1000)"}};
        for (const auto& [line, count] : kinds) {
            QCOMPARE(log.count(line), 1);
            const QString whole = log.section(line, 1, 1).section('\n', 0, 0);
            QVERIFY2(whole.endsWith(count), qPrintable(line + whole));
        }
        // Those named twice are taken in once each.
        QCOMPARE(Store::loadAll(true, true).size(), 4);
        app->waitingKeeper.settle();
        QVERIFY(Recovery::load().isEmpty());
    }

    // A quit while the start still reads what the last run kept (in the background) loses none of it: the
    // file stays whole, what this run kept meanwhile goes beside it, and the next start takes in both, each
    // once.
    void aQuitWhileTheKeptFileIsReadLosesNothing() {
        ShellApp app(++number);
        Item gone =
            Store::newItem(QDateTime::currentDateTimeUtc(), ItemKind::photoOnly, {}, LinkStrength::none);
        Store::removeIfEmpty(gone.dirURL());
        Recovery::Contents last;
        last.texts.append({gone, QStringLiteral("card"), QStringLiteral("읽는 동안 끝나도 남는 글"), false});
        const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-60);
        QStringList files;
        for (int i = 0; i < 3; ++i) {
            files << app.watchedShot(QStringLiteral("Screenshot 2026-12-15 at 07.00.0%1.png").arg(i));
            last.screenshots.append({files.last(), at.addSecs(i), at.addSecs(i), {}});
        }
        QCOMPARE(Recovery::save(last), QString());
        const QByteArray held = readAll(Recovery::placesOverride->first());
        app->firstRunLocationDelay = 3600;
        app->screenshotWatch->resolve = [&app] { return app.store.path(QStringLiteral("watched")); };
        app->applicationDidFinishLaunching();
        const QString seen = app.watchedShot(QStringLiteral("Screenshot 2026-12-15 at 07.01.00.png"));
        app->screenshotSeen(seen, QDateTime::currentDateTimeUtc());
        app->applicationWillTerminate();
        QVERIFY(!app->hasTakenInKept());
        QCOMPARE(readAll(Recovery::placesOverride->first()), held);
        QVERIFY(Store::loadAll(true, true).isEmpty());

        app.renew();
        app.launch();
        drainLog();
        QMap<QString, int> made;
        for (const Item& item : Store::loadAll(true, true))
            ++made[item.text.value_or(item.photoOriginalPath.value_or(QString()))];
        QMap<QString, int> expected{{QStringLiteral("읽는 동안 끝나도 남는 글"), 1}, {seen, 1}};
        for (const QString& file : std::as_const(files))
            expected.insert(file, 1);
        QCOMPARE(made, expected);
        app->waitingKeeper.settle();
        QVERIFY(Recovery::load().isEmpty());
    }

    // A screenshot the watcher drops after it was seen (a link put in its place before its turn to settle)
    // leaves the recovery file at once, and the next start makes no memo of it.
    void aScreenshotTheWatcherDropsIsForgotten() {
        ShellApp app(++number);
        const QString watched = app.store.path(QStringLiteral("watched"));
        QVERIFY(QDir().mkpath(watched));
        QVERIFY(writePNG(app.store.path(QStringLiteral("secret.png"))));
        app.launch();
        // A screenshot removed once its settling began holds the watcher's queue for ten seconds meanwhile.
        const QString held = app.watchedShot(QStringLiteral("Screenshot held.png"));
        QVERIFY(Dispatch::runLoopUntil(
            [&] { return logText().contains("watcher: new file Screenshot held.png"); }, 8));
        QVERIFY(QFile::remove(held));
        const QString dropped = app.watchedShot(QStringLiteral("Screenshot 2026-12-15 at 09.30.00.png"));
        QVERIFY(Dispatch::runLoopUntil([&] { return keptFiles().contains(dropped); }, 8));
        QVERIFY(QFile::remove(dropped));
        QVERIFY(QFile::link(app.store.path(QStringLiteral("secret.png")), dropped));
        QVERIFY(Dispatch::runLoopUntil([&] { return keptFiles().isEmpty(); }, 20));
        app->applicationWillTerminate();
        app.renew();
        app.launch();
        QVERIFY(memosByFile().isEmpty());
    }

    // A passing read error on the recovery file (an I/O error, too many open files) leaves it as it is for
    // the run: what is kept meanwhile goes to the other place, a quit writes nothing over it, and a later
    // read takes in what it held.
    void aRecoveryFileThatCannotBeReadNowIsLeftAlone_data() {
        QTest::addColumn<int>("error");
        QTest::newRow("EIO") << EIO;
        QTest::newRow("EMFILE") << EMFILE;
    }
    void aRecoveryFileThatCannotBeReadNowIsLeftAlone() {
        QFETCH(int, error);
        ShellApp app(++number);
        const QString shot = app.watchedShot(QStringLiteral("Screenshot 2026-12-15 at 08.00.00.png"));
        Item memo =
            Store::newItem(QDateTime::currentDateTimeUtc(), ItemKind::photoOnly, {}, LinkStrength::none);
        Store::removeIfEmpty(memo.dirURL());
        Recovery::Contents last;
        last.texts.append({memo, QStringLiteral("card"), QStringLiteral("잃으면 안 되는 글"), false});
        const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-60);
        // Saved before this run: only the recovery file makes it a memo.
        {
            QFile file(shot);
            QVERIFY(file.open(QIODevice::ReadWrite) &&
                    file.setFileTime(at, QFileDevice::FileModificationTime));
        }
        last.screenshots.append({shot, at, at, {}});
        QCOMPARE(Recovery::save(last), QString());
        const QString place = Recovery::placesOverride->at(0), other = Recovery::placesOverride->at(1);
        const QByteArray held = readAll(place);
        FileRead::failRead = [place, error](const char* path) {
            return QFile::decodeName(path) == place ? error : 0;
        };
        // Already there at the start, and seen in this run: kept meanwhile in the other place.
        const QString seen = app.watchedShot(QStringLiteral("Screenshot 2026-12-15 at 08.01.00.png"));
        app.launch();
        QVERIFY(Store::loadAll(true, true).isEmpty());
        app->screenshotSeen(seen, QDateTime::currentDateTimeUtc());
        app->readKeptAgain(); // still failing
        app->waitingKeeper.settle();
        QCOMPARE(readAll(place), held);
        QCOMPARE(keptFiles(), QSet<QString>{seen});

        // A quit writes nothing over it; the next start takes in what the other place kept.
        app->applicationWillTerminate();
        QCOMPARE(readAll(place), held);
        app.renew();
        app.launch();
        app->waitingKeeper.settle();
        QCOMPARE(memosByFile().keys(), QStringList{seen});
        QCOMPARE(readAll(place), held);
        QVERIFY(!QFileInfo::exists(other));

        // Read at a later try: what it held is taken in, and the file goes with nothing left to keep.
        FileRead::failRead = nullptr;
        app->readKeptAgain();
        QVERIFY(Dispatch::runLoopUntil([&] { return !app->keptPassRunning; }, 20));
        QStringList what;
        for (const Item& item : Store::loadAll(true, true))
            what << item.text.value_or(item.photoOriginalPath.value_or(QString()));
        what.sort();
        QCOMPARE(what, (QStringList{shot, seen, QStringLiteral("잃으면 안 되는 글")}));
        app->waitingKeeper.settle();
        QVERIFY(!QFileInfo::exists(place) && !QFileInfo::exists(other));
    }

    void savedCardOfDeletedMemoOpensNothing() {
        ShellApp app(++number);
        app->screenshotArrived(app.shot(), QDateTime::currentDateTimeUtc());
        const Item memo = *app->pendingItem;
        app.typeText(QStringLiteral("메모"));
        QCOMPARE(journal().size(), 1);
        // Deleted from the memo list while the card still shows "saved": the card's end brings nothing back.
        QVERIFY(Store::trash(*storedByID(memo.id), QDateTime::currentDateTimeUtc(),
                             [](const QString&) { return std::optional<QString>(); }));
        app.clickSaved();
        QVERIFY(!app.detailShowing());
        QVERIFY(logText().contains("card: saved item " + memo.id + " not found"));
        QVERIFY(storedByID(memo.id)->removedAt);
        QCOMPARE(journal().size(), 2); // the words' line, then the deletion's own
        QCOMPARE(app.mailed.size(), 1);
    }
};

QTEST_MAIN(TestRoad)
#include "tst_road.moc"
