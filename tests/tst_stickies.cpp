// The Stickies reader and writer, the package listing and reading, and the importer.

#include "foundation/Dates.h"
#include "foundation/ItemNames.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "imports/RtfReader.h"
#include "imports/RtfWriter.h"
#include "imports/StickiesImporter.h"
#include "imports/StickiesParse.h"
#include "stickies_fixture.h"
#include "store_fixture.h"

#include <QBuffer>
#include <QRegularExpression>
#include <QTest>

#include <thread>
#include <unistd.h>

// Readable failures.
char* toString(const StickiesImportResult& r) {
    return qstrdup(r.description().toUtf8().constData());
}
char* toString(const StickiesError& e) {
    return qstrdup(("StickiesError(" + e.description() + ")").toUtf8().constData());
}

namespace {

QString textOf(const QByteArray& rtf) {
    const auto doc = Rtf::read(std::string_view(rtf.constData(), size_t(rtf.size())));
    return doc ? QString::fromStdString(doc->text) : QStringLiteral("<not rtf>");
}

std::optional<Rtf::Document> readRtf(const QByteArray& rtf) {
    return Rtf::read(std::string_view(rtf.constData(), size_t(rtf.size())));
}

const QDateTime t0 = QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::UTC);

int rootCount() {
    return int(QDir(StickiesImporter::root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

// The three packages of a small Stickies folder.
void writeThree(const QString& folder) {
    writeSticky(folder + "/4F1A-전화.rtfd", "전화할 곳\n인쇄소에 견적 다시 받기\n목요일 택배 받는 시간 확인",
                t0.addSecs(-7200));
    writeSticky(folder + "/8C3E-포스터.rtfd", "포스터 색 후보\n올리브 · 크림 · 짙은 남색",
                t0.addSecs(-172800), true);
    writeSticky(folder + "/B27D-장보기.rtfd", "주말 장보기\n우유, 달걀, 사과, 종이봉투", t0.addSecs(-777600));
}

std::optional<Item> byPrefix(const QString& prefix) {
    for (const Item& item : StickiesImporter::index())
        if (item.text && item.text->startsWith(prefix))
            return item;
    return std::nullopt;
}

} // namespace

class TestStickies : public QObject {
    Q_OBJECT
private slots:
    void init() { setIsKorean(true); }

    // ---- The RTF reader.

    void readsText_data() {
        QTest::addColumn<QByteArray>("rtf");
        QTest::addColumn<QString>("text");
        QTest::newRow("paragraphs") << QByteArray("{\\rtf1\\ansi hello\\par world\\line again}")
                                    << "hello\nworld\nagain";
        QTest::newRow("backslash newline") << QByteArray("{\\rtf1 a\\\nb\\tab c}") << "a\nb\tc";
        QTest::newRow("escapes") << QByteArray("{\\rtf1 \\{x\\}\\\\ \\~y}")
                                 << QString::fromUtf8("{x}\\ \u00A0y");
        QTest::newRow("cp1252") << QByteArray("{\\rtf1\\ansi\\ansicpg1252 caf\\'e9 \\'93q\\'94}")
                                << QString::fromUtf8("café “q”");
        QTest::newRow("cp949 pairs") << QByteArray("{\\rtf1\\ansi\\ansicpg949 \\'c7\\'d1\\'b1\\'db}")
                                     << QString::fromUtf8("한글");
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
        QTest::newRow("surrogate pair")
            << QByteArray("{\\rtf1\\uc1\\u-10179?\\u-8704?}") << QString::fromUtf8("😀");
        QTest::newRow("lone surrogate")
            << QByteArray("{\\rtf1\\uc1\\u-10179?x}") << QString::fromUtf8("\uFFFDx");
        QTest::newRow("skipped destinations")
            << QByteArray(
                   "{\\rtf1{\\fonttbl{\\f0 Helvetica;}}{\\colortbl;\\red255\\green0\\blue0;}{\\*\\generator "
                   "Foo;}{\\info{\\title T}}{\\*\\unknown junk{\\b nested}}body}")
            << "body";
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
        QTest::newRow("after the end") << QByteArray("{\\rtf1 a}b") << "a";
        QTest::newRow("unbalanced") << QByteArray("{\\rtf1 a{b") << "ab";
        QTest::newRow("huge parameter")
            << QByteArray("{\\rtf1\\uc99999999999999 \\u99999999999999 x}") << QString::fromUtf8("\uFFFF");
    }
    void readsText() {
        QFETCH(QByteArray, rtf);
        QFETCH(QString, text);
        QCOMPARE(textOf(rtf), text);
    }

    void refusesWhatIsNotRtf() {
        QVERIFY(!readRtf("hello"));
        QVERIFY(!readRtf(""));
        QVERIFY(readRtf("\xEF\xBB\xBF {\\rtf1 x}"));
    }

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
        QCOMPARE(textOf(QByteArray::fromStdString(Rtf::write(text.toStdString()))), text);
        const auto doc = readRtf(QByteArray::fromStdString(
            Rtf::write(text.toStdString(), Rtf::PictureRef{"그림 파일.png", 10, 10})));
        QVERIFY(doc);
        QCOMPARE(QString::fromStdString(doc->text), text + QString::fromUtf8("\n\uFFFC"));
        QCOMPARE(doc->attachments.size(), size_t(1));
        QCOMPARE(QString::fromStdString(doc->attachments[0].name), QString::fromUtf8("그림 파일.png"));
    }

    // ---- Listing and reading packages.

    void listsPackagesOnly() {
        QTemporaryDir tmp;
        const QString folder = tmp.path() + "/Stickies";
        QCOMPARE(StickiesParse::list(folder).error, StickiesError::missing());
        QVERIFY(writeBytes(tmp.path() + "/plain", "x"));
        QCOMPARE(StickiesParse::list(tmp.path() + "/plain").error, StickiesError::missing());

        const QDateTime older = t0.addDays(-3), newer = t0.addDays(-1);
        writeSticky(folder + "/a.rtfd", "a", older);
        QVERIFY(setModified(folder + "/a.rtfd/TXT.rtf", newer)); // the text file was touched later
        writeSticky(folder + "/B.RTFD", "b", older);
        QVERIFY(QDir().mkpath(folder + "/c.rtfd")); // no text file: the package's own dates
        QVERIFY(setModified(folder + "/c.rtfd", older));
        QVERIFY(writeBytes(folder + "/readme.txt", "not a sticky"));

        const auto listing = StickiesParse::list(folder);
        QVERIFY(listing.ok());
        QMap<QString, StickyFile> byName;
        for (const StickyFile& f : *listing.value)
            byName.insert(f.name, f);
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
        QCOMPARE(content.value->images[0].name, "picture.png");
        QVERIFY(content.value->images[0].data.size() > 1000);
        QVERIFY(!QImage::fromData(content.value->images[0].data).isNull());
    }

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
        QCOMPARE(content.value->images.size(), 1); // "0102" is no picture: it is left out, k stays 2
        QCOMPARE(content.value->images[0].name, "image-1.png");
        QVERIFY(content.value->images[0].data.startsWith("\x89PNG"));
    }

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
        if (::geteuid() == 0)
            QSKIP("permissions do not hold for root");
        QTemporaryDir tmp;
        writeSticky(tmp.path() + "/s/a.rtfd", "a", t0);
        QVERIFY(QFile::setPermissions(tmp.path() + "/s/a.rtfd/TXT.rtf", {}));
        QCOMPARE(StickiesParse::read(tmp.path() + "/s/a.rtfd").error, StickiesError::denied());
        QVERIFY(QFile::setPermissions(tmp.path() + "/s", QFile::WriteOwner));
        QCOMPARE(StickiesParse::list(tmp.path() + "/s").error, StickiesError::denied());
        QFile::setPermissions(tmp.path() + "/s", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void pictureExtensions_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("extension");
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
        StickiesConfig::folderOverride = "/tmp/elsewhere";
        QCOMPARE(StickiesConfig::folder(), QString("/tmp/elsewhere"));
        StickiesConfig::folderOverride.reset();
    }

    // ---- The importer.

    void importsOnceByPackageName() {
        ScratchStore store;
        const QString folder = store.path("Stickies");
        writeThree(folder);
        QVERIFY(writeBytes(folder + "/readme.txt", "not a sticky"));

        const auto first = StickiesImporter::run(folder, true, t0);
        QVERIFY(first.ok());
        QCOMPARE(*first.value, (StickiesImportResult{3, 0, 0, 0, 0, 3}));
        QCOMPARE(rootCount(), 3);
        const auto phone = byPrefix("전화할 곳");
        QVERIFY(phone);
        QVERIFY(phone->kind == ItemKind::sticky);
        QCOMPARE(phone->noteTitle, QString("전화할 곳"));
        QCOMPARE(phone->importedInitial, true);
        QCOMPARE(phone->id, StickiesImporter::dirName("4F1A-전화.rtfd"));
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
            QCOMPARE(item.text->section(u'\n', 0, 0), "스티커 " + name.mid(1, 4));
            QCOMPARE(Store::readMetaRaw(item.dir)->id, item.id);
        }
        const auto second = StickiesImporter::run(folder, false, t0);
        QVERIFY(second.ok());
        QCOMPARE(second.value->new_, 0);
        QCOMPARE(second.value->updated, 0);
        QCOMPARE(rootCount(), count);
    }

    void editedStickyIsRewrittenInPlace() {
        ScratchStore store;
        const QString folder = store.path("Stickies");
        writeThree(folder);
        QVERIFY(StickiesImporter::run(folder, true, t0).ok());
        auto phone = byPrefix("전화할 곳");
        QVERIFY(phone && Store::setPinned(*phone, true));
        QVERIFY(Store::modify(*phone, [](Item& item) {
            item.digestedAt = isoString(t0);
            return true;
        }));

        writeSticky(folder + "/4F1A-전화.rtfd", "전화할 곳\n금요일 오전으로 바꿈", t0.addSecs(60));
        const auto edit = StickiesImporter::run(folder, false, t0.addSecs(120));
        QVERIFY(edit.ok());
        QCOMPARE(*edit.value, (StickiesImportResult{0, 1, 2, 0, 0, 3}));
        const auto edited = StickiesImporter::index().value("4F1A-전화.rtfd");
        QCOMPARE(edited.id, phone->id);
        QCOMPARE(edited.dir, phone->dir);
        QVERIFY(edited.text->contains("금요일 오전"));
        QVERIFY(edited.isPinned());
        QVERIFY(!edited.digestedAt);
        QCOMPARE(edited.importedInitial, false);
        QCOMPARE(edited.importedAt, phone->importedAt);
        QCOMPARE(rootCount(), 3);

        // A newer file time with the same text and time text as stored is no change.
        QVERIFY(setModified(folder + "/4F1A-전화.rtfd/TXT.rtf", t0.addSecs(60).addMSecs(0)));
        QCOMPARE(StickiesImporter::run(folder, false, t0).value->updated, 0);
    }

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
        const QString trash = store.path("FakeTrash");
        QVERIFY(QDir().mkpath(trash));
        QVERIFY(Store::trash(*poster, t0, [&](const QString& dir) -> std::optional<QString> {
            if (QDir().rename(dir, trash + "/" + QFileInfo(dir).fileName()))
                return std::nullopt;
            return QStringLiteral("move failed");
        }));
        const auto result = StickiesImporter::run(folder, false, t0.addSecs(240));
        QCOMPARE(*result.value, (StickiesImportResult{0, 0, 2, 1, 0, 3}));
        QVERIFY(!StickiesImporter::index().contains("8C3E-포스터.rtfd"));
        QVERIFY(Store::loadState().stickiesRemoved.value_or(QStringList()).contains("8C3E-포스터.rtfd"));
    }

    void titles_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title"); // empty: none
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
        QCOMPARE(StickiesImporter::run(store.path("nowhere"), true, t0).error, StickiesError::missing());
        writeThree(store.path("S"));
        writeRawPackage(store.path("S/broken.rtfd"), "garbage");
        const auto result = StickiesImporter::run(store.path("S"), true, t0);
        QCOMPARE(*result.value, (StickiesImportResult{3, 0, 0, 0, 1, 4}));
    }

    void dirNameIsStable() {
        QCOMPARE(StickiesImporter::dirName("a"), QString("s-ca978112ca1bbdcafac2"));
        QVERIFY(QRegularExpression("^s-[0-9a-f]{20}$")
                    .match(StickiesImporter::dirName("E91F-새것.rtfd"))
                    .hasMatch());
    }

    void runsOneAtATime() {
        // The window's import and the sync may start together; each sticky still becomes one item.
        ScratchStore store;
        for (int i = 0; i < 12; ++i)
            writeSticky(store.path(QString("S/%1.rtfd").arg(i)), QString("스티커 %1").arg(i), t0);
        std::atomic<int> added = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back(
                [&] { added += StickiesImporter::run(store.path("S"), true, t0).value->new_; });
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(added.load(), 12);
        QCOMPARE(rootCount(), 12);
    }
};

QTEST_MAIN(TestStickies)
#include "tst_stickies.moc"
