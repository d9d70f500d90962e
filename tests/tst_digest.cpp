// The daily summary: schedule, candidates, the grouping request and reply, and the summary mail.

#include "foundation/Config.h"
#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "mail/ClaudeAPI.h"
#include "mail/Digest.h"
#include "mail/MailRender.h"
#include "platform/Dispatch.h"
#include "platform/PrefsStore.h"
#include "test_support.h"

#include <QJsonArray>
#include <QJsonDocument>

using Digest::Line;
using Digest::Result;

namespace {

// Seoul keeps one offset all year, so rows built here test plain day rollover; the Berlin zone
// supplies the daylight-saving transitions.
const QTimeZone seoul("Asia/Seoul");
const QTimeZone berlin("Europe/Berlin");

QDateTime at(const QTimeZone& zone, int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), zone);
}

// Every item made here shares one creation instant, so expected time text is computed from
// created() rather than written out.
Item memo(const QString& id, ItemKind kind, std::optional<QString> text = {}) {
    Item item;
    item.id = id;
    item.createdAt = "2025-03-05T00:30:00.000Z"; // 09:30 in Korea
    item.kind = kind;
    item.text = std::move(text);
    return item;
}

// Notes also get a title and a modification instant later than their creation, which lets the
// payload and mail tests show that notes are dated by modification.
Item note(const QString& id, const QString& text, std::optional<QString> folder = {}) {
    Item item = memo(id, ItemKind::note, text);
    item.folder = std::move(folder);
    item.noteTitle = "제목";
    item.modifiedAt = "2025-03-05T05:00:00.000Z"; // 14:00 in Korea
    return item;
}

// Keeps ids in input order, so one QStringList comparison checks both which candidates survive and
// their order.
QStringList ids(const QList<Item>& items) {
    QStringList out;
    for (const Item& item : items)
        out << item.id;
    return out;
}

// Encodes with the project's encoder and reparses with Qt, so tests inspect what was really
// produced; QJsonObject returns keys sorted, which is why expected key lists are alphabetical.
QJsonObject parsed(const Json::Value& value) {
    return QJsonDocument::fromJson(Json::Encoder{}.encode(value)).object();
}

// Known ids handed to Digest::parse; the parse rows show ids outside this set being dropped.
const QSet<QString> abc = {"a1", "a2", "a3"};
// A well-formed reply with one line in each of the first two groups, an empty third group and a3
// in the photo-only list; parse rows wrap it in fences or prose, and callClaude uses it as the
// model's text.
const QString sample =
    QStringLiteral("{\"좋았던 것\":[{\"id\":\"a1\",\"line\":\"이 카드 느낌을 써 보고 "
                   "싶으셨어요.\"}],\"나중에 할 것\":[{\"id\":\"a2\","
                   "\"line\":\"견적을 다시 물어보기로 하셨어요.\"}],\"떠오른 생각\":[],\"사진만\":[\"a3\"]}");

// All three group keys are inserted even when empty, so parse rows that compare groups.keys()
// require parse to emit every group, not only those in the reply.
Result result(QList<Line> liked, QList<Line> later, QList<Line> thoughts, QStringList photos) {
    Result r;
    r.groups.insert("좋았던 것", liked);
    r.groups.insert("나중에 할 것", later);
    r.groups.insert("떠오른 생각", thoughts);
    r.photoOnly = photos;
    return r;
}

} // namespace

// Each slot ending in _data declares columns and rows, and Qt Test runs the slot of the same name
// once per row, fetching values with QFETCH.
class TestDigest : public QObject {
    Q_OBJECT

private slots:
    // nextTime returns the first slot strictly after the given instant: a call made exactly at
    // 08:00 moves to the next day.
    void nextTime_data() {
        QTest::addColumn<QDateTime>("after");
        QTest::addColumn<QDateTime>("next");
        QTest::newRow("before the slot") << at(seoul, 2025, 3, 5, 7, 59) << at(seoul, 2025, 3, 5, 8, 0);
        QTest::newRow("at the slot") << at(seoul, 2025, 3, 5, 8, 0) << at(seoul, 2025, 3, 6, 8, 0);
        QTest::newRow("late evening") << at(seoul, 2025, 3, 5, 23, 30) << at(seoul, 2025, 3, 6, 8, 0);
        QTest::newRow("spring forward keeps 08:00")
            << at(berlin, 2025, 3, 29, 8, 0) << at(berlin, 2025, 3, 30, 8, 0);
        QTest::newRow("fall back keeps 08:00")
            << at(berlin, 2025, 10, 25, 9, 0) << at(berlin, 2025, 10, 26, 8, 0);
    }
    void nextTime() {
        QFETCH(QDateTime, after);
        QFETCH(QDateTime, next);
        const QTimeZone zone = after.timeZone();
        QCOMPARE(Digest::nextTime(after, 8, 0, zone), next);
        // Checking the wall clock in the zone rules out adding 24 hours, which across a 23- or
        // 25-hour transition day would give 09:00 or 07:00.
        QCOMPARE(Digest::nextTime(after, 8, 0, zone).toTimeZone(zone).time(), QTime(8, 0));
    }

    // The rows fit one rule: due exactly when a previous send is recorded and the latest slot at
    // or before now falls after it; with no record nothing is due.
    void isDue_data() {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<std::optional<QDateTime>>("last");
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("minute");
        QTest::addColumn<bool>("due");
        using O = std::optional<QDateTime>;
        QTest::newRow("never sent") << at(seoul, 2025, 3, 5, 9, 0) << O() << 8 << 0 << false;
        QTest::newRow("sent this morning")
            << at(seoul, 2025, 3, 5, 8, 30) << O(at(seoul, 2025, 3, 5, 8, 0)) << 8 << 0 << false;
        QTest::newRow("just before the slot")
            << at(seoul, 2025, 3, 5, 7, 59) << O(at(seoul, 2025, 3, 4, 8, 0)) << 8 << 0 << false;
        QTest::newRow("at the slot") << at(seoul, 2025, 3, 5, 8, 0) << O(at(seoul, 2025, 3, 4, 8, 0)) << 8
                                     << 0 << true;
        // Missed slots are not queued: waking hours or days later yields a single true, and once
        // last is updated nothing more is due that day.
        QTest::newRow("woke after a missed slot")
            << at(seoul, 2025, 3, 5, 11, 12) << O(at(seoul, 2025, 3, 4, 8, 0)) << 8 << 0 << true;
        QTest::newRow("two days asleep")
            << at(seoul, 2025, 3, 6, 11, 12) << O(at(seoul, 2025, 3, 4, 8, 0)) << 8 << 0 << true;
        // That day's 08:00 slot lies before the 11:12 catch-up send, so the next send waits for
        // the following morning.
        QTest::newRow("after catching up")
            << at(seoul, 2025, 3, 6, 11, 13) << O(at(seoul, 2025, 3, 6, 11, 12)) << 8 << 0 << false;
        // A changed time applies at once: with the slot at 21:30, a send at 08:00 that morning
        // leaves the evening slot due at 21:31.
        QTest::newRow("time moved to the evening")
            << at(seoul, 2025, 3, 5, 21, 31) << O(at(seoul, 2025, 3, 5, 8, 0)) << 21 << 30 << true;
        // The spring-forward day is 23 hours long; its 08:00 is still the slot.
        QTest::newRow("spring forward, at 08:00")
            << at(berlin, 2025, 3, 30, 8, 0) << O(at(berlin, 2025, 3, 29, 8, 0)) << 8 << 0 << true;
        QTest::newRow("spring forward, 07:30")
            << at(berlin, 2025, 3, 30, 7, 30) << O(at(berlin, 2025, 3, 29, 8, 0)) << 8 << 0 << false;
        QTest::newRow("fall back, 07:30")
            << at(berlin, 2025, 10, 26, 7, 30) << O(at(berlin, 2025, 10, 25, 8, 0)) << 8 << 0 << false;
        QTest::newRow("fall back, sent at 08:00")
            << at(berlin, 2025, 10, 26, 9, 0) << O(at(berlin, 2025, 10, 26, 8, 0)) << 8 << 0 << false;
        // 02:30 does not exist on the spring-forward day, yet the slot still counts as passed that
        // day, so a send from the day before leaves it due.
        QTest::newRow("slot in the skipped hour")
            << at(berlin, 2025, 3, 30, 12, 0) << O(at(berlin, 2025, 3, 29, 3, 0)) << 2 << 30 << true;
        // A send at 03:00, the first instant after the skipped hour, already covers the skipped
        // slot.
        QTest::newRow("skipped slot, sent at the jump")
            << at(berlin, 2025, 3, 30, 12, 0) << O(at(berlin, 2025, 3, 30, 3, 0)) << 2 << 30 << false;
    }
    void isDue() {
        QFETCH(QDateTime, now);
        QFETCH(std::optional<QDateTime>, last);
        QFETCH(int, hour);
        QFETCH(int, minute);
        QFETCH(bool, due);
        QCOMPARE(Digest::isDue(now, last, hour, minute, now.timeZone()), due);
    }

    // Sent once after the missed slot, then not again until the next one.
    void dueOnceAcrossDaylightSaving() {
        // Steps ten minutes at a time across the spring-forward night and feeds each send back as
        // last, the way a scheduler would.
        QDateTime last = at(berlin, 2025, 3, 29, 8, 0);
        int sends = 0;
        for (QDateTime now = at(berlin, 2025, 3, 29, 8, 1); now < at(berlin, 2025, 3, 31, 7, 0);
             now = now.addSecs(600)) {
            if (Digest::isDue(now, last, 8, 0, berlin)) {
                ++sends;
                last = now;
            }
        }
        QCOMPARE(sends, 1);
        // Ticks start at 08:01 and advance by 600 seconds, so minutes always end in 1; the first
        // tick at or after the next 08:00 is 08:01, and the loop stops at 07:00 the day after,
        // before another slot.
        QCOMPARE(last, at(berlin, 2025, 3, 30, 8, 1));
    }

    void storedTime() {
        // With the hour key absent, hour() falls back to 8; a stored 7.5 minute reads as 0, not a
        // truncated 7.
        userDefaults().removeObject(Digest::digestHourKey);
        userDefaults().setValue(Digest::digestMinuteKey, 7.5);
        QCOMPARE(Digest::hour(), 8);
        QCOMPARE(Digest::minute(), 0);
        // setTime clamps each part before storing: 25 becomes 23 and -3 becomes 0, and the raw key
        // then holds 23.
        Digest::setTime(25, -3);
        QCOMPARE(userDefaults().integer("digestHour"), std::optional<qint64>(23));
        QCOMPARE(Digest::hour(), 23);
        QCOMPARE(Digest::minute(), 0);
        // Clamping works at both ends: -1 becomes 0 and 75 becomes 59.
        Digest::setTime(-1, 75);
        QCOMPARE(Digest::hour(), 0);
        QCOMPARE(Digest::minute(), 59);
    }

    void candidates() {
        QList<Item> items;
        // The text memo has an empty string and the voice memo no text, yet both stay candidates.
        items << memo("text", ItemKind::text, "") << memo("voice", ItemKind::voice);
        Item removed = memo("removed", ItemKind::text, "x");
        removed.removedAt = "2025-03-05T00:00:00.000Z";
        Item digested = memo("digested", ItemKind::text, "x");
        digested.digestedAt = "2025-03-05T00:00:00.000Z";
        Item photo = memo("photo", ItemKind::photoOnly);
        photo.photoFile = "photo.png";
        Item first = note("first import", "본문");
        first.importedInitial = true;
        Item later = note("later note", "본문");
        later.importedInitial = false;
        Item sticky = memo("sticky", ItemKind::sticky, "스티커");
        Item firstSticky = memo("first sticky", ItemKind::sticky, "스티커");
        firstSticky.importedInitial = true;
        // Dropped are removed and already digested items, a photo-only item without a photo file,
        // a note and a sticky flagged as initial imports, and the whitespace-only note; the rest
        // keep input order.
        items << removed << digested << memo("no photo", ItemKind::photoOnly) << photo << first << later
              << note("blank note", " \n ") << sticky << firstSticky;
        QCOMPARE(ids(Digest::candidates(items)),
                 QStringList({"text", "voice", "photo", "later note", "sticky"}));
    }

    void payload() {
        Item own = memo("m1", ItemKind::text, "  여러 줄\n메모  ");
        own.source = {"Safari", "com.apple.Safari", "Page", "https://x.example/a"};
        own.photoFile = "사진.png";
        Item photo = memo("m2", ItemKind::photoOnly);
        photo.photoFile = "photo.png";
        photo.source.app = "Finder";
        Item long_ = note("n1", QString("가").repeated(1600) + "  ", "아이디어");
        Item sticky = memo("s1", ItemKind::sticky, "붙임");
        sticky.modifiedAt = "2025-03-05T05:00:00.000Z";
        // One JSON record per item, in input order.
        const QList<Json::Object> records = Digest::itemPayload({own, photo, long_, sticky});
        QCOMPARE(records.size(), 4);
        const QJsonObject a = parsed(records[0]);
        // A memo carries app, page title and URL as flat keys with its text trimmed; the bundle
        // identifier and the photo file never appear.
        QCOMPARE(a.keys(), QStringList({"app", "id", "kind", "text", "time", "title", "url"}));
        QCOMPARE(a["text"].toString(), "여러 줄\n메모");
        QCOMPARE(a["time"].toString(), kstTimeText(own.created()));
        const QJsonObject b = parsed(records[1]);
        // A photo-only item is sent with no text or image, only id, kind, time and app, and its
        // kind is spelled with a hyphen.
        QCOMPARE(b.keys(), QStringList({"app", "id", "kind", "time"}));
        QCOMPARE(b["kind"].toString(), "photo-only");
        const QJsonObject n = parsed(records[2]);
        // Notes carry a fixed source name plus folder and title; their trimmed text is cut to 1500
        // characters, here from 1600, and time comes from modified().
        QCOMPARE(n.keys(), QStringList({"folder", "id", "kind", "source", "text", "time", "title"}));
        QCOMPARE(n["source"].toString(), "Apple Notes");
        QCOMPARE(n["text"].toString(), QString("가").repeated(1500));
        QCOMPARE(n["time"].toString(), kstTimeText(long_.modified()));
        const QJsonObject s = parsed(records[3]);
        // Stickies get their own fixed source name, no title or folder, and are likewise dated by
        // modification.
        QCOMPARE(s.keys(), QStringList({"id", "kind", "source", "text", "time"}));
        QCOMPARE(s["source"].toString(), "Stickies");
        QCOMPARE(s["time"].toString(), kstTimeText(sticky.modified()));
    }

    void requestBody() {
        Item own = memo("m1", ItemKind::text, "둘\n줄 a/b");
        own.source.url = "https://x.example/";
        Item photo = memo("m2", ItemKind::photoOnly);
        photo.photoFile = "photo.png";
        photo.dir = "/data/items/m2";
        const Json::Object body = Digest::requestBody({own, photo});
        QStringList keys;
        for (const auto& [key, value] : body)
            keys << key;
        keys.sort();
        // Exactly these five top-level keys are sent; sorting makes the check independent of
        // iteration order.
        QCOMPARE(keys, QStringList({"max_tokens", "messages", "model", "output_config", "system"}));
        const QJsonObject object = parsed(body);
        QCOMPARE(object["model"].toString(), claudeModel());
        QCOMPARE(object["max_tokens"].toInt(), 8000);
        QCOMPARE(object["output_config"].toObject(), QJsonObject({{"effort", "low"}}));
        QCOMPARE(object["system"].toString(), Digest::systemPrompt);
        const QString user = object["messages"].toArray()[0].toObject()["content"].toString();
        QCOMPARE(object["messages"].toArray()[0].toObject()["role"].toString(), "user");
        // The user turn is a fixed lead line followed by the compact payload array; the encoder
        // escapes each slash as \/ and newlines as \n, so the expected text spells those escapes
        // out.
        QCOMPARE(user, "오늘 남긴 메모입니다. JSON으로만 답해 주세요.\n"
                       "[{\"id\":\"m1\",\"kind\":\"text\",\"text\":\"둘\\n줄 a\\/b\",\"time\":\"" +
                           kstTimeText(own.created()) +
                           "\",\"url\":\"https:\\/\\/x.example\\/\"},"
                           "{\"id\":\"m2\",\"kind\":\"photo-only\",\"time\":\"" +
                           kstTimeText(photo.created()) + "\"}]");
        const QByteArray bytes = Json::Encoder{}.encode(Json::Value(body));
        QVERIFY(Digest::bodyHasNoImage(bytes));
        // Neither the photo's file name nor its directory reaches the request, and bodyHasNoImage
        // agrees on the encoded bytes.
        QVERIFY(!bytes.contains("image") && !bytes.contains("photo.png") && !bytes.contains("items"));
    }

    // Pins the prompt's shape: line count, where its worked examples sit, no trailing newline, and
    // already NFC so normalizing changes nothing.
    void systemPrompt() {
        const QStringList lines = Digest::systemPrompt.split('\n');
        QCOMPARE(lines.size(), 34);
        QVERIFY(lines[0].startsWith("당신은 사용자가"));
        QVERIFY(lines[22].startsWith("      {\"id\":\"a2\""));
        QVERIFY(lines[28].startsWith("      {\"id\":\"b2\""));
        QVERIFY(lines[33].startsWith("출력: {\"좋았던 것\":[],\"나중에 할 것\":[{\"id\":\"c1\""));
        QVERIFY(!Digest::systemPrompt.endsWith('\n'));
        QCOMPARE(Digest::systemPrompt, nfc(Digest::systemPrompt));
    }

    // Extraction tolerates fences with or without a closing line, an uppercase tag and prose
    // around the object, but fails on text with no parsable object and on an array of non-objects.
    void parse_data() {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<std::optional<Result>>("expected");
        const Result full = result({{"a1", "이 카드 느낌을 써 보고 싶으셨어요."}},
                                   {{"a2", "견적을 다시 물어보기로 하셨어요."}}, {}, {"a3"});
        QTest::newRow("bare") << sample << std::optional(full);
        QTest::newRow("fenced") << "```json\n" + sample + "\n```" << std::optional(full);
        QTest::newRow("fence without end") << "```\n" + sample << std::optional(full);
        QTest::newRow("capital fence") << "```JSON\n" + sample + "\n```" << std::optional(full);
        QTest::newRow("in prose") << "네, 여기 있어요.\n" + sample + "\n끝." << std::optional(full);
        QTest::newRow("one group") << "{\"좋았던 것\":[{\"id\":\"a1\",\"line\":\"좋았어요\"}]}"
                                   << std::optional(result({{"a1", "좋았어요"}}, {}, {}, {}));
        // Unknown and numeric ids are skipped both in group entries and in the photo-only list,
        // while known ones after them are kept.
        QTest::newRow("unknown and numeric ids")
            << "{\"좋았던 것\":[{\"id\":\"zzz\",\"line\":\"모르는 id\"},{\"id\":1,\"line\":\"숫자\"},"
               "{\"id\":\"a1\",\"line\":\"아는 id\"}],\"사진만\":[\"nope\",3,\"a3\"]}"
            << std::optional(result({{"a1", "아는 id"}}, {}, {}, {"a3"}));
        // An id is used once: its first line is kept with decorations stripped, and later entries
        // for it in other groups and the photo list are dropped.
        QTest::newRow("decorated, repeated") << "{\"좋았던 것\":[{\"id\":\"a1\",\"line\":\"«이거» — "
                                                "「좋아요」\"}],\"나중에 할 것\":[{\"id\":\"a1\","
                                                "\"line\":\"중복\"}],\"사진만\":[\"a1\"]}"
                                             << std::optional(result({{"a1", "이거, 좋아요"}}, {}, {}, {}));
        // Entries without a line, with an empty line, or given as a bare string are skipped.
        QTest::newRow("empty lines skipped")
            << "{\"좋았던 것\":[{\"id\":\"a1\"},{\"id\":\"a2\",\"line\":\"\"},\"a3\"]}"
            << std::optional(result({}, {}, {}, {}));
        // A line that is empty after stripping does not claim its id, so a later group can still
        // place it.
        QTest::newRow("empty line does not block")
            << "{\"좋았던 것\":[{\"id\":\"a1\",\"line\":\" « » \"}],\"떠오른 "
               "생각\":[{\"id\":\"a1\",\"line\":\"생각\"}]}"
            << std::optional(result({}, {}, {{"a1", "생각"}}, {}));
        QTest::newRow("not JSON") << "이건 JSON이 아니에요 {" << std::optional<Result>();
        QTest::newRow("a list") << "[1, 2]" << std::optional<Result>();
        // An object inside an array still yields a Result; its unknown key adds nothing, leaving
        // every group empty.
        QTest::newRow("object inside a list") << "[{\"x\":1}]" << std::optional(result({}, {}, {}, {}));
        // A closing brace before the opening one leaves no object to extract.
        QTest::newRow("braces around no object") << "x } y { z" << std::optional<Result>();
    }
    void parse() {
        QFETCH(QString, reply);
        QFETCH(std::optional<Result>, expected);
        const std::optional<Result> got = Digest::parse(reply, abc);
        QCOMPARE(got.has_value(), expected.has_value());
        if (got) {
            // value(i) returns a default Line past the end, so a length mismatch fails on id or
            // text instead of reading out of range.
            QCOMPARE(got->groups.keys(), expected->groups.keys());
            for (const QString& name : Digest::groups)
                for (qsizetype i = 0; i < std::max(got->groups[name].size(), expected->groups[name].size());
                     ++i) {
                    QCOMPARE(got->groups[name].value(i).id, expected->groups[name].value(i).id);
                    QCOMPARE(got->groups[name].value(i).line, expected->groups[name].value(i).line);
                }
            QCOMPARE(got->photoOnly, expected->photoOnly);
        }
    }

    // Typographic quotes are removed and ASCII quotes kept, outer spaces trimmed; an em dash
    // becomes a comma and space whether spaced or not, an en dash only when spaced, so a range
    // like 1–2 survives.
    void stripDecorations_data() {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("quotes and dash") << "«이거» — 「좋아요」"
                                         << "이거, 좋아요";
        QTest::newRow("curly quotes") << " “a” ‘b’ 『c』 "
                                      << "a b c";
        QTest::newRow("ascii quotes stay") << "\"a\" 'b'"
                                           << "\"a\" 'b'";
        QTest::newRow("bare em dash") << "a—b"
                                      << "a, b";
        QTest::newRow("spaced en dash") << "a – b"
                                        << "a, b";
        QTest::newRow("bare en dash stays") << "1–2"
                                            << "1–2";
    }
    void stripDecorations() {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(Digest::stripDecorations(in), out);
    }

    void fill() {
        Item photo = memo("a3", ItemKind::photoOnly);
        const QList<Item> items = {memo("a1", ItemKind::text, "하나"), memo("a2", ItemKind::text, " 둘 \n"),
                                   photo, memo("a2", ItemKind::text, "둘")};
        Result partial;
        partial.groups.insert("좋았던 것", {{"a1", "하나요"}});
        // Items the reply left out go to the thoughts group with trimmed text, here a2 from its
        // padded text; the duplicate a2 appears once, photo-only items go to the photo list, and
        // existing lines stay.
        const Result filled = Digest::fill(partial, items);
        QCOMPARE(filled.groups.value("좋았던 것"), QList<Line>({{"a1", "하나요"}}));
        QCOMPARE(filled.groups.value("떠오른 생각"), QList<Line>({{"a2", "둘"}}));
        QCOMPARE(filled.photoOnly, QStringList({"a3"}));
    }

    void callClaudeReadsTheReply() {
        QList<Http::Request> sent;
        QByteArray reply;
        // Records each request and answers 200 with the current reply, posting the completion to
        // the main loop so the callback arrives asynchronously.
        ClaudeAPI::setTransport([&](const Http::Request& request, Http::Completion completion) {
            sent << request;
            Http::Response response;
            response.status = 200;
            response.body = reply;
            Dispatch::onMain([completion, response] { completion(response); });
        });
        // With the empty Config set later, callClaude refuses before sending anything.
        Config::override = Config{{}, QStringLiteral("k"), {}, {}, {}};
        const QList<Item> items = {memo("a1", ItemKind::text, "하나"), memo("a2", ItemKind::text, "둘"),
                                   memo("a3", ItemKind::text, "셋")};
        const auto call = [&](const QByteArray& text) {
            // Wraps text in the response shape callClaude reads: a stop_reason and a content array
            // whose text block holds the model's reply.
            reply = QJsonDocument(
                        QJsonObject{{"stop_reason", "end_turn"},
                                    {"content", QJsonArray{QJsonObject{{"type", "text"},
                                                                       {"text", QString::fromUtf8(text)}}}}})
                        .toJson();
            std::optional<std::pair<std::optional<Result>, QString>> outcome;
            Digest::callClaude(items, [&](const std::optional<Result>& r, const QString& reason) {
                outcome = {r, reason};
            });
            // Spins the main loop until the posted completion has run, with a bound on the wait.
            Dispatch::runLoopUntil([&] { return outcome.has_value(); }, 5);
            return outcome;
        };
        auto outcome = call("```json\n" + sample.toUtf8() + "\n```");
        QVERIFY(outcome && outcome->first);
        QCOMPARE(outcome->second, QString("end_turn"));
        QCOMPARE(outcome->first->photoOnly, QStringList({"a3"}));
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].url.path(), QString("/v1/messages"));

        outcome = call("잘 모르겠어요");
        QVERIFY(outcome && !outcome->first);
        // An unparsable reply yields no Result and is logged with the raw text quoted.
        QVERIFY(logText().contains("digest: response was not the JSON we asked for: 잘 모르겠어요"));

        Config::override = Config{};
        outcome.reset();
        Digest::callClaude(items, [&](const std::optional<Result>& r, const QString& reason) {
            outcome = {r, reason};
        });
        // Without the key the callback has already run when callClaude returns, with no loop spun,
        // and the request count stays at two.
        QVERIFY(outcome && !outcome->first);
        QCOMPARE(outcome->second, QString("no ANTHROPIC key in config.json"));
        QCOMPARE(sent.size(), 2);
        // Clears the fake transport and the override so later tests do not inherit them.
        ClaudeAPI::setTransport({});
        Config::override.reset();
    }

    void subject() {
        // Month and day appear without leading zeros, taken from the given instant in Korean time.
        QCOMPARE(Digest::subject(kstDate(2025, 3, 5, 0, 10)), QString("[Orvalin] 3월 5일 정리본"));
    }

    // Whole bodies for one small summary, grouped and not, so each element and style is pinned down.
    void groupedHTML() {
        // Markup characters in text, titles, app names and URL queries are escaped, the & inside
        // href included.
        Item liked = memo("a1", ItemKind::text, "<b>&\"좋다\"");
        liked.source = {"Safari", {}, "A < B & \"C\"", "https://x.example/?a=1&b=2"};
        Item same = memo("a2", ItemKind::text, "그대로");
        Item photo = memo("a3", ItemKind::photoOnly);
        photo.source.app = "Fin<der>";
        photo.photoFile = "photo.png";
        Item longNote = note("n1", QString("가").repeated(301), "아이디어 & 일");
        const QList<Item> items = {liked, same, photo, longNote};
        // zz matches no item: its line is dropped from the HTML but kept in plain text, and it
        // vanishes from the photo list in both; the empty thoughts group gets no heading.
        const Result r = result({{"a1", "«좋다» & <굵게>"}, {"zz", "모름"}},
                                {{"a2", "그대로"}, {"n1", "노트"}}, {}, {"a3", "zz"});
        const QMap<QString, QString> thumbs = {{"a1", "data:image/jpeg;base64,AA"},
                                               {"a3", "data:image/jpeg;base64,BB"}};
        const QString time = kstString(liked.created(), "a h:mm");
        const QString noteTime = kstString(longNote.modified(), "a h:mm");
        const QString meta = "<div style=\"color:#999;font-size:12px;margin-top:2px\">";
        const QString cardOpen =
            "<div style=\"display:flex;gap:12px;margin:0 0 16px;align-items:flex-start\">";
        // The count line counts all four items; a card shows the item's text under the reply line
        // only when they differ, so a2 has none; thumbnails appear only for ids in thumbs; note
        // bodies over 300 characters are cut to 300 plus an ellipsis.
        const QString expected =
            "<div style=\"" + MailRender::css +
            "\">"
            "<h2 style=\"font-size:18px;font-weight:600;margin:0 0 4px\">3월 5일 정리본</h2>"
            "<p style=\"color:#888;font-size:13px;margin:0 0 18px\">남긴 것 4개를 모았어요</p>"
            "<h3 style=\"font-size:15px;color:#2a62b5;margin:20px 0 10px;font-weight:600\">좋았던 것</h3>" +
            cardOpen +
            "<img src=\"data:image/jpeg;base64,AA\" style=\"width:96px;max-height:72px;object-fit:cover;"
            "border-radius:6px;flex:none\" alt=\"\"><div style=\"min-width:0\">"
            "<div style=\"font-size:16px\">«좋다» &amp; &lt;굵게&gt;</div>"
            "<div "
            "style=\"color:#777;font-size:14px;white-space:pre-wrap\">&lt;b&gt;&amp;&quot;좋다&quot;</div>" +
            meta +
            "Safari · <a href=\"https://x.example/?a=1&amp;b=2\" style=\"color:#2a62b5\">A &lt; B &amp; "
            "&quot;C&quot;</a> · " +
            time +
            "</div></div></div>"
            "<h3 style=\"font-size:15px;color:#2a62b5;margin:20px 0 10px;font-weight:600\">나중에 할 "
            "것</h3>" +
            cardOpen + "<div style=\"min-width:0\"><div style=\"font-size:16px\">그대로</div>" + meta + time +
            "</div></div></div>" + cardOpen +
            "<div style=\"min-width:0\"><div style=\"font-size:16px\">노트</div>"
            "<div style=\"color:#777;font-size:14px;white-space:pre-wrap\">" +
            QString("가").repeated(300) + "…</div>" + meta + "애플 메모 · 아이디어 &amp; 일 · " + noteTime +
            "</div></div></div>"
            "<h3 style=\"font-size:15px;color:#888;margin:24px 0 10px;font-weight:600\">사진만</h3>"
            "<div style=\"display:flex;flex-wrap:wrap;gap:10px\"><div "
            "style=\"width:120px;font-size:11px;color:#999\">"
            "<img src=\"data:image/jpeg;base64,BB\" style=\"width:120px;max-height:90px;object-fit:cover;"
            "border-radius:6px;display:block\" alt=\"\">Fin&lt;der&gt; " +
            time + "</div></div></div>";
        QCOMPARE(Digest::html(r, items, kstDate(2025, 3, 5, 9), thumbs), expected);
        // Plain text keeps lines unescaped and lists photo-only items by app name.
        QCOMPARE(Digest::plainText(r, items),
                 "[좋았던 것]\n- «좋다» & <굵게>\n- 모름\n[나중에 할 것]\n- 그대로\n- 노트\n"
                 "[사진만] Fin<der>");
    }

    void ungroupedHTML() {
        Item photo = memo("p1", ItemKind::photoOnly);
        const QList<Item> items = {memo("a1", ItemKind::text, "첫째 & 둘째"), photo, note("n1", "노트")};
        // With no Result the mail lists items in given order under an explanatory subtitle, with
        // no group headings.
        const QString html = Digest::html(std::nullopt, items, kstDate(2025, 3, 5, 9), {});
        QVERIFY(html.contains(
            "<p style=\"color:#888;font-size:13px\">정리는 못 했고 남긴 순서대로 모았어요</p>"));
        QVERIFY(html.contains("남긴 것 3개를 모았어요"));
        const qsizetype first = html.indexOf("첫째 &amp; 둘째");
        const qsizetype second =
            html.indexOf("<div style=\"color:#999;font-size:14px\">사진만 남겼어요</div>");
        const qsizetype third = html.indexOf(">노트</div>");
        QVERIFY(first > 0 && second > first && third > second);
        QVERIFY(!html.contains("<h3"));
        QVERIFY(html.contains("애플 메모 · "));
        // Ungrouped plain text is one dash line per item, photo-only items shown by a fixed
        // placeholder.
        QCOMPARE(Digest::plainText(std::nullopt, items), "- 첫째 & 둘째\n- (사진만)\n- 노트");
        // A photo-only list of items without applications still has its line.
        QCOMPARE(Digest::plainText(result({}, {}, {}, {"p1"}), items), "[사진만] ");
    }
};

// Generates main() with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestDigest)
#include "tst_digest.moc"
