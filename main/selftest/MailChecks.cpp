// The per-memo mail (thumbnail, subject, body, escaping) and the request the daily summary sends to the
// language model. Everything is rendered in memory; only the memo's mail body is written to the scratch
// folder, for a look by hand.

#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "mail/Digest.h"
#include "mail/MailRender.h"
#include "mail/ThumbMaker.h"
#include "selftest/Stages.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>

namespace SelfTest::Stages {

namespace {

// The keys of a top-level JSON object, sorted; none when the bytes hold no object.
QStringList objectKeys(const std::optional<QJsonObject>& object) {
    QStringList keys = object ? object->keys() : QStringList();
    std::sort(keys.begin(), keys.end());
    return keys;
}

// A parse error or a top-level value that is not an object gives nullopt, which objectKeys turns
// into an empty list.
std::optional<QJsonObject> parsedObject(const QByteArray& bytes) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Uses the safari memo held on the run; the photoOnly copy built here is stored on the run for
// summaryRequest, so this must run first.
void immediateMail(Run& run) {
    const Item& safari = run.safariMemo;
    // The thumbnail is passed to the HTML render below, so the body check can find the embedded
    // image.
    const std::optional<QString> thumb = ThumbMaker::dataURI(safari.photoURL());
    run.check(QStringLiteral("메일: 썸네일 base64 jpeg"),
              thumb && thumb->startsWith(QStringLiteral("data:image/jpeg;base64,")));

    const QString html = MailRender::immediateHTML(safari, thumb, false);
    // Written for a look by hand; a failed write shows in the file check below.
    Store::writeAtomically(run.file(QStringLiteral("immediate.html")), html.toUtf8());

    run.check(QStringLiteral("메일: 제목은 [Orvalin] + 앞 30자"),
              MailRender::immediateSubject(safari, false) ==
                  QStringLiteral("[Orvalin] 이 버튼 배치 우리 페이지에도 써 보고 싶다"));

    // 50 copies of one syllable; the subject must keep exactly 30 of them after the bracketed
    // prefix.
    Item longCopy = safari;
    longCopy.text = QStringLiteral("가").repeated(50);
    run.check(QStringLiteral("메일: 30자에서 자른다"),
              MailRender::immediateSubject(longCopy, false) ==
                  QStringLiteral("[Orvalin] ") + QStringLiteral("가").repeated(30));

    // A copy with a new id and no text; with no text the subject falls back to a fixed phrase.
    Item photoOnly = safari;
    photoOnly.id = QStringLiteral("photo-only-1");
    photoOnly.kind = ItemKind::photoOnly;
    photoOnly.text.reset();
    run.photoOnlyCopy = photoOnly;
    run.check(QStringLiteral("메일: 사진만 제목"),
              MailRender::immediateSubject(photoOnly, false) == QStringLiteral("[Orvalin] 사진만 남겼어요"));

    // Every one of these strings must appear in the rendered HTML: the memo text, the source link
    // as an href, the source strings, the creation time as KST text, and the start of an inline
    // JPEG image.
    const QStringList parts{
        safari.text.value_or(QString()),
        QStringLiteral("href=\"") + safari.source.url.value_or(QString()) + u'"',
        QStringLiteral("구름빵집 메뉴"),
        QStringLiteral("Safari"),
        kstTimeText(safari.created()),
        QStringLiteral("<img src=\"data:image/jpeg;base64,"),
    };
    run.check(
        QStringLiteral("메일: 본문에 글·출처 링크·시각"),
        std::all_of(parts.begin(), parts.end(), [&](const QString& part) { return html.contains(part); }),
        [&] { return html.left(300); });

    // Built field by field rather than through the store, so only rendering is involved; its text
    // holds the three characters that must come out escaped.
    Item escape;
    escape.id = QStringLiteral("x");
    escape.createdAt = isoString(run.now);
    escape.kind = ItemKind::text;
    escape.text = QStringLiteral("<b>&");
    escape.source = SourceContext::empty();
    escape.linkStrength = LinkStrength::none;
    escape.dir = QStringLiteral("/tmp");
    run.check(
        QStringLiteral("메일: HTML 이스케이프"),
        MailRender::immediateHTML(escape, std::nullopt, false).contains(QStringLiteral("&lt;b&gt;&amp;")));

    // The scratch file written above must exist.
    run.check(QStringLiteral("메일: 파일로 썼다"),
              QFileInfo::exists(run.file(QStringLiteral("immediate.html"))));
}

// Encodes the summary request from three memos, the safari one, the voice one and the photo-only
// copy, and checks that no image of theirs reaches it.
void summaryRequest(Run& run) {
    const QByteArray request =
        Json::Encoder{}.encode(Digest::requestBody({run.safariMemo, run.voiceMemo, run.photoOnlyCopy}));
    run.check(QStringLiteral("정리본 요청: base64·image·사진 경로 없음"), Digest::bodyHasNoImage(request));

    const std::optional<QJsonObject> body = parsedObject(request);
    const QStringList keys = objectKeys(body);
    // Compared as sets, so key order does not matter but an extra or missing key fails.
    run.check(QStringLiteral("정리본 요청: 필드는 model·max_tokens·system·messages·output_config"),
              QSet<QString>(keys.begin(), keys.end()) ==
                  QSet<QString>{QStringLiteral("model"), QStringLiteral("max_tokens"),
                                QStringLiteral("system"), QStringLiteral("messages"),
                                QStringLiteral("output_config")},
              [&] { return quotedList(keys); });

    const QJsonValue model = body ? body->value(QStringLiteral("model")) : QJsonValue();
    run.check(QStringLiteral("정리본 요청: 모델"), model.isString() && model.toString() == claudeModel());

    // Fields of the first item's payload; any subset of the seven allowed names passes as long as
    // text is among them.
    const QList<Json::Object> payload = Digest::itemPayload({run.safariMemo});
    QStringList payloadKeys;
    if (!payload.isEmpty())
        for (const auto& member : payload.first())
            payloadKeys << member.first;
    std::sort(payloadKeys.begin(), payloadKeys.end());
    static const QSet<QString> allowed{
        QStringLiteral("id"),  QStringLiteral("time"),  QStringLiteral("kind"), QStringLiteral("text"),
        QStringLiteral("app"), QStringLiteral("title"), QStringLiteral("url")};
    run.check(QStringLiteral("정리본 요청: 항목 필드는 id·time·kind·text·app·title·url 안"),
              !payload.isEmpty() &&
                  QSet<QString>(payloadKeys.begin(), payloadKeys.end()).subtract(allowed).isEmpty() &&
                  payloadKeys.contains(QStringLiteral("text")),
              [&] { return quotedList(payloadKeys); });

    // Each string carries one form of image reference: an image content block, an inline base64
    // data URI, and a photo path inside the memo's folder; bodyHasNoImage must return false for
    // every one.
    const QStringList fakes{
        QStringLiteral("{\"type\":\"image\",\"source\":{}}"),
        QStringLiteral("x data:image/png;base64,AAAA"),
        run.safariMemo.dirURL() + QStringLiteral("/photo.png"),
    };
    run.check(QStringLiteral("정리본 요청: 가짜 그림이 섞이면 걸린다"),
              std::none_of(fakes.begin(), fakes.end(),
                           [](const QString& fake) { return Digest::bodyHasNoImage(fake.toUtf8()); }));
}

} // namespace

// immediateMail runs first because summaryRequest reads the run's photoOnlyCopy that it sets.
void immediateMailAndSummaryRequest(Run& run) {
    immediateMail(run);
    summaryRequest(run);
}

} // namespace SelfTest::Stages
