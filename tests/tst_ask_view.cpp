/*
 * Runs the ask pane end to end. A Fixture builds an AskView over a fixed list of memos and a fixed
 * clock, and each test swaps in a responder or an HTTP transport. The test then types a question,
 * calls askClicked and waits in waitUntilAnswered before reading the pane's texts, cards, status
 * and saved history. The helpers cards and texts read the answer area back in vertical order, so
 * assertions follow what the user sees from top to bottom. The tests cover citations renumbered
 * into cards, thumbnails made off the window thread, error, timeout, no-match and oversized
 * replies, keyboard and input-method handling, the pane inside the archive window, the
 * command-line run and card layout.
 */
#include "shell_fixture.h"
#include "store_fixture.h"
#include "tst_archive_fixture.h"

#include "ask/Ask.h"
#include "ask/AskCard.h"
#include "ask/AskHistory.h"
#include "ask/AskView.h"
#include "browser/Archive.h"
#include "browser/ArchiveWindow.h"
#include "browser/DetailViews.h"
#include "foundation/Config.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "mail/ClaudeAPI.h"
#include "platform/AppStyle.h"
#include "platform/Dispatch.h"
#include "tooling/AskTest.h"
#include "tooling/Fixtures.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <atomic>

namespace {

// Every memo date and history timestamp is derived from this fixed moment, so relative labels such
// as today or yesterday and the saved at field stay the same on every run.
const QDateTime now = kstDate(2026, 12, 14, 10, 0);

// Builds a text memo dated daysAgo days before now and gives it the given id; the default of one
// day puts every Fixture memo at yesterday.
Item cafe(const QString& id, const QString& text, int daysAgo = 1) {
    Item item = memo(now.addDays(-daysAgo), ItemKind::text, text, QStringLiteral("Safari"));
    item.id = id;
    return item;
}

// Cards of the answer area, top to bottom.
QList<AskCard*> cards(AskView& pane) {
    // Sorting by y lines the list up with the layout, so index 0 is the topmost card whatever
    // order the children were created in.
    QList<AskCard*> list = pane.answerArea()->findChildren<AskCard*>();
    std::sort(list.begin(), list.end(), [](AskCard* a, AskCard* b) { return a->y() < b->y(); });
    return list;
}

// The answer area's texts, top to bottom.
QStringList texts(AskView& pane) {
    // FindDirectChildrenOnly keeps text views nested deeper than the answer area's own children
    // out of the list.
    QList<QTextEdit*> views = pane.answerArea()->findChildren<QTextEdit*>(Qt::FindDirectChildrenOnly);
    std::sort(views.begin(), views.end(), [](QTextEdit* a, QTextEdit* b) { return a->y() < b->y(); });
    QStringList out;
    for (QTextEdit* view : views)
        out << view->toPlainText();
    return out;
}

// Holds a scratch store, the pane and the memos the pane loads. calls and lastPicked record what
// the responder was handed, so tests can check whether the model was asked and with which memos.
struct Fixture {
    ScratchStore store;
    AskView pane;
    // Two memos mention 카페 and one does not, so a question about 카페 selects two memos and leaves
    // the book memo out.
    QList<Item> memos{cafe("c1", "동네 카페 이름은 구름정원"), cafe("c2", "카페 메뉴판 글씨체 좋다"),
                      cafe("b1", "주말에 읽을 책 목록")};
    int calls = 0;
    QList<Item> lastPicked;

    Fixture() {
        pane.resize(760, 520);
        // The loader reads memos through this on every call, so removing a memo later changes what
        // the pane finds the next time it shows an entry.
        pane.loader = [this] { return memos; };
        pane.now = [] { return now; };
        // The base is named explicitly because AskView declares its own show taking an AskEntry,
        // which hides QWidget::show.
        pane.QWidget::show();
    }
    // Installs a responder that counts the call, keeps the picked memos and completes with reply
    // 0.01 s later on the main thread, so the pane stays busy for at least one turn of the event
    // loop; an empty optional delivers no reply at all.
    void answerWith(std::optional<QString> reply) {
        pane.responder = [this, reply](const QString&, const QList<Item>& picked,
                                       std::function<void(std::optional<QString>)> completion) {
            ++calls;
            lastPicked = picked;
            Dispatch::onMainAfter(0.01, [completion, reply] { completion(reply); });
        };
    }
    // Types the question, asks, and waits up to 5 seconds for the trimmed question, because the
    // pane records questions trimmed: "  카페 이름\n" becomes "카페 이름".
    void ask(const QString& question) {
        pane.input->setPlainText(question);
        pane.askClicked();
        pane.waitUntilAnswered(trimmed(question), 5);
    }
};

} // namespace

class TestAskView : public QObject {
    Q_OBJECT

private slots:
    // Installs the app style once for the whole run, before any widget is made.
    void initTestCase() { AppStyle::install(); }
    // Set before every test because the expected strings below are Korean.
    void init() { setIsKorean(true); }

    void answerShowsNumberedCitationsAndCards() {
        Fixture f;
        // The reply cites c2, then c1, then an id that no memo has. Known ids are numbered in
        // order of first mention, so c2 becomes [1] and c1 becomes [2], while [zz] is dropped from
        // the shown text along with the space before it.
        f.answerWith(QStringLiteral("{\"answer\":\"구름정원이에요 [c2] 그리고 [c1] 또 [zz]\",\"used\":[]}"));
        f.ask(QStringLiteral("  카페 이름\n"));
        QCOMPARE(f.calls, 1);
        QVERIFY(!f.pane.isBusy());
        QVERIFY(f.pane.askButton->isEnabled());
        QVERIFY(f.pane.status->text().isEmpty());
        // Only the two memos about 카페 are sent; Ask::sentText(sent) is the closing note that says
        // how many went out.
        const qsizetype sent = f.lastPicked.size();
        QCOMPARE(sent, 2);
        QCOMPARE(texts(f.pane),
                 (QStringList{QStringLiteral("카페 이름"), QStringLiteral("구름정원이에요 [1] 그리고 [2] 또"),
                              QStringLiteral("근거가 된 메모"), Ask::sentText(sent)}));
        const QList<AskCard*> shown = cards(f.pane);
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[0]->numberLabel()->text(), QStringLiteral("[1]"));
        QCOMPARE(shown[0]->titleLabel()->text(), QStringLiteral("카페 메뉴판 글씨체 좋다"));
        QCOMPARE(shown[1]->titleLabel()->text(), QStringLiteral("동네 카페 이름은 구름정원"));
        // Cards stretch to the full width of the answer area.
        QCOMPARE(shown[0]->width(), f.pane.answerArea()->width());

        // The history keeps raw ids rather than display numbers, without [zz], so the answer can
        // be renumbered whenever it is shown again.
        const QList<AskEntry> history = AskHistory::load();
        QCOMPARE(history.size(), 1);
        QCOMPARE(history[0].status, QStringLiteral("ok"));
        QCOMPARE(history[0].cited, (QStringList{"c2", "c1"}));
        QCOMPARE(history[0].answer, QStringLiteral("구름정원이에요 [c2] 그리고 [c1] 또"));
        QCOMPARE(history[0].at, isoString(now));
        QCOMPARE(f.pane.historyTable->count(), 1);

        // A card opens its memo with the list of all cards' memos.
        QString opened;
        QStringList list;
        // onOpen receives the clicked memo together with the memos of every card, in card order.
        f.pane.onOpen = [&](const Item& item, const QList<Item>& items) {
            opened = item.id;
            for (const Item& i : items)
                list << i.id;
        };
        QTest::mouseClick(cards(f.pane)[1], Qt::LeftButton);
        QCOMPARE(opened, QStringLiteral("c1"));
        // A click whose opening rebuilds the answer area does not pull the card away under itself.
        f.pane.onOpen = [&](const Item&, const QList<Item>&) { f.pane.show(*f.pane.shown); };
        cards(f.pane)[0]->mouseDown();
        QCOMPARE(cards(f.pane).size(), 2);
        f.pane.onOpen = [&](const Item& item, const QList<Item>&) { opened = item.id; };
        // list was filled by the first click and holds both cards' memos in the order they are
        // shown.
        QCOMPARE(list, (QStringList{"c2", "c1"}));
        render(&f.pane, "ask-pane-answer", Qt::white);

        // A memo that is gone loses its card; its marker stays and the rest are numbered without gaps.
        f.memos.removeAt(1);
        f.pane.show(history[0]);
        QCOMPARE(cards(f.pane).size(), 1);
        QCOMPARE(cards(f.pane)[0]->numberLabel()->text(), QStringLiteral("[1]"));
        QCOMPARE(texts(f.pane)[1], QStringLiteral("구름정원이에요 [c2] 그리고 [1] 또"));
    }

    // The cards come with the answer, each with its picture and in the answer's order: the pictures are made
    // on the pool while the answer is awaited, a card whose picture is not ready yet takes its place once it
    // is, and a photo that cannot be read gives a card without one. No photo is read on the window's thread.
    void cardsShowTheirPicturesMadeWhileTheAnswerIsAwaited() {
        Fixture f;
        f.memos.clear();
        // s2 is held in the thumbnail hook so that it arrives late, and s5 gets a file of plain
        // text that cannot be decoded as an image.
        const QString late = QStringLiteral("s2"), unreadable = QStringLiteral("s5");
        for (const QString& id : QStringList{"s0", "s1", "s2", "s3", "s4", "s5"}) {
            Item shot = cafe(id, QStringLiteral("카페 사진 ") + id);
            shot.dir = f.store.path(id);
            shot.photoFile = QStringLiteral("사진.png");
            QDir().mkpath(shot.dir);
            if (id == unreadable) {
                QFile broken(*shot.photoURL());
                QVERIFY(broken.open(QIODevice::WriteOnly) && broken.write("not a picture") > 0);
            } else {
                // Every other memo gets a real 1280 by 800 image at its photo path.
                QVERIFY(sampleShot(1280, 800, QColor(80, 140, 220)).save(*shot.photoURL()));
            }
            f.memos.append(shot);
        }
        QSemaphore held;
        std::atomic<int> readOnWindowThread = 0;
        // Runs whenever a photo is read for a thumbnail. Reads on the main thread are counted, and
        // a background read for s2 blocks on the semaphore, which starts with no permits, until
        // the test releases it.
        onThumbRead = [&](const Item& item) {
            if (Dispatch::isMainThread())
                ++readOnWindowThread;
            else if (item.id == late)
                held.acquire();
        };
        // On any exit, including a failed check, the guard releases more permits than any waiter
        // needs, drains the background pool and clears the hook. Without it, a worker could stay
        // blocked on a semaphore that goes out of scope.
        const auto restore = qScopeGuard([&] {
            held.release(100);
            Dispatch::waitForBackground(5);
            onThumbRead = nullptr;
        });
        std::function<void(std::optional<QString>)> pending;
        // This responder only keeps the completion, so the test decides when the answer arrives.
        f.pane.responder = [&](const QString&, const QList<Item>&,
                               std::function<void(std::optional<QString>)> c) { pending = c; };
        const QString question = QStringLiteral("카페 사진");
        f.pane.input->setPlainText(question);
        f.pane.askClicked();
        const qreal ratio = f.pane.devicePixelRatioF();
        // The digits after s index into memos, so s3 is memos[3]; a picture counts as made once
        // the cache holds one at the card width and the pane's pixel ratio.
        const auto ready = [&](const QString& id) {
            return !cachedListThumb(f.memos[id.mid(1).toInt()], AskCard::thumbWidth, ratio).isNull();
        };
        // Four pictures must be cached before any answer exists, which shows they are made while
        // the answer is awaited; s2 is held and s5 cannot be decoded, so neither is waited for.
        QVERIFY2(Dispatch::runLoopUntil(
                     [&] { return pending && ready("s0") && ready("s1") && ready("s3") && ready("s4"); }, 5),
                 "the pictures are made while the answer is awaited");

        // The answer cites the memos out of stored order, so card n must follow this list and not
        // the memo list.
        const QStringList order{"s3", "s0", "s2", "s5", "s4", "s1"};
        // The joined text is "사진 [s3] [s0] [s2] [s5] [s4] [s1]", so s2 takes number 3 and s5 takes
        // number 4.
        pending("{\"answer\":\"사진 [" + order.join("] [") + "]\"}");
        QVERIFY(!f.pane.isBusy());
        // Returns the card labelled [n], or nullptr if the pane has not placed it yet.
        const auto numbered = [&](int n) {
            for (AskCard* card : cards(f.pane))
                if (card->numberLabel()->text() == QStringLiteral("[%1]").arg(n))
                    return card;
            return static_cast<AskCard*>(nullptr);
        };
        // The held picture's card is not there yet; its place is kept.
        for (int round = 0; round < 2; ++round) {
            QVERIFY(numbered(1) && numbered(2) && numbered(5) && numbered(6));
            QVERIFY(!numbered(3));
            // Cards sit 64 apart, so a gap of three rows between [2] and [5] shows that the rows
            // for [3] and [4] are kept even though [3] is absent.
            QCOMPARE(numbered(5)->y() - numbered(2)->y(), 3 * 64);
            QVERIFY(numbered(1)->hasThumbnail() && numbered(2)->hasThumbnail());
            f.pane.resize(780, 520); // the answer area rebuilt meanwhile
        }

        // One permit lets the held s2 read finish; waitUntilAnswered then runs the loop until the
        // pane reports the question answered.
        held.release();
        f.pane.waitUntilAnswered(question);
        const QList<AskCard*> shown = cards(f.pane);
        QCOMPARE(shown.size(), 6);
        for (qsizetype n = 0; n < shown.size(); ++n) {
            QCOMPARE(shown[n]->numberLabel()->text(), QStringLiteral("[%1]").arg(n + 1));
            QCOMPARE(shown[n]->titleLabel()->text(), QStringLiteral("카페 사진 ") + order[n]);
            QCOMPARE(shown[n]->y(), shown[0]->y() + 64 * n);
            QCOMPARE(shown[n]->hasThumbnail(), order[n] != unreadable);
            // With a picture the title starts at 114, which is the 64-wide thumbnail at 40 plus a
            // 10 gap; without one the title starts at 40.
            QCOMPARE(shown[n]->titleLabel()->x(), order[n] != unreadable ? 114 : 40);
        }
        // No photo was read on the main thread during the whole run.
        QCOMPARE(readOnWindowThread.load(), 0);
        render(&f.pane, "ask-pane-pictures", Qt::white);
    }

    void withoutResponderTheModelIsAsked() {
        Fixture f;
        // A key is set through Config::override so the request path to the model runs;
        // setTransport sends that request to the lambda below.
        Config::override = Config{std::nullopt, QStringLiteral("test-key")};
        QByteArray sentBody;
        ClaudeAPI::setTransport([&](const Http::Request& request, Http::Completion completion) {
            sentBody = request.body;
            Http::Response response;
            response.status = 200;
            // The text block of the model reply itself holds the JSON answer, hence the double
            // escaping; it cites c1.
            response.body = "{\"stop_reason\":\"end_turn\",\"content\":[{\"type\":\"text\",\"text\":"
                            "\"{\\\"answer\\\":\\\"c1 [c1]\\\"}\"}]}";
            // The completion is posted instead of called inline, so it arrives on a later turn of
            // the main loop.
            Dispatch::onMain([completion, response] { completion(response); });
        });
        f.ask(QStringLiteral("카페 이름"));
        // Transport and key are put back before the checks, so later tests run with the defaults.
        ClaudeAPI::setTransport({});
        Config::override.reset();
        QCOMPARE(f.pane.shown->status, QStringLiteral("ok"));
        QCOMPARE(f.pane.shown->cited, QStringList{"c1"});
        QCOMPARE(f.pane.shown->answer, QStringLiteral("c1 [c1]"));
        QVERIFY(sentBody.contains("\"model\""));
        QVERIFY(QString::fromUtf8(sentBody).contains(QStringLiteral("카페 메뉴판")));
        // The book memo does not match the question, so its text must not appear in the request
        // body.
        QVERIFY(
            !QString::fromUtf8(sentBody).contains(QStringLiteral("주말에 읽을 책"))); // only the chosen memos
        QVERIFY(logText().contains(QStringLiteral("ask: calling ")));
    }

    void failuresEndInTheErrorState_data() {
        // Each row is a reply the pane cannot use: no reply at all, or JSON that has used but no
        // answer.
        QTest::addColumn<std::optional<QString>>("reply");
        QTest::newRow("no reply") << std::optional<QString>();
        QTest::newRow("unusable reply") << std::optional<QString>(QStringLiteral("{\"used\":[\"c1\"]}"));
    }
    void failuresEndInTheErrorState() {
        QFETCH(std::optional<QString>, reply);
        Fixture f;
        f.answerWith(reply);
        f.ask(QStringLiteral("카페"));
        // The only texts are the question, the error text and the note that 2 memos were sent, and
        // there are no cards.
        QCOMPARE(texts(f.pane), (QStringList{"카페", Ask::errorText(), Ask::sentText(2)}));
        QVERIFY(cards(f.pane).isEmpty());
        const AskEntry entry = AskHistory::load().value(0);
        QCOMPARE(entry.status, QStringLiteral("error"));
        QCOMPARE(entry.sentCount, 2);
        // An error entry keeps the sent count but has no answer and no citations.
        QVERIFY(!entry.answer && entry.cited.isEmpty());
    }

    // A reply of megabytes is shown and kept cut: the pane never lays out more than the bound.
    void hugeAnswerIsShownCut() {
        Fixture f;
        // Five million characters far exceed Ask::maxReplyChars; the shown text is the first
        // maxReplyChars characters followed by an ellipsis.
        f.answerWith(QString(5000000, u'가'));
        f.ask(QStringLiteral("카페"));
        QVERIFY(!f.pane.isBusy());
        QCOMPARE(f.pane.shown->status, QStringLiteral("ok"));
        const QString shown = texts(f.pane).value(1);
        QCOMPARE(shown, QString(Ask::maxReplyChars, u'가') + QStringLiteral("…"));
        // The history file stays under four times the bound, so the stored answer was cut too
        // rather than kept at megabytes.
        QVERIFY(QFileInfo(AskHistory::url()).size() < 4 * Ask::maxReplyChars);
    }

    void anAnswerThatNeverComesFailsAfterTheTimeLimit() {
        Fixture f;
        // The 0.2 s limit keeps the test short; the responder never completes before it runs out.
        f.pane.answerTimeLimit = 0.2;
        std::function<void(std::optional<QString>)> kept;
        f.pane.responder = [&](const QString&, const QList<Item>&,
                               std::function<void(std::optional<QString>)> c) {
            kept = c; // never called in time
        };
        f.ask(QStringLiteral("카페"));
        QVERIFY(!f.pane.isBusy());
        QCOMPARE(f.pane.shown->status, QStringLiteral("error"));
        // A reply after the time limit changes nothing.
        kept(QStringLiteral("{\"answer\":\"늦은 답 [c1]\"}"));
        QCOMPARE(AskHistory::load().size(), 1);
        QCOMPARE(f.pane.shown->status, QStringLiteral("error"));
    }

    void noMatchAsksNobody() {
        Fixture f;
        f.answerWith(QStringLiteral("{\"answer\":\"x\"}"));
        // Neither word appears in any memo, so nothing is selected and the responder is never
        // called.
        f.ask(QStringLiteral("우주선 엔진"));
        QCOMPARE(f.calls, 0);
        QCOMPARE(texts(f.pane), (QStringList{"우주선 엔진", Ask::noMatchText()}));
        const AskEntry entry = AskHistory::load().value(0);
        QCOMPARE(entry.status, QStringLiteral("noMatch"));
        QCOMPARE(entry.sentCount, 0);
        // The logged length of 6 is 우주선 엔진 counted with its space: 3 + 1 + 2 characters.
        QVERIFY(
            logText().contains(QStringLiteral("ask: no related memos for a 6-char question (no API call)")));
    }

    void blankOrBusyQuestionsAreIgnored() {
        Fixture f;
        std::function<void(std::optional<QString>)> pending;
        f.pane.responder = [&](const QString&, const QList<Item>&,
                               std::function<void(std::optional<QString>)> c) {
            ++f.calls;
            pending = c;
        };
        // Whitespace alone asks nothing, and the history file is not even created.
        f.pane.input->setPlainText(QStringLiteral(" \n "));
        f.pane.askClicked();
        QVERIFY(!f.pane.isBusy());
        QVERIFY(!QFile::exists(AskHistory::url()));

        f.pane.input->setPlainText(QStringLiteral("카페"));
        f.pane.askClicked();
        QVERIFY(f.pane.isBusy());
        QVERIFY(!f.pane.askButton->isEnabled());
        // The responder is called only after memo selection, so the loop runs until the completion
        // has been captured.
        QVERIFY(Dispatch::runLoopUntil([&] { return bool(pending); }, 5));
        // While waiting, the status names the two memos that were sent.
        QCOMPARE(f.pane.status->text(), Ask::waitingText(2));
        render(&f.pane, "ask-pane-waiting", Qt::white);
        // A second ask while busy is dropped; running the loop for 0.1 s gives a wrong second call
        // the time to show up.
        f.pane.askClicked(); // ignored while busy
        Dispatch::runLoopFor(0.1);
        QCOMPARE(f.calls, 1);

        // A history row picked meanwhile is shown; the arriving answer replaces it.
        AskHistory::add(AskEntry{"옛 질문", std::nullopt, {}, QStringLiteral("noMatch"), 0, "bad time"});
        f.pane.reloadHistory();
        QTest::mouseClick(f.pane.historyTable->viewport(), Qt::LeftButton, {},
                          f.pane.historyTable->visualItemRect(f.pane.historyTable->item(0)).center());
        QCOMPARE(f.pane.shown->question, QStringLiteral("옛 질문"));
        QVERIFY(f.pane.status->text().isEmpty());
        // The arriving answer replaces the entry picked from history, and both entries end up in
        // the history.
        pending(QStringLiteral("답 [c1]"));
        QCOMPARE(f.pane.shown->question, QStringLiteral("카페"));
        QCOMPARE(f.pane.history.size(), 2);
    }

    void replyAfterThePaneIsGoneIsDropped() {
        // The pane is made on the heap so it can be deleted while its completion, kept in pending,
        // is still alive.
        ScratchStore store;
        std::function<void(std::optional<QString>)> pending;
        auto* pane = new AskView;
        pane->loader = [] { return QList<Item>{cafe("c1", "카페")}; };
        pane->now = [] { return now; };
        pane->responder = [&](const QString&, const QList<Item>&,
                              std::function<void(std::optional<QString>)> c) { pending = c; };
        pane->input->setPlainText(QStringLiteral("카페"));
        pane->askClicked();
        QVERIFY(Dispatch::runLoopUntil([&] { return bool(pending); }, 5));
        delete pane;
        // The completion called after the delete leaves the history empty, so the answer is
        // dropped.
        pending(QStringLiteral("답 [c1]"));
        QVERIFY(AskHistory::load().isEmpty());

        // Also when the selection is still running.
        pane = new AskView;
        pane->loader = [] { return QList<Item>{cafe("c1", "카페")}; };
        pane->input->setPlainText(QStringLiteral("카페"));
        pane->askClicked();
        // Deleted straight after asking, before selection can finish; the 0.2 s run gives any
        // background work time to complete.
        delete pane;
        Dispatch::runLoopFor(0.2);
        QVERIFY(AskHistory::load().isEmpty());
    }

    void commandReturnAsksAndPlainReturnBreaksTheLine() {
        Fixture f;
        f.answerWith(QStringLiteral("답"));
        f.pane.input->setFocus();
        // The placeholder shows while the input is empty: one typed space hides it and Backspace
        // brings it back.
        QVERIFY(f.pane.placeholderShown());
        QTest::keyClicks(f.pane.input, QStringLiteral(" "));
        QVERIFY(!f.pane.placeholderShown());
        QTest::keyClick(f.pane.input, Qt::Key_Backspace);
        QVERIFY(f.pane.placeholderShown());
        f.pane.input->setPlainText(QStringLiteral("카페"));
        f.pane.input->moveCursor(QTextCursor::End);
        // Plain Return inserts a newline and does not ask.
        QTest::keyClick(f.pane.input, Qt::Key_Return);
        QCOMPARE(f.pane.input->toPlainText(), QStringLiteral("카페\n"));
        QVERIFY(!f.pane.isBusy());
        // Control and Return asks, as the button's tip says.
        QCOMPARE(f.pane.askButton->toolTip(), QStringLiteral("⌃↩"));
        // Control with Return asks; the trailing newline is trimmed away, so the pane waits for
        // 카페.
        QTest::keyClick(f.pane.input, Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(f.pane.isBusy());
        f.pane.waitUntilAnswered(QStringLiteral("카페"));
        QCOMPARE(f.pane.shown->status, QStringLiteral("ok"));
    }

    void openCompositionBelongsToTheQuestion() {
        Fixture f;
        f.answerWith(QStringLiteral("답"));
        f.pane.input->setPlainText(QStringLiteral("카"));
        f.pane.input->moveCursor(QTextCursor::End);
        // An input-method event with 페 as preedit and nothing committed leaves the composition
        // open, so the document text is still only 카.
        QInputMethodEvent marked(QStringLiteral("페"), {});
        QCoreApplication::sendEvent(f.pane.input, &marked);
        QCOMPARE(f.pane.input->toPlainText(), QStringLiteral("카"));
        // Asking while composing commits the preedit into both the question and the input, giving
        // 카페.
        f.pane.askClicked();
        f.pane.waitUntilAnswered(QStringLiteral("카페"));
        QCOMPARE(f.pane.shown->question, QStringLiteral("카페"));
        QCOMPARE(f.pane.input->toPlainText(), QStringLiteral("카페"));
    }

    void emptyAnswerAreaAndWaitingLimit() {
        Fixture f;
        // An old error entry fills the history list while nothing is shown.
        AskHistory::add(AskEntry{"지난달에 적은 카페 이름 찾아줘",
                                 std::nullopt,
                                 {},
                                 QStringLiteral("error"),
                                 3,
                                 isoString(now.addDays(-1))});
        f.pane.reloadHistory();
        render(&f.pane, "ask-pane-empty", Qt::white);
        // With no entry shown, the answer area collapses to height 1.
        QCOMPARE(f.pane.answerArea()->height(), 1);
        f.pane.show(AskEntry{"q", QStringLiteral("a"), {}, QStringLiteral("ok"), 0, "x"});
        QVERIFY(f.pane.answerArea()->height() > 1);
        // At that width the answer area collapses to height 1 even with an entry shown.
        f.pane.resize(290, 300); // answer area 36 wide
        QCOMPARE(f.pane.answerArea()->height(), 1);
        QElapsedTimer timer;
        timer.start();
        // For a question never asked, waitUntilAnswered waits out the full 0.3 s limit; the check
        // allows 50 ms of timer slack.
        f.pane.waitUntilAnswered(QStringLiteral("never asked"), 0.3);
        QVERIFY(timer.elapsed() >= 250);
    }

    void paneInTheMemoList() {
        ScratchStore store;
        // makeAskPane is set only while this window is built and is cleared right after, so it
        // does not carry over into later tests.
        ArchiveWindow::makeAskPane = [] { return AskView::makePane(); };
        ArchiveWindow window;
        ArchiveWindow::makeAskPane = nullptr;
        QList<Item> memos{cafe("c1", "동네 카페 이름은 구름정원"), cafe("b1", "주말에 읽을 책 목록", 3)};
        window.loader = [&memos] { return memos; };
        window.now = [] { return now; };
        window.askAvailable = [] { return true; };
        window.collapsedStore = nullptr;
        AskView* pane = AskView::of(window.askView.get());
        QVERIFY(pane);
        QStringList opened;
        window.onOpen = [&](const Item& item, const QList<Item>&) { opened << item.id; };
        pane->responder = [](const QString&, const QList<Item>&,
                             std::function<void(std::optional<QString>)> c) {
            Dispatch::onMain(
                [c] { c(QStringLiteral("{\"answer\":\"구름정원이에요 [c1]\",\"used\":[\"c1\"]}")); });
        };
        window.show(std::nullopt);
        window.selectEntry(ArchiveWindow::askKey);
        QVERIFY(pane->isVisibleTo(window.window));
        // Focus is checked only when the application has a focus window.
        QVERIFY(pane->input->hasFocus() || !QApplication::focusWindow());
        pane->input->setPlainText(QStringLiteral("카페 이름"));
        QTest::keyClick(pane->input, Qt::Key_Return, Qt::ControlModifier);
        pane->waitUntilAnswered(QStringLiteral("카페 이름"));
        QCOMPARE(pane->shown->status, QStringLiteral("ok"));
        QCOMPARE(AskHistory::load().size(), 1); // asked once, though both the window and the box saw the key
        QTest::mouseClick(cards(*pane).value(0), Qt::LeftButton);
        QCOMPARE(opened, QStringList{"c1"});
        render(window.window, "ask-in-memo-list", Qt::white);

        // The memo list reloads without the cited memo: its card goes, the answer stays.
        memos.removeFirst();
        window.memosChanged();
        QVERIFY(cards(*pane).isEmpty());
        QCOMPARE(pane->shown->question, QStringLiteral("카페 이름"));

        // The history and the memos replaced on disk (the demo's reset): the pane lists the history as it
        // is now and no longer shows an entry it does not hold.
        const AskEntry seeded{QStringLiteral("봄 행사 준비물이 뭐였지?"),
                              QStringLiteral("포스터 [b1]"),
                              {QStringLiteral("b1")},
                              QStringLiteral("ok"),
                              1,
                              isoString(now.addSecs(-3600))};
        // The history file is removed first, so it holds the seeded entry alone.
        QVERIFY(QFile::remove(dataDir() + "/ask-history.json"));
        AskHistory::add(seeded);
        window.storeReplaced();
        QCOMPARE(pane->history, QList<AskEntry>{seeded});
        QCOMPARE(pane->historyTable->count(), 1);
        QVERIFY(!pane->shown);
        QVERIFY(texts(*pane).isEmpty());
        QVERIFY(cards(*pane).isEmpty());
        // An entry still held is shown again with the memos found now.
        pane->show(seeded);
        QCOMPARE(cards(*pane).size(), 1);
        // A second replace keeps the shown entry, because seeded is still in the history, and
        // rebuilds its single card.
        window.storeReplaced();
        QCOMPARE(pane->shown, std::optional<AskEntry>(seeded));
        QCOMPARE(cards(*pane).size(), 1);
    }

    void applicationPutsThePaneInTheMemoList() {
        // ShellApp builds the whole application, so this checks how the app wires the pane rather
        // than a window put together by hand.
        ShellApp app;
        Item saved = Store::newItem(now, ItemKind::text, SourceContext::empty(), LinkStrength::none);
        saved.text = QStringLiteral("동네 카페 이름은 구름정원");
        // Written to the store so the application can find the memo by its id.
        saved = Store::writeMeta(saved);
        ArchiveWindow* window = app->archiveWindow();
        AskView* pane = AskView::of(window->askView.get());
        QVERIFY(pane);
        window->show(std::nullopt);
        pane->show(AskEntry{"카페",
                            QStringLiteral("구름정원 [") + saved.id + "]",
                            {saved.id},
                            QStringLiteral("ok"),
                            1,
                            isoString(now)});
        QCOMPARE(cards(*pane).size(), 1);
        // Pressing the card opens its memo in the application's detail view.
        cards(*pane)[0]->mouseDown();
        QCOMPARE(app.detailShowing(), saved.id);
    }

    void commandLineRunPrintsEachStage() {
        Config::override = Config{std::nullopt, QStringLiteral("test-key")};
        int requests = 0;
        ClaudeAPI::setTransport([&](const Http::Request& request, Http::Completion completion) {
            ++requests;
            // Cite the first memo sent, and an id that was not.
            const QString body = QString::fromUtf8(request.body);
            // The search starts after the 메모: heading, so an id from the prompt's examples is not
            // picked up.
            const QString memos = body.mid(body.indexOf(QStringLiteral("메모:\\n"))); // past the examples
            // Takes the first id in the escaped JSON text: whatever follows the escaped id key, up
            // to the next backslash.
            const QString first = memos.section(QStringLiteral("\\\"id\\\":\\\""), 1).section(u'\\', 0, 0);
            Http::Response response;
            response.status = 200;
            // The reply cites that first memo and zz, which was never sent; the answer line shows
            // only [1].
            response.body =
                QStringLiteral("{\"stop_reason\":\"end_turn\",\"content\":[{\"type\":\"text\",\"text\":"
                               "\"구름정원이에요 [%1] [zz]\"}]}")
                    .arg(first)
                    .toUtf8();
            Dispatch::onMain([completion, response] { completion(response); });
        });
        const QString before = dataDir();
        QStringList lines;
        const auto print = [&lines](const QString& line) { lines << line; };
        // withTempStore runs the command over a scratch folder; dataDir is compared afterwards to
        // show the run left the application's data directory where it was.
        const QString result = Fixtures::withTempStore<QString>("ask-test-unit", [&](const QString& folder) {
            return runAskTest(folder, QStringLiteral("카페 메뉴판 글씨체"), print);
        });
        QCOMPARE(lines.size(), 2);
        // The best memo first; labels are cut to 20 characters, an Apple note is named by its title.
        QCOMPARE(lines[0],
                 QStringLiteral(
                     "selected 3: [\"이 카페 메뉴판 글씨체 좋다\", \"이 버튼 배치 우리 페이지에도 써 보\", "
                     "\"note:동네 카페 이름\"]"));
        // The second line reports the size of the request body and that no image was attached.
        QVERIFY(lines[1].startsWith("body ") && lines[1].endsWith(" bytes, noImage=true"));
        QVERIFY2(result.startsWith(QStringLiteral("stop=end_turn\nanswer: 구름정원이에요 [1]\ncited: [\"")),
                 qPrintable(result));
        QCOMPARE(dataDir(), before);

        lines.clear();
        // A question that matches nothing prints an empty selection and returns the no-match text
        // without a request, so requests stays at 1.
        const QString none = Fixtures::withTempStore<QString>("ask-test-unit", [&](const QString& folder) {
            return runAskTest(folder, QStringLiteral("우주선 엔진"), print);
        });
        QCOMPARE(lines, QStringList{"selected 0: []"});
        QCOMPARE(none, Ask::noMatchText());
        QCOMPARE(requests, 1);
        ClaudeAPI::setTransport({});
        Config::override.reset();
        // printedList quotes each label and escapes quotes and newlines inside it.
        QCOMPARE(printedList({"a\"b", "c\nd"}), QStringLiteral("[\"a\\\"b\", \"c\\nd\"]"));
    }

    // ---- cards

    void cardTitleAndMeta_data() {
        QTest::addColumn<Item>("item");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("meta");
        // Leading blank lines are skipped, so the title is the first line with text; a memo from a
        // minute ago reads 오늘.
        Item own = memo(now.addSecs(-60), ItemKind::text, QStringLiteral("\n\n첫 줄\n둘째 줄"), "Safari");
        QTest::newRow("own memo with app") << own << "첫 줄"
                                           << "오발린 · 오늘 · Safari";
        // A voice memo with blank text takes its title from the first line of its transcript; with
        // no app, the meta has only two parts.
        Item voice = memo(now.addDays(-1), ItemKind::voice, QStringLiteral("  "));
        voice.transcript = QStringLiteral("받아쓴 첫 줄\n다음");
        QTest::newRow("voice by transcript, no app") << voice << "받아쓴 첫 줄"
                                                     << "오발린 · 어제";
        Item photo = memo(now, ItemKind::photoOnly, std::nullopt);
        // A photo with no text is titled by its kind badge.
        QTest::newRow("photo only") << photo << Archive::kindBadge(ItemKind::photoOnly) << "오발린 · 오늘";
        Item apple =
            note(now, QStringLiteral("아이디어"), QStringLiteral("노트 제목"), QStringLiteral("본문"));
        QTest::newRow("apple note") << apple << "노트 제목"
                                    << "애플 메모 · 오늘 · 아이디어";
        Item stick = sticky(now.addDays(-1), QStringLiteral("스티커 본문"));
        stick.noteTitle = QStringLiteral("스티커 제목");
        stick.source.app = QStringLiteral("Stickies");
        QTest::newRow("sticky") << stick << "스티커 제목"
                                << "스티커 · 어제";
    }
    void cardTitleAndMeta() {
        QFETCH(Item, item);
        QFETCH(QString, title);
        QFETCH(QString, meta);
        QCOMPARE(AskCard::titleText(item), title);
        QCOMPARE(AskCard::metaText(item, now), meta);
    }

    void cardLayoutAndClicks() {
        ScratchStore store;
        Item plain = cafe("p", "글");
        // A card numbered 3 with no thumbnail.
        AskCard card(plain, 3, now);
        QVERIFY(!card.hasThumbnail());
        card.resize(400, 58);
        card.show();
        // Without a thumbnail the title starts at 40 and fills 350 of the 400 width, leaving 10 at
        // the right edge.
        QCOMPARE(card.titleLabel()->x(), 40);
        QCOMPARE(card.titleLabel()->width(), 350);
        QCOMPARE(card.numberLabel()->geometry(), QRect(10, 22, 26, 15));
        card.resize(80, 58);
        // At 80 wide the meta label gets 40, which is what is left after the 40-pixel left column.
        QCOMPARE(card.metaLabel()->width(), 40);
        QTest::mouseClick(&card, Qt::LeftButton); // no callback: nothing happens
        int clicks = 0;
        card.onClick = [&] { ++clicks; };
        QTest::mouseClick(&card, Qt::LeftButton);
        QCOMPARE(clicks, 1);

        Item shot = cafe("s", "사진 있는 메모");
        shot.dir = store.path("shot");
        shot.photoFile = QStringLiteral("사진.png");
        QDir().mkpath(shot.dir);
        QVERIFY(sampleShot(640, 400, QColor(80, 140, 220)).save(*shot.photoURL()));
        // The thumbnail is passed in already made at AskCard::thumbWidth. The card places it at x
        // 40, 64 by 44 and centred in the 58 height with 7 above and 7 below, and moves the title
        // to 114.
        AskCard withPhoto(shot, 1, now, listThumb(shot, AskCard::thumbWidth));
        withPhoto.resize(400, 58);
        withPhoto.show();
        QVERIFY(withPhoto.hasThumbnail());
        QCOMPARE(withPhoto.titleLabel()->x(), 114);
        QCOMPARE(withPhoto.thumbnailFrame(), QRect(40, 7, 64, 44));
        render(&withPhoto, "ask-card", Qt::white);
    }
};

QTEST_MAIN(TestAskView)
#include "tst_ask_view.moc"
