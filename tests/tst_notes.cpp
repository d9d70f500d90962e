// Apple Notes import: replies and dates, the AppleScript and fixture sources, the importer, the sync, the
// import window and its place in the application.

#include "browser/DetailWindow.h"
#include "foundation/Dates.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "imports/AppleScriptReply.h"
#include "imports/NotesAppleScriptSource.h"
#include "imports/NotesFixtureSource.h"
#include "imports/NotesImportWindow.h"
#include "imports/NotesImporter.h"
#include "imports/NotesParse.h"
#include "imports/NotesSync.h"
#include "platform/AppStyle.h"
#include "platform/Dispatch.h"
#include "shell_fixture.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <atomic>

using D = AppleEventDescriptor;
using Strings = QStringList;

// Registers these types with Qt's meta-type system, so QTest data columns and QFETCH can carry
// descriptors, optional descriptors and optional dates; without it the addColumn calls below would
// not compile.
Q_DECLARE_METATYPE(AppleEventDescriptor)
Q_DECLARE_METATYPE(std::optional<AppleEventDescriptor>)
Q_DECLARE_METATYPE(std::optional<QDateTime>)

namespace {

// Folder ids p1 and p2 and note ids from FixtureNotesSource::sample; after a fixture import p101,
// p102 and p201 are in the index, while p103 and p901 never are.
const QString p1 = QStringLiteral("x-coredata://F/ICFolder/p1");
const QString p2 = QStringLiteral("x-coredata://F/ICFolder/p2");
const QString p101 = QStringLiteral("x-coredata://N/ICNote/p101");
const QString p102 = QStringLiteral("x-coredata://N/ICNote/p102");
const QString p103 = QStringLiteral("x-coredata://N/ICNote/p103");
const QString p201 = QStringLiteral("x-coredata://N/ICNote/p201");
const QString p901 = QStringLiteral("x-coredata://N/ICNote/p901");

// Wraps each text in a string descriptor and returns them as one list descriptor in the same
// order; an empty input gives an empty list.
D strs(const Strings& texts) {
    QList<D> items;
    for (const QString& text : texts)
        items.append(D::string(text));
    return D::list(items);
}

D ls(const QList<D>& items) {
    return D::list(items);
}

// Reads the wall-clock time in the named IANA zone and converts it to UTC, so it compares equal
// with the parser's UTC results. Example: Asia/Seoul 2026-10-15 21:06:12 is 12:06:12 UTC, and
// America/New_York on the same evening is 01:06:12 UTC the next day.
QDateTime zoned(const QString& zone, int y, int mo, int d, int h, int mi, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone(zone.toUtf8())).toUTC();
}

// Writes a shell script and makes it owner-executable so ScriptRunner can launch it. A failing
// QVERIFY here returns only from this helper, but the calling test is still marked failed.
void writeScript(const QString& path, const QByteArray& body) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body);
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// The stand-in runner of tests/data, with its call record in the named file; answers that file's path.
QString useNotesRunner(const QTemporaryDir& dir, const QString& name) {
    // The runner process started later inherits this environment variable and writes each call to
    // this path, so tests can read back what was sent.
    const QString calls = dir.filePath(name);
    qputenv("NOTES_CALLS", QFile::encodeName(calls));
    // The runner path is static, so every later exchange uses this script until init() resets it
    // before the next test.
    ScriptRunner::runnerPath = QStringLiteral(ORVALIN_TEST_DATA "/notes-osascript");
    return calls;
}

// The "meta.json" files below the Apple Notes root.
int importedNotesOnDisk() {
    int count = 0;
    // Counts the meta files recursively, so the result is the number of note directories on disk.
    QDirIterator it(Store::appleNotesRoot(), {ItemFile::meta}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

Item imported(const QString& notesId) {
    // Looks the note up by its Notes id; an id that was never imported gives a default-constructed
    // Item.
    return NotesImporter::index().value(notesId);
}

// Builds an expected result in the argument order new, updated, unchanged, locked, removed, seen;
// cancelled and finishedFolders keep their defaults and are checked separately.
NotesImportResult counts(int added, int updated, int unchanged, int locked, int removed, int seen) {
    NotesImportResult r;
    r.new_ = added;
    r.updated = updated;
    r.unchanged = unchanged;
    r.locked = locked;
    r.skippedRemoved = removed;
    r.seen = seen;
    return r;
}

// Comparing text instead of the struct makes a failed comparison print all six counts at once.
QString dump(const NotesImportResult& r) {
    return QStringLiteral("new %1 updated %2 unchanged %3 locked %4 removed %5 seen %6")
        .arg(r.new_)
        .arg(r.updated)
        .arg(r.unchanged)
        .arg(r.locked)
        .arg(r.skippedRemoved)
        .arg(r.seen);
}

#define COMPARE_RESULT(actual, expected) QCOMPARE(dump(actual), dump(expected))

// Hands over every stored note whatever the date asked, as a Notes that ignored the filter would.
struct UnfilteredSource : FixtureNotesSource {
    using FixtureNotesSource::FixtureNotesSource;
    // Drops the date it is given, so the importer itself must leave out notes that are not newer
    // than the window start.
    QList<NoteRecord> notes(const QString& folderId, const QString& name,
                            const std::optional<QDateTime>&) override {
        return FixtureNotesSource::notes(folderId, name, std::nullopt);
    }
};

// Every single-note read throws a failed error with this message, while folders and folder lists
// still come from the fixture; refreshOneNote checks how the message is carried through.
struct FailingSource : FixtureNotesSource {
    using FixtureNotesSource::FixtureNotesSource;
    std::optional<NoteRecord> note(const QString&, const std::optional<QDateTime>&) override {
        throw NotesError::failed(QStringLiteral("-1728 gone"));
    }
};

} // namespace

// Slots run in declaration order. Before each one, init() gives the test its own log file and a
// runner path that does not exist.
class TestNotes : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    // Incremented by each init(); it names the per-test log files and offsets the ShellApp numbers
    // (100 plus, 200 plus) so every application instance gets a distinct one.
    int logNumber = 0;
    // A fixed clock; the fixture's dates and every expected timestamp are taken relative to it.
    const QDateTime now = utc(2026, 12, 14, 0, 0);

private slots:
    // Expected user-facing texts are Korean throughout; statusTexts switches to English briefly
    // and back.
    void initTestCase() { setIsKorean(true); }
    void cleanupTestCase() { drainLog(); }
    void init() {
        // A fresh log per test means each logText() check sees only that test's lines.
        setLogURL(dir.filePath(QStringLiteral("log-%1.log").arg(++logNumber)));
        // This file is never created, so any AppleScript exchange fails with "AppleScript
        // unavailable" unless a test installs a runner; withoutARunnerEveryExchangeFails and
        // windowRefusedAndFailed depend on this.
        ScriptRunner::runnerPath = dir.filePath(QStringLiteral("no-osascript"));
    }

    // ---- Records and errors

    void valuesCompareWhole() {
        // Errors compare by both kind and message: the same message matches, while a different
        // message or a different kind does not.
        QCOMPARE(NotesError::failed("a"), NotesError::failed("a"));
        QVERIFY(!(NotesError::failed("a") == NotesError::failed("b")));
        QVERIFY(!(NotesError::failed("a") == NotesError::denied()));
        QCOMPARE(NotesError::denied(), NotesError::denied());
        // A record built from only an id and a name leaves both dates, the locked flag and the
        // body empty.
        const NoteRecord bare{QStringLiteral("n"), QStringLiteral("t")};
        QVERIFY(!bare.created && !bare.modified && !bare.plaintext);
        NoteRecord withBody = bare;
        // A present but empty body is not equal to an absent one, so equality looks at whether the
        // optional is set and not only at its text.
        withBody.plaintext = QString();
        QVERIFY(!(bare == withBody));
        NoteRecord withDate = bare;
        withDate.modified = now;
        QVERIFY(!(bare == withDate));
    }

    // ---- Replies

    void records_data() {
        // The reply holds five parallel lists (ids, names, creation dates, modification dates,
        // locked flags). Bodies are an optional separate list matched to notes by position.
        QTest::addColumn<D>("reply");
        QTest::addColumn<std::optional<D>>("bodies");
        QTest::addColumn<Strings>("ids");
        QTest::addColumn<Strings>("texts"); // "-" for no body
        QTest::addColumn<QList<bool>>("locked");
        // Three null descriptors: none of them parses as a date, so the records here carry no
        // dates.
        const D dates = ls({D(), D(), D()});
        // The locked flags false, "no" and true mark only the third note as locked.
        const D three = ls({strs({"idA", "idB", "idC"}), strs({"가게 메모", "Shopping", "잠긴 것"}), dates,
                            dates, ls({D::boolean(false), D::string("no"), D::boolean(true)})});
        // The locked third note gets no body even though "c" sits at its position; the unlocked
        // notes take "a" and "b" by index.
        QTest::newRow("three notes, locked body never taken")
            << three << std::optional<D>(strs({"a", "b", "c"})) << Strings{"idA", "idB", "idC"}
            << Strings{"a", "b", "-"} << QList<bool>{false, false, true};
        // With no bodies reply every note is still returned, and each plaintext stays absent.
        QTest::newRow("no bodies reply") << three << std::optional<D>() << Strings{"idA", "idB", "idC"}
                                         << Strings{"-", "-", "-"} << QList<bool>{false, false, true};
        // A bodies list shorter than the notes gives a body only where one exists: index 0 gets
        // "a", and the other notes come back without one.
        QTest::newRow("short bodies")
            << three << std::optional<D>(strs({"a"})) << Strings{"idA", "idB", "idC"}
            << Strings{"a", "-", "-"} << QList<bool>{false, false, true};
        // Three ids but only two names gives two records: the record count follows the shortest of
        // the five lists.
        QTest::newRow("shortest metadata list wins")
            << ls({strs({"x", "y", "z"}), strs({"1", "2"}), dates, dates, ls({D(), D(), D()})})
            << std::optional<D>() << Strings{"x", "y"} << Strings{"-", "-"} << QList<bool>{false, false};
        // The middle id is a list and not text, so that entry is dropped together with its "1"
        // flag; x and z keep their own flags, "TRUE" and the Korean word, which both read as true.
        QTest::newRow("an id that is no text is skipped")
            << ls({ls({D::string("x"), ls({}), D::string("z")}), strs({"1", "2", "3"}), dates, dates,
                   ls({D::string("TRUE"), D::string("1"), D::string("참")})})
            << std::optional<D>() << Strings{"x", "z"} << Strings{"-", "-"} << QList<bool>{true, true};
        // A reply with only four lists, lacking the locked list, yields no records at all.
        QTest::newRow("four lists") << ls({strs({"x"}), strs({"1"}), dates, dates}) << std::optional<D>()
                                    << Strings{} << Strings{} << QList<bool>{};
        // A reply that is not a list yields no records.
        QTest::newRow("not a list") << D::string("x") << std::optional<D>() << Strings{} << Strings{}
                                    << QList<bool>{};
    }
    // Each record must carry the folder id and name passed in here, whatever the reply holds.
    void records() {
        QFETCH(D, reply);
        QFETCH(std::optional<D>, bodies);
        QFETCH(Strings, ids);
        QFETCH(Strings, texts);
        QFETCH(QList<bool>, locked);
        const QList<NoteRecord> got =
            NotesParse::records(reply, bodies, QStringLiteral("f"), QStringLiteral("폴더"));
        Strings gotIds, gotTexts;
        QList<bool> gotLocked;
        for (const NoteRecord& r : got) {
            gotIds << r.id;
            // "-" stands for an absent body; a present empty body would show up as an empty string
            // instead.
            gotTexts << r.plaintext.value_or(QStringLiteral("-"));
            gotLocked << r.locked;
            QCOMPARE(r.folderId, QStringLiteral("f"));
            QCOMPARE(r.folder, QStringLiteral("폴더"));
        }
        QCOMPARE(gotIds, ids);
        QCOMPARE(gotTexts, texts);
        QCOMPARE(gotLocked, locked);
    }

    void foldersLeaveTheTrashOut() {
        // Each folder entry is id, name and note count. The trash is recognised after trimming
        // ("Recently Deleted\n") and in Korean, but the match is case-sensitive, so "recently
        // deleted" is kept. Names are kept untrimmed, and an entry without a count ("e") is
        // dropped.
        const D reply = ls({ls({D::string("a"), D::string("Recently Deleted\n"), D::integer(4)}),
                            ls({D::string("b"), D::string(" 일 "), D::integer(2)}),
                            ls({D::string("c"), D::string("최근 삭제된 항목"), D::integer(1)}),
                            ls({D::string("d"), D::string("recently deleted"), D::integer(7)}),
                            ls({D::string("e"), D::string("두 칸")})});
        QCOMPARE(NotesParse::folders(reply),
                 (QList<NoteFolder>{{"b", " 일 ", 2}, {"d", "recently deleted", 7}}));
        // A reply that is not a list gives no folders.
        QVERIFY(NotesParse::folders(D::string("x")).isEmpty());
        // Composed or not, the Korean trash name is one.
        QVERIFY(NotesParse::isTrashFolder(nfd(QStringLiteral("최근 삭제된 항목"))));
    }

    void booleans_data() {
        QTest::addColumn<std::optional<D>>("reply");
        QTest::addColumn<bool>("value");
        // No reply reads as false.
        QTest::newRow("none") << std::optional<D>() << false;
        QTest::newRow("true") << std::optional<D>(D::boolean(true)) << true;
        QTest::newRow("false") << std::optional<D>(D::boolean(false)) << false;
        // These strings read as true; "YES" shows that the match ignores case.
        for (const char* text : {"true", "YES", "1", "참"})
            QTest::newRow(text) << std::optional<D>(D::string(QString::fromUtf8(text))) << true;
        // QTest needs a non-empty row name, so the empty string's row is called "empty".
        for (const char* text : {"", "no", "2", "거짓"})
            QTest::newRow(text[0] ? text : "empty")
                << std::optional<D>(D::string(QString::fromUtf8(text))) << false;
        // An integer is read through its text, so 1 becomes "1" and then true.
        QTest::newRow("integer 1 as its text") << std::optional<D>(D::integer(1)) << true;
        // A list is neither a boolean nor text, so it reads as false.
        QTest::newRow("list") << std::optional<D>(ls({})) << false;
    }
    void booleans() {
        QFETCH(std::optional<D>, reply);
        QFETCH(bool, value);
        QCOMPARE(NotesParse::boolean(reply), value);
    }

    // ---- Dates

    void dates_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("zone");
        QTest::addColumn<std::optional<QDateTime>>("when");
        // Every row runs in both zones: the text is read as wall time in the zone passed to
        // parseDate, so the same text gives a different UTC instant in each.
        for (const QString zone : {QStringLiteral("Asia/Seoul"), QStringLiteral("America/New_York")}) {
            const auto at = [&](int y, int mo, int d, int h, int mi, int s) {
                return std::optional<QDateTime>(zoned(zone, y, mo, d, h, mi, s));
            };
            // The zone prefix keeps the row names unique across the two passes.
            const QByteArray z = zone.toUtf8() + " ";
            QTest::newRow(z + "korean afternoon")
                << "2026년 10월 3일 토요일 오후 9:06:12" << zone << at(2026, 10, 3, 21, 6, 12);
            // The morning marker with hour 12 means hour 0, so 12:05 becomes 00:05.
            QTest::newRow(z + "korean 12 am")
                << "2026년 10월 15일 목요일 오전 12:05:00" << zone << at(2026, 10, 15, 0, 5, 0);
            // The afternoon marker with hour 12 stays 12. The weekday is optional, and missing
            // seconds become 0.
            QTest::newRow(z + "korean noon, no seconds")
                << "2026년 10월 15일 오후 12:30" << zone << at(2026, 10, 15, 12, 30, 0);
            // Without a marker the hour is read on a 24-hour clock.
            QTest::newRow(z + "korean 24 hour") << "2026년 3월 8일 14:05" << zone << at(2026, 3, 8, 14, 5, 0);
            QTest::newRow(z + "english")
                << "Thursday, October 15, 2026 at 9:06:12 PM" << zone << at(2026, 10, 15, 21, 6, 12);
            // A narrow no-break space (U+202F) before PM is accepted like a plain space.
            QTest::newRow(z + "english narrow space")
                << QString("Thursday, October 15, 2026 at 9:06:12") + QChar(0x202F) + "PM" << zone
                << at(2026, 10, 15, 21, 6, 12);
            // Surrounding whitespace and a trailing newline are trimmed before matching.
            QTest::newRow(z + "english, no seconds") << " Monday, March 9, 2026 at 2:30 AM\n"
                                                     << zone << at(2026, 3, 9, 2, 30, 0);
            QTest::newRow(z + "english, no weekday")
                << "October 15, 2026 at 9:06:12 AM" << zone << at(2026, 10, 15, 9, 6, 12);
        }
        // An ISO-style text fits neither the Korean nor the English form, so it gives no date.
        QTest::newRow("neither") << "2026-10-15 21:06"
                                 << "Asia/Seoul" << std::optional<QDateTime>();
        // Extra words after a valid date reject the whole text, so the pattern must match to the
        // end.
        QTest::newRow("english with trailing words") << "Thursday, October 15, 2026 at 9:06:12 PM later"
                                                     << "Asia/Seoul" << std::optional<QDateTime>();
    }
    void dates() {
        QFETCH(QString, text);
        QFETCH(QString, zone);
        QFETCH(std::optional<QDateTime>, when);
        QCOMPARE(NotesParse::parseDate(text, zone), when);
    }

    void dateDescriptors() {
        // A date descriptor carries the exact instant, down to the 250 milliseconds.
        const QDateTime exact = utc(2026, 9, 1, 8, 30, 5).addMSecs(250);
        QCOMPARE(NotesParse::date(D::date(exact)), exact);
        // A date known by its text is read in the machine's zone (Korea time in the tests).
        QCOMPARE(NotesParse::date(D::dateText("2026년 9월 1일 화요일 오전 8:30:00")),
                 utc(2026, 8, 31, 23, 30));
        // Text that does not parse, no descriptor, and a boolean each give no date rather than an
        // error.
        QCOMPARE(NotesParse::date(D::string("not a date")), std::nullopt);
        QCOMPARE(NotesParse::date(std::nullopt), std::nullopt);
        QCOMPARE(NotesParse::date(D::boolean(true)), std::nullopt);
    }

    // ---- Replies as the runner writes them

    void sourceFormReplies() {
        // Source form as the runner prints it: braces for lists, backslash escapes inside quotes,
        // date "…" and missing value. The escapes decode to the id n"2 and a name with a single
        // backslash. The dates decode to an English creation date and a Korean modification date
        // for the first note, and missing value plus an unparseable date for the second.
        const D reply = D::fromSourceForm(QStringLiteral(
            "{{\"x-coredata://1\", \"n\\\"2\"}, {\"첫 \\\\ 메모\", \"Two\"}, "
            "{date \"Thursday, October 15, 2026 at 9:06:12 PM\", missing value}, "
            "{date \"2026년 10월 3일 토요일 오후 9:06:12\", date \"garbage\"}, {false, true}}"));
        // The second body text is ignored because that note is locked; the line break inside the
        // first quoted body is kept.
        const QList<NoteRecord> got = NotesParse::records(
            reply, D::fromSourceForm(QStringLiteral("{\"line one\nline two\", \"locked\"}")), "f", "F");
        QCOMPARE(got.size(), 2);
        QCOMPARE(got[0].id, QStringLiteral("x-coredata://1"));
        QCOMPARE(got[1].id, QStringLiteral("n\"2"));
        QCOMPARE(got[0].name, QStringLiteral("첫 \\ 메모"));
        // The date text is read in the machine's zone, Korea time in the tests, so it equals the
        // Seoul reading.
        QCOMPARE(got[0].created, zoned("Asia/Seoul", 2026, 10, 15, 21, 6, 12));
        QCOMPARE(got[0].modified, zoned("Asia/Seoul", 2026, 10, 3, 21, 6, 12));
        // Both missing value and a date that fails to parse leave the date absent.
        QVERIFY(!got[1].created && !got[1].modified);
        QCOMPARE(got[0].plaintext, QStringLiteral("line one\nline two"));
        QVERIFY(got[1].locked && !got[1].plaintext);

        // The third entry holds a name:"x" record item and only two items, so it is dropped; the
        // trash entry is dropped as well.
        const D folders = D::fromSourceForm(QStringLiteral(
            "{{\"id1\", \"Notes\", 12}, {\"id2\", \"Recently Deleted\", 3}, {name:\"x\", 2}}"));
        QCOMPARE(NotesParse::folders(folders), (QList<NoteFolder>{{"id1", "Notes", 12}}));
        QCOMPARE(D::fromSourceForm(QStringLiteral("{}")).numberOfItems(), 0);
        // Empty text parses to a null descriptor, not to an empty list.
        QCOMPARE(D::fromSourceForm(QString()).descriptorType(), D::typeNull);
        // A number, a negative real, a class reference and a string each count as one item.
        QCOMPARE(D::fromSourceForm(QStringLiteral("{1, -2.5, «class xyz» of application \"Notes\", \"end\"}"))
                     .numberOfItems(),
                 4);
    }

    // ---- AppleScript source

    void scriptTexts() {
        // The C++ literal is a\"b; quoting doubles the backslash, escapes the quote and wraps the
        // whole text in quotes.
        QCOMPARE(NotesParse::quote(QStringLiteral("a\\\"b")), QStringLiteral("\"a\\\\\\\"b\""));
        // With no date the reference covers the whole folder, and the quote in the folder id is
        // escaped.
        QCOMPARE(AppleScriptNotesSource::notesReference("f\"1", std::nullopt, now),
                 QStringLiteral("(every note of folder id \"f\\\"1\")"));
        // 90700 ms before now becomes 90 whole seconds, so the filter is relative to Notes' own
        // current date.
        QCOMPARE(AppleScriptNotesSource::notesReference("f", now.addMSecs(-90700), now),
                 QStringLiteral(
                     "(every note of folder id \"f\" whose modification date > ((current date) - 90))"));
        // A start 30 s after now gives 0 rather than a negative offset.
        QCOMPARE(
            AppleScriptNotesSource::notesReference("f", now.addSecs(30), now),
            QStringLiteral("(every note of folder id \"f\" whose modification date > ((current date) - 0))"));
        // Asks for five properties of the same note reference; each comes back as a list, which
        // are the five parallel lists records() expects.
        QCOMPARE(AppleScriptNotesSource::metadataScript("(R)"),
                 QStringLiteral(
                     "tell application id \"com.apple.Notes\"\n  set ns to a reference to (R)\n  return "
                     "{id of ns, name of ns, creation date of ns, modification date of ns, password "
                     "protected of ns}\nend tell"));
        // The folders script is seven lines with no trailing newline.
        QCOMPARE(AppleScriptNotesSource::foldersScript().split('\n').size(), 7);
        QVERIFY(!AppleScriptNotesSource::foldersScript().endsWith('\n'));
        // The detail window's own show script and the source's are one text.
        const QString odd = QStringLiteral("x-coredata://a\"b\\c");
        QCOMPARE(AppleScriptNotesSource::showScript(odd), NotesHandOff::showScript(odd));
    }

    void withoutARunnerEveryExchangeFails() {
        // The AppleScript source here runs against the nonexistent runner path set in init().
        AppleScriptNotesSource source;
        try {
            source.folders();
            QFAIL("no error");
        } catch (const NotesError& error) {
            QCOMPARE(error, NotesError::failed(QStringLiteral("AppleScript unavailable")));
        }
        // With no runner, Notes is not reported as running.
        QVERIFY(!AppleScriptNotesSource::isRunning());
        // With true nothing is logged; with false the quit line is logged even though no runner
        // exists.
        AppleScriptNotesSource::quitIfWeLaunched(true);
        QVERIFY(!logText().contains("quit Notes"));
        AppleScriptNotesSource::quitIfWeLaunched(false);
        QVERIFY(logText().contains("notes: quit Notes (we launched it)\n"));
    }

    void scriptSourceReadsThroughTheRunner() {
        // Installs the test runner from tests/data and keeps the path of its call record.
        const QString calls = useNotesRunner(dir, QStringLiteral("calls.txt"));
        AppleScriptNotesSource source;
        // The folder name keeps its embedded quotes once the source-form reply is decoded.
        QCOMPARE(source.folders(), (QList<NoteFolder>{{"f1", "Work \"A\"", 3}}));
        const QList<NoteRecord> notes = source.notes("f1", "Work", std::nullopt);
        QCOMPARE(notes.size(), 3);
        QCOMPARE(notes[0].plaintext, QStringLiteral("body one"));
        QCOMPARE(notes[0].created, zoned("Asia/Seoul", 2026, 10, 15, 21, 6, 12));
        QCOMPARE(notes[1].plaintext, QString()); // its own read failed: empty, the others still come
        QVERIFY(notes[2].locked && !notes[2].plaintext);
        QCOMPARE(notes[2].folderId, QStringLiteral("f1"));
        const QString text = logText();
        // The bulk body read failed in the runner, so the source fell back to one read per
        // unlocked note, and the log records why.
        QVERIFY2(
            text.contains("notes: bulk plaintext failed in Work (failed(\"-1728 0:40: execution error: Notes "
                          "got an error: bulk. (-1728)\")); reading unlocked notes one by one\n"),
            qPrintable(text));
        const QString sent = QString::fromUtf8(readAll(calls));
        // "-s s" asks osascript for source-form output, which fromSourceForm decodes; each script
        // line is passed as its own -e argument.
        QVERIFY(sent.startsWith("-s s -e tell application id \"com.apple.Notes\" -e   set out to {}"));
        QVERIFY(!sent.contains("note id \"n3\"")); // a locked body is never asked for
    }

    void scriptSourceErrors() {
        // This runner prints a -1743 error on stderr and exits 1.
        const QString runner = dir.filePath(QStringLiteral("osascript-denied"));
        writeScript(runner,
                    "echo 'execution error: Not authorized to send Apple events to Notes. (-1743)' >&2\n"
                    "exit 1\n");
        ScriptRunner::runnerPath = runner;
        AppleScriptNotesSource source;
        // All three entry points turn that reply into the denied error, not a generic failure.
        for (const auto& call :
             QList<std::function<void()>>{[&] { source.folders(); }, [&] { source.show("n"); },
                                          [&] { source.note("n", std::nullopt); }}) {
            try {
                call();
                QFAIL("no error");
            } catch (const NotesError& error) {
                QCOMPARE(error, NotesError::denied());
            }
        }
    }

    void oneNoteReadsItsBodyOnlyWhenChanged() {
        const QString calls = useNotesRunner(dir, QStringLiteral("note-calls.txt"));
        AppleScriptNotesSource source;
        const QDateTime modified = zoned("Asia/Seoul", 2026, 10, 15, 21, 6, 12);
        // An id Notes does not know gives no record, not an error.
        QVERIFY(!source.note("gone", std::nullopt));
        // When the note's modification date equals the one given, the record comes back without a
        // body or folder id, and no plaintext query is sent.
        const auto same = source.note("n1", modified);
        QVERIFY(same && !same->plaintext && same->folderId.isEmpty());
        QVERIFY(!readAll(calls).contains("plaintext"));
        // Give a known date one second older and the note counts as changed, so its body is read.
        QCOMPARE(source.note("n1", modified.addSecs(-1))->plaintext, QStringLiteral("body one"));
    }

    // ---- Fixture source

    void fixtureSource() {
        // The sample's folders() leaves the trash out; folderList, used by other tests, holds it.
        auto source = FixtureNotesSource::sample(now);
        QCOMPARE(source->folders(), (QList<NoteFolder>{{p1, "아이디어", 3}, {p2, "가게 메모", 1}}));
        // A window starting three days back keeps only p101, whose modification date is two hours
        // before now.
        const auto recent = source->notes(p1, QString(), now.addDays(-3));
        QCOMPARE(recent.size(), 1);
        QCOMPARE(recent[0].id, p101);
        QVERIFY(source->notes("unknown", QString(), std::nullopt).isEmpty());
        // A known date 27 days back is not older than p102's modification date, so no body is
        // returned.
        QVERIFY(!source->note(p102, now.addDays(-27))->plaintext);
        QVERIFY(!source->note("unknown", std::nullopt));
        // simulateEdit appends a demo line to the body and sets the modification date to the time
        // given.
        source->simulateEdit(p102, now);
        const auto edited = source->note(p102, now.addDays(-27));
        QVERIFY(edited->plaintext->endsWith("\n(메모 앱에서 고친 줄 · 데모)"));
        QCOMPARE(edited->modified, now);
        // The denied flag makes all three reads throw, but show() still works and records the id.
        source->denied = true;
        QVERIFY_THROWS_EXCEPTION(NotesError, source->folders());
        QVERIFY_THROWS_EXCEPTION(NotesError, source->notes(p1, QString(), std::nullopt));
        QVERIFY_THROWS_EXCEPTION(NotesError, source->note(p101, std::nullopt));
        source->show(p101);
        QCOMPARE(source->shown, QStringList{p101});
    }

    // ---- Importer

    void importsFromTheFixture() {
        ScratchStore store;
        auto source = FixtureNotesSource::sample(now);
        QList<QPair<int, int>> reports;
        // The arguments are the folders to read, the folders whose notes are marked as initial
        // imports ({p1}), no window start, the run time, and a progress callback.
        const auto result = NotesImporter::run(*source, source->folderList, {p1}, std::nullopt, now,
                                               [&](int done, int total) {
                                                   reports.append({done, total});
                                               });
        // Three new, one locked and four seen. The trash folder's note is not counted among them.
        COMPARE_RESULT(result, counts(3, 0, 0, 1, 0, 4));
        // Both chosen folders finish; the trash folder is not listed.
        QCOMPARE(result.finishedFolders, (QStringList{p1, p2}));
        QCOMPARE(reports.first(), (QPair<int, int>(1, 5))); // the trash folder's count is in the total
        QCOMPARE(importedNotesOnDisk(), 3);
        const QHash<QString, Item> index = NotesImporter::index();
        QCOMPARE(index.size(), 3);
        QVERIFY(!index.contains(p901) && !index.contains(p103));
        const Item first = index.value(p101);
        QCOMPARE(first.id, NotesImporter::dirName(p101));
        // The directory id is "n-" plus 20 more characters, 22 in total.
        QVERIFY(first.id.startsWith("n-") && first.id.size() == 22);
        QVERIFY(first.kind == ItemKind::note);
        QCOMPARE(
            first.text,
            QStringLiteral("구독 상품 생각\n월 몇천 원이면 부담 없이 써 볼 것 같다\n아침 정리본이 핵심"));
        QCOMPARE(first.noteTitle, QStringLiteral("구독 상품 생각"));
        QCOMPARE(first.folder, QStringLiteral("아이디어"));
        QCOMPARE(first.folderId, p1);
        // 1036800 s is 12 days before now and 7200 s is two hours; createdAt and modifiedAt come
        // from the note, importedAt from the run time.
        QCOMPARE(first.createdAt, isoString(now.addSecs(-1036800)));
        QCOMPARE(first.modifiedAt, isoString(now.addSecs(-7200)));
        QCOMPARE(first.importedAt, isoString(now));
        // True because p101's folder p1 was in the initial list; p201 in p2 gets false.
        QCOMPARE(first.importedInitial, true);
        QVERIFY(first.linkStrength == LinkStrength::none);
        QVERIFY(first.dir.startsWith(Store::appleNotesRoot() + "/아이디어/"));
        QCOMPARE(index.value(p201).importedInitial, false);
        // One journal line for each new note.
        QCOMPARE(journal().size(), 3);

        // A second run finds every note as it was.
        COMPARE_RESULT(NotesImporter::run(*source, source->folders(), {}, std::nullopt, now),
                       counts(0, 0, 3, 1, 0, 4));
        QCOMPARE(importedNotesOnDisk(), 3);
        QCOMPARE(journal().size(), 3);
    }

    void aChangedNoteIsRewrittenInPlace() {
        ScratchStore store;
        auto source = FixtureNotesSource::sample(now);
        NotesImporter::run(*source, source->folders(), {p1, p2}, std::nullopt, now);
        Item first = imported(p101);
        // The note is marked digested and pinned here so the next run can show which item state
        // survives an update.
        first.digestedAt = isoString(now);
        Store::writeMeta(first);
        Store::setPinned(first, true, now);
        // Surrounding whitespace is trimmed before storing, so the body is saved as the trimmed
        // text.
        source->records[p1][0].plaintext = QStringLiteral("  새 본문\n");
        source->records[p1][0].modified = now.addSecs(60);
        // p102's body changes only by surrounding whitespace, so after trimming it matches and
        // counts as unchanged: the counts below are p101 and p201 updated, p102 unchanged.
        source->records[p1][1].plaintext = QStringLiteral("\n") + *source->records[p1][1].plaintext + "  \n";
        source->records[p2][0].name = QStringLiteral("가을 행사 준비");
        const Item before201 = imported(p201);
        const qsizetype lines = journal().size();

        COMPARE_RESULT(
            NotesImporter::run(*source, source->folders(), {p1, p2}, std::nullopt, now.addSecs(120)),
            counts(0, 2, 1, 1, 0, 4));
        const Item after = imported(p101);
        QCOMPARE(after.id, first.id);
        QCOMPARE(after.dir, first.dir);
        QCOMPARE(after.text, QStringLiteral("새 본문"));
        // The update keeps the pin and the creation and import times, clears digestedAt, and sets
        // importedInitial to false.
        QVERIFY(after.isPinned());
        QVERIFY(!after.digestedAt);
        QCOMPARE(after.importedInitial, false);
        QCOMPARE(after.modifiedAt, isoString(now.addSecs(60)));
        QCOMPARE(after.createdAt, first.createdAt);
        QCOMPARE(after.importedAt, first.importedAt);
        QCOMPARE(QString::fromUtf8(readAll(after.dir + "/" + ItemFile::memo)), QStringLiteral("새 본문"));
        // A new title renames the item's folder; the memo stays one.
        const Item renamed = imported(p201);
        QCOMPARE(renamed.id, before201.id);
        QVERIFY(renamed.dir != before201.dir && renamed.dir.contains("가을 행사 준비"));
        QVERIFY(!QFileInfo::exists(before201.dir));
        QCOMPARE(importedNotesOnDisk(), 3);
        // One journal line for each of the two updates.
        QCOMPARE(journal().size(), lines + 2);
    }

    void aDeletedNoteStaysDeleted() {
        ScratchStore store;
        auto source = FixtureNotesSource::sample(now);
        NotesImporter::run(*source, source->folders(), {}, std::nullopt, now);
        const Item gone = imported(p201);
        // The trash callback returns nullopt for every path it is given.
        QVERIFY(Store::trash(gone, now, [](const QString&) { return std::nullopt; }));
        // Records p103's id in the state's list of removed notes.
        Store::updateState([](Store::State& state) { state.notesRemoved->append(p103); });
        source->records[p2][0].plaintext = QStringLiteral("고쳤지만 지운 메모");
        // The two untouched notes are unchanged, one is locked and one is skipped as removed; the
        // trashed note's new body is never written back.
        COMPARE_RESULT(NotesImporter::run(*source, source->folders(), {}, std::nullopt, now),
                       counts(0, 0, 2, 1, 1, 4));
        QVERIFY(!NotesImporter::index().contains(p201));
        QCOMPARE(Store::readMeta(gone.dir)->text, gone.text);
        // A refresh of the trashed note's directory reports missing.
        QCOMPARE(NotesImporter::refresh(*source, gone.dir).kind, NotesImporter::Refresh::Kind::missing);
    }

    void onlyNotesChangedAfterTheWindowStartCount() {
        ScratchStore store;
        // Built from the sample's data, this source ignores the date, so the window filtering is
        // left to the importer.
        auto source = std::make_shared<UnfilteredSource>(FixtureNotesSource::sample(now)->folderList,
                                                         FixtureNotesSource::sample(now)->records);
        NotesImporter::run(*source, source->folders(), {}, std::nullopt, now);
        for (NoteRecord& record : source->records[p1])
            record.plaintext = QStringLiteral("바뀐 글");
        // 10 s after the window start, so p101 counts as updated.
        source->records[p1][0].modified = now.addSecs(10);
        source->records[p1][1].modified = now; // at the window start: not after it
        // A new note in p2 with no dates: it is added as new, and its creation time falls back to
        // the run time (now plus 20 s).
        source->records[p2].append({QStringLiteral("new"), QStringLiteral("날짜 없는 새 메모"), std::nullopt,
                                    std::nullopt, false, QStringLiteral("본문"), p2, "가게 메모"});
        // Window start now, run time 20 s later, p2 initial. Result: one new, one updated (p101),
        // two unchanged (p102 and p201), p103 locked, five seen.
        COMPARE_RESULT(NotesImporter::run(*source, source->folders(), {p2}, now, now.addSecs(20)),
                       counts(1, 1, 2, 1, 0, 5));
        // p102 sat exactly at the window start, so its changed body was not taken and the original
        // text remains.
        QCOMPARE(imported(p102).text, FixtureNotesSource::sample(now)->records[p1][1].plaintext);
        const Item undated = imported("new");
        QCOMPARE(undated.createdAt, isoString(now.addSecs(20)));
        QCOMPARE(undated.importedInitial, true);
    }

    void cancelStopsBetweenFolders() {
        ScratchStore store;
        auto source = FixtureNotesSource::sample(now);
        int asked = 0;
        // The cancel callback answers false on its first call and true from the second, so the
        // first folder is finished and the run stops before the second.
        const auto halfway = NotesImporter::run(*source, source->folders(), {}, std::nullopt, now, {},
                                                [&] { return ++asked > 1; });
        // Only p1 was read: two new, one locked, three seen.
        COMPARE_RESULT(halfway, counts(2, 0, 0, 1, 0, 3));
        QVERIFY(halfway.cancelled);
        QCOMPARE(halfway.finishedFolders, QStringList{p1});
        QVERIFY(!NotesImporter::index().contains(p201));
        // Cancelled before the first folder, nothing is read: a refusing source is not even asked.
        source->denied = true;
        // The callback is true at the first check, so nothing is read and the denied source throws
        // nothing.
        const auto none =
            NotesImporter::run(*source, source->folderList, {}, std::nullopt, now, {}, [] { return true; });
        COMPARE_RESULT(none, counts(0, 0, 0, 0, 0, 0));
        QVERIFY(none.finishedFolders.isEmpty());
    }

    void aTakenFolderNameGetsTheFullId() {
        ScratchStore store;
        auto source = FixtureNotesSource::sample(now);
        Item probe;
        // The probe's fields are chosen so ItemNames::folder gives the directory that p201 would
        // get, and that directory is created first.
        probe.id = NotesImporter::dirName(p201);
        probe.createdAt = isoString(now.addSecs(-432000));
        probe.kind = ItemKind::note;
        probe.noteTitle = QStringLiteral("봄 행사 준비");
        probe.folder = QStringLiteral("가게 메모");
        QVERIFY(QDir().mkpath(ItemNames::folder(probe)));
        // Imports only the second folder, which holds p201.
        NotesImporter::run(*source, {source->folders().at(1)}, {}, std::nullopt, now);
        // With the plain name taken, the directory name gets the item's full id in parentheses.
        QVERIFY(imported(p201).dir.endsWith("(" + probe.id + ")"));
    }

    void sourceFailureEndsTheRun() {
        ScratchStore store;
        auto source = FixtureNotesSource::sample(now);
        source->denied = true;
        // A denied source does not end in a partial result; the error leaves run() as an
        // exception.
        QVERIFY_THROWS_EXCEPTION(NotesError,
                                 NotesImporter::run(*source, source->folderList, {}, std::nullopt, now));
    }

    void refreshOneNote() {
        ScratchStore store;
        auto source = FixtureNotesSource::sample(now);
        NotesImporter::run(*source, source->folders(), {p1}, std::nullopt, now);
        const Item item = imported(p102);
        Store::setPinned(item, true, now);
        const QString meta = item.dir + "/" + ItemFile::meta;
        const QDateTime stamp = QFileInfo(meta).lastModified();
        // Nothing newer gives a default Refresh, and the meta file's timestamp shows it was not
        // rewritten.
        QCOMPARE(NotesImporter::refresh(*source, item.dir), NotesImporter::Refresh());
        QCOMPARE(QFileInfo(meta).lastModified(), stamp);

        // Edits the note in the fixture one minute after now, so the next refresh sees a newer
        // modification date.
        source->simulateEdit(p102, now.addSecs(60));
        const auto updated = NotesImporter::refresh(*source, item.dir);
        QCOMPARE(updated.kind, NotesImporter::Refresh::Kind::updated);
        QVERIFY(updated.item.text->endsWith("(메모 앱에서 고친 줄 · 데모)"));
        QCOMPARE(updated.item.modifiedAt, isoString(now.addSecs(60)));
        // The refresh keeps the pin and the directory, sets importedInitial to false, and writes
        // the new body to the memo file.
        QVERIFY(updated.item.isPinned());
        QCOMPARE(updated.item.importedInitial, false);
        QCOMPARE(updated.item.dir, item.dir);
        QCOMPARE(QString::fromUtf8(readAll(item.dir + "/" + ItemFile::memo)), *updated.item.text);
        QCOMPARE(NotesImporter::refresh(*source, item.dir), NotesImporter::Refresh()); // nothing newer

        FailingSource failing(source->folderList, source->records);
        // The failure message is the error's text form, failed("…") around the thrown message.
        QCOMPARE(NotesImporter::refresh(failing, item.dir),
                 NotesImporter::Refresh::failedWith("failed(\"-1728 gone\")"));
        source->denied = true;
        // A denied source gives a failed refresh whose message is "denied".
        QCOMPARE(NotesImporter::refresh(*source, item.dir), NotesImporter::Refresh::failedWith("denied"));
        source->denied = false;
        // Removing p102 (index 1 in p1) from the fixture makes the note missing.
        source->records[p1].removeAt(1);
        QCOMPARE(NotesImporter::refresh(*source, item.dir).kind, NotesImporter::Refresh::Kind::missing);
        // A directory that holds no imported note also reports missing, not failed.
        QCOMPARE(NotesImporter::refresh(*source, store.path("nothing")).kind,
                 NotesImporter::Refresh::Kind::missing);
    }

    void statusTexts() {
        // The count is new plus updated, 2 + 1 = 3; with no locked notes the second clause is left
        // out.
        QCOMPARE(NotesImporter::doneText(counts(2, 1, 0, 0, 0, 3)), QStringLiteral("3개 가져왔어요"));
        // Two locked notes add the skipped clause after a middle dot.
        QCOMPARE(NotesImporter::doneText(counts(2, 1, 0, 2, 0, 5)),
                 QStringLiteral("3개 가져왔어요 · 잠긴 메모 2개는 건너뛰었어요"));
        QCOMPARE(NotesImporter::progressText(1, 12), QStringLiteral("12개 중 1개 가져오는 중"));
        // Both English texts are taken before switching back, so a failed comparison cannot leave
        // the language set to English.
        setIsKorean(false);
        const QString english = NotesImporter::doneText(counts(1, 0, 0, 1, 0, 2));
        const QString progress = NotesImporter::progressText(1, 12);
        setIsKorean(true);
        QCOMPARE(english, QStringLiteral("Imported 1 · Skipped 1 locked"));
        QCOMPARE(progress, QStringLiteral("Importing 1 of 12"));
        // The denied text names the application.
        QVERIFY(NotesImporter::deniedText().contains("Orvalin"));
    }

    // ---- Sync

    void syncStartsOnlyWhenChosen_data() {
        QTest::addColumn<Store::State>("state");
        // The base state has chosen folders and a last sync time; each row below removes one
        // condition, and each alone must keep the sync from starting.
        Store::State chosen;
        chosen.notesFolderIds = QStringList{p1};
        chosen.notesLastSync = isoString(now);
        Store::State off = chosen;
        off.notesSync = false;
        Store::State noFolders = chosen;
        noFolders.notesFolderIds = QStringList();
        Store::State neverImported = chosen;
        neverImported.notesLastSync.reset();
        QTest::newRow("sync off") << off;
        QTest::newRow("no folders") << noFolders;
        QTest::newRow("never imported") << neverImported;
    }
    void syncStartsOnlyWhenChosen() {
        QFETCH(Store::State, state);
        ScratchStore store;
        // The state is saved before anything runs; comparing the file's bytes later shows nothing
        // was written.
        Store::saveState(state);
        const QByteArray before = readAll(Store::stateURL());
        NotesSync sync;
        QVERIFY(!sync.isEnabled());
        bool done = false;
        sync.syncIfEnabled(QStringLiteral("wake"), [&] { done = true; });
        // When the sync is off the completion runs at once, before syncIfEnabled returns.
        QVERIFY(done); // at once, on the calling thread
        // Drains the AppleScript queue so any work queued by mistake would have run before the
        // checks below.
        appleScriptQueue().sync([] {});
        QCOMPARE(readAll(Store::stateURL()), before);
        QVERIFY(!logText().contains("notes sync"));
    }

    void syncTakesWhatChangedSinceTheLastOne() {
        ScratchStore store;
        auto source = FixtureNotesSource::sample(now);
        NotesImporter::run(*source, source->folders(), {p1, p2}, std::nullopt, now);
        Store::updateState([&](Store::State& state) {
            state.notesFolderIds = QStringList{p1, p2};
            // p2 is chosen but has no stored name.
            state.notesFolderNames = QMap<QString, QString>{{p1, "아이디어"}}; // p2's name was never seen
            state.notesLastSync = isoString(now);
        });
        Store::setPinned(imported(p101), true, now);
        const QDateTime later = now.addSecs(3600);
        source->records[p1][0].plaintext = QStringLiteral("고친 글");
        // The last sync was at now, so a change 60 s earlier is taken only because the sync
        // reaches two minutes back.
        source->records[p1][0].modified = now.addSecs(-60); // inside the two-minute overlap
        source->records[p1].append({QStringLiteral("p104"), QStringLiteral("새 메모"), now.addSecs(600),
                                    now.addSecs(600), false, QStringLiteral("새로 쓴 글"), p1, "아이디어"});
        NotesSync sync;
        sync.source = source;
        // An injected clock, so the new last-sync time can be checked exactly.
        sync.now = [&] { return later; };
        QVERIFY(sync.isEnabled());
        int finished = 0, second = 0;
        // The first call starts the sync in the background and returns while it is still running.
        sync.syncIfEnabled(QStringLiteral("before summary"), [&] { ++finished; });
        QVERIFY(sync.isRunning());
        // A second call during a running sync completes at once without starting another; the log
        // shows only one sync line.
        sync.syncIfEnabled(QStringLiteral("wake"), [&] { ++second; });
        QCOMPARE(second, 1);
        QVERIFY(Dispatch::runLoopUntil([&] { return finished == 1; }, 10));
        QVERIFY(!sync.isRunning());
        // The last-sync time moves to this run's time only after the sync succeeds.
        QCOMPARE(Store::loadState().notesLastSync, isoString(later));
        const QString text = logText();
        QCOMPARE(text.count("notes sync ("), 1);
        QVERIFY2(text.contains("notes sync (before summary): +1 new, 1 updated, 0 locked skipped\n"),
                 qPrintable(text));
        // The fixture source never launches Notes, so nothing is quit.
        QVERIFY(!text.contains("quit Notes"));
        const Item edited = imported(p101);
        QCOMPARE(edited.text, QStringLiteral("고친 글"));
        QVERIFY(edited.isPinned() && edited.importedInitial == false);
        // Notes found by a sync are not initial imports; p201, which was not touched, keeps the
        // flag from the first import.
        QCOMPARE(imported("p104").importedInitial, false);
        QCOMPARE(imported(p201).importedInitial, true); // untouched
    }

    void aRefusedSyncKeepsItsWindow() {
        ScratchStore store;
        Store::State state;
        state.notesFolderIds = QStringList{p1};
        state.notesLastSync = isoString(now);
        Store::saveState(state);
        NotesSync sync;
        auto source = FixtureNotesSource::sample(now);
        source->denied = true;
        sync.source = source;
        bool done = false;
        sync.syncIfEnabled(QStringLiteral("every 30 min"), [&] {
            // The completion is checked to run on the main thread even when the sync fails.
            QVERIFY(Dispatch::isMainThread());
            done = true;
        });
        QVERIFY(Dispatch::runLoopUntil([&] { return done; }, 10));
        QVERIFY(logText().contains("notes sync (every 30 min): Notes access denied (Automation)\n"));
        // A failed sync leaves the last-sync time as it was, so the next sync covers the same
        // window.
        QCOMPARE(Store::loadState().notesLastSync, isoString(now));
    }

    // ---- Import window

    void windowImportsFromTheFixture() {
        ScratchStore store;
        NotesImportWindow w;
        // An injected source and clock replace the AppleScript source and the system time.
        w.source = FixtureNotesSource::sample(now);
        w.now = [&] { return now; };
        int imports = 0;
        w.onImported = [&] { ++imports; };
        w.show();
        // show() enters the loading phase at once; the folders are read in the background, and the
        // phase then becomes choosing.
        QCOMPARE(w.phase, NotesImportWindow::Phase::loading);
        QCOMPARE(w.status->text(), QStringLiteral("폴더를 읽는 중이에요"));
        QVERIFY(Dispatch::runLoopUntil([&] { return w.phase == NotesImportWindow::Phase::choosing; }, 10));
        QCOMPARE(w.numberOfRows(), 2);
        // On the first opening, with no saved choice, every folder starts checked.
        QCOMPARE(w.checked, (QSet<QString>{p1, p2}));
        QVERIFY(w.cancelButton->isVisible() && w.importButton->isVisible() && w.importButton->isEnabled());
        QVERIFY(!w.finishButton->isVisible());
        const auto boxes = w.table->findChildren<QCheckBox*>();
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0]->text(), QStringLiteral("아이디어"));
        // Each folder's note count stands in digits of one width, so the counts line up.
        for (QCheckBox* box : boxes) {
            const auto* count = box->parentWidget()->findChild<QLabel*>();
            QVERIFY(count);
            const QFontMetricsF digits(count->font());
            for (const QChar digit : QStringLiteral("123456789"))
                QCOMPARE(digits.horizontalAdvance(digit), digits.horizontalAdvance(QLatin1Char('0')));
        }
        // Renders the window as an image under this name.
        render(w.window, "notes-import-choosing");
        // Both buttons take the Return key.
        QVERIFY(AppStyle::takesReturn(w.importButton) && AppStyle::takesReturn(w.finishButton));

        // Return imports, keypad Enter presses the finish button.
        QApplication::setActiveWindow(w.window);
        QVERIFY(QTest::qWaitForWindowActive(w.window));
        // Return starts the import synchronously: the phase changes and the controls are disabled
        // before the key press returns.
        QTest::keyClick(w.window, Qt::Key_Return);
        QCOMPARE(w.phase, NotesImportWindow::Phase::importing);
        QVERIFY(!w.syncBox->isEnabled() && !w.importButton->isEnabled());
        QVERIFY(Dispatch::runLoopUntil([&] { return w.phase == NotesImportWindow::Phase::done; }, 10));
        QCOMPARE(w.status->text(), QStringLiteral("3개 가져왔어요 · 잠긴 메모 1개는 건너뛰었어요"));
        QVERIFY(w.finishButton->isVisible() && !w.cancelButton->isVisible() && !w.importButton->isVisible());
        QCOMPARE(w.finishButton->text(), QStringLiteral("완료"));
        // onImported runs once for each finished import.
        QCOMPARE(imports, 1);
        const Store::State state = Store::loadState();
        QCOMPARE(state.notesFolderIds, (QStringList{p1, p2}));
        // The chosen and the imported folders are saved, together with the last sync time and sync
        // left on.
        QCOMPARE(state.notesImportedFolders, (QStringList{p1, p2}));
        QCOMPARE(state.notesLastSync, isoString(now));
        QCOMPARE(state.notesSync, true);
        QCOMPARE(imported(p101).importedInitial, true);
        QVERIFY(logText().contains("notes import: +3 new, 0 updated, 0 unchanged, 1 locked skipped\n"));
        render(w.window, "notes-import-done");

        // Opened again: reading, then only the folders chosen before start checked.
        Store::updateState([](Store::State& s) { s.notesFolderIds = QStringList{p2}; });
        // Keypad Enter presses the finish button, which closes the window.
        QTest::keyClick(w.window, Qt::Key_Enter, Qt::KeypadModifier);
        QVERIFY(!w.window->isVisible());
        w.show();
        QCOMPARE(w.phase, NotesImportWindow::Phase::loading);
        QVERIFY(Dispatch::runLoopUntil([&] { return w.phase == NotesImportWindow::Phase::choosing; }, 10));
        // Reopened, the window checks only the folders saved in the state.
        QCOMPARE(w.checked, QSet<QString>{p2});
        QVERIFY(w.cancelButton->isVisible() && w.importButton->isVisible() && !w.finishButton->isVisible());
    }

    void windowChoices() {
        ScratchStore store;
        NotesImportWindow w;
        w.source = FixtureNotesSource::sample(now);
        // build() and apply() fill the window without show(), so no background read happens.
        w.build();
        w.apply(w.source->folders());
        for (QCheckBox* box : w.table->findChildren<QCheckBox*>())
            box->click();
        QVERIFY(w.checked.isEmpty());
        // The sync box writes its setting to the state immediately and logs it.
        w.syncBox->click();
        QCOMPARE(Store::loadState().notesSync, false);
        QVERIFY(logText().contains("notes sync off\n"));
        // With no folder checked the import does not start; the prompt appears, and the empty
        // choice is saved.
        w.startImport();
        QCOMPARE(w.phase, NotesImportWindow::Phase::choosing);
        QCOMPARE(w.status->text(), QStringLiteral("가져올 폴더를 하나 이상 골라 주세요"));
        QCOMPARE(Store::loadState().notesFolderIds, QStringList());
        // An empty folder list shows its own message.
        w.apply(QList<NoteFolder>());
        QCOMPARE(w.status->text(), QStringLiteral("메모 폴더가 없어요"));
    }

    void windowRefusedAndFailed() {
        ScratchStore store;
        NotesImportWindow w;
        w.build();
        // Applying the denied error switches to the denied phase, with the style colour checked
        // below and only a close button.
        w.apply(NotesError::denied());
        QCOMPARE(w.phase, NotesImportWindow::Phase::denied);
        QCOMPARE(w.status->text(), NotesImporter::deniedText());
        QVERIFY(w.status->styleSheet().contains("255,59,48"));
        QVERIFY(!w.finishButton->isHidden() && w.cancelButton->isHidden() && w.importButton->isHidden());
        QCOMPARE(w.finishButton->text(), QStringLiteral("닫기"));
        QVERIFY(logText().contains("notes import: Notes access denied\n"));

        // On this desktop the AppleScript source cannot run: the window ends in its failure phase.
        w.show();
        QVERIFY(Dispatch::runLoopUntil([&] { return w.phase == NotesImportWindow::Phase::failed; }, 10));
        QCOMPARE(w.status->text(), QStringLiteral("애플 메모를 읽지 못했어요. 잠시 뒤 다시 해 주세요."));
        QVERIFY(w.status->styleSheet().contains("255,59,48"));
        // In the failed phase the import button stays visible but disabled, and no finish button
        // is shown.
        QVERIFY(w.cancelButton->isVisible() && w.importButton->isVisible() && !w.importButton->isEnabled());
        QVERIFY(!w.finishButton->isVisible());
        QVERIFY(logText().contains("notes import: folders failed failed(\"AppleScript unavailable\")\n"));
        render(w.window, "notes-import-failed");
    }

    void cancellingRecordsOnlyFinishedFolders() {
        ScratchStore store;
        // Holds the first folder's reading until the test has pressed Cancel.
        struct HeldSource : FixtureNotesSource {
            using FixtureNotesSource::FixtureNotesSource;
            // Atomic flags, because notes() runs on the import's background thread while the test
            // polls them from the main thread.
            std::atomic_bool entered{false}, release{false};
            QList<NoteRecord> notes(const QString& id, const QString& name,
                                    const std::optional<QDateTime>& after) override {
                entered = true;
                // Spins until the test releases it, so Cancel is pressed while the first folder is
                // still being read.
                while (!release)
                    std::this_thread::yield();
                return FixtureNotesSource::notes(id, name, after);
            }
        };
        auto sample = FixtureNotesSource::sample(now);
        auto source = std::make_shared<HeldSource>(sample->folderList, sample->records);
        NotesImportWindow w;
        w.source = source;
        w.show();
        QVERIFY(Dispatch::runLoopUntil([&] { return w.phase == NotesImportWindow::Phase::choosing; }, 10));
        w.startImport();
        QVERIFY(Dispatch::runLoopUntil([&] { return source->entered.load(); }, 10));
        // Cancel hides the window at once, though the background import is still running.
        w.cancel();
        QVERIFY(!w.window->isVisible());
        // Releasing the read lets the import finish the first folder and then stop on the cancel.
        source->release = true;
        QVERIFY(Dispatch::runLoopUntil([&] { return w.phase == NotesImportWindow::Phase::done; }, 10));
        const Store::State state = Store::loadState();
        // Both chosen folders are saved, but only p1 as imported, and no last sync time, since the
        // run did not complete; two notes are on disk because p103 is locked.
        QCOMPARE(state.notesFolderIds, (QStringList{p1, p2}));
        QCOMPARE(state.notesImportedFolders, QStringList{p1});
        QVERIFY(!state.notesLastSync);
        QCOMPARE(importedNotesOnDisk(), 2);
    }

    // ---- In the application

    void statusMenuOpensTheWindow() {
        // A distinct number per test keeps this application instance apart from the others.
        ShellApp app(100 + logNumber);
        app->fillMenu();
        QAction* entry = nullptr;
        for (QAction* action : app->menu->actions())
            if (action->text() == QStringLiteral("애플 메모 가져오기…"))
                entry = action;
        QVERIFY(entry);
        entry->trigger(); // queued
        // Waits for the queued action to create the window.
        QVERIFY(Dispatch::runLoopUntil([&] { return app->notesWindow; }, 10));
        QVERIFY(app->notesWindow->window->isVisible());
        // No runner exists, so the window ends in its failed phase.
        QVERIFY(Dispatch::runLoopUntil(
            [&] { return app->notesWindow->phase == NotesImportWindow::Phase::failed; }, 10));
        // A second trigger reuses the open window and creates no second one.
        entry->trigger();
        Dispatch::runLoopFor(0.05);
        QCOMPARE(app->findChildren<NotesImportWindow*>().size(), 1);
    }

    void theDemoSampleReachesSyncAndDetail() {
        ShellApp app(200 + logNumber);
        // Before the sample source is installed, the detail window's simulateEdit function is
        // empty.
        QVERIFY(!app->detailForProbe()->notesSource.simulateEdit);
        // The sync and the detail window now share one fixture, so an edit made through the detail
        // window shows up in the sync's source.
        app->services.useSampleNotesSource(now);
        auto sample = std::dynamic_pointer_cast<FixtureNotesSource>(app->notesSync->source);
        QVERIFY(sample);
        app->detailForProbe()->notesSource.simulateEdit(p102, now.addSecs(5));
        QCOMPARE(sample->note(p102, std::nullopt)->modified, now.addSecs(5));
        // show() returns nullopt on success, and the fixture records the id.
        QCOMPARE(app->detailForProbe()->notesSource.show(p101), std::nullopt);
        QCOMPARE(sample->shown, QStringList{p101});
        // The detail window re-reads an edited note through the importer.
        NotesImporter::run(*sample, sample->folders(), {}, std::nullopt, now);
        const auto& refresh = app->detailForProbe()->notesSource.refresh;
        const QString dir = imported(p101).dir;
        // Nothing has changed since the import, so the refresh reports unchanged.
        QVERIFY(refresh(dir).kind == NoteRefresh::Kind::unchanged);
        sample->simulateEdit(p101, now.addSecs(10));
        const NoteRefresh updated = refresh(dir);
        QVERIFY(updated.kind == NoteRefresh::Kind::updated);
        QVERIFY(updated.item.text->endsWith("(메모 앱에서 고친 줄 · 데모)"));
        sample->denied = true;
        // With the source denied, refresh reports failed with the message "denied".
        const NoteRefresh refused = refresh(dir);
        QVERIFY(refused.kind == NoteRefresh::Kind::failed);
        QCOMPARE(refused.message, QStringLiteral("denied"));
        // A path with no imported note reports missing.
        QVERIFY(refresh(app.store.path("none")).kind == NoteRefresh::Kind::missing);
    }
};

// Creates the QApplication the window tests need and runs every slot of TestNotes.
QTEST_MAIN(TestNotes)
#include "tst_notes.moc"
