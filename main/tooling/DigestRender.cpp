/*
 * Writes one HTML page that previews the digest mail twice: once with a parsed result and once as
 * it looks when parsing failed. fixtures builds six in-memory items, and result groups four of
 * them and lists the two photo-only ones. render gives both to Digest::html, with every photo item
 * showing a thumbnail made from the one drawn picture.
 */
#include "tooling/DigestRender.h"

#include "foundation/Dates.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "mail/ThumbMaker.h"
#include "tooling/CardRender.h"
#include "tooling/Fixtures.h"

#include <QDir>
#include <QTemporaryFile>

namespace DigestRender {

QList<Item> fixtures(const QDateTime& now) {
    // Null pointers in a row mean the field stays absent.
    struct Row {
        const char* id;
        int age;
        ItemKind kind;
        const char* words;
        const char* app;
        const char* title;
        const char* url;
        bool photo;
        LinkStrength link;
    };
    // Ages are seconds before now: 32400 is nine hours ago, down to 3600, which is one hour.
    const Row rows[] = {
        {"f1", 32400, ItemKind::text, "이 카드 그림자 느낌 우리 것에도", "Safari", "구름빵집 메뉴",
         "https://example.com/menu", true, LinkStrength::strong},
        {"f2", 28800, ItemKind::voice, "내일 오전에 달토끼 문구에 견적 다시 물어봐야지", "Notes", nullptr,
         nullptr, false, LinkStrength::none},
        {"f3", 21600, ItemKind::text, "구독을 주 단위로 끊으면 어떨까", "Google Chrome", "파도상점 봄 소식",
         "https://example.com/spring", true, LinkStrength::strong},
        {"f4", 18000, ItemKind::photoOnly, nullptr, "Finder", nullptr, nullptr, true, LinkStrength::strong},
        {"f5", 10800, ItemKind::voice, "오 이 색 조합 좋은데 다음 주 회의 때 보여 주자", "Figma",
         "봄 캠페인 시안", nullptr, true, LinkStrength::weak},
        {"f6", 3600, ItemKind::photoOnly, nullptr, "Slack", nullptr, nullptr, true, LinkStrength::strong},
    };
    const auto text = [](const char* s) -> std::optional<QString> {
        return s ? std::optional<QString>(QString::fromUtf8(s)) : std::nullopt;
    };
    QList<Item> items;
    for (const Row& row : rows) {
        Item item;
        item.id = QString::fromUtf8(row.id);
        item.createdAt = isoString(now.addSecs(-row.age));
        item.kind = row.kind;
        // words becomes the text for text memos and the transcript for voice memos; photo-only
        // rows carry none.
        if (row.kind == ItemKind::text)
            item.text = text(row.words);
        if (row.kind == ItemKind::voice) {
            item.transcript = text(row.words);
            item.transcriptStatus = QStringLiteral("done");
            item.voiceFile = QStringLiteral("voice.m4a");
        }
        item.source.app = text(row.app);
        item.source.title = text(row.title);
        item.source.url = text(row.url);
        if (row.photo)
            item.photoFile = QStringLiteral("photo.png");
        item.linkStrength = row.link;
        // A fixture path only; nothing is written there.
        item.dir = QStringLiteral("/tmp/fixture/") + item.id;
        items << item;
    }
    return items;
}

// The ids must match those in fixtures so the digest can find each item; f4 and f6 are the
// photo-only ones.
Digest::Result result() {
    Digest::Result out;
    out.groups.insert(
        QStringLiteral("좋았던 것"),
        {{QStringLiteral("f1"), QStringLiteral("이 카드 그림자 느낌을 우리 것에도 써 보고 싶으셨어요.")},
         {QStringLiteral("f5"),
          QStringLiteral("이 색 조합이 좋아서 다음 주 회의 때 보여 주기로 하셨어요.")}});
    out.groups.insert(QStringLiteral("나중에 할 것"),
                      {{QStringLiteral("f2"),
                        QStringLiteral("내일 오전에 달토끼 문구에 견적을 다시 물어보기로 하셨어요.")}});
    out.groups.insert(
        QStringLiteral("떠오른 생각"),
        {{QStringLiteral("f3"), QStringLiteral("구독을 주 단위로 끊으면 어떨지 생각해 보셨어요.")}});
    out.photoOnly = {QStringLiteral("f4"), QStringLiteral("f6")};
    return out;
}

QString render(const QString& path) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QList<Item> items = fixtures(now);
    QMap<QString, QString> thumbs;
    {
        // A private scratch file under a unique name; it goes away at the end of this block.
        QTemporaryFile png(QDir::tempPath() + "/orvalin-fixture-XXXXXX.png");
        // Opening creates the file and fixes its name; it is closed so writePNG can write to the
        // same path.
        if (png.open()) {
            png.close();
            Fixtures::writePNG(CardRender::fixtureThumb(), png.fileName());
            for (const Item& item : items)
                if (item.hasPhoto())
                    if (auto uri = ThumbMaker::dataURI(png.fileName(), 240, 0.7))
                        thumbs.insert(item.id, *uri);
        }
    }
    // The second html call, with no result, draws the failure layout under the divider.
    QString doc =
        QStringLiteral("<!doctype html><meta charset=\"utf-8\"><title>") + Digest::subject(now) +
        "</title>\n" + Digest::html(result(), items, now, thumbs) + "\n" +
        QStringLiteral("<hr style=\"margin:40px 0\"><p style=\"font-family:-apple-system;color:#888;"
                       "font-size:12px;text-align:center\">아래는 해석에 실패했을 때의 모양</p>") +
        "\n" + Digest::html(std::nullopt, items, now, thumbs);
    Store::writeAtomically(path, doc.toUtf8());
    // The reported length counts graphemes, not UTF-16 units.
    return QStringLiteral("wrote ") + path + " (" + QString::number(graphemeCount(doc)) + " chars)";
}

} // namespace DigestRender
