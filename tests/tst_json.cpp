/*
 * Checks the exact bytes written for memo records and pending-mail records, and how such bytes
 * read back. Each test builds a record in memory, encodes it with the store's pretty or
 * single-line encoder, and compares the result against a fixture file or an inline literal.
 * Reading goes through Item::decode, which one test cross-checks against parsing to a document
 * object and then calling Item::fromJson. The derived labels depend on setIsKorean, and
 * derivedProperties leaves it set to false when it ends.
 */
#include "foundation/Item.h"
#include "foundation/Json.h"
#include "foundation/MailPending.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"

#include <QFile>
#include <QTest>

// The exact written form of the records: what other programs and older versions read back.
class TestJson : public QObject {
    Q_OBJECT

    static QByteArray fixture(const QString& name) {
        // Fixtures are read from the directory the build passes as ORVALIN_TEST_DATA. A missing or
        // unreadable file yields an empty array, so the comparison fails instead of the test
        // crashing.
        QFile file(QStringLiteral(ORVALIN_TEST_DATA) + "/" + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Sets most optional fields. memo.pretty.json and memo.line.json are its two encodings, so any
    // change here means rewriting both files.
    static Item sample() {
        Item item;
        item.id = "093315-gdmmxz";
        item.createdAt = "2026-03-01T00:33:15.000Z";
        item.kind = ItemKind::text;
        // The text mixes Hangul with a newline, a slash, a double quote, a tab and a backslash, so
        // one fixture pins down every escape rule at once.
        item.text = QStringLiteral("첫 줄\n둘째 줄 a/b \"q\"\t\\");
        item.source.app = "Safari";
        item.source.url = "https://x.kr/a";
        item.linkStrength = LinkStrength::strong;
        item.dir = QStringLiteral("/d/오발린 메모/x");
        item.pinned = true;
        // A fractional value checks how doubles are written.
        item.voiceSeconds = 12.5;
        item.notesId = "N1";
        item.noteTitle = "T";
        return item;
    }

private slots:
    void memoPrettyAndCompact() {
        const Item item = sample();
        const QByteArray pretty = Store::encoder.encode(item.toJson());
        const QByteArray expected = fixture("memo.pretty.json");
        QCOMPARE(pretty, expected);

        // The line encoder escapes the newline inside the text as \n, so the whole record fits on
        // one line, which the next check relies on.
        const QByteArray line = Store::lineEncoder.encode(item.toJson());
        QCOMPARE(line, fixture("memo.line.json"));
        QVERIFY(!line.contains('\n'));

        // Both read back to the same record.
        QCOMPARE(Item::decode(pretty), std::optional<Item>(item));
        // Item equality treats canonically equivalent texts as equal (see canonicalEquivalence),
        // so these checks prove the field values, not the exact bytes.
        QCOMPARE(Item::decode(line), std::optional<Item>(item));
    }

    void loneSurrogatesRoundTrip() {
        // A name kept byte for byte holds lone surrogates; they have no UTF-8 form and are written escaped.
        Item item = sample();
        // 0xDCFF is a low surrogate with no high one before it, and 0xD800 is a high one followed
        // by a slash. The emoji between them is a valid pair and stays raw UTF-8, as the expected
        // literal shows.
        item.stickyFile =
            QString("a") + QChar(0xDCFF) + QString::fromUtf8("😀") + QChar(0xD800) + QString("/b");
        // Both encoders must produce the same escaped form, so the loop runs the same checks for
        // each.
        for (const Json::Encoder& encoder : {Store::encoder, Store::lineEncoder}) {
            const QByteArray written = encoder.encode(item.toJson());
            QVERIFY(written.contains(R"("a\udcff😀\ud800\/b")"));
            QCOMPARE(Item::decode(written)->stickyFile, item.stickyFile);
        }
    }

    void emptyContextAndMinimalMemo() {
        Item item;
        item.id = "a";
        item.createdAt = "x";
        item.kind = ItemKind::photoOnly;
        item.linkStrength = LinkStrength::none;
        item.dir = "/d";
        // Unset optionals are left out, but source is still written, as {} when it is empty. The
        // keys come out sorted, the slash in dir is escaped, and photoOnly is spelled photo-only.
        QCOMPARE(
            Store::lineEncoder.encode(item.toJson()),
            QByteArray(
                R"({"createdAt":"x","dir":"\/d","id":"a","kind":"photo-only","linkStrength":"none","source":{}})"));
        // Even the pretty encoder writes an empty object as {} with no newline between the braces.
        QCOMPARE(Store::encoder.encode(SourceContext::empty().toJson()), QByteArray("{}"));
        auto back = Item::decode(Store::lineEncoder.encode(item.toJson()));
        QVERIFY(back);
        QVERIFY(back->source == SourceContext::empty());
    }

    // The record lacks the removal, pin and voice fields and carries an unknown extra key. It
    // still decodes, and each missing field reads as unset.
    void legacyObject() {
        const QByteArray legacy = QStringLiteral(R"({"createdAt":"2025-05-01T01:02:03.000Z","dir":"/old",)"
                                                 R"("id":"legacy-0001","kind":"text","linkStrength":"none",)"
                                                 R"("source":{},"text":"옛 항목","extra":[1,2]})")
                                      .toUtf8();
        auto item = Item::decode(legacy);
        QVERIFY(item);
        QCOMPARE(*item->text, QStringLiteral("옛 항목"));
        QVERIFY(!item->removedAt && !item->pinned && !item->voiceSeconds);
        QVERIFY(!item->isPinned());
    }

    // Each row pairs some bytes with whether decode should yield a memo.
    void unreadableObjects_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("readable");
        // head lacks only kind and the closing brace, so each row that uses it appends both.
        const QByteArray head = R"({"id":"a","createdAt":"t","source":{},"linkStrength":"none","dir":"/d",)";
        QTest::newRow("fine") << head + R"("kind":"voice"})" << true;
        QTest::newRow("no dir")
            << QByteArray(R"({"id":"a","createdAt":"t","source":{},"linkStrength":"none","kind":"text"})")
            << false;
        QTest::newRow("unknown kind") << head + R"("kind":"memo"})" << false;
        QTest::newRow("unknown link")
            << QByteArray(
                   R"({"id":"a","createdAt":"t","source":{},"linkStrength":"firm","dir":"/d","kind":"text"})")
            << false;
        // A string "true" is rejected where a bool is expected, so mismatched types are not
        // coerced.
        QTest::newRow("pinned as text") << head + R"("kind":"text","pinned":"true"})" << false;
        // A null optional reads as absent rather than making the record unreadable.
        QTest::newRow("pinned null") << head + R"("kind":"text","pinned":null})" << true;
        // A null required field rejects the whole record.
        QTest::newRow("id null")
            << QByteArray(
                   R"({"id":null,"createdAt":"t","source":{},"linkStrength":"none","dir":"/d","kind":"text"})")
            << false;
        // A wrong type inside the nested source object rejects the whole record.
        QTest::newRow("source app number")
            << QByteArray(
                   R"({"id":"a","createdAt":"t","source":{"app":3},"linkStrength":"none","dir":"/d","kind":"text"})")
            << false;
        QTest::newRow("seconds as text") << head + R"("kind":"voice","voiceSeconds":"3"})" << false;
        // A whole number is accepted where a fractional number is expected.
        QTest::newRow("seconds whole") << head + R"("kind":"voice","voiceSeconds":3})" << true;
        QTest::newRow("not an object") << QByteArray("[1]") << false;
        QTest::newRow("broken") << QByteArray("{\"id\":") << false;
    }
    void unreadableObjects() {
        QFETCH(QByteArray, json);
        QFETCH(bool, readable);
        QCOMPARE(Item::decode(json).has_value(), readable);
    }

    // A record is read straight into the memo when it is plain; whatever the input, the answer is the one
    // the document reader gives: the same memo, or none. Hand-made cases, then every one-byte change of a
    // full record.
    void directReadingMatchesTheDocumentReader() {
        // This is the reference path: parse into a document object, then build the memo from it.
        const auto viaDocument = [](const QByteArray& bytes) -> std::optional<Item> {
            const auto object = Json::parseObject(bytes);
            return object ? Item::fromJson(*object) : std::nullopt;
        };
        // Both readers must succeed or fail together. When both succeed, the two memos must
        // compare equal and also re-encode to identical bytes, which catches a reader that alters
        // text in a canonically equivalent way.
        const auto same = [&](const QByteArray& bytes) {
            const auto direct = Item::decode(bytes);
            const auto document = viaDocument(bytes);
            if (direct.has_value() != document.has_value())
                return false;
            if (!direct)
                return true;
            // Exactly the same texts, not only canonically equal ones.
            return *direct == *document &&
                   Store::encoder.encode(direct->toJson()) == Store::encoder.encode(document->toJson());
        };
        Item full = sample();
        // A precomposed letter followed by a combining mark is text that equality compares
        // canonically, so only the byte comparison would notice if a reader changed it.
        full.transcript = QStringLiteral("말 \u00e9\u0301");
        full.transcriptStatus = "done";
        full.photoFile = "photo.png";
        full.photoOriginalPath = "/home/u/사진.png";
        full.voiceFile = "voice.m4a";
        // Filling every timestamp and optional string means every optional key is present, so the
        // byte-changing loop below reaches each one.
        full.immediateEmailSentAt = full.digestedAt = full.removedAt = full.pinnedAt = full.editedAt =
            full.createdAt;
        full.transcriptOriginal = full.folder = full.folderId = full.stickyFile = QStringLiteral("x");
        full.modifiedAt = full.importedAt = full.createdAt;
        full.importedInitial = false;
        full.source.bundleId = "com.x";
        full.source.title = QStringLiteral("창 \"제목\"");
        const QByteArray pretty = Store::encoder.encode(full.toJson());
        // Single quotes stand for double ones, which keeps the cases readable.
        const auto json = [](const char* text) { return QByteArray(text).replace('\'', '"'); };
        const QByteArray head =
            json("{'id':'a','createdAt':'t','source':{},'linkStrength':'none','dir':'/d',");
        // Covered here: valid and invalid escapes, a raw control byte, invalid UTF-8, a duplicate
        // key, unknown nested values, an escaped key name, and numbers with a leading zero or a
        // trailing dot. Also trailing text or whitespace, a byte-order mark, a null or list
        // source, spaces between tokens, the unknown spelling photoOnly, an empty object and empty
        // input.
        const QList<QByteArray> cases = {
            pretty,
            Store::lineEncoder.encode(full.toJson()),
            head + json("'kind':'text','text':'a\\u00e9\\ud83d\\ude00\\/\\b\\f\\r\\n\\t\\'\\\\'}"),
            head + json("'kind':'text','text':'bad \\x escape'}"),
            head + json("'kind':'text','text':'raw \x01 control'}"),
            head + json("'kind':'text','text':'\xff\xfe'}"),
            head + json("'kind':'text','id':'twice'}"),
            head + json("'kind':'text','extra':{'a':[1,2.5e3,-0,true,null,{'b':'c'}]},'more':[]}"),
            head + json("'kind':'text','source':{'app':'A','extra':[1]}}"),
            head + json("'kind':'text','t\\u0065xt':'escaped key'}"),
            head + json("'kind':'voice','voiceSeconds':-1.5e-2}"),
            head + json("'kind':'voice','voiceSeconds':01}"),
            head + json("'kind':'voice','voiceSeconds':1.}"),
            head + json("'kind':'text'} trailing"),
            head + json("'kind':'text'}  \n"),
            "\xef\xbb\xbf" + head + json("'kind':'text'}"),
            json("{'id':'a','createdAt':'t','source':null,'linkStrength':'none','dir':'/d','kind':'text'}"),
            json("{'id':'a','createdAt':'t','source':[],'linkStrength':'none','dir':'/d','kind':'text'}"),
            json(" { 'id' : 'a' , 'createdAt':'t','source':{ "
                 "},'linkStrength':'none','dir':'/d','kind':'photoOnly' } "),
            "{}",
            "",
        };
        for (const QByteArray& bytes : cases)
            QVERIFY2(same(bytes), bytes.constData());
        // Every byte of the pretty record is replaced in turn by each of 11 bytes. These break
        // strings, structure, numbers and UTF-8 at every position. The explicit length 11 keeps
        // the leading NUL in the array.
        for (qsizetype i = 0; i < pretty.size(); ++i)
            for (const char c : QByteArray("\0\"\\{},:1x \x80", 11)) {
                QByteArray changed = pretty;
                changed[i] = c;
                QVERIFY2(same(changed), qPrintable(QStringLiteral("byte %1 as %2").arg(i).arg(int(c))));
            }
    }

    void derivedProperties() {
        setIsKorean(true);
        Item item = sample();
        // A createdAt that cannot be parsed falls back to the epoch, and modified falls back to
        // created while modifiedAt is unset.
        item.createdAt = "어제";
        QCOMPARE(item.created(), QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
        QCOMPARE(item.modified(), item.created());
        item.modifiedAt = "2026-01-02T03:04:05.000Z";
        QCOMPARE(item.modified(), QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC));
        // words skips text that is only whitespace and takes the trimmed transcript instead. With
        // the transcript reset too, it has no value.
        item.text = " \n \n";
        item.transcript = "  낱말 ";
        QCOMPARE(item.words(), std::optional<QString>("낱말"));
        item.transcript.reset();
        QVERIFY(!item.words());
        QCOMPARE(item.sourceTag(), QStringLiteral("오발린"));
        // A note counts as external, and its tag changes with the interface language as soon as
        // setIsKorean is called.
        item.kind = ItemKind::note;
        QVERIFY(item.isExternal() && item.isNote());
        QCOMPARE(item.sourceTag(), QStringLiteral("애플 메모"));
        setIsKorean(false);
        QCOMPARE(item.sourceTag(), QStringLiteral("Apple Notes"));
        item.kind = ItemKind::sticky;
        QCOMPARE(item.sourceTag(), QStringLiteral("Stickies"));
        item.pinned = false;
        QVERIFY(!item.isPinned());
        item.photoFile = "사진.png";
        QVERIFY(item.hasPhoto());
        // with returns a copy that has only dir replaced.
        QCOMPARE(item.with("/elsewhere").dir, QStringLiteral("/elsewhere"));
    }

    void canonicalEquivalence() {
        Item a = sample(), b = sample();
        a.text = QStringLiteral("한글");
        // Precomposed syllables equal their jamo sequence, but a trailing space or an unset text
        // makes the memos differ.
        b.text = QString::fromUtf16(u"\u1112\u1161\u11AB\u1100\u1173\u11AF"); // the same, decomposed
        QVERIFY(a == b);
        b.text = QStringLiteral("한글 ");
        QVERIFY(a != b);
        b.text.reset();
        QVERIFY(a != b);
    }

    void sortedKeyOrder() {
        // Case does not count, digit runs count by value, and ties fall back to the code units.
        Json::Object o{{"b10", 1}, {"b9", 2}, {"B1", 3}, {"a", 4}, {"A", 5}};
        // The three flags are pretty, sorted keys and escaped slashes, as the outputs below show.
        const Json::Encoder sortedCompact{false, true, true}, plain{false, false, false},
            prettyUnsorted{true, false, true};
        // A and a tie when case is ignored, so code units decide and uppercase comes first. B1
        // precedes b9 because 1 < 9, and b9 precedes b10 because the digit runs compare as 9 < 10.
        QCOMPARE(sortedCompact.encode(Json::Value(o)), QByteArray(R"({"A":5,"a":4,"B1":3,"b9":2,"b10":1})"));
        // Unsorted keeps insertion order; slashes can stay plain; nested lists pretty-print one per line.
        Json::Object nested{{"z", Json::Array{Json::Value(1), Json::Value("x/y")}}, {"a", Json::Array{}}};
        QCOMPARE(plain.encode(Json::Value(nested)), QByteArray(R"({"z":[1,"x/y"],"a":[]})"));
        // Pretty output uses a two-space indent and " : " between key and value. Each list element
        // gets its own line, and an empty list stays [].
        QCOMPARE(prettyUnsorted.encode(Json::Value(nested)),
                 QByteArray("{\n  \"z\" : [\n    1,\n    \"x\\/y\"\n  ],\n  \"a\" : []\n}"));
        QCOMPARE(Json::quoted(QString(QChar(0x01)) + "\r\b\f"), QByteArray(R"("\u0001\r\b\f")"));
        QCOMPARE(plain.encode(Json::Value(0.1)), QByteArray("0.1"));
        // Doubles take their shortest form, and an integral value has no fraction.
        QCOMPARE(plain.encode(Json::Value(3.0)), QByteArray("3"));
    }

    void mailPending() {
        const QDateTime t0 = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
        // first starts the count at 1 and sets since and lastAttempt to the same time.
        MailPending p = MailPending::first(t0, QString("a.eml"), QString("timeout"));
        QCOMPARE(p.attempts, 1);
        QCOMPARE(p.since, p.lastAttempt);
        // failedAgain adds one attempt and keeps since. Given nullopt, it keeps the earlier outbox
        // file, and it replaces the reason.
        MailPending q = p.failedAgain(t0.addSecs(60), std::nullopt, QString("http 500"));
        QCOMPARE(q.since, p.since);
        QCOMPARE(q.attempts, 2);
        QCOMPARE(*q.outboxFile, QStringLiteral("a.eml"));
        QCOMPARE(*q.reason, QStringLiteral("http 500"));
        QCOMPARE(Store::lineEncoder.encode(q.toJson()),
                 QByteArray(R"({"attempts":2,"lastAttempt":"2026-01-01T00:01:00.000Z","outboxFile":"a.eml",)"
                            R"("reason":"http 500","since":"2026-01-01T00:00:00.000Z"})"));
        // fromJson rejects a record with no attempts count, or with a fractional one.
        QVERIFY(!MailPending::fromJson(QJsonObject{{"since", "a"}, {"lastAttempt", "b"}}));
        QVERIFY(!MailPending::fromJson(QJsonObject{{"since", "a"}, {"lastAttempt", "b"}, {"attempts", 1.5}}));
    }
};

// No widgets are used, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
