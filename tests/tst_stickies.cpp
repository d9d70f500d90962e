// The Stickies reader and writer, the package listing and reading, and the importer.

#include "foundation/Dates.h"
#include "foundation/ItemNames.h"
#include "foundation/Settings.h"
#include "foundation/StorageMoves.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "imports/RtfReader.h"
#include "imports/RtfWriter.h"
#include "imports/StickiesImporter.h"
#include "imports/StickiesParse.h"
#include "platform/AtomicFile.h"
#include "platform/Dispatch.h"
#include "small_disk.h"
#include "stickies_fixture.h"
#include "store_fixture.h"
#include "thread_sanitizer.h"

#include <QBuffer>
#include <QRegularExpression>
#include <QTest>

#include <QElapsedTimer>

#include <csignal>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Readable failures.
char* toString(const StickiesImportResult& r) {
    // QTest prints a failed QCOMPARE through this overload, and it takes ownership of the
    // new[]-allocated copy that qstrdup returns.
    return qstrdup(r.description().toUtf8().constData());
}
char* toString(const StickiesError& e) {
    // Wraps the description in the type's name, so a failed comparison of errors shows what kind
    // of value it was.
    return qstrdup(("StickiesError(" + e.description() + ")").toUtf8().constData());
}

namespace {

QString textOf(const QByteArray& rtf) {
    const auto doc = Rtf::read(std::string_view(rtf.constData(), size_t(rtf.size())));
    // A document the reader refuses comes back as "<not rtf>" rather than an empty string, so a
    // refused parse cannot pass for an empty text.
    return doc ? QString::fromStdString(doc->text) : QStringLiteral("<not rtf>");
}

std::optional<Rtf::Document> readRtf(const QByteArray& rtf) {
    return Rtf::read(std::string_view(rtf.constData(), size_t(rtf.size())));
}

// One fixed UTC instant that every test date is counted from, so stored modification and import
// times can be compared exactly.
const QDateTime t0 = QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::UTC);

int rootCount() {
    // Counts the entries (files and folders, hidden ones excluded) directly under the importer's
    // root, so a stray file there is counted as well.
    return int(QDir(StickiesImporter::root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

// The three packages of a small Stickies folder.
void writeThree(const QString& folder) {
    // The three packages are two hours, two days and nine days older than t0, and only the poster
    // gets a picture (the trailing true).
    writeSticky(folder + "/4F1A-전화.rtfd", "전화할 곳\n인쇄소에 견적 다시 받기\n목요일 택배 받는 시간 확인",
                t0.addSecs(-7200));
    writeSticky(folder + "/8C3E-포스터.rtfd", "포스터 색 후보\n올리브 · 크림 · 짙은 남색",
                t0.addSecs(-172800), true);
    writeSticky(folder + "/B27D-장보기.rtfd", "주말 장보기\n우유, 달걀, 사과, 종이봉투", t0.addSecs(-777600));
}

std::optional<Item> byPrefix(const QString& prefix) {
    // Returns the first indexed item, in the index's key order, whose text starts with the prefix,
    // and nullopt when none does or when an item has no text.
    for (const Item& item : StickiesImporter::index())
        if (item.text && item.text->startsWith(prefix))
            return item;
    return std::nullopt;
}

// The three packages in folder, imported first when asked, then the poster's text and picture changed a
// minute later, as the user does.
void writeThenChangePoster(const QString& folder, bool importFirst) {
    writeThree(folder);
    if (importFirst)
        QVERIFY(StickiesImporter::run(folder, true, t0).ok());
    // The mirrored picture keeps its size but changes its bytes, so a later check can tell the new
    // picture from the old one.
    QVERIFY(StickiesParse::writeFixture(folder + "/8C3E-포스터.rtfd", "간판 색 후보\n크림",
                                        samplePicture().mirrored()));
    // The text file's time is set a minute past t0, later than what the first import stored, so
    // the next run sees the poster as changed.
    QVERIFY(setModified(folder + "/8C3E-포스터.rtfd/TXT.rtf", t0.addSecs(60)));
}

// writeThenChangePoster, answering the poster as the index holds it before the change is brought in, and its
// picture when it was imported first.
struct PosterBefore {
    Item record;
    QByteArray picture;
};
PosterBefore changePoster(const QString& folder, bool importFirst) {
    writeThenChangePoster(folder, importFirst);
    // On a failed setup an empty struct is returned; callers check currentTestFailed before they
    // use it.
    if (QTest::currentTestFailed())
        return {};
    const auto record = StickiesImporter::index().value("8C3E-포스터.rtfd");
    // The old picture is read only when the poster was imported first; otherwise there is no
    // record and no picture yet.
    return {record, importFirst ? readAll(*record.photoURL()) : QByteArray()};
}

// The poster as a later run brought it in: the changed text, and a picture other than the old one.
void posterCameInChanged(const QByteArray& oldPicture) {
    const auto now = StickiesImporter::index().value("8C3E-포스터.rtfd");
    QVERIFY(now.text->startsWith("간판 색 후보"));
    // The new picture must differ from the old bytes, which shows the mirrored picture written by
    // writeThenChangePoster was brought in.
    QVERIFY(readAll(*now.photoURL()) != oldPicture);
}

// Deletes the memo as the user does, its folder moved into the given folder in place of the Trash.
bool trashInto(const Item& item, const QString& trash) {
    QDir().mkpath(trash);
    // The callback moves the memo folder into `trash` under its own name. It returns no error when
    // the rename succeeds and an error text when it does not.
    return Store::trash(item, t0, [&](const QString& dir) -> std::optional<QString> {
        if (QDir().rename(dir, trash + "/" + QFileInfo(dir).fileName()))
            return std::nullopt;
        return QStringLiteral("move failed");
    });
}

} // namespace

class TestStickies : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test: the expected folder names, titles and log lines below are in Korean.
    void init() { setIsKorean(true); }

    // ---- The RTF reader.

    void readsText_data() {
        QTest::addColumn<QByteArray>("rtf");
        QTest::addColumn<QString>("text");
        // Both \par and \line become a newline.
        QTest::newRow("paragraphs") << QByteArray("{\\rtf1\\ansi hello\\par world\\line again}")
                                    << "hello\nworld\nagain";
        // A backslash followed by a raw newline is a line break, and \tab is a tab character.
        QTest::newRow("backslash newline") << QByteArray("{\\rtf1 a\\\nb\\tab c}") << "a\nb\tc";
        // Escaped braces and backslash come out as themselves, and \~ becomes a no-break space.
        QTest::newRow("escapes") << QByteArray("{\\rtf1 \\{x\\}\\\\ \\~y}")
                                 << QString::fromUtf8("{x}\\ \u00A0y");
        // Under code page 1252, \'e9 is é and \'93 and \'94 are curly double quotes.
        QTest::newRow("cp1252") << QByteArray("{\\rtf1\\ansi\\ansicpg1252 caf\\'e9 \\'93q\\'94}")
                                << QString::fromUtf8("café “q”");
        // Under code page 949, two hex escapes together make one character, so four escapes give
        // two syllables.
        QTest::newRow("cp949 pairs") << QByteArray("{\\rtf1\\ansi\\ansicpg949 \\'c7\\'d1\\'b1\\'db}")
                                     << QString::fromUtf8("한글");
        // \fcharset129 on font 1 switches the decoding to Korean for text in that font; back under
        // font 0, \'e9 is read as code page 1252 again.
        QTest::newRow("font charset")
            << QByteArray(
                   "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0\\fswiss Helvetica;}{\\f1\\fnil\\fcharset129 "
                   "AppleGothic;}}\\f1 \\'c7\\'d1\\f0 \\'e9}")
            << QString::fromUtf8("한é");
        QTest::newRow("unicode uc1") << QByteArray("{\\rtf1\\uc1 \\u54620?\\u-20992?}")
                                     << QString::fromUtf8("한글");
        QTest::newRow("unicode uc0") << QByteArray("{\\rtf1\\uc0 \\u54620 \\u44544 x}")
                                     << QString::fromUtf8("한글x");
        QTest::newRow("uc2 hex fallback")
            << QByteArray("{\\rtf1\\uc2\\u54620\\'c7\\'d1 end}") << QString::fromUtf8("한 end");
        QTest::newRow("uc is scoped")
            << QByteArray("{\\rtf1{\\uc0\\u54620}\\u44544?}") << QString::fromUtf8("한글");
        // -10179 + 65536 = 55357 and -8704 + 65536 = 56832 make a high and a low surrogate, which
        // join into one emoji.
        QTest::newRow("surrogate pair")
            << QByteArray("{\\rtf1\\uc1\\u-10179?\\u-8704?}") << QString::fromUtf8("😀");
        // A high surrogate with no low one after it becomes U+FFFD, and the text that follows is
        // kept.
        QTest::newRow("lone surrogate")
            << QByteArray("{\\rtf1\\uc1\\u-10179?x}") << QString::fromUtf8("\uFFFDx");
        // Font and colour tables, \* destinations, info groups and everything nested inside them
        // are dropped.
        QTest::newRow("skipped destinations")
            << QByteArray(
                   "{\\rtf1{\\fonttbl{\\f0 Helvetica;}}{\\colortbl;\\red255\\green0\\blue0;}{\\*\\generator "
                   "Foo;}{\\info{\\title T}}{\\*\\unknown junk{\\b nested}}body}")
            << "body";
        // Of a field, only the shown result is kept; the instruction group (the hyperlink target)
        // is dropped.
        QTest::newRow("field result")
            << QByteArray("{\\rtf1{\\field{\\*\\fldinst{HYPERLINK \"x\"}}{\\fldrslt link}}}") << "link";
        QTest::newRow("header, tables and a backslash line break")
            << QByteArray(
                   "{\\rtf1\\ansi\\ansicpg1252\\cocoartf2761\n\\cocoatextscaling0\\cocoaplatform0{"
                   "\\fonttbl\\f0\\fswiss"
                   "\\fcharset0 "
                   "Helvetica;}\n{\\colortbl;\\red255\\green255\\blue255;}\n{\\*\\expandedcolortbl;;}\n"
                   "\\paperw11900\\paperh16840\\vieww11520\\viewh8400\\viewkind0\n\\pard\\tx566\\pardirnatura"
                   "l"
                   "\\partightenfactor0\n\n\\f0\\fs24 \\cf0 \\uc0\\u51204 \\u54868 \\u54624  \\u44275 "
                   "\n\\\nsecond}")
            << QString::fromUtf8("전화할 곳\nsecond");
        // Anything after the outermost group has closed is ignored.
        QTest::newRow("after the end") << QByteArray("{\\rtf1 a}b") << "a";
        // Missing closing braces are forgiven: the text read so far is kept.
        QTest::newRow("unbalanced") << QByteArray("{\\rtf1 a{b") << "ab";
        // Oversized parameters do not overflow: the character comes out as U+FFFF, and the huge
        // skip count swallows the "x" after the space.
        QTest::newRow("huge parameter")
            << QByteArray("{\\rtf1\\uc99999999999999 \\u99999999999999 x}") << QString::fromUtf8("\uFFFF");
        QTest::newRow("a brace ends the fallback")
            << QByteArray("{\\rtf1\\uc1 x\\u8364{y}z}") << QString::fromUtf8("x€yz");
        // \ltrmark and \rtlmark become the left-to-right and right-to-left mark characters.
        QTest::newRow("direction marks")
            << QByteArray("{\\rtf1 a\\ltrmark b\\rtlmark c}") << QString::fromUtf8("a\u200Eb\u200Fc");
        // \pntext keeps list numbers as shown, while the \*\pn definition with its nested \pntxta
        // is dropped.
        QTest::newRow("list numbers as shown")
            << QByteArray("{\\rtf1{\\pntext\\f0 1.\\tab}{\\*\\pn\\pnlvlbody\\pndec{\\pntxta .}}First\\par"
                          "{\\pntext\\f0 2.\\tab}Second}")
            << QString::fromUtf8("1.\tFirst\n2.\tSecond");
        // Control words of 40 and 300 letters are skipped whole, together with the 12 parameter,
        // so no length limit spills their letters into the text.
        QTest::newRow("a control word of any length")
            << QByteArray("{\\rtf1 a\\" + QByteArray(40, 'q') + "12 b\\" + QByteArray(300, 'z') + " c}")
            << "abc";
    }
    void readsText() {
        QFETCH(QByteArray, rtf);
        QFETCH(QString, text);
        QCOMPARE(textOf(rtf), text);
    }

    void refusesWhatIsNotRtf() {
        QVERIFY(!readRtf("hello"));
        QVERIFY(!readRtf(""));
        // A UTF-8 byte-order mark and a space before "{\rtf1" are still accepted.
        QVERIFY(readRtf("\xEF\xBB\xBF {\\rtf1 x}"));
    }

    // Four pictures are kept: the NeXTGraphic file (its name with a space kept, its \'ac
    // placeholder dropped), the hex PNG, the raw \bin4 JPEG whose four bytes include a brace, and
    // the \shppict one. The metafile and the \nonshppict copy give neither an attachment nor a
    // placeholder, so the text ends with three U+FFFC after "after".
    void readsPictures() {
        // A picture beside the text, its placeholder dropped; embedded ones by type; \bin data taken raw.
        auto doc =
            readRtf("{\\rtf1 before\\par{{\\NeXTGraphic pic ture.png \\width100 \\height100\n}\\'ac}after"
                    "{\\pict\\pngblip\\picw1 89504e47}"
                    "{\\pict\\jpegblip\\bin4 AB}D}"
                    "{\\pict\\wmetafile8 0011}"
                    "{\\*\\shppict{\\pict\\pngblip 00}}{\\nonshppict{\\pict\\pngblip 11}}}");
        QVERIFY(doc);
        QCOMPARE(QString::fromStdString(doc->text),
                 QString::fromUtf8("before\n\uFFFCafter\uFFFC\uFFFC\uFFFC"));
        QCOMPARE(doc->attachments.size(), size_t(4));
        QCOMPARE(doc->attachments[0].kind, Rtf::Attachment::Kind::file);
        QCOMPARE(doc->attachments[0].name, std::string("pic ture.png"));
        QCOMPARE(doc->attachments[1].name, std::string("png"));
        QCOMPARE(doc->attachments[1].data, std::string("\x89PNG"));
        QCOMPARE(doc->attachments[2].name, std::string("jpeg"));
        QCOMPARE(doc->attachments[2].data, std::string("AB}D"));
        QCOMPARE(doc->attachments[3].data, std::string(1, '\0'));
    }

    void writerRoundTrips() {
        const QString text = QString::fromUtf8("첫 줄 {괄호} \\ 백슬래시\n\t탭 😀 café\n\n끝");
        // Braces, backslashes, a tab, an emoji, accented letters and blank lines all survive a
        // write followed by a read.
        QCOMPARE(textOf(QByteArray::fromStdString(Rtf::write(text.toStdString()))), text);
        const auto doc = readRtf(QByteArray::fromStdString(
            Rtf::write(text.toStdString(), Rtf::PictureRef{"그림 파일.png", 10, 10})));
        QVERIFY(doc);
        // With a PictureRef, the written document gains a newline and one U+FFFC after the text,
        // and the attachment keeps its Korean name with the space in it.
        QCOMPARE(QString::fromStdString(doc->text), text + QString::fromUtf8("\n\uFFFC"));
        QCOMPARE(doc->attachments.size(), size_t(1));
        QCOMPARE(QString::fromStdString(doc->attachments[0].name), QString::fromUtf8("그림 파일.png"));
    }

    // ---- Listing and reading packages.

    void listsPackagesOnly() {
        QTemporaryDir tmp;
        const QString folder = tmp.path() + "/Stickies";
        // A folder that does not exist and a path that is a plain file both give the "missing"
        // error.
        QCOMPARE(StickiesParse::list(folder).error, StickiesError::missing());
        QVERIFY(writeBytes(tmp.path() + "/plain", "x"));
        QCOMPARE(StickiesParse::list(tmp.path() + "/plain").error, StickiesError::missing());

        const QDateTime older = t0.addDays(-3), newer = t0.addDays(-1);
        writeSticky(folder + "/a.rtfd", "a", older);
        // The text file is touched later than its package, so the listing must take the package's
        // time from TXT.rtf.
        QVERIFY(setModified(folder + "/a.rtfd/TXT.rtf", newer)); // the text file was touched later
        writeSticky(folder + "/B.RTFD", "b", older);
        QVERIFY(QDir().mkpath(folder + "/c.rtfd")); // no text file: the package's own dates
        QVERIFY(setModified(folder + "/c.rtfd", older));
        QVERIFY(writeBytes(folder + "/readme.txt", "not a sticky"));

        // Only .rtfd entries are listed, whatever the case of the extension, so readme.txt is left
        // out.
        const auto listing = StickiesParse::list(folder);
        QVERIFY(listing.ok());
        QMap<QString, StickyFile> byName;
        for (const StickyFile& f : *listing.value)
            byName.insert(f.name, f);
        // QMap orders keys by code point, so "B.RTFD" sorts before the lower-case names.
        QCOMPARE(byName.keys(), QStringList({"B.RTFD", "a.rtfd", "c.rtfd"}));
        QCOMPARE(byName["a.rtfd"].modified, newer);
        QCOMPARE(byName["a.rtfd"].url, folder + "/a.rtfd");
        QCOMPARE(byName["B.RTFD"].modified, older);
        QCOMPARE(byName["c.rtfd"].modified, older);
        for (const StickyFile& f : *listing.value)
            QVERIFY(f.created <= f.modified);
    }

    void readsFixtureWithPicture() {
        QTemporaryDir tmp;
        writeSticky(tmp.path() + "/p.rtfd", "포스터 색 후보\n올리브", t0, true);
        const auto content = StickiesParse::read(tmp.path() + "/p.rtfd");
        QVERIFY(content.ok());
        QCOMPARE(content.value->text, QString::fromUtf8("포스터 색 후보\n올리브"));
        QCOMPARE(content.value->images.size(), 1);
        // A picture from a NeXTGraphic file keeps its file name; more than 1000 bytes and a
        // successful decode show it is a whole image.
        QCOMPARE(content.value->images[0].name, "picture.png");
        QVERIFY(content.value->images[0].data.size() > 1000);
        QVERIFY(!QImage::fromData(content.value->images[0].data).isNull());
    }

    // Of seven references, only "ok.png" is read. A parent path, an absolute path, a link to a
    // file outside, a subfolder, an empty file and ".." are all refused. The text comes back as
    // "a", with no placeholder characters.
    void picturesStayInsideThePackage() {
        QTemporaryDir tmp;
        const QString package = tmp.path() + "/p.rtfd";
        QVERIFY(writeBytes(tmp.path() + "/outside.png", "secret"));
        writeRawPackage(
            package,
            "{\\rtf1 a{{\\NeXTGraphic ../outside.png}\\'ac}{{\\NeXTGraphic " + QFile::encodeName(tmp.path()) +
                "/outside.png}\\'ac}{{\\NeXTGraphic link.png}\\'ac}{{\\NeXTGraphic sub}\\'ac}"
                "{{\\NeXTGraphic empty.png}\\'ac}{{\\NeXTGraphic ..}\\'ac}{{\\NeXTGraphic ok.png}\\'ac}"
                "{\\pict\\pngblip 00}}",
            {{"empty.png", QByteArray()}, {"ok.png", "picture bytes"}});
        QVERIFY(QFile::link(tmp.path() + "/outside.png", package + "/link.png"));
        QVERIFY(QDir().mkpath(package + "/sub"));
        const auto content = StickiesParse::read(package);
        QVERIFY(content.ok());
        QCOMPARE(content.value->text, "a");
        QCOMPARE(content.value->images.size(), 1); // the broken embedded picture is left out too
        QCOMPARE(content.value->images[0].name, "ok.png");
        QCOMPARE(content.value->images[0].data, QByteArray("picture bytes"));
    }

    void embeddedJpegBecomesPng() {
        QTemporaryDir tmp;
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        QVERIFY(buffer.open(QIODevice::WriteOnly) && samplePicture().save(&buffer, "JPEG"));
        writeRawPackage(tmp.path() + "/j.rtfd",
                        "{\\rtf1 x{\\pict\\jpegblip " + jpeg.toHex() + "}{\\pict\\pngblip 0102}}");
        const auto content = StickiesParse::read(tmp.path() + "/j.rtfd");
        QVERIFY(content.ok());
        // The JPEG is decoded and written again as PNG, named by its place among the embedded
        // pictures.
        QCOMPARE(content.value->images.size(), 1); // "0102" is no picture: it is left out, k stays 2
        QCOMPARE(content.value->images[0].name, "image-1.png");
        QVERIFY(content.value->images[0].data.startsWith("\x89PNG"));
    }

    // A package with no TXT.rtf, one whose text is not RTF, and one that does not exist all fail
    // with kind "failed", and the package name appears in the description.
    void readFailures() {
        QTemporaryDir tmp;
        QVERIFY(QDir().mkpath(tmp.path() + "/empty.rtfd"));
        writeRawPackage(tmp.path() + "/garbage.rtfd", "not rich text");
        for (const QString& name : {"empty.rtfd", "garbage.rtfd", "gone.rtfd"}) {
            const auto content = StickiesParse::read(tmp.path() + "/" + name);
            QVERIFY2(!content.ok(), qPrintable(name));
            QCOMPARE(content.error.kind, StickiesError::Kind::failed);
            QVERIFY(content.error.description().contains(name));
        }
    }

    void deniedIsToldApart() {
        // Root ignores permission bits, so the test drops to an unprivileged user for the mode
        // changes below to have any effect.
        RUN_UNPRIVILEGED_WHEN_ROOT();
        // Only a folder that may not be listed is denied; an unreadable package is that package failing,
        // and the others still import.
        ScratchStore store;
        const QString folder = store.path("s");
        writeSticky(folder + "/a.rtfd", "a", t0);
        writeSticky(folder + "/b.rtfd", "b", t0);
        QVERIFY(QFile::setPermissions(folder + "/a.rtfd/TXT.rtf", {}));
        const auto read = StickiesParse::read(folder + "/a.rtfd");
        QCOMPARE(read.error.kind, StickiesError::Kind::failed);
        QVERIFY(read.error.description().contains(QString::fromLocal8Bit(std::strerror(EACCES))));
        const qsizetype mark = logText().size();
        const auto result = StickiesImporter::run(folder, true, t0);
        // Counted in the order these tests read the fields: new, updated, unchanged, kept out as
        // deleted, failed, and packages seen. Here one package comes in, one fails, and two are
        // seen.
        QCOMPARE(*result.value, (StickiesImportResult{1, 0, 0, 0, 1, 2}));
        QVERIFY(logText().mid(mark).contains("stickies import: skipped " + folder + "/a.rtfd: TXT.rtf: "));

        // With only the write bit, the folder can be neither listed nor entered, so both listing
        // and import report "denied".
        QVERIFY(QFile::setPermissions(folder, QFile::WriteOwner));
        QCOMPARE(StickiesParse::list(folder).error, StickiesError::denied());
        QCOMPARE(StickiesImporter::run(folder, false, t0).error, StickiesError::denied());
        // Read, write and search rights are given back so the scratch store can be removed
        // afterwards.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The denied message names the program and does not point to the system settings.
        QVERIFY(StickiesImporter::deniedText().contains("Orvalin"));
        QVERIFY(!StickiesImporter::deniedText().contains(QString::fromUtf8("시스템 설정")));
    }

    void unreadablePackagesAreSkippedAndTold_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("junk") << "junk"
                              << "not a rich text document";
        QTest::newRow("empty text file") << "empty"
                                         << "not a rich text document";
        QTest::newRow("text file is a FIFO") << "fifo text"
                                             << "TXT.rtf: not a regular file";
        QTest::newRow("text file is a folder") << "folder text"
                                               << "TXT.rtf: a folder";
        QTest::newRow("no text file") << "no text"
                                      << "TXT.rtf: " + QString::fromLocal8Bit(std::strerror(ENOENT));
        QTest::newRow("package links to a folder") << "link folder"
                                                   << "a symbolic link";
        QTest::newRow("package links to a rich text file") << "link file"
                                                           << "a symbolic link";
        QTest::newRow("text file is a link") << "link text"
                                             << "TXT.rtf is a symbolic link";
        QTest::newRow("package is a FIFO") << "fifo package"
                                           << "neither a folder nor a file";
    }
    // Each kind of broken package is skipped with exactly one log line carrying its reason, while
    // the good package beside it still imports.
    void unreadablePackagesAreSkippedAndTold() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        ScratchStore store;
        const QString folder = store.path("S");
        writeSticky(folder + "/good.rtfd", "좋은 스티커", t0);
        // What a link points to lies outside: its text must never be read, not even its access time touched.
        const QString outside = store.path("outside.rtfd");
        writeSticky(outside, "바깥 비밀", t0);
        const QString outsideText = outside + "/TXT.rtf";
        const QDateTime longAgo = t0.addDays(-2);
        const qint64 ms = longAgo.toMSecsSinceEpoch();
        // times[0] is the access time and times[1] the modification time. With access a day before
        // modification, a read under Linux's relatime default would move the access time, so the
        // check at the end would see any read.
        const timespec times[2] = {{ms / 1000, 0}, {ms / 1000 + 86400, 0}};
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(outsideText).constData(), times, 0) == 0);

        const QString bad = folder + "/bad.rtfd";
        const QByteArray bad8 = QFile::encodeName(bad);
        // Builds the broken package the row names: junk or empty text, a FIFO or folder in place
        // of TXT.rtf, no TXT.rtf at all, links in place of the package or of its text file, or a
        // FIFO in place of the package.
        if (kind == "junk")
            writeRawPackage(bad, "not rich text");
        else if (kind == "empty")
            writeRawPackage(bad, "");
        else if (kind == "fifo text")
            QVERIFY(QDir().mkpath(bad) && ::mkfifo((bad8 + "/TXT.rtf").constData(), 0644) == 0);
        else if (kind == "folder text")
            QVERIFY(QDir().mkpath(bad + "/TXT.rtf"));
        else if (kind == "no text")
            QVERIFY(writeBytes(bad + "/other.txt", "x"));
        else if (kind == "link folder")
            QVERIFY(QFile::link(outside, bad));
        else if (kind == "link file")
            QVERIFY(QFile::link(outsideText, bad));
        else if (kind == "link text")
            QVERIFY(QDir().mkpath(bad) && QFile::link(outsideText, bad + "/TXT.rtf"));
        else if (kind == "fifo package")
            QVERIFY(::mkfifo(bad8.constData(), 0644) == 0);

        const qsizetype mark = logText().size();
        const auto result = StickiesImporter::run(folder, true, t0);
        QVERIFY(result.ok());
        QCOMPARE(*result.value, (StickiesImportResult{1, 0, 0, 0, 1, 2}));
        QVERIFY(StickiesImporter::index().contains("good.rtfd"));
        const QString told = logText().mid(mark);
        QCOMPARE(told.count("stickies import: skipped "), 1);
        QVERIFY2(told.contains("stickies import: skipped " + bad + ": " + reason + "\n"), qPrintable(told));

        // No stored memo holds the outside text, whichever link the package used.
        for (const Item& item : Store::loadAll())
            QVERIFY(!item.text.value_or(QString()).contains(QString::fromUtf8("바깥 비밀")));
        struct stat info {};
        QVERIFY(::stat(QFile::encodeName(outsideText).constData(), &info) == 0);
        // An unchanged access time shows the outside text file was never opened through the link.
        QCOMPARE(qint64(info.st_atim.tv_sec), ms / 1000);
    }

    // Byte sequences that are not valid UTF-8: stray bytes, an overlong slash, an encoded
    // surrogate, and a sequence cut short.
    void namesThatAreNotUtf8_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("plain") << QByteArray("E91F-새것.rtfd");
        QTest::newRow("a stray byte") << QByteArray("a\xff.rtfd");
        QTest::newRow("another stray byte") << QByteArray("a\xfe.rtfd");
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf.rtfd");
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xb3\xbf.rtfd");
        QTest::newRow("cut short") << QByteArray("\xea\xb0.rtfd");
    }
    // entryName and entryBytes must round-trip the exact bytes, for a bare name and inside a path.
    // The name may never hold U+FFFD, so different bytes cannot end up with the same name, and
    // valid UTF-8 decodes as usual.
    void namesThatAreNotUtf8() {
        QFETCH(QByteArray, bytes);
        const QString name = StickiesParse::entryName(bytes);
        QCOMPARE(StickiesParse::entryBytes(name), bytes);
        QCOMPARE(StickiesParse::entryBytes("/folder/" + name), "/folder/" + bytes);
        QCOMPARE(name.contains(QChar(0xFFFD)), false);
        if (QString::fromUtf8(bytes).toUtf8() == bytes)
            QCOMPARE(name, QString::fromUtf8(bytes));
    }

    void packagesWithNamesThatAreNotUtf8Import() {
        // Both names read "a\uFFFD.rtfd" when decoded loosely: each must still be its own sticky, found
        // again.
        ScratchStore store;
        const QString folder = store.path("S");
        writeSticky(folder + "/plain.rtfd", "보통 이름", t0);
        const QByteArray folder8 = QFile::encodeName(folder);
        // A package is first written under an ordinary name and then renamed with raw bytes, since
        // a QString path cannot carry bytes that are not UTF-8.
        for (const char* stray : {"\xff", "\xfe"}) {
            const QByteArray name = QByteArray("a") + stray + ".rtfd";
            // Each memo text ends with the stray byte in hex, so the test can tell which package
            // fed which item.
            writeSticky(store.path("made.rtfd"), QString("낯선 이름 ") + QString::number(uchar(stray[0]), 16),
                        t0);
            QVERIFY(::rename(QFile::encodeName(store.path("made.rtfd")).constData(),
                             (folder8 + "/" + name).constData()) == 0);
        }
        const auto first = StickiesImporter::run(folder, true, t0);
        // Three new items from three packages show the two stray names were not merged into one.
        QCOMPARE(*first.value, (StickiesImportResult{3, 0, 0, 0, 0, 3}));
        const QMap<QString, Item> known = StickiesImporter::index();
        QCOMPARE(known.size(), 3);
        QSet<QString> ids;
        for (const Item& item : known)
            ids.insert(item.id);
        QCOMPARE(ids.size(), 3);
        const QString ff = StickiesParse::entryName("a\xff.rtfd");
        QVERIFY(known.value(ff).text->endsWith("ff"));
        QCOMPARE(known.value(StickiesParse::entryName("a\xfe.rtfd")).text->right(2), QString("fe"));
        // The keys survive being written and read back.
        QCOMPARE(*StickiesImporter::run(folder, false, t0).value, (StickiesImportResult{0, 0, 3, 0, 0, 3}));
        // A deleted one stays out by its own name only.
        QVERIFY(trashInto(known.value(ff), store.path("FakeTrash")));
        QCOMPARE(Store::loadState().stickiesRemoved, QStringList({ff}));
        // Only the trashed name is kept out: one package is counted as deleted and the other two
        // stay unchanged.
        QCOMPARE(*StickiesImporter::run(folder, false, t0).value, (StickiesImportResult{0, 0, 2, 1, 0, 3}));
    }

    void pictureExtensions_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("extension");
        // An extension is kept, lower-cased, only when it is short, plain ASCII and not a path.
        // Every other case falls back to "png".
        QTest::newRow("lower-cased") << "a.PNG"
                                     << "png";
        QTest::newRow("jpeg") << "photo.jpeg"
                              << "jpeg";
        QTest::newRow("none") << "picture"
                              << "png";
        QTest::newRow("hidden") << ".png"
                                << "png";
        QTest::newRow("space") << "a.pn g"
                               << "png";
        QTest::newRow("too long") << "a.extensionword"
                                  << "png";
        QTest::newRow("not ascii") << "a.그림"
                                   << "png";
        QTest::newRow("path") << "a.png/../x"
                              << "png";
    }
    void pictureExtensions() {
        QFETCH(QString, name);
        QFETCH(QString, extension);
        QCOMPARE(StickiesParse::pictureExtension(name), extension);
    }

    void configFolder() {
        QVERIFY(StickiesConfig::realFolder().endsWith(
            "/Library/Containers/com.apple.Stickies/Data/Library/Stickies"));
        QCOMPARE(StickiesConfig::folder(), StickiesConfig::realFolder());
        // The override replaces the real folder until it is reset; the reset keeps later tests on
        // the real path.
        StickiesConfig::folderOverride = "/tmp/elsewhere";
        QCOMPARE(StickiesConfig::folder(), QString("/tmp/elsewhere"));
        StickiesConfig::folderOverride.reset();
    }

    // ---- The importer.

    void importsOnceByPackageName() {
        ScratchStore store;
        const QString folder = store.path("Stickies");
        writeThree(folder);
        // The readme lies among the packages but is not a package, so it must be ignored.
        QVERIFY(writeBytes(folder + "/readme.txt", "not a sticky"));

        const auto first = StickiesImporter::run(folder, true, t0);
        QVERIFY(first.ok());
        // The first run with true brings in all three as new and creates one folder each under the
        // root.
        QCOMPARE(*first.value, (StickiesImportResult{3, 0, 0, 0, 0, 3}));
        QCOMPARE(rootCount(), 3);
        const auto phone = byPrefix("전화할 곳");
        QVERIFY(phone);
        QVERIFY(phone->kind == ItemKind::sticky);
        QCOMPARE(phone->noteTitle, QString("전화할 곳"));
        // The true passed to run marks these first-import items as imported initially.
        QCOMPARE(phone->importedInitial, true);
        // The id is dirName of the package name, so the same package maps to the same memo on
        // every run.
        QCOMPARE(phone->id, StickiesImporter::dirName("4F1A-전화.rtfd"));
        // modifiedAt comes from the package's file time, and importedAt from the time the run was
        // given.
        QCOMPARE(phone->modifiedAt, isoString(t0.addSecs(-7200)));
        QCOMPARE(phone->importedAt, isoString(t0));
        QVERIFY(phone->linkStrength == LinkStrength::none);
        QVERIFY(!phone->photoFile);
        const auto poster = byPrefix("포스터");
        QVERIFY(poster);
        QCOMPARE(poster->photoFile, ItemFile::image(1, "png"));
        QVERIFY(poster->photoURL() && QFile::exists(*poster->photoURL()));

        const auto second = StickiesImporter::run(folder, false, t0);
        QVERIFY(second.ok());
        // The second run (false) finds all three unchanged and adds no folders or index entries.
        QCOMPARE(*second.value, (StickiesImportResult{0, 0, 3, 0, 0, 3}));
        QCOMPARE(rootCount(), 3);
        QCOMPARE(StickiesImporter::index().size(), 3);
    }

    void stickiesSharingAShortIdKeepTheirOwnFolders() {
        // N1293 and N1610 share the short id "b51d01"; with the index built, its short-id lookup once handed
        // the second the first's folder. Every one of 2,000 stickies keeps a folder, record and text.
        ScratchStore store;
        const QString folder = store.path("Stickies");
        QCOMPARE(ItemNames::shortID(StickiesImporter::dirName("N1293.rtfd")),
                 ItemNames::shortID(StickiesImporter::dirName("N1610.rtfd")));
        const int count = 2000;
        for (int i = 0; i < count; ++i)
            QVERIFY(StickiesParse::writeFixture(folder + QString("/N%1.rtfd").arg(i),
                                                QString("스티커 %1\n내용 %1").arg(i), std::nullopt));
        // Loading every item first builds the store's index before the run, the state in which the
        // two names sharing a short id must still get separate folders.
        Store::loadAll();
        const auto first = StickiesImporter::run(folder, true, t0);
        QVERIFY(first.ok());
        QCOMPARE(first.value->new_, count);
        QCOMPARE(rootCount(), count);
        const QMap<QString, Item> known = StickiesImporter::index();
        QCOMPARE(known.size(), count);
        for (const QString name : {"N1293.rtfd", "N1610.rtfd"}) {
            const Item& item = known[name];
            QCOMPARE(item.id, StickiesImporter::dirName(name));
            // name.mid(1, 4) takes "1293" or "1610", so each item's first line must carry its own
            // number.
            QCOMPARE(item.text->section(u'\n', 0, 0), "스티커 " + name.mid(1, 4));
            // The record on disk in that folder carries the item's own id, which shows no folder
            // was shared.
            QCOMPARE(Store::readMetaRaw(item.dir)->id, item.id);
        }
        const auto second = StickiesImporter::run(folder, false, t0);
        QVERIFY(second.ok());
        QCOMPARE(second.value->new_, 0);
        QCOMPARE(second.value->updated, 0);
        QCOMPARE(rootCount(), count);
    }

    // A sticky whose memo cannot be stored counts as failed, never as imported.
    void stickyThatCannotBeStoredFails() {
        ScratchStore store;
        const QString folder = store.path("Stickies");
        writeThree(folder);
        // A file where the stickies' memo folders go: no memo folder can come into place.
        QVERIFY(writeBytes(StickiesImporter::root(), "not a folder"));
        const auto run = StickiesImporter::run(folder, true, t0);
        QVERIFY(run.ok());
        QCOMPARE(run.value->new_, 0);
        QCOMPARE(run.value->failed, 3);
    }

    void editedStickyIsRewrittenInPlace() {
        ScratchStore store;
        const QString folder = store.path("Stickies");
        writeThree(folder);
        QVERIFY(StickiesImporter::run(folder, true, t0).ok());
        auto phone = byPrefix("전화할 곳");
        // The pin and digestedAt are set before the edit, so the test can see which of them the
        // update keeps.
        QVERIFY(phone && Store::setPinned(*phone, true));
        QVERIFY(Store::modify(*phone, [](Item& item) {
            item.digestedAt = isoString(t0);
            return true;
        }));

        writeSticky(folder + "/4F1A-전화.rtfd", "전화할 곳\n금요일 오전으로 바꿈", t0.addSecs(60));
        const auto edit = StickiesImporter::run(folder, false, t0.addSecs(120));
        QVERIFY(edit.ok());
        // The edited package is the one update; the other two are unchanged.
        QCOMPARE(*edit.value, (StickiesImportResult{0, 1, 2, 0, 0, 3}));
        const auto edited = StickiesImporter::index().value("4F1A-전화.rtfd");
        QCOMPARE(edited.id, phone->id);
        // The first line did not change, so the memo keeps its folder.
        QCOMPARE(edited.dir, phone->dir);
        QVERIFY(edited.text->contains("금요일 오전"));
        // The pin survives the update, digestedAt is cleared by the new text, and importedAt keeps
        // the first import's time.
        QVERIFY(edited.isPinned());
        QVERIFY(!edited.digestedAt);
        QCOMPARE(edited.importedInitial, false);
        QCOMPARE(edited.importedAt, phone->importedAt);
        QCOMPARE(rootCount(), 3);

        // A newer file time with the same text and time text as stored is no change.
        QVERIFY(setModified(folder + "/4F1A-전화.rtfd/TXT.rtf", t0.addSecs(60).addMSecs(0)));
        QCOMPARE(StickiesImporter::run(folder, false, t0).value->updated, 0);
    }

    // The folder name follows the first line, so a new first line renames the memo's folder. The
    // id stays, the old folder is gone, and the picture moves along as "그림 1.png".
    void newFirstLineMovesTheFolderWithItsPicture() {
        ScratchStore store;
        const QString folder = store.path("Stickies");
        writeThree(folder);
        QVERIFY(StickiesImporter::run(folder, true, t0).ok());
        const auto poster = byPrefix("포스터");
        QVERIFY(poster);
        writeSticky(folder + "/8C3E-포스터.rtfd", "간판 색 후보\n크림", t0.addSecs(60), true);
        QCOMPARE(StickiesImporter::run(folder, false, t0).value->updated, 1);
        const Item moved = StickiesImporter::index().value("8C3E-포스터.rtfd");
        QCOMPARE(moved.id, poster->id);
        QVERIFY(moved.dir != poster->dir);
        QVERIFY(moved.dir.contains("간판 색 후보"));
        QVERIFY(!QFileInfo::exists(poster->dir));
        QCOMPARE(QDir(moved.dir).entryList({"그림 *"}), QStringList({"그림 1.png"}));
        QVERIFY(QFile::exists(*moved.photoURL()));
        QCOMPARE(rootCount(), 3);
    }

    void newPackageAfterFirstImport() {
        ScratchStore store;
        const QString folder = store.path("Stickies");
        writeThree(folder);
        QVERIFY(StickiesImporter::run(folder, true, t0).ok());
        QVERIFY(StickiesParse::writeFixture(folder + "/E91F-새것.rtfd", "새로 쓴 스티커\n화요일 회의 준비"));
        // A package added after the first import comes in as new, with importedInitial false and
        // its title from its first line.
        const auto result = StickiesImporter::run(folder, false, t0.addSecs(180));
        QCOMPARE(result.value->new_, 1);
        const Item fresh = StickiesImporter::index().value("E91F-새것.rtfd");
        QCOMPARE(fresh.importedInitial, false);
        QCOMPARE(fresh.noteTitle, QString("새로 쓴 스티커"));
    }

    void deletedStickyStaysOut() {
        ScratchStore store;
        const QString folder = store.path("Stickies");
        writeThree(folder);
        QVERIFY(StickiesImporter::run(folder, true, t0).ok());
        const auto poster = byPrefix("포스터");
        QVERIFY(poster);
        QVERIFY(trashInto(*poster, store.path("FakeTrash")));
        // The trashed poster is counted in the kept-out position instead of being imported again;
        // its package name is recorded in the state's removed list.
        const auto result = StickiesImporter::run(folder, false, t0.addSecs(240));
        QCOMPARE(*result.value, (StickiesImportResult{0, 0, 2, 1, 0, 3}));
        QVERIFY(!StickiesImporter::index().contains("8C3E-포스터.rtfd"));
        QVERIFY(Store::loadState().stickiesRemoved.value_or(QStringList()).contains("8C3E-포스터.rtfd"));
    }

    void titles_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title"); // empty: none
        // The title is the first line that is not blank; a text of only blank lines gives no
        // title, and a long line is cut to 80 characters.
        QTest::newRow("first non-empty line") << "\n\n둘째 줄이 제목\n셋째"
                                              << "둘째 줄이 제목";
        QTest::newRow("blank only") << "\n  \n"
                                    << "";
        QTest::newRow("cut to 80") << QString(100, QChar(u'가')) << QString(80, QChar(u'가'));
    }
    void titles() {
        QFETCH(QString, text);
        QFETCH(QString, title);
        ScratchStore store;
        writeSticky(store.path("S/t.rtfd"), text, t0);
        QVERIFY(StickiesImporter::run(store.path("S"), true, t0).ok());
        const Item item = StickiesImporter::index().value("t.rtfd");
        QCOMPARE(item.noteTitle.value_or(QString()), title);
    }

    void failuresOfTheRun() {
        ScratchStore store;
        // A folder that does not exist fails the whole run with "missing".
        QCOMPARE(StickiesImporter::run(store.path("nowhere"), true, t0).error, StickiesError::missing());
        writeThree(store.path("S"));
        writeRawPackage(store.path("S/broken.rtfd"), "garbage");
        const auto result = StickiesImporter::run(store.path("S"), true, t0);
        // The broken package fails on its own while the other three import, so four packages are
        // seen.
        QCOMPARE(*result.value, (StickiesImportResult{3, 0, 0, 0, 1, 4}));
    }

    void unreadableMemoIsNeverDoubled_data() {
        QTest::addColumn<QString>("damage");
        QTest::newRow("junk") << "junk";
        QTest::newRow("mode 000") << "mode 000";
        QTest::newRow("a folder") << "folder";
    }
    // A memo whose meta.json is junk, unreadable or a folder cannot be matched to its package. The
    // package is then skipped with a log line instead of getting a second memo, so the root still
    // holds three folders.
    void unreadableMemoIsNeverDoubled() {
        QFETCH(QString, damage);
        if (damage == "mode 000")
            RUN_UNPRIVILEGED_WHEN_ROOT();
        ScratchStore store;
        const QString folder = store.path("S");
        writeThree(folder);
        QVERIFY(StickiesImporter::run(folder, true, t0).ok());
        const Item phone = StickiesImporter::index().value("4F1A-전화.rtfd");
        const QString meta = phone.dir + "/meta.json";
        const QByteArray kept = readAll(meta);
        // The three rows damage meta.json in different ways: junk text, mode 000, or a folder put
        // in its place.
        if (damage == "junk")
            QVERIFY(writeBytes(meta, "{ not json"));
        else if (damage == "mode 000")
            QVERIFY(QFile::setPermissions(meta, {}));
        else
            QVERIFY(QFile::remove(meta) && QDir().mkpath(meta));
        writeSticky(folder + "/4F1A-전화.rtfd", "전화할 곳\n고친 줄", t0.addSecs(60));

        const qsizetype mark = logText().size();
        const auto result = StickiesImporter::run(folder, false, t0.addSecs(120));
        QCOMPARE(*result.value, (StickiesImportResult{0, 0, 2, 0, 1, 3}));
        QCOMPARE(rootCount(), 3);
        QVERIFY(logText().mid(mark).contains("stickies import: skipped " + folder +
                                             "/4F1A-전화.rtfd: its memo " + QFileInfo(phone.dir).fileName() +
                                             " cannot be read"));

        // Once it can be read again, the same memo takes the change.
        if (damage == "folder")
            QVERIFY(QDir(meta).removeRecursively());
        // The result goes unchecked: in the folder row the path is already gone, so the call only
        // matters for mode 000.
        QFile::setPermissions(meta, QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(writeBytes(meta, kept));
        // Once the record can be read again, the change comes in as an update of the same memo,
        // not as a new one.
        QCOMPARE(*StickiesImporter::run(folder, false, t0.addSecs(180)).value,
                 (StickiesImportResult{0, 1, 2, 0, 0, 3}));
        QCOMPARE(rootCount(), 3);
        QCOMPARE(StickiesImporter::index().value("4F1A-전화.rtfd").id, phone.id);
    }

    void killedImportLeavesNoHalfMemo() {
        SKIP_UNDER_THREAD_SANITIZER("forks a child that runs an import's threads");
        // Each memo folder appears whole, "meta.json" and all: a kill at any moment leaves none without it,
        // and the next import clears what the kill left and brings in the rest once.
        ScratchStore store;
        const QString folder = store.path("S");
        for (int i = 0; i < 2000; ++i)
            QVERIFY(StickiesParse::writeFixture(folder + QString("/%1.rtfd").arg(i, 4, 10, QChar('0')),
                                                QString("스티커 %1\n둘째 줄").arg(i)));
        QDir().mkpath(StickiesImporter::root());
        // Lists folders under the root that have no meta.json, the trace a kill in mid-write would
        // leave.
        const auto halfMemos = [] {
            QStringList half;
            const QDir root(StickiesImporter::root());
            for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                if (!QFile::exists(root.filePath(name) + "/meta.json"))
                    half << name;
            return half;
        };
        for (int round = 0; round < 4; ++round) {
            const int before = rootCount();
            drainLog();
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            // The child runs the import and leaves through _exit, so the copy of the test process
            // does not run its exit handlers or QTest's teardown.
            if (child == 0) {
                StickiesImporter::run(folder, true, t0);
                ::_exit(0);
            }
            // Killed somewhere in the middle: after a number of memos that differs from round to round.
            QElapsedTimer waited;
            waited.start();
            // The child is killed once the root has grown by 150, 247, 344 and then 441 folders in
            // rounds 0 to 3, or after 20 seconds, so each kill lands at a different point.
            while (rootCount() < before + 150 + 97 * round && waited.elapsed() < 20000)
                ::usleep(2000);
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            // A signalled status shows the kill landed while the import was still running, not
            // after it had finished.
            QVERIFY(WIFSIGNALED(status));
            QCOMPARE(halfMemos(), QStringList());
        }
        const auto rest = StickiesImporter::run(folder, true, t0);
        QVERIFY(rest.ok());
        // The last run brings in only what the kills left out; with the earlier ones, every
        // package is counted once.
        QCOMPARE(rest.value->new_ + rest.value->unchanged, 2000);
        QCOMPARE(rootCount(), 2000);
        QCOMPARE(halfMemos(), QStringList());
        QCOMPARE(StickiesImporter::index().size(), 2000);
        // No folder, hidden staging folders included, is left directly under the items root.
        QCOMPARE(QDir(Store::itemsRoot()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
    }

    void longTextIsCut() {
        ScratchStore store;
        // The line holds a family emoji made of several code points, so a cut by bytes alone could
        // split one visible character.
        const QString line = QString::fromUtf8("가나다라마바사 👩‍👩‍👧 abc\n");
        // The text is 100 lines longer than fits within maxTextBytes, so it must be cut.
        const QString text = line.repeated(StickiesImporter::maxTextBytes / int(line.toUtf8().size()) + 100);
        writeSticky(store.path("S/long.rtfd"), text, t0);
        const qsizetype mark = logText().size();
        QCOMPARE(StickiesImporter::run(store.path("S"), true, t0).value->new_, 1);
        const QString kept = *StickiesImporter::index().value("long.rtfd").text;
        QVERIFY(kept.toUtf8().size() <= StickiesImporter::maxTextBytes);
        // The kept text stays within the limit but reaches to within 100 bytes of it, so no more
        // than about one line is lost.
        QVERIFY(kept.toUtf8().size() > StickiesImporter::maxTextBytes - 100);
        QVERIFY(text.startsWith(kept));
        // Taking as many whole characters as the kept text counts gives the kept text back, which
        // shows the cut falls between characters.
        QCOMPARE(prefixChars(text, graphemeCount(kept)), kept); // no character cut in half
        QVERIFY(logText().mid(mark).contains("stickies import: long.rtfd cut to 1048576 bytes of its "));
    }

    // Quitting during a sync: the importer stops between two stickies, every memo so far whole (new text
    // with its new picture in its new folder, or untouched), and the next run finishes the rest once.
    void quittingStopsASyncBetweenStickies() {
        ScratchStore store;
        const QString folder = store.path("S");
        const int count = 120;
        const auto package = [&](int i) { return folder + QString("/%1.rtfd").arg(i, 4, 10, QChar('0')); };
        for (int i = 0; i < count; ++i)
            writeSticky(package(i), QString("스티커 %1\n둘째 줄").arg(i), t0.addSecs(-3600), true);
        QCOMPARE(StickiesImporter::run(folder, true, t0).value->new_, count);
        for (int i = 0; i < count; ++i)
            writeSticky(package(i), QString("새 제목 %1\n둘째 줄").arg(i), t0, true);

        int pictures = 0;
        // The 40th picture written asks for a stop and is still written, so the 40th sticky
        // finishes and the run halts before the 41st.
        StickiesImporter::writePicture = [&](const QString& path, const QByteArray& bytes) {
            if (++pictures == 40)
                Dispatch::requestStop();
            return writeFileAtomically(path, bytes);
        };
        const auto stopped = StickiesImporter::run(folder, false, t0.addSecs(60));
        // The stop flag and the hook are reset right after the run, before any check can return
        // early and leave them set for later tests.
        Dispatch::clearStop();
        StickiesImporter::writePicture = nullptr;
        QVERIFY(stopped.ok());
        QVERIFY(stopped.value->stopped);
        QCOMPARE(stopped.value->updated, 40);
        const auto check = [&](int renewed) {
            int found = 0;
            for (const Item& item : StickiesImporter::index()) {
                const bool renewedOne = item.text->startsWith("새 제목");
                found += renewedOne;
                // Each memo's folder name matches its text, renewed or not, and each photo is over
                // 100 bytes, so no memo holds a half-written picture.
                QVERIFY(QFileInfo(item.dir).fileName().contains(renewedOne ? "새 제목" : "스티커"));
                QVERIFY(QFileInfo(*item.photoURL()).size() > 100);
            }
            QCOMPARE(found, renewed);
        };
        check(40);
        QCOMPARE(rootCount(), count);
        QCOMPARE(QDir(Store::itemsRoot()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());

        // The next run updates the 80 stickies left and is not stopped.
        const auto rest = StickiesImporter::run(folder, false, t0.addSecs(120));
        QVERIFY(!rest.value->stopped);
        QCOMPARE(rest.value->updated, count - 40);
        check(count);
        QCOMPARE(rootCount(), count);
        QCOMPARE(StickiesImporter::index().size(), count);
    }

    // A write that fails (a full disk) while a sticky's pictures are written: an updated memo stays as it
    // was, text and picture, with nothing half-written beside it; a new one is not stored. Both are told,
    // count as failed, and the next run brings them in.
    // The folder a run stages pictures in is one the run clears: a link standing there goes as a link, and
    // the folder it names keeps what it held.
    void stagingLinkIsRemovedAsALink() {
        ScratchStore store;
        const QString folder = store.path("S");
        writeThree(folder);
        // The staging folder's name carries this process id, so the link is planted exactly where
        // this run stages its pictures.
        const LinkedFolder user(store.path("user"), Store::itemsRoot() + "/.unfinished-" +
                                                        QString::number(::getpid()) + "-pictures");
        QVERIFY(user.planted());
        QVERIFY(StickiesImporter::run(folder, true, t0).ok());
        QVERIFY(user.linkGone());
        QVERIFY(user.untouched());
    }

    void fullDiskLeavesTheMemoAsItWas_data() {
        QTest::addColumn<bool>("isNew");
        QTest::newRow("updated sticky") << false;
        QTest::newRow("new sticky") << true;
    }
    void fullDiskLeavesTheMemoAsItWas() {
        QFETCH(bool, isNew);
        ScratchStore store;
        const QString folder = store.path("S");
        // For the new row the poster is not imported first, so this run brings all three in as
        // new; for the update row the poster was imported and then changed.
        const auto [before, oldPicture] = changePoster(folder, !isNew);
        if (QTest::currentTestFailed())
            return;

        // The hook leaves half the picture on disk and reports a full disk.
        StickiesImporter::writePicture = [](const QString& path, const QByteArray& bytes) {
            // The disk fills up halfway through the picture.
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.write(bytes.left(bytes.size() / 2));
            return QStringLiteral("No space left on device");
        };
        const qsizetype mark = logText().size();
        const auto failed = StickiesImporter::run(folder, isNew, t0.addSecs(120));
        StickiesImporter::writePicture = nullptr;
        QVERIFY(failed.ok());
        QCOMPARE(failed.value->failed, 1);
        // In the new row the other two stickies come in as new; in the update row they are
        // unchanged, so nothing else counts.
        QCOMPARE(failed.value->updated + failed.value->new_, isNew ? 2 : 0);
        drainLog();
        QVERIFY2(logText().mid(mark).contains(isNew ? "not imported: 그림 1.png: No space left"
                                                    : "not updated, left as it was: 그림 1.png"),
                 qPrintable(logText().mid(mark)));
        if (isNew) {
            QVERIFY(!StickiesImporter::index().contains("8C3E-포스터.rtfd"));
            QCOMPARE(QDir(Store::itemsRoot()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
        } else {
            const auto kept = StickiesImporter::index().value("8C3E-포스터.rtfd");
            QCOMPARE(kept.text, before.text);
            QCOMPARE(kept.dir, before.dir);
            QCOMPARE(readAll(*kept.photoURL()), oldPicture);
            // Exactly the record, the old picture and the memo text remain, with nothing
            // half-written beside them.
            QCOMPARE(QDir(kept.dir).entryList(QDir::Files | QDir::Hidden),
                     QStringList({"meta.json", "그림 1.png", "메모.txt"}));
        }
        // In the new row the poster was never stored, so only two folders exist.
        QCOMPARE(rootCount(), isNew ? 2 : 3);

        // With room again, the next run brings the sticky in whole.
        const auto again = StickiesImporter::run(folder, false, t0.addSecs(180));
        QCOMPARE(again.value->updated + again.value->new_, 1);
        posterCameInChanged(oldPicture);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(readAll(*StickiesImporter::index().value("8C3E-포스터.rtfd").photoURL()).size() > 100);
        QCOMPARE(rootCount(), 3);
    }

    // The disk fills up after the new pictures are written, so that "meta.json" cannot be written: the
    // pictures already in place go back out and the old ones return, so text and pictures stay as they were
    // together, and the log says so.
    void fullDiskAtTheRecordKeepsPicturesAndTextTogether() {
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP("a tmpfs mount needs root");
        ScratchStore store;
        // The data folder is placed on the small mounted disk, so filling that disk makes the
        // store's own writes fail.
        setDataDir(disk.path(QStringLiteral("data")));
        const QString folder = store.path("S");
        const auto [before, oldPicture] = changePoster(folder, true);
        if (QTest::currentTestFailed())
            return;

        // The picture is written in full, and then the disk is filled, so the next write
        // (meta.json) is the one that fails.
        StickiesImporter::writePicture = [&disk](const QString& path, const QByteArray& bytes) {
            const QString error = writeFileAtomically(path, bytes);
            disk.fill();
            return error;
        };
        const qsizetype mark = logText().size();
        const auto failed = StickiesImporter::run(folder, false, t0.addSecs(120));
        StickiesImporter::writePicture = nullptr;
        QVERIFY(failed.ok());
        QCOMPARE(failed.value->failed, 1);
        QCOMPARE(failed.value->updated, 0);
        const QString logged = logText().mid(mark);
        QVERIFY2(
            logged.contains("stickies import: 8C3E-포스터.rtfd not updated, left as it was: meta.json: "),
            qPrintable(logged));
        const auto kept = StickiesImporter::index().value("8C3E-포스터.rtfd");
        QCOMPARE(kept.text, before.text);
        // resolveDir follows recorded folder moves from the index's folder to where the memo lies
        // now.
        const auto onDisk = Store::readMeta(Store::resolveDir(kept.dir, kept.id));
        QVERIFY(onDisk);
        QCOMPARE(onDisk->text, before.text);
        QCOMPARE(readAll(*onDisk->photoURL()), oldPicture);
        QCOMPARE(QDir(onDisk->dirURL()).entryList(QDir::Files | QDir::Hidden),
                 QStringList({"meta.json", "그림 1.png", "메모.txt"}));

        disk.free();
        const auto again = StickiesImporter::run(folder, false, t0.addSecs(180));
        QCOMPARE(again.value->updated, 1);
        posterCameInChanged(oldPicture);
    }

    // Only one of the memo's two files fits (the other write fails as on a full disk): its record, its text
    // and its pictures all stay as they were, the log says so truly, and the next run brings the sticky in
    // whole.
    void updateWhereOnlyOneFileFitsChangesNothing_data() {
        QTest::addColumn<QString>("failing");
        // Each row names the one file whose write fails: the record or the memo text.
        QTest::newRow("the record does not fit") << ItemFile::meta;
        QTest::newRow("the text does not fit") << ItemFile::memo;
    }
    void updateWhereOnlyOneFileFitsChangesNothing() {
        QFETCH(QString, failing);
        ScratchStore store;
        const QString folder = store.path("S");
        const auto [before, oldPicture] = changePoster(folder, true);
        if (QTest::currentTestFailed())
            return;

        // ENOSPC is returned for the named file only, and 0 lets every other write through.
        failAtomicWrite = [&](const QString& path) {
            return QFileInfo(path).fileName() == failing ? ENOSPC : 0;
        };
        const qsizetype mark = logText().size();
        const auto failed = StickiesImporter::run(folder, false, t0.addSecs(120));
        failAtomicWrite = nullptr;
        QCOMPARE(failed.value->failed, 1);
        QCOMPARE(failed.value->unwritten, 1);
        QCOMPARE(failed.value->updated, 0);
        drainLog();
        const QString logged = logText().mid(mark);
        QVERIFY2(logged.contains("stickies import: 8C3E-포스터.rtfd not updated, left as it was: " + failing +
                                 ": No space left on device"),
                 qPrintable(logged));
        const auto kept = StickiesImporter::index().value("8C3E-포스터.rtfd");
        QCOMPARE(kept.text, before.text);
        const QString dir = Store::resolveDir(kept.dir, kept.id);
        const auto onDisk = Store::readMetaRaw(dir);
        QVERIFY(onDisk);
        QCOMPARE(onDisk->text, before.text);
        // modifiedAt is unchanged, so the record on disk is the old one and not a rewrite with the
        // old text.
        QCOMPARE(onDisk->modifiedAt, before.modifiedAt);
        QCOMPARE(QString::fromUtf8(readAll(dir + "/" + ItemFile::memo)), *before.text);
        QCOMPARE(readAll(*onDisk->photoURL()), oldPicture);
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden),
                 QStringList({"meta.json", "그림 1.png", "메모.txt"}));

        const auto again = StickiesImporter::run(folder, false, t0.addSecs(180));
        QCOMPARE(again.value->updated, 1);
        posterCameInChanged(oldPicture);
        const auto now = StickiesImporter::index().value("8C3E-포스터.rtfd");
        // After the successful run, the memo text file matches the record's text.
        QCOMPARE(QString::fromUtf8(readAll(Store::resolveDir(now.dir, now.id) + "/" + ItemFile::memo)),
                 *now.text);
    }

    // Old files that cannot be put back after a failed update (here the memo folder takes no new names) are
    // kept in a folder of their own inside the data folder, which the log names.
    void oldFilesThatCannotBePutBackAreKept() {
        RUN_UNPRIVILEGED_WHEN_ROOT();
        ScratchStore store;
        const QString folder = store.path("S");
        const auto [before, oldPicture] = changePoster(folder, true);
        if (QTest::currentTestFailed())
            return;
        QString memoDir;
        // When meta.json is about to be written, the memo folder is made read-only (0555), so no
        // new names can be made in it and the old files cannot be put back. The write then fails
        // with ENOSPC.
        failAtomicWrite = [&](const QString& path) {
            if (QFileInfo(path).fileName() != ItemFile::meta)
                return 0;
            memoDir = QFileInfo(path).absolutePath();
            ::chmod(QFile::encodeName(memoDir).constData(), 0555);
            return ENOSPC;
        };
        const qsizetype mark = logText().size();
        const auto failed = StickiesImporter::run(folder, false, t0.addSecs(120));
        failAtomicWrite = nullptr;
        ::chmod(QFile::encodeName(memoDir).constData(), 0755);
        QCOMPARE(failed.value->failed, 1);
        drainLog();
        const QString logged = logText().mid(mark);
        const QString keptRoot = dataDir() + "/" + StickiesImporter::notRestoredFolder;
        const QStringList kept = QDir(keptRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(kept.size(), 1);
        // The keep folder is named after the memo folder, followed by a space and more text.
        QVERIFY2(kept.first().startsWith(QFileInfo(memoDir).fileName() + " "), qPrintable(kept.first()));
        // The regex allows other file names before the picture in the list of files that could not
        // be put back.
        QVERIFY2(
            logged.contains(QRegularExpression(
                "stickies import: 8C3E-포스터.rtfd not updated: meta.json: No space left on device; these of "
                "its files could not be put back: (.*, )?그림 1.png; they are kept in " +
                QRegularExpression::escape(keptRoot + "/" + kept.first()) + "\n")),
            qPrintable(logged));
        QCOMPARE(readAll(keptRoot + "/" + kept.first() + "/그림 1.png"), oldPicture);
        QCOMPARE(QString::fromUtf8(readAll(keptRoot + "/" + kept.first() + "/" + ItemFile::memo)),
                 *before.text);
        // The record and its text were never replaced: a memo's files change together or not at all.
        QCOMPARE(Store::readMetaRaw(memoDir)->text, before.text);
        QCOMPARE(QString::fromUtf8(readAll(memoDir + "/" + ItemFile::memo)), *before.text);
    }

    // A sync that renames many folders writes the moves map a few times, not once per folder, and every
    // move is in it afterwards.
    void renamesOfASyncWriteTheMovesMapFewTimes() {
        ScratchStore store;
        const QString folder = store.path("S");
        const int count = 300;
        const auto package = [&](int i) { return folder + QString("/%1.rtfd").arg(i, 4, 10, QChar('0')); };
        for (int i = 0; i < count; ++i)
            writeSticky(package(i), QString("스티커 %1").arg(i), t0.addSecs(-3600));
        QCOMPARE(StickiesImporter::run(folder, true, t0).value->new_, count);
        const QMap<QString, Item> before = StickiesImporter::index();
        for (int i = 0; i < count; ++i)
            writeSticky(package(i), QString("새 제목 %1").arg(i), t0);

        const int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(notify >= 0);
        // Only renames into the data folder are watched; each event named storage-moves.json is
        // counted as one write of the moves map.
        QVERIFY(::inotify_add_watch(notify, QFile::encodeName(dataDir()).constData(), IN_MOVED_TO) >= 0);
        QCOMPARE(StickiesImporter::run(folder, false, t0.addSecs(60)).value->updated, count);
        int writes = 0;
        // The buffer is aligned to inotify_event so the casts below read whole, aligned headers.
        alignas(inotify_event) char buffer[65536];
        // The descriptor is non-blocking, so the loop ends once the queued events are read; each
        // record is a header followed by len bytes of name.
        for (ssize_t n; (n = ::read(notify, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A zero len means no name came with the event, so it is not counted.
                writes += event->len && QByteArray(event->name) == "storage-moves.json";
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        ::close(notify);
        // Between one and ten writes for 300 renamed folders shows the map is written in batches.
        QVERIFY2(writes >= 1 && writes <= 10, qPrintable(QString::number(writes)));

        // Read back from the file: every old folder leads to its new place.
        StorageMoves::shared().reset();
        QCOMPARE(StorageMoves::shared().count(), count);
        for (const Item& old : before) {
            // Every folder from before the sync resolves to a new folder named after the new first
            // line.
            const QString now = Store::resolveDir(old.dir);
            QVERIFY(now != old.dir);
            QVERIFY2(QFileInfo(now).fileName().contains(QStringLiteral("새 제목")), qPrintable(now));
        }
    }

    void dirNameIsStable() {
        // A fixed input must give exactly this name, so memo ids stay the same from run to run.
        QCOMPARE(StickiesImporter::dirName("a"), QString("s-ca978112ca1bbdcafac2"));
        // Any other name gives "s-" followed by 20 lower-case hex digits.
        QVERIFY(QRegularExpression("^s-[0-9a-f]{20}$")
                    .match(StickiesImporter::dirName("E91F-새것.rtfd"))
                    .hasMatch());
    }

    void runsOneAtATime() {
        // The window's import and the sync may start together; each sticky still becomes one item.
        ScratchStore store;
        for (int i = 0; i < 12; ++i)
            writeSticky(store.path(QString("S/%1.rtfd").arg(i)), QString("스티커 %1").arg(i), t0);
        // The counter is atomic because the three threads add their counts at the same time.
        std::atomic<int> added = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back(
                [&] { added += StickiesImporter::run(store.path("S"), true, t0).value->new_; });
        for (auto& thread : threads)
            thread.join();
        // Twelve new items in all, and twelve folders, show that no sticky was brought in twice
        // across the three runs.
        QCOMPARE(added.load(), 12);
        QCOMPARE(rootCount(), 12);
    }
};

QTEST_MAIN(TestStickies)
#include "tst_stickies.moc"
