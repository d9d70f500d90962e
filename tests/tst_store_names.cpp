/*
 * Checks how the store turns items into file and folder names: free text is sanitized into a name
 * part, every name is kept within 255 UTF-8 bytes, short ids and id hints are taken from ids and
 * folder names, and day folders for memos, notes and stickies are built from the creation time in
 * ICU's default time zone. Slots that need store roots open a ScratchStore first. The daylight
 * saving slot swaps the default zone and sets Asia/Seoul again before comparing. The data-driven
 * slots pair a _data table with a body that fetches each row and compares.
 */
#include "store_fixture.h"

#include "foundation/ItemNames.h"
#include "foundation/Text.h"

#include <QTest>

#include <unicode/timezone.h>

class TestStoreNames : public QObject {
    Q_OBJECT

    static Item at(const QString& id, ItemKind kind, const QString& createdAt = "2026-03-01T00:33:15.000Z") {
        // Only id, kind and creation time are set, so a folder name comes from these plus whatever
        // a case adds, such as a title, folder or text.
        Item item;
        item.id = id;
        item.kind = kind;
        item.createdAt = createdAt;
        return item;
    }

private slots:
    void sanitize_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("max");
        QTest::addColumn<QString>("expected");
        QTest::newRow("colon slash blanks") << QStringLiteral(" 장보기: 우유/달걀\n\n 내일   아침 ") << 40
                                            << QStringLiteral("장보기- 우유-달걀 내일 아침");
        QTest::newRow("leading dots") << QStringLiteral("..숨김 파일") << 40 << QStringLiteral("숨김 파일");
        // Nothing is left once leading dots are stripped, so the fallback passed to sanitize
        // ("없음") is returned, as it is for a name made only of blanks.
        QTest::newRow("only dots") << QStringLiteral("..") << 40 << QStringLiteral("없음");
        QTest::newRow("only blanks") << QStringLiteral(" \n\t ") << 40 << QStringLiteral("없음");
        // With max 4 the cut keeps "abc.", and the dot now at the end is dropped, leaving "abc".
        QTest::newRow("trailing dots after cut") << QStringLiteral("abc. def") << 4 << QStringLiteral("abc");
        QTest::newRow("format chars")
            << QString::fromUtf16(u"a\u200Bb\u0007c") << 40 << QStringLiteral("a b c");
        // The limit counts characters, so 60 syllables become the first 40.
        QTest::newRow("60 syllables") << QString(60, QChar(0xAC00)) << 40 << QString(40, QChar(0xAC00));
        // A decomposed jamo sequence comes back as one composed syllable, so the result is in NFC.
        QTest::newRow("decomposed") << QString::fromUtf16(u"\u1112\u1161\u11AB") << 40
                                    << QStringLiteral("한");
    }
    void sanitize() {
        QFETCH(QString, text);
        QFETCH(int, max);
        QFETCH(QString, expected);
        const QString name = ItemNames::sanitize(text, max, QStringLiteral("없음"));
        QCOMPARE(name, expected);
        // Whatever the row, no slash survives; the first row shows '/' and ':' becoming '-'.
        QVERIFY(!name.contains(u'/'));
    }

    void namesFitInBytes() {
        // 40 flags are 320 bytes: the name is cut at a whole character, not inside a flag.
        const QString family = QString::fromUtf16(u"\U0001F1F0\U0001F1F7");
        QString title;
        for (int i = 0; i < 40; ++i)
            title += family;
        const QString name = ItemNames::sanitize(title, 40, "x");
        QVERIFY(name.toUtf8().size() <= 255);
        // Each flag is two 4-byte code points, so 8 bytes: 31 flags are 248 bytes, and a 32nd
        // would make 256, over 255.
        QCOMPARE(name, QString(family).repeated(31));

        Item note = at("n-" + QString(60, u'z'), ItemKind::note);
        note.noteTitle = title;
        note.folder = title;
        // Both the short form (six-character tail) and the full form (whole id in parentheses) are
        // checked, and so is the parent part built from the folder.
        for (bool full : {false, true}) {
            const QString path = ItemNames::folder(note, full);
            const QStringList parts = path.split(u'/');
            QVERIFY(parts.last().toUtf8().size() <= 255);
            QVERIFY(parts.at(parts.size() - 2).toUtf8().size() <= 255);
            QVERIFY(parts.last().endsWith("(" + (full ? note.id : QStringLiteral("zzzzzz")) + ")"));
            // The grapheme count does not change under NFC, so the cut left no split or decomposed
            // character.
            QCOMPARE(graphemeCount(parts.last()), graphemeCount(nfc(parts.last())));
        }
        // A 300-character stem is cut so that the whole photo name, extension included, is exactly
        // 255 bytes.
        QCOMPARE(ItemFile::photo(QString(300, u'a')).toUtf8().size(), 255);
    }

    void ids_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("shortID");
        QTest::newRow("own") << "093315-gdmmxz"
                             << "gdmmxz";
        QTest::newRow("note") << "n-abcdef0123"
                              << "abcdef";
        QTest::newRow("sticky") << "s-4f1a2b-1"
                                << "4f1a2b";
        QTest::newRow("short note") << "n-ab"
                                    << "ab";
        // When the part after the dash is shorter than six, the row expects the letters on both
        // sides joined, "abcde", not just the tail.
        QTest::newRow("tail too short") << "abc-de"
                                        << "abcde";
        QTest::newRow("no letters") << "---"
                                    << "";
        QTest::newRow("Hangul tail") << QStringLiteral("x-가나다") << QStringLiteral("가나다");
    }
    void ids() {
        QFETCH(QString, id);
        QFETCH(QString, shortID);
        QCOMPARE(ItemNames::shortID(id), shortID);
    }

    void idHints() {
        // A six-character tag in parentheses gives only a short id; a dashed id, in parentheses or
        // bare, gives the full id.
        auto hint = ItemNames::idHint(QStringLiteral("09.33 텍스트 메모 (gdmmxz)"));
        QCOMPARE(hint.shortID, std::optional<QString>("gdmmxz"));
        QVERIFY(!hint.full);
        hint = ItemNames::idHint(QStringLiteral("09.33 텍스트 메모 (093315-gdmmxz)"));
        QCOMPARE(hint.full, std::optional<QString>("093315-gdmmxz"));
        hint = ItemNames::idHint("131637-np7nc8");
        QCOMPARE(hint.full, std::optional<QString>("131637-np7nc8"));
        QVERIFY(!hint.shortID);
    }

    void folders() {
        ScratchStore store;
        const QString day = Store::orvalinRoot() + "/2026-03-01/";
        // The default zone's +9 hour offset turns 00:33:15Z into 09.33 on the same day.
        QCOMPARE(ItemNames::folder(at("093315-gdmmxz", ItemKind::text)),
                 day + QStringLiteral("09.33 텍스트 메모 (gdmmxz)"));
        QCOMPARE(ItemNames::folder(at("093316-vvvvvv", ItemKind::voice)),
                 day + QStringLiteral("09.33 음성 메모 (vvvvvv)"));
        QCOMPARE(ItemNames::folder(at("093317-pppppp", ItemKind::photoOnly)),
                 day + QStringLiteral("09.33 사진만 (pppppp)"));
        QCOMPARE(ItemNames::folder(at("093317-pppppp", ItemKind::photoOnly), true),
                 day + QStringLiteral("09.33 사진만 (093317-pppppp)"));

        Item note = at("n-abcdef0123456789abcd", ItemKind::note);
        note.noteTitle = QStringLiteral("장보기: 우유와 달걀\n둘째 줄");
        note.folder = QStringLiteral("가게/메모");
        // Newlines in the title become one space, ':' and '/' become '-', and the note folder sits
        // under the note root, then its sanitized folder, then date plus title.
        QCOMPARE(ItemNames::folder(note),
                 Store::appleNotesRoot() +
                     QStringLiteral("/가게-메모/2026-03-01 장보기- 우유와 달걀 둘째 줄 (abcdef)"));
        Item bare = at("n-abcdef0123456789abcd", ItemKind::note);
        // With no title and no folder the fallbacks "메모" and "제목 없음" are used.
        QCOMPARE(ItemNames::folder(bare),
                 Store::appleNotesRoot() + QStringLiteral("/메모/2026-03-01 제목 없음 (abcdef)"));

        Item sticky = at("s-4f1a2b0000000000000000", ItemKind::sticky);
        sticky.text = QStringLiteral("\n  전화할 곳 \n인쇄소");
        // A sticky is named from the first non-blank line of its text, trimmed; with no text it
        // falls back to "빈 스티커".
        QCOMPARE(ItemNames::folder(sticky),
                 Store::stickiesRoot() + QStringLiteral("/2026-03-01 전화할 곳 (4f1a2b)"));
        sticky.text.reset();
        QCOMPARE(ItemNames::folder(sticky),
                 Store::stickiesRoot() + QStringLiteral("/2026-03-01 빈 스티커 (4f1a2b)"));

        // An unreadable creation time files the memo under the 1970 instant in the machine's zone.
        QCOMPARE(ItemNames::folder(at("x-abcdef", ItemKind::text, "soon")),
                 Store::orvalinRoot() + QStringLiteral("/1970-01-01/09.00 텍스트 메모 (abcdef)"));
    }

    void daylightSavingZone() {
        ScratchStore store;
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("America/New_York"));
        // 07:30 UTC on the day clocks move forward is 03:30 daylight time; the 1970 instant is the evening
        // before.
        const QString spring =
            ItemNames::folder(at("033000-abcdef", ItemKind::text, "2026-03-08T07:30:00.000Z"));
        const QString winter =
            ItemNames::folder(at("063000-abcdef", ItemKind::text, "2026-03-08T06:30:00.000Z"));
        const QString epoch = ItemNames::folder(at("x-abcdef", ItemKind::voice, "soon"));
        const Item made = Store::newItem(QDateTime(QDate(2026, 7, 1), QTime(16, 5, 9), Qt::UTC),
                                         ItemKind::text, SourceContext::empty(), LinkStrength::none);
        // The default zone is restored before any compare, so a failing compare cannot leave New
        // York time to later slots.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Asia/Seoul"));
        QCOMPARE(spring, Store::orvalinRoot() + QStringLiteral("/2026-03-08/03.30 텍스트 메모 (abcdef)"));
        // 06:30Z comes before the change at 07:00Z, so standard time at UTC-5 applies, giving
        // 01:30.
        QCOMPARE(winter, Store::orvalinRoot() + QStringLiteral("/2026-03-08/01.30 텍스트 메모 (abcdef)"));
        // The 1970 instant at UTC-5 is 19:00 on 1969-12-31.
        QCOMPARE(epoch, Store::orvalinRoot() + QStringLiteral("/1969-12-31/19.00 음성 메모 (abcdef)"));
        // 16:05:09Z in July is 12:05:09 daylight time (UTC-4), and this sets both the id prefix
        // and the folder's day and time.
        QVERIFY(made.id.startsWith("120509-"));
        QVERIFY(made.dir.contains("/2026-07-01/12.05 "));
    }

    void firstLines() {
        // Blank lines are skipped and the first line with text is trimmed; all-blank text and no
        // text both give nullopt.
        QCOMPARE(ItemNames::firstLine(QStringLiteral("\n \t\n  둘째 \n셋째")),
                 std::optional<QString>("둘째"));
        QVERIFY(!ItemNames::firstLine(QStringLiteral(" \n\n")));
        QVERIFY(!ItemNames::firstLine(std::nullopt));
        // A carriage return and line feed pair stays inside the line.
        QCOMPARE(ItemNames::firstLine(QStringLiteral("a\r\nb")), std::optional<QString>("a\r\nb"));
    }

    void layoutAndFiles() {
        ScratchStore store;
        // Only a path below a day folder of the memo root, or below the sticky root, counts as new
        // layout; the root itself and item-root folders of the earlier layout do not.
        QVERIFY(Store::isInNewLayout(Store::orvalinRoot() + "/2026-03-01/x"));
        QVERIFY(Store::isInNewLayout(Store::stickiesRoot() + "/x"));
        QVERIFY(!Store::isInNewLayout(Store::orvalinRoot()));
        QVERIFY(!Store::isInNewLayout(Store::itemsRoot() + "/2026-03-01/131637-np7nc8"));
        // The extension is lower-cased, and an empty one falls back to png.
        QCOMPARE(ItemFile::photo("PNG"), QStringLiteral("사진.png"));
        QCOMPARE(ItemFile::photo(""), QStringLiteral("사진.png"));
        QCOMPARE(ItemFile::image(2, "PNG"), QStringLiteral("그림 2.png"));
        QCOMPARE(ItemFile::memo, QStringLiteral("메모.txt"));
        QCOMPARE(ItemFile::transcript, QStringLiteral("받아쓴 글.txt"));
        QCOMPARE(Store::jsonlURL(), dataDir() + "/items/items.jsonl");
    }
};

QTEST_GUILESS_MAIN(TestStoreNames)
#include "tst_store_names.moc"
