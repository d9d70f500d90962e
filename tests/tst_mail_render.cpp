// The per-memo mail: subject, HTML, plain text, the whole message, thumbnails and the switch.

#include "foundation/Dates.h"
#include "mail/ImmediateEmail.h"
#include "mail/MailRender.h"
#include "mail/ThumbMaker.h"
#include "platform/PrefsStore.h"
#include "store_fixture.h"

#include <QImage>
#include <QJsonValue>

namespace {

// Builds a memo in memory without the store, using a fixed id and a UTC creation time so that the
// time line in the expected mail text can be computed.
Item memo(ItemKind kind, std::optional<QString> text, std::optional<QString> transcript = {}) {
    Item item;
    item.id = "m1";
    item.createdAt = "2025-03-01T05:12:33.123Z";
    item.kind = kind;
    item.text = std::move(text);
    item.transcript = std::move(transcript);
    return item;
}

// The second SourceContext field stays empty, and only the app, title and address are varied.
SourceContext source(std::optional<QString> app, std::optional<QString> title, std::optional<QString> url) {
    return {std::move(app), {}, std::move(title), std::move(url)};
}

// Returns the pixel size of a JPEG data URI; 23 is the length of the "data:image/jpeg;base64,"
// prefix that is cut off before decoding, and anything else gives an empty QSize.
QSize thumbSize(const std::optional<QString>& uri) {
    if (!uri || !uri->startsWith("data:image/jpeg;base64,"))
        return {};
    return QImage::fromData(QByteArray::fromBase64(uri->mid(23).toLatin1()), "JPEG").size();
}

} // namespace

class TestMailRender : public QObject {
    Q_OBJECT

private slots:
    // Subject rows cover trimming, the 30-character cut, line breaks and control characters turned
    // into spaces, and the placeholder used when there is no text.
    void subject_data() {
        QTest::addColumn<Item>("item");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<QString>("subject");
        // A 40-character text, so the cut at 30 is visible.
        const QString longText = QString("가나다라마바사아자차").repeated(4);
        QTest::newRow("short") << memo(ItemKind::text, "  이 버튼 배치  ") << false
                               << "[Orvalin] 이 버튼 배치";
        QTest::newRow("cut at 30") << memo(ItemKind::text, longText) << false
                                   << "[Orvalin] " + longText.left(30);
        QTest::newRow("lines") << memo(ItemKind::text, "하나\n둘\n셋") << false << "[Orvalin] 하나 둘 셋";
        // The skin-toned thumbs-up is two code points and four UTF-16 units, yet it is counted as
        // one character, so 31 of them are cut to 30.
        QTest::newRow("emoji counts once") << memo(ItemKind::text, QString("👍🏽").repeated(31)) << false
                                           << "[Orvalin] " + QString("👍🏽").repeated(30);
        // Each break or control character becomes one space, so the "\r\n" pair gives two spaces
        // between a and b.
        QTest::newRow("every break and control a space")
            << memo(ItemKind::text, QString("a\r\nb") + QChar(0) + "c\u0085d\u2028e\u2029f\tg\x1bh") << false
            << "[Orvalin] a  b c d e f g h";
        QTest::newRow("photo only") << memo(ItemKind::photoOnly, {}) << false << "[Orvalin] 사진만 남겼어요";
        QTest::newRow("voice, no transcript")
            << memo(ItemKind::voice, {}) << false << "[Orvalin] 말을 글로 옮기는 중이에요";
        // A transcript of only whitespace is treated like no transcript.
        QTest::newRow("voice, blank transcript")
            << memo(ItemKind::voice, {}, " \n") << false << "[Orvalin] 말을 글로 옮기는 중이에요";
        QTest::newRow("voice with transcript")
            << memo(ItemKind::voice, {}, "받아쓴 말") << false << "[Orvalin] 받아쓴 말";
        // When the pending flag is true, the placeholder is shown even though a transcript exists.
        QTest::newRow("transcript taken as pending")
            << memo(ItemKind::voice, {}, "받아쓴 말") << true << "[Orvalin] 말을 글로 옮기는 중이에요";
    }
    void subject() {
        QFETCH(Item, item);
        QFETCH(bool, pending);
        QFETCH(QString, subject);
        QCOMPARE(MailRender::immediateSubject(item, pending), subject);
    }

    // Source lines escape text for HTML and make a link only from http and https addresses.
    void sourceLine_data() {
        QTest::addColumn<SourceContext>("src");
        QTest::addColumn<QString>("line");
        QTest::newRow("none") << SourceContext::empty() << "";
        // An empty app name counts as absent, so nothing is shown.
        QTest::newRow("empty app only") << source("", {}, {}) << "";
        QTest::newRow("address only") << source({}, {}, "https://a.example/?q=1&r=2")
                                      << "<a href=\"https://a.example/?q=1&amp;r=2\" "
                                         "style=\"color:#2a62b5\">https://a.example/?q=1&amp;r=2</a>";
        QTest::newRow("all three") << source("Safari", "<Title> \"q\"", "http://x.example/")
                                   << "Safari · <a href=\"http://x.example/\" "
                                      "style=\"color:#2a62b5\">&lt;Title&gt; &quot;q&quot;</a>";
        QTest::newRow("title only") << source("A&B", "T", {}) << "A&amp;B · T";
        // A javascript address is dropped, and only the title is shown as plain text.
        QTest::newRow("script address stays text") << source({}, "T", "javascript:alert(1)") << "T";
        // A file address with no title is shown as plain escaped text and not as a link.
        QTest::newRow("file address stays text")
            << source({}, {}, "file:///etc/passwd") << "file:///etc/passwd";
        // The quote inside the address is escaped in both the href and the link text, so the
        // attribute cannot be closed early.
        QTest::newRow("quote cannot leave the attribute")
            << source({}, {}, "https://x.example/\"onmouseover=\"x")
            << "<a href=\"https://x.example/&quot;onmouseover=&quot;x\" style=\"color:#2a62b5\">"
               "https://x.example/&quot;onmouseover=&quot;x</a>";
    }
    void sourceLine() {
        QFETCH(SourceContext, src);
        QFETCH(QString, line);
        QCOMPARE(MailRender::sourceLine(src), line);
    }

    void html() {
        // The newlines at the start and end are dropped, while the inner newline is kept and shown
        // through pre-wrap.
        Item item = memo(ItemKind::text, "\n<b>&\n둘째 줄 \"q\"\n");
        item.source = source("Safari", "Page", "https://p.example/");
        // The weak link strength is what adds the closing phrase about the photo after the time.
        item.linkStrength = LinkStrength::weak;
        // The thumbnail data URI passed in becomes the image paragraph at the top.
        const QString html = MailRender::immediateHTML(item, QString("data:image/jpeg;base64,AAAA"));
        const QString expected =
            "<div style=\"" + MailRender::css +
            "\">"
            "<p><img src=\"data:image/jpeg;base64,AAAA\" style=\"max-width:100%;border-radius:6px\" "
            "alt=\"\"></p>"
            "<p style=\"font-size:17px;white-space:pre-wrap\">&lt;b&gt;&amp;\n둘째 줄 &quot;q&quot;</p>"
            "<p style=\"color:#555;font-size:13px\">Safari · <a href=\"https://p.example/\" "
            "style=\"color:#2a62b5\">Page</a></p>"
            "<p style=\"color:#999;font-size:12px\">" +
            kstTimeText(item.created()) + " · 사진은 시간이 가까워 붙였어요</p></div>";
        QCOMPARE(html, expected);
        // 05:12 UTC on 1 March is 14:12 the same day in Korea time, so the time text starts with 1
        // March.
        QVERIFY(kstTimeText(item.created()).startsWith("3월 1일"));

        // Text and transcript both shown; a voice memo without transcript gets the grey line.
        Item voice = memo(ItemKind::voice, "메모", "받아쓴 말");
        QVERIFY(MailRender::immediateHTML(voice, {}).contains(
            ">메모</p><p style=\"font-size:17px;white-space:pre-wrap\">받아쓴 말</p>"));
        // The third argument marks the transcript as pending: the transcript is hidden and the
        // grey notice is shown in its place.
        const QString pending = MailRender::immediateHTML(voice, {}, true);
        QVERIFY(!pending.contains("받아쓴 말"));
        QVERIFY(pending.contains(
            "<p style=\"color:#777\">말을 글로 옮기는 중이에요. 옮겨지면 정리본에 들어가요.</p>"));
        // A photo-only memo without a thumbnail URI gets no image tag.
        QVERIFY(!MailRender::immediateHTML(memo(ItemKind::photoOnly, {}), {}).contains("<img"));
    }

    // Of the control characters only tab and line feed reach the mail's HTML and plain text.
    void controlCharactersLeaveTheMail() {
        // The literal is split after "\x01" because "\x01b" would be read as a single hex escape.
        Item item = memo(ItemKind::text, QString("a\x01"
                                                 "b\r\nc\td\x7f e\u0085f") +
                                             QChar(0));
        item.source = source("App\x1b[31m", {}, {});
        const QString html = MailRender::immediateHTML(item, {});
        QVERIFY2(html.contains(">ab\nc\td ef</p>") && html.contains(">App[31m</p>"), qPrintable(html));
        // Plain text is the text, then the source line, then the time, each on its own line.
        QCOMPARE(MailRender::plainText(item), "ab\nc\td ef\nApp[31m\n" + kstTimeText(item.created()));
    }

    void plainText() {
        Item item = memo(ItemKind::text, " 메모 ");
        item.source = source("", {}, "https://p.example/");
        // The text is trimmed, and with an empty app and an address the source part comes out as
        // an empty line followed by the address.
        QCOMPARE(MailRender::plainText(item), "메모\n\nhttps://p.example/\n" + kstTimeText(item.created()));
        // A photo-only memo without text has only the time in its plain text.
        QCOMPARE(MailRender::plainText(memo(ItemKind::photoOnly, {})),
                 kstTimeText(memo(ItemKind::text, {}).created()));
    }

    void thumbnails() {
        QTemporaryDir dir;
        const auto picture = [&](int w, int h) {
            const QString path = dir.filePath(QString("%1x%2.png").arg(w).arg(h));
            QImage image(w, h, QImage::Format_ARGB32);
            image.fill(Qt::red);
            image.save(path);
            return path;
        };
        // A 300×200 picture is under the limit and keeps its size.
        QCOMPARE(thumbSize(ThumbMaker::dataURI(picture(300, 200))), QSize(300, 200));
        // A 3000×2000 picture is scaled to 480 wide with its aspect kept: 2000·480/3000 = 320.
        QCOMPARE(thumbSize(ThumbMaker::dataURI(picture(3000, 2000))), QSize(480, 320));
        // With a limit of 240, a 1001×333 picture gives 333·240/1001 ≈ 79.8, which is stored as
        // 79.
        QCOMPARE(thumbSize(ThumbMaker::dataURI(picture(1001, 333), 240, 0.7)), QSize(240, 79));
        // No path, a missing file and bytes that are not an image each give no URI.
        QVERIFY(!ThumbMaker::dataURI(std::nullopt));
        QVERIFY(!ThumbMaker::dataURI(dir.filePath("missing.png")));
        writeBytes(dir.filePath("broken.png"), "not a picture");
        QVERIFY(!ThumbMaker::dataURI(dir.filePath("broken.png")));
    }

    // Only a stored true or the number 1 turns the switch on; the strings "yes" and "true" and the
    // number 2 leave it off.
    void immediateSwitch_data() {
        QTest::addColumn<std::optional<QJsonValue>>("stored");
        QTest::addColumn<bool>("on");
        QTest::newRow("absent") << std::optional<QJsonValue>() << false;
        QTest::newRow("true") << std::optional(QJsonValue(true)) << true;
        QTest::newRow("false") << std::optional(QJsonValue(false)) << false;
        QTest::newRow("1") << std::optional(QJsonValue(1)) << true;
        QTest::newRow("0") << std::optional(QJsonValue(0)) << false;
        QTest::newRow("2") << std::optional(QJsonValue(2)) << false;
        QTest::newRow("text") << std::optional(QJsonValue("yes")) << false;
        QTest::newRow("text true") << std::optional(QJsonValue("true")) << false;
    }
    void immediateSwitch() {
        QFETCH(std::optional<QJsonValue>, stored);
        QFETCH(bool, on);
        QCOMPARE(ImmediateEmail::isOn(stored), on);
    }

    void switchIsStoredAsBoolean() {
        // The switch is written to the preferences as a JSON boolean under ImmediateEmail::key.
        ImmediateEmail::set(true);
        QCOMPARE(userDefaults().value(ImmediateEmail::key), std::optional(QJsonValue(true)));
        QVERIFY(ImmediateEmail::isOn());
        ImmediateEmail::set(false);
        QVERIFY(!ImmediateEmail::isOn());
    }

    void wholeMessage() {
        ScratchStore store;
        Item item = Store::newItem(utc(2025, 3, 1, 5, 0), ItemKind::text,
                                   source("Safari", "Page", "https://p/"), LinkStrength::strong);
        item.text = "메모 하나";
        QImage image(600, 300, QImage::Format_RGB32);
        image.fill(Qt::blue);
        // The photo is saved in the memo's folder before writeMeta, and photoURL is expected to
        // point at it as the attachment.
        QVERIFY(image.save(item.dir + "/photo.png"));
        item.photoFile = "photo.png";
        // The stored item returned by writeMeta is kept and used from here on.
        item = Store::writeMeta(item);

        // The message exists only when the second argument is true.
        QVERIFY(!MailRender::immediateMessage(item, false));
        const auto message = MailRender::immediateMessage(item, true);
        QVERIFY(message);
        QCOMPARE(message->subject, MailRender::immediateSubject(item));
        QCOMPARE(message->textFallback, MailRender::plainText(item));
        QCOMPARE(message->attachments, QStringList{*item.photoURL()});
        QVERIFY(message->html.contains("<img src=\"data:image/jpeg;base64,"));

        // After the memo is trashed, no message is built even with true.
        QVERIFY(
            Store::trash(item, QDateTime::currentDateTimeUtc(), [](const QString&) { return std::nullopt; }));
        QVERIFY(!MailRender::immediateMessage(item, true));
    }
};

// Runs without a GUI application; only QImage is needed here, not windows.
QTEST_GUILESS_MAIN(TestMailRender)
#include "tst_mail_render.moc"
