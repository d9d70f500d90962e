/*
 * Unit tests for the ask feature. They cover how AskRetrieval breaks text into search terms,
 * scores memos and picks them for a question, how Ask builds the model request from the picked
 * memos only, and how Ask parses the reply and numbers its citations. They also cover how
 * AskHistory stores, trims and recovers its saved list. Memos are dated relative to one fixed
 * clock, so recency scores repeat exactly on every run. Each history test opens a ScratchStore
 * before it touches AskHistory::url().
 */
#include "store_fixture.h"
#include "tst_archive_fixture.h"

#include "ask/Ask.h"
#include "ask/AskHistory.h"
#include "ask/AskRetrieval.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>

namespace {

// Every memo date and every rank or select call uses this one moment, so ages in days, and with
// them recency gains, are exact.
const QDateTime now = kstDate(2026, 12, 14, 10, 0);

// Takes the item by value and returns the changed copy, so it can wrap a factory call inline.
Item withId(Item item, const QString& id) {
    item.id = id;
    return item;
}

// A text memo dated daysAgo days before now. A negative value gives a future date, which the
// recency test relies on.
Item textMemo(const QString& id, const QString& text, int daysAgo = 1) {
    return withId(memo(now.addDays(-daysAgo), ItemKind::text, text), id);
}

// Keeps input order, so comparing the result also checks ranking order.
QStringList ids(const QList<Item>& items) {
    QStringList out;
    for (const Item& item : items)
        out.append(item.id);
    return out;
}

// Adds up each item's haystack length in graphemes, capping each at perItemChars, which mirrors
// how the character budget is counted. Per the test below, a 5000-x memo counts 4000.
qint64 cappedChars(const QList<Item>& items) {
    qint64 sum = 0;
    for (const Item& item : items)
        sum += std::min<qint64>(graphemeCount(AskRetrieval::haystack(item)), AskRetrieval::perItemChars);
    return sum;
}

// Encodes the body with the project's Json encoder and re-reads it with Qt, so the checks see the
// exact bytes that would be sent. It then takes the first message's content. That content reads
// "질문: …", a blank line, "메모:", then the array, so section("\n", 3) keeps everything from the
// array onward.
QJsonObject userExcerpts(const Json::Object& body, QString* text = nullptr) {
    const QByteArray bytes = Json::Encoder{}.encode(Json::Value(body));
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    const QString content = object["messages"].toArray()[0].toObject()["content"].toString();
    if (text)
        *text = content;
    // The array is wrapped in an object so callers can index it as ["list"].
    return QJsonObject{{"list", QJsonDocument::fromJson(content.section("\n", 3).toUtf8()).array()}};
}

// A history entry with no answer, no citations and a zero sent count. The status defaults to
// noMatch and the timestamp is fixed.
AskEntry entry(const QString& question, const QString& status = QStringLiteral("noMatch")) {
    return AskEntry{question, std::nullopt, {}, status, 0, QStringLiteral("2026-12-14T01:00:00.000Z")};
}

} // namespace

class TestAsk : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test. It restores Korean because fixedTexts switches to English, and most
    // expected texts here are Korean.
    void init() { setIsKorean(true); }

    // ---- terms

    void termsOfKoreanEnglishAndMixedText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        // CJK runs become overlapping two-character pieces: "카페는" gives "카페" and "페는", and
        // particles are not stripped.
        QTest::newRow("Korean with particles")
            << QStringLiteral("동네 카페는 이름이") << QStringList{"동네", "카페", "페는", "이름", "름이"};
        QTest::newRow("English, upper case folded")
            << QStringLiteral("Cafe NAME") << QStringList{"cafe", "name"};
        // Single non-CJK characters, digits included, are dropped, while a single CJK character
        // stays a term.
        QTest::newRow("one-letter words dropped, one CJK character kept")
            << QStringLiteral("a 7 가 ok") << QStringList{"가", "ok"};
        // With no separator, Latin letters join the CJK run and are cut into pieces along with it.
        QTest::newRow("Latin inside a CJK word is cut too")
            << QStringLiteral("abc가") << QStringList{"ab", "bc", "c가"};
        QTest::newRow("decomposed Hangul and accents compose first")
            << nfd(QStringLiteral("카페 Déjà")) << QStringList{"카페", "déjà"};
        QTest::newRow("punctuation separates, digits count")
            << QStringLiteral("v2.0—release#42") << QStringList{"v2", "release", "42"};
        QTest::newRow("kana and ideographs")
            << QStringLiteral("カフェ東京") << QStringList{"カフ", "フェ", "ェ東", "東京"};
        QTest::newRow("emoji with modifiers separate words")
            << QStringLiteral("카페👍🏽라떼 ok") << QStringList{"카페", "라떼", "ok"};
        // Lowercasing İ keeps the combining dot above instead of folding it to a plain i.
        QTest::newRow("capital I with dot above keeps its dot")
            << QStringLiteral("İSTANBUL") << QStringList{QStringLiteral("i\u0307stanbul")};
        QTest::newRow("empty") << QString() << QStringList{};
    }
    void termsOfKoreanEnglishAndMixedText() {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        // Compared as sets, so the order and duplicates of terms do not matter.
        QCOMPARE(AskRetrieval::terms(text), QSet<QString>(expected.begin(), expected.end()));
    }

    // Checks the edges of the accepted ranges: Hangul syllables, compatibility jamo and katakana
    // are in, while the conjoining jamo block and supplementary ideographs are out.
    void cjkRanges() {
        QVERIFY(AskRetrieval::isCJK(u"가"));
        QVERIFY(AskRetrieval::isCJK(u"ㄱ"));
        QVERIFY(AskRetrieval::isCJK(u"ア"));
        QVERIFY(!AskRetrieval::isCJK(u"\u1100"));     // conjoining jamo
        QVERIFY(!AskRetrieval::isCJK(u"\U00020000")); // extension B
        QVERIFY(!AskRetrieval::isCJK(u"a"));
    }

    // ---- selection

    void cafeQuestionFindsTheNoteFirst() {
        // The note matches only through its body, because its title is reset and its folder word
        // is absent from the question.
        Item q1 = note(now.addDays(-25), QStringLiteral("아이디어"), QStringLiteral(""),
                       QStringLiteral("동네 카페 이름\n골목 끝 파란 문"));
        q1.id = "q1";
        q1.noteTitle.reset();
        const QList<Item> items{q1, textMemo("q2", "회의 자료 금요일까지 보내기"),
                                textMemo("q3", "주말에 읽을 책 목록"), textMemo("q4", "버튼 배치 다시 보기")};
        // Only 카페 and 이름 are shared with q1. No other word of the question appears in any memo.
        const QList<Item> picked =
            AskRetrieval::select(items, QStringLiteral("지난달에 적은 카페 이름 찾아줘"), now);
        QVERIFY(!picked.isEmpty());
        QCOMPARE(picked.first().id, QStringLiteral("q1"));
        // q3 shares no term with the question, so it never enters the result.
        QVERIFY(!ids(picked).contains("q3"));
        // No shared term, so nothing is picked.
        QVERIFY(AskRetrieval::select(items, QStringLiteral("우주선 엔진 설계도 어디 있지"), now).isEmpty());
        // Filler words alone match nothing, so the result is empty rather than a guess.
        QVERIFY(AskRetrieval::select(items, QStringLiteral("그거 뭐였지 찾아줘"), now).isEmpty());
        // An empty question and an empty store both give an empty selection.
        QVERIFY(AskRetrieval::select(items, QString(), now).isEmpty());
        QVERIFY(AskRetrieval::select({}, QStringLiteral("카페"), now).isEmpty());

        // A removed memo is never chosen, even as the best match.
        QList<Item> withRemoved = items;
        // Marks the best match as removed; selection must skip it.
        withRemoved[0].removedAt = isoString(now);
        QVERIFY(!ids(AskRetrieval::select(withRemoved, QStringLiteral("카페 이름"), now)).contains("q1"));
    }

    void scoresFollowRarityRecencyAndPins() {
        // One term found in both memos of a two-memo store: ln(5/3) + 0.5, then the recency gain.
        const QList<Item> two{textMemo("a", "카페", 3650), textMemo("b", "카페", 3650)};
        // rank returns every matching memo with its score and its count of matched terms.
        const auto ranked = AskRetrieval::rank(two, QStringLiteral("카페"), now);
        QCOMPARE(ranked.size(), 2);
        // At 3650 days the recency gain is too small to show at 1e-6, so the score is the rarity
        // part alone.
        QVERIFY(std::fabs(ranked[0].score - (std::log(5.0 / 3.0) + 0.5)) < 1e-6);
        QCOMPARE(ranked[0].hits, 1);
        QCOMPARE(ids({ranked[0].item, ranked[1].item}), (QStringList{"a", "b"})); // ties keep input order

        // A lone memo: 0.9055 before recency, so only a young or pinned one passes the minimum.
        QCOMPARE(AskRetrieval::select({textMemo("t", "카페", 0)}, "카페", now).size(), 1);
        // At eleven days old the recency gain no longer lifts a lone memo over the minimum, while
        // the same memo dated today passes.
        QCOMPARE(AskRetrieval::select({textMemo("o", "카페", 11)}, "카페", now).size(), 0);
        Item pinned = textMemo("p", "카페", 3650);
        pinned.pinned = true;
        // Pinning lets even a ten-year-old lone memo pass the minimum.
        QCOMPARE(AskRetrieval::select({pinned}, "카페", now).size(), 1);

        // A date in the future gains exactly the full 15 %.
        const auto future = AskRetrieval::rank({textMemo("f", "카페", -5)}, "카페", now);
        // A date five days ahead scores the same as today, so the recency gain is capped at its
        // value for age zero.
        const auto today = AskRetrieval::rank({textMemo("n", "카페", 0)}, "카페", now);
        QVERIFY(std::fabs(future[0].score - today[0].score) < 1e-9);

        // Imported notes are dated by their last change.
        Item fresh = note(now, "f", "t", "카페");
        const auto noteRank = AskRetrieval::rank({fresh}, "카페", now);
        // A note changed now scores like a memo created today.
        QVERIFY(std::fabs(noteRank[0].score - today[0].score) < 1e-9);
    }

    void selectionStaysWithinCountAndCharacterCaps() {
        QList<Item> cafes;
        // 120 matching memos of about 900 characters each exceed both maxItems and the character
        // budget.
        for (int i = 0; i < 120; ++i)
            cafes.append(textMemo(QStringLiteral("m%1").arg(i),
                                  QStringLiteral("카페 메모 %1 ").arg(i) + QString(900, QChar(u'가'))));
        const QList<Item> picked = AskRetrieval::select(cafes, QStringLiteral("카페"), now);
        // The item count cap binds first here, and the character sum still stays within maxChars.
        QCOMPARE(picked.size(), AskRetrieval::maxItems);
        QVERIFY(cappedChars(picked) <= AskRetrieval::maxChars);

        // Long memos count 4000 each: fifteen fill the budget exactly, the sixteenth ends the selection, and
        // a short memo after it is not tried.
        QList<Item> long_;
        for (int i = 0; i < 17; ++i)
            long_.append(
                textMemo(QStringLiteral("l%1").arg(i), QStringLiteral("카페 ") + QString(5000, u'x')));
        // Thirty days old, so it ranks after the seventeen long memos. It would fit in the
        // remaining room but is never reached.
        long_.append(textMemo("short", "카페", 30));
        const QList<Item> budget = AskRetrieval::select(long_, QStringLiteral("카페"), now);
        QCOMPARE(budget.size(), 15);
        QCOMPARE(cappedChars(budget), AskRetrieval::maxChars);
        QVERIFY(!ids(budget).contains("short"));
    }

    void longListsRankAsShortOnes() {
        // Long lists are read in slices on several threads: every match is found and ties keep input order.
        QList<Item> many;
        QStringList expected;
        // 5003 memos, with every third one a match: 1668 matches, and 1667 once x3 is removed.
        for (int i = 0; i < 5003; ++i) {
            const QString id = QStringLiteral("x%1").arg(i);
            many.append(textMemo(id, i % 3 == 0 ? QStringLiteral("동네 카페") : QStringLiteral("회의 자료")));
            if (i % 3 == 0)
                expected << id;
        }
        // A removed memo inside the list checks that removal is honoured in every slice, not only
        // the first.
        many[3].removedAt = isoString(now);
        expected.removeOne("x3");
        const auto ranked = AskRetrieval::rank(many, QStringLiteral("카페"), now);
        QStringList got;
        for (const auto& entry : ranked)
            got << entry.item.id;
        QCOMPARE(got, expected);
        // All matches have the same text and date, so scores are equal and the order comes only
        // from input position.
        QVERIFY(std::fabs(ranked.first().score - ranked.last().score) < 1e-12);
    }

    // ---- request

    void requestBodyCarriesOnlyTheGivenMemos() {
        // Padding is trimmed. As a voice memo, its transcript is trimmed too and joined after the
        // text with one newline.
        Item own = textMemo("o1", "  이 카페 메뉴판 글씨체 좋다  ");
        own.kind = ItemKind::voice;
        own.transcript = QStringLiteral("\n받아쓴 말\n");
        own.source.app = "Safari";
        own.source.title = "구름정원 카페 메뉴";
        own.photoFile = "사진.png";
        own.photoOriginalPath = "/Users/example/Desktop/스크린샷.png";
        // A 4100-character note body is cut to 4000 characters in its excerpt.
        Item apple = note(now, QStringLiteral("아이디어"), QStringLiteral("카페 목록"), QString(4100, u'나'));
        apple.id = "n1";
        // A sticky with blank text and a noteTitle. Its excerpt keeps only date, id, kind and
        // source.
        Item stick = sticky(now, QStringLiteral("   "));
        stick.id = "s1";
        stick.noteTitle = "title";
        // Never passed to requestBody, so its id must not appear anywhere in the request.
        const Item unsent = textMemo("x9", "보내지 않은 메모");

        QString user;
        // The question is trimmed before being placed after "질문: ".
        const Json::Object body = Ask::requestBody(QStringLiteral("  카페 이름?\n"), {own, apple, stick});
        QStringList keys;
        for (const auto& [key, value] : body)
            keys << key;
        // The body's keys come back in this order.
        QCOMPARE(keys, (QStringList{"model", "max_tokens", "system", "output_config", "messages"}));
        const QJsonArray list = userExcerpts(body, &user)["list"].toArray();
        QVERIFY(user.startsWith(QStringLiteral("질문: 카페 이름?\n\n메모:\n[{")));
        QVERIFY(!user.contains("x9"));
        QVERIFY(!user.contains("사진.png") && !user.contains("Desktop") && !user.contains(dataDir()));
        // Keys sorted, slashes escaped, compact.
        QVERIFY(user.contains(QStringLiteral("{\"app\":\"Safari\",\"date\":")));
        QCOMPARE(list.size(), 3);

        const QJsonObject o = list[0].toObject();
        QCOMPARE(o["kind"].toString(), QStringLiteral("voice"));
        QCOMPARE(o["text"].toString(), QStringLiteral("이 카페 메뉴판 글씨체 좋다\n받아쓴 말"));
        QCOMPARE(o["page_title"].toString(), QStringLiteral("구름정원 카페 메뉴"));
        // The date is written in the fixed time zone with an AM/PM marker. The memo is dated
        // 10:00, so the marker is 오전.
        QCOMPARE(o["date"].toString(), kstString(own.created(), "yyyy년 M월 d일 a h:mm"));
        QVERIFY(o["date"].toString().contains(QStringLiteral("오전")));

        const QJsonObject n = list[1].toObject();
        QCOMPARE(n["kind"].toString(), QStringLiteral("apple-note"));
        QCOMPARE(n["source"].toString(), QStringLiteral("Apple Notes"));
        QCOMPARE(n["folder"].toString(), QStringLiteral("아이디어"));
        QCOMPARE(n["title"].toString(), QStringLiteral("카페 목록"));
        QCOMPARE(n["text"].toString().size(), 4000);
        // A note excerpt carries source, folder and title, but no app key.
        QVERIFY(!n.contains("app"));

        const QJsonObject s = list[2].toObject();
        QCOMPARE(s.keys(), (QStringList{"date", "id", "kind", "source"}));
        QCOMPARE(s["source"].toString(), QStringLiteral("Stickies"));
    }

    // ---- answer

    void parseKeepsOnlyKnownCitations_data() {
        // valid is the set of memo ids sent. The last three columns give the expected result;
        // answered false means parse returns nothing.
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QStringList>("valid");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("cited");
        // [zz] is not in valid, so it is removed and the double space it leaves becomes one. zz is
        // also dropped from cited.
        QTest::newRow("unknown id removed, doubled space made single")
            << QStringLiteral("{\"answer\":\"구름정원이에요 [q1]. 지어낸 근거 [zz] 그리고 "
                              "[q5]\",\"used\":[\"q1\",\"q5\",\"zz\"]}")
            << QStringList{"q1", "q5"} << true
            << QStringLiteral("구름정원이에요 [q1]. 지어낸 근거 그리고 [q5]") << QStringList{"q1", "q5"};
        // A reply that is not JSON is taken whole as the answer, and its bracketed ids are still
        // cited.
        QTest::newRow("plain text reply")
            << QStringLiteral("코드 펜스 없이 그냥 글 [q1]") << QStringList{"q1"} << true
            << QStringLiteral("코드 펜스 없이 그냥 글 [q1]") << QStringList{"q1"};
        // An id listed in used but never bracketed in the text is still cited.
        QTest::newRow("id named only in used counts")
            << QStringLiteral("{\"answer\":\"답이에요\",\"used\":[\"q5\"]}") << QStringList{"q5"} << true
            << QStringLiteral("답이에요") << QStringList{"q5"};
        // The code fence is stripped. Cited order is first appearance in the text (b, a), then
        // used ids not yet cited (c). The repeated c, the unknown x and the number 1 are ignored.
        QTest::newRow("repeats cited once at first place, used repeats and strangers ignored")
            << QStringLiteral("```json\n{\"answer\":\"먼저 [b] 그리고 [a] 다시 "
                              "[b]\",\"used\":[\"c\",\"c\",\"x\",1]}\n```")
            << QStringList{"a", "b", "c"} << true << QStringLiteral("먼저 [b] 그리고 [a] 다시 [b]")
            << QStringList{"b", "a", "c"};
        // Removing an unknown citation before a full stop also removes the space before it.
        QTest::newRow("citation removed before a full stop")
            << QStringLiteral("근거 [zz].") << QStringList{"q1"} << true << QStringLiteral("근거.")
            << QStringList{};
        // The object is found inside surrounding prose, and the answer is trimmed.
        QTest::newRow("object in surrounding prose")
            << QStringLiteral("여기요: {\"answer\":\" 네 [k] \"} 끝") << QStringList{"k"} << true
            << QStringLiteral("네 [k]") << QStringList{"k"};
        // A missing, non-text or blank answer gives no answer at all.
        QTest::newRow("no answer key") << QStringLiteral("{\"used\":[\"q1\"]}") << QStringList{"q1"} << false
                                       << QString() << QStringList{};
        QTest::newRow("answer not a text")
            << QStringLiteral("{\"answer\":3}") << QStringList{} << false << QString() << QStringList{};
        QTest::newRow("blank reply") << QStringLiteral("   ") << QStringList{} << false << QString()
                                     << QStringList{};
        QTest::newRow("blank answer") << QStringLiteral("{\"answer\":\" \\n\"}") << QStringList{} << false
                                      << QString() << QStringList{};
    }
    void parseKeepsOnlyKnownCitations() {
        QFETCH(QString, reply);
        QFETCH(QStringList, valid);
        QFETCH(bool, answered);
        QFETCH(QString, text);
        QFETCH(QStringList, cited);
        // valid is passed as a set, so only membership counts.
        const auto answer = Ask::parse(reply, QSet<QString>(valid.begin(), valid.end()));
        QCOMPARE(answer.has_value(), answered);
        if (!answer)
            return;
        QCOMPARE(answer->text, text);
        QCOMPARE(answer->cited, cited);
    }

    // Each cited id becomes its 1-based position in cited, so the second [q1] is also [1]. With no
    // citations the text is left as it is.
    void numberedFollowsCitationOrder() {
        const Ask::Answer answer{QStringLiteral("구름정원이에요 [q1]. 지어낸 근거 그리고 [q5] 또 [q1]"),
                                 {"q1", "q5"}};
        QCOMPARE(Ask::numbered(answer), QStringLiteral("구름정원이에요 [1]. 지어낸 근거 그리고 [2] 또 [1]"));
        QCOMPARE(Ask::numbered({QStringLiteral("그대로 [q1]"), {}}), QStringLiteral("그대로 [q1]"));
    }

    void fixedTexts() {
        QCOMPARE(Ask::waitingText(3), QStringLiteral("메모 3개를 골라서 물어보는 중이에요"));
        QCOMPARE(Ask::sentText(3), QStringLiteral("메모 3개를 AI에 보내서 물어봤어요"));
        QVERIFY(Ask::noMatchText().startsWith(QStringLiteral("관련된 메모를 못 찾았어요")));
        // The system prompt is fifteen lines, with blank separators at indexes 6 and 11.
        QCOMPARE(Ask::systemPrompt.split('\n').size(), 15);
        QVERIFY(Ask::systemPrompt.split('\n')[6].isEmpty() && Ask::systemPrompt.split('\n')[11].isEmpty());
        // Switches to English for the last check; init switches back before the next test.
        setIsKorean(false);
        QCOMPARE(Ask::sentText(2), QStringLiteral("Sent 2 memos to the AI to ask"));
    }

    // ---- history

    void historyKeepsTheNewestTwenty() {
        ScratchStore store;
        QVERIFY(AskHistory::load().isEmpty());
        AskEntry first = entry("q0");
        AskHistory::add(first);
        // A single add round-trips through the file unchanged.
        QCOMPARE(AskHistory::load(), QList<AskEntry>{first});
        // Absent answer and status are left out, compactly written.
        QCOMPARE(readAll(AskHistory::url()),
                 QByteArray("[{\"question\":\"q0\",\"cited\":[],\"status\":\"noMatch\",\"sentCount\":0,"
                            "\"at\":\"2026-12-14T01:00:00.000Z\"}]"));
        AskEntry ok{"q1", QStringLiteral("답 [a1]"), {"a1"}, QStringLiteral("ok"),
                    3,    "2026-12-14T02:00:00.000Z"};
        AskHistory::add(ok);
        // An entry with no answer and no status; neither key may be written as null.
        AskEntry bare{"bare", std::nullopt, {}, std::nullopt, 2, "x"};
        AskHistory::add(bare);
        QVERIFY(!readAll(AskHistory::url()).contains("\"answer\":null"));
        // Newest first: the last added entry loads first.
        QCOMPARE(AskHistory::load().mid(0, 2), (QList<AskEntry>{bare, ok}));
        // Nineteen more entries make 22 in all. Only the 20 newest stay, so q0 and q1 drop out.
        for (int i = 3; i <= 21; ++i)
            AskHistory::add(entry(QStringLiteral("q%1").arg(i)));
        const QList<AskEntry> entries = AskHistory::load();
        QCOMPARE(entries.size(), 20);
        QCOMPARE(entries.first().question, QStringLiteral("q21"));
        QVERIFY(std::none_of(entries.begin(), entries.end(),
                             [](const AskEntry& e) { return e.question == "q0"; }));
    }

    // An entry stored whole by an older copy comes back cut, question and answer alike, and is written back
    // cut.
    void longHistoryEntriesComeBackCut() {
        ScratchStore store;
        // Five million bytes for both question and answer, far beyond maxReplyChars.
        const QByteArray huge(5000000, 'a');
        QVERIFY(writeBytes(AskHistory::url(),
                           "[{\"question\":\"" + huge + "\",\"answer\":\"" + huge +
                               "\",\"cited\":[],\"status\":\"ok\",\"sentCount\":1,\"at\":\"t\"}]"));
        const AskEntry loaded = AskHistory::load().value(0);
        // The question is cut to maxReplyChars characters and ends with an ellipsis; the answer is
        // cut the same way.
        QCOMPARE(loaded.question, QString(Ask::maxReplyChars, u'a') + QStringLiteral("…"));
        QCOMPARE(loaded.answer, loaded.question);
        AskHistory::add(entry("new"));
        // Adding rewrites the file with the cut entry, so its size falls to about two cut texts.
        QVERIFY(QFileInfo(AskHistory::url()).size() < 3 * Ask::maxReplyChars);
    }

    void badHistoryEntryKeepsTheOthers() {
        ScratchStore store;
        // Three entries: the first is valid apart from an extra key, the second lacks sentCount,
        // and the third has a number in cited.
        QVERIFY(writeBytes(AskHistory::url(),
                           "[{\"question\":\"good\",\"cited\":[\"a\"],\"status\":\"ok\",\"answer\":\"x [a]\","
                           "\"sentCount\":1,\"at\":\"t\",\"extra\":true},"
                           "{\"question\":\"no count\",\"cited\":[],\"at\":\"t\"},"
                           "{\"question\":\"bad cited\",\"cited\":[1],\"sentCount\":0,\"at\":\"t\"}]"));
        const QList<AskEntry> loaded = AskHistory::load();
        // Only the first entry loads; its unknown extra key is ignored.
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded.first().question, QStringLiteral("good"));
        QCOMPARE(loaded.first().cited, QStringList{"a"});

        // The bytes before the rewrite, which must reappear in the kept-aside copy.
        const QByteArray before = readAll(AskHistory::url());
        AskHistory::add(entry("new"));
        // The new entry comes first and the readable old one follows it.
        QCOMPARE(AskHistory::load().size(), 2);
        QCOMPARE(AskHistory::load()[1].question, QStringLiteral("good"));
        // What could not be read is kept beside the new file, not thrown away.
        const QStringList aside = QDir(dataDir()).entryList({"ask-history.json.*"});
        // The unreadable original is saved byte for byte under a suffixed name beside the new
        // file.
        QCOMPARE(aside.size(), 1);
        QCOMPARE(readAll(dataDir() + "/" + aside.first()), before);
    }

    void historyThatIsNotJsonIsKeptAside() {
        ScratchStore store;
        QVERIFY(writeBytes(AskHistory::url(), "not json"));
        // A file that is not JSON loads as an empty list.
        QVERIFY(AskHistory::load().isEmpty());
        // Marks the log length so that only lines written from here on are checked.
        qsizetype mark = logText().size();
        AskHistory::add(entry("new"));
        QCOMPARE(AskHistory::load().size(), 1);
        const QStringList aside = QDir(dataDir()).entryList({"ask-history.json.*"});
        QCOMPARE(aside.size(), 1);
        QVERIFY(logText().mid(mark).contains(
            "ask: ask-history.json holds entries that cannot be read, kept as " + aside.first() + "\n"));

        // Something there that cannot be read at all is left alone, and the question not kept is told.
        ScratchStore other;
        // A directory at the history path can be neither read nor replaced.
        QVERIFY(QDir().mkpath(AskHistory::url()));
        mark = logText().size();
        AskHistory::add(entry("lost"));
        // The directory is left in place and the new question is dropped; the log says so.
        QVERIFY(QFileInfo(AskHistory::url()).isDir());
        QVERIFY(AskHistory::load().isEmpty());
        QVERIFY(logText().mid(mark).contains("ask: ask-history.json cannot be read ("));
        QVERIFY(logText().mid(mark).contains("); this question is not kept\n"));
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestAsk)
#include "tst_ask.moc"
