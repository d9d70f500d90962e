// Ask without the language model: the question's terms, which memos are picked and within which limits,
// what the request carries and leaves out, how a reply becomes an answer with citations, and the Ask pane's
// status texts. Every memo lives in memory; nothing is written and the model is never called.

#include "ask/Ask.h"
#include "ask/AskRetrieval.h"
#include "foundation/Json.h"
#include "foundation/Settings.h"
#include "mail/Digest.h"
#include "selftest/Builders.h"
#include "selftest/Projections.h"
#include "selftest/Stages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <numeric>

namespace SelfTest::Stages {

namespace {

// Formats the parsed answer for a failure detail, and prints "nil" when parsing gave nothing.
QString answerText(const std::optional<Ask::Answer>& answer) {
    if (!answer)
        return QStringLiteral("nil");
    return QStringLiteral("Answer(text: \"") + answer->text + QStringLiteral("\", cited: ") +
           quotedList(answer->cited) + u')';
}

// Gives true for an empty word list, so each call names at least one word.
bool containsAll(const QSet<QString>& set, const QStringList& words) {
    return std::all_of(words.begin(), words.end(), [&](const QString& word) { return set.contains(word); });
}

// Characters as the reader sees them (one per Hangul syllable), not code units or bytes.
qint64 characterCount(const QString& text) {
    // Counts grapheme boundaries after the start: "가나" gives 2, and an empty string gives 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qint64 count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// The four memos the retrieval and request checks share.
QList<Item> askPool(const Run& run) {
    // q1 is the only note-kind memo here, and its last argument must show up in the request as a
    // folder (checked at 411). q2 to q4 are text memos with no shared terms with the cafe
    // questions.
    return {
        mk(run, QStringLiteral("q1"), QStringLiteral("동네 카페 이름\n골목 끝 파란 문"), ItemKind::note, 25,
           QStringLiteral("아이디어")),
        mk(run, QStringLiteral("q2"), QStringLiteral("회의 자료 금요일까지 보내기"), ItemKind::text, 1),
        mk(run, QStringLiteral("q3"), QStringLiteral("주말에 읽을 책 목록"), ItemKind::text, 1),
        mk(run, QStringLiteral("q4"), QStringLiteral("버튼 배치 다시 보기"), ItemKind::text, 1),
    };
}

// Terms are expected to drop Korean particles ("카페는" gives "카페") and to lower-case Latin words
// ("Cafe" gives "cafe").
void termsAndSelection(Run& run, const QList<Item>& pool) {
    run.check(QStringLiteral("물어보기 단위: 조사가 붙어도 카페를 잡는다"),
              containsAll(AskRetrieval::terms(QStringLiteral("동네 카페는 이름이")),
                          {QStringLiteral("동네"), QStringLiteral("카페"), QStringLiteral("이름")}) &&
                  containsAll(AskRetrieval::terms(QStringLiteral("Cafe NAME")),
                              {QStringLiteral("cafe"), QStringLiteral("name")}));

    // The question also carries time and filler words, and q1 must still rank first while the
    // unrelated q3 stays out.
    const QList<Item> cafe =
        AskRetrieval::select(pool, QStringLiteral("지난달에 적은 카페 이름 찾아줘"), run.now);
    const auto idIsQ3 = [](const Item& item) { return item.id == QStringLiteral("q3"); };
    run.check(QStringLiteral("물어보기 고르기: 「동네 카페 이름」을 찾는다(맨 앞)"),
              std::none_of(cafe.begin(), cafe.end(), idIsQ3) && !cafe.isEmpty() &&
                  cafe.first().id == QStringLiteral("q1"),
              [&] { return quotedList(memoIDs(cafe)); });
    run.check(QStringLiteral("물어보기 고르기: 관련 없는 질문은 비어서 API를 안 부른다"),
              AskRetrieval::select(pool, QStringLiteral("우주선 엔진 설계도 어디 있지"), run.now).isEmpty());
    run.check(QStringLiteral("물어보기 고르기: 질문에 흔한 말만 있으면 비어 있다"),
              AskRetrieval::select(pool, QStringLiteral("그거 뭐였지 찾아줘"), run.now).isEmpty());

    // Each memo has about 900 extra characters and there are 120 of them, far more than any cap
    // allows, so the caps must cut the result.
    const auto manyCafeMemo = [&run](int i) {
        return mk(run, QStringLiteral("m") + QString::number(i),
                  QStringLiteral("카페 메모 ") + QString::number(i) + u' ' + QString(900, QChar(0xAC00)),
                  ItemKind::text, 1);
    };
    QList<Item> bulk;
    for (int i = 0; i < 120; ++i)
        bulk << manyCafeMemo(i);
    const QList<Item> capped = AskRetrieval::select(bulk, QStringLiteral("카페"), run.now);
    // Each memo's text is counted in graphemes and capped at perItemChars before summing, which is
    // the budget the check holds the selection to.
    const auto cappedHaystackChars = [](qint64 sum, const Item& item) {
        return sum +
               std::min<qint64>(characterCount(AskRetrieval::haystack(item)), AskRetrieval::perItemChars);
    };
    // The non-empty condition keeps an empty selection from passing both limits trivially.
    run.check(QStringLiteral("물어보기 고르기: 40개 · 6만 자 상한"),
              capped.size() <= AskRetrieval::maxItems &&
                  std::accumulate(capped.begin(), capped.end(), qint64(0), cappedHaystackChars) <=
                      AskRetrieval::maxChars &&
                  !capped.isEmpty(),
              [&] { return QString::number(capped.size()); });

    // Any non-empty removedAt is expected to exclude the memo, even though its text matches the
    // question.
    Item removed = pool.first();
    removed.removedAt = QStringLiteral("x");
    run.check(QStringLiteral("물어보기 고르기: 지운 것은 안 고른다"),
              AskRetrieval::select({removed}, QStringLiteral("카페 이름"), run.now).isEmpty());
}

// q5 gets a photo name and a directory under run.tmp, so the check at 408 can show that neither
// leaks into the request.
void request(Run& run, const QList<Item>& pool) {
    Item q5 = mk(run, QStringLiteral("q5"), QStringLiteral("카페 앞에서 찍은 사진"), ItemKind::text, 1);
    q5.photoFile = QStringLiteral("photo.png");
    q5.dir = run.tmp + QStringLiteral("/items/x/q5");
    const QByteArray data =
        Json::Encoder{}.encode(Ask::requestBody(QStringLiteral("카페 이름"), {pool.first(), q5}));
    const QString text = QString::fromUtf8(data);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // If the body is not valid JSON, or is not a JSON object, object stays empty and the field
    // check below fails.
    const std::optional<QJsonObject> object = error.error == QJsonParseError::NoError && document.isObject()
                                                  ? std::optional(document.object())
                                                  : std::nullopt;

    // The keys are sorted so that they compare equal to the alphabetical expected list, whatever
    // order the encoder wrote them in.
    QStringList keys = object ? object->keys() : QStringList();
    std::sort(keys.begin(), keys.end());
    const QStringList expectedKeys{QStringLiteral("max_tokens"), QStringLiteral("messages"),
                                   QStringLiteral("model"), QStringLiteral("output_config"),
                                   QStringLiteral("system")};
    run.check(QStringLiteral("물어보기 요청: 필드는 model·max_tokens·system·output_config·messages"),
              object && keys == expectedKeys && object->value(QStringLiteral("model")).isString() &&
                  object->value(QStringLiteral("model")).toString() == claudeModel());

    QString content;
    // Reads the content string of the first message; any other shape leaves content empty, which
    // fails the q1 and q5 checks.
    if (object) {
        const QJsonValue messages = object->value(QStringLiteral("messages"));
        if (messages.isArray() && !messages.toArray().isEmpty() && messages.toArray().first().isObject()) {
            const QJsonValue value = messages.toArray().first().toObject().value(QStringLiteral("content"));
            if (value.isString())
                content = value.toString();
        }
    }
    const auto holds = [&](const QString& part) { return content.contains(part); };
    // Only q1 and q5 were passed in, so any text or id from q2 or q3 means the request is drawing
    // on something other than the selected memos.
    run.check(QStringLiteral("물어보기 요청: 고른 것만 들어간다"),
              holds(QStringLiteral("q1")) && holds(QStringLiteral("q5")) && !holds(QStringLiteral("q2")) &&
                  !holds(QStringLiteral("회의 자료")) && !holds(QStringLiteral("q3")) &&
                  !holds(QStringLiteral("읽을 책")),
              [&] { return content.left(200); });
    run.check(QStringLiteral("물어보기 요청: 사진·경로·base64 없음"),
              Digest::bodyHasNoImage(data) && !text.contains(QStringLiteral("photo.png")) &&
                  !text.contains(run.tmp));
    run.check(QStringLiteral("물어보기 요청: 애플 메모는 출처·폴더를 밝힌다"),
              text.contains(QStringLiteral("Apple Notes")) && text.contains(QStringLiteral("아이디어")) &&
                  text.contains(QStringLiteral("apple-note")));
}

// Only q1 and q5 are known ids; zz appears in both the answer text and "used" and must be removed
// from both.
void answers(Run& run) {
    const QSet<QString> q1q5{QStringLiteral("q1"), QStringLiteral("q5")};
    const auto answer = Ask::parse(
        QStringLiteral(
            R"({"answer":"구름정원이에요 [q1]. 지어낸 근거 [zz] 그리고 [q5]","used":["q1","q5","zz"]})"),
        q1q5);
    // The cited ids are expected in the order they first appear, and the unknown [zz] marker must
    // be removed from the text while [q1] stays.
    run.check(QStringLiteral("답 해석: 모르는 id는 지우고 아는 id만 순서대로"),
              answer && answer->cited == QStringList{QStringLiteral("q1"), QStringLiteral("q5")} &&
                  !answer->text.contains(QStringLiteral("[zz]")) &&
                  answer->text.contains(QStringLiteral("[q1]")),
              [&] { return answerText(answer); });

    const auto numberedAnswer = [&]() -> std::optional<QString> {
        return answer ? std::optional(Ask::numbered(*answer)) : std::nullopt;
    };
    // On screen the ids must become [1] and [2] in citation order, with no raw id left.
    run.check(QStringLiteral("답 해석: 화면에선 [1] [2]로"),
              numberedAnswer() && numberedAnswer()->contains(QStringLiteral("[1]")) &&
                  numberedAnswer()->contains(QStringLiteral("[2]")) &&
                  !numberedAnswer()->contains(QStringLiteral("q1")));

    // A plain-text reply, not JSON, must still give citations from the [id] markers in the text.
    const auto plain = Ask::parse(QStringLiteral("코드 펜스 없이 그냥 글 [q1]"), {QStringLiteral("q1")});
    run.check(QStringLiteral("답 해석: JSON이 아니어도 글에서 [id]를 줍는다"),
              plain && plain->cited == QStringList{QStringLiteral("q1")});
    // An id listed only in "used", and never marked in the text, still counts as cited.
    const auto usedOnly =
        Ask::parse(QStringLiteral(R"({"answer":"답이에요","used":["q5"]})"), {QStringLiteral("q5")});
    run.check(QStringLiteral("답 해석: used에만 있는 id도 근거로"),
              usedOnly && usedOnly->cited == QStringList{QStringLiteral("q5")});
    // A JSON reply without "answer", or a blank reply, must parse to nothing; the label ties that
    // case to the error text.
    run.check(QStringLiteral("답 해석: answer가 없거나 비면 nil(→ 오류 문구)"),
              !Ask::parse(QStringLiteral(R"({"used":["q1"]})"), {QStringLiteral("q1")}) &&
                  !Ask::parse(QStringLiteral("   "), {}));

    // T chooses the Korean or English prefix to compare against; the waiting and sent texts only
    // need to contain their counts.
    run.check(QStringLiteral("물어보기 문구: 못 찾음·오류·기다림·보낸 수"),
              Ask::noMatchText().startsWith(
                  T(QStringLiteral("관련된 메모를 못 찾았어요"), QStringLiteral("I couldn"))) &&
                  Ask::waitingText(3).contains(u'3') && Ask::sentText(4).contains(u'4'));
}

} // namespace

// The pool is built once and shared by the selection and request checks; the answer checks use
// only ids.
void askRetrievalRequestAndAnswer(Run& run) {
    const QList<Item> pool = askPool(run);
    termsAndSelection(run, pool);
    request(run, pool);
    answers(run);
}

} // namespace SelfTest::Stages
