// The memo list's search (parts of Korean words, case, transcripts, page titles, several terms, removed
// memos, empty and decomposed queries, order) and editing a stored memo's text and transcript: the files,
// the original transcript, no second mail, the summary request and the refusal of a removed memo.

#include "browser/Archive.h"
#include "foundation/ItemNames.h"
#include "foundation/Json.h"
#include "foundation/Store.h"
#include "mail/Digest.h"
#include "selftest/Builders.h"
#include "selftest/Projections.h"
#include "selftest/Stages.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace SelfTest::Stages {

namespace {

// Membership by exact id, so each search check asks only whether a memo is among the results, not
// where it sits or how many others match.
bool holds(const QStringList& ids, const QString& id) {
    return ids.contains(id);
}

// What is parked in the outbox, files and folders alike; 0 when the folder cannot be listed.
int outboxFileCount() {
    const QDir outbox(Store::outboxDir());
    if (!outbox.exists())
        return 0;
    return int(
        outbox.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size());
}

// A memo file read as UTF-8; nothing when it cannot be read.
std::optional<QString> readText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

// Detail text for a failed check: a missing value prints as nil and an empty one as two quotes, so
// the two cases stay apart.
QString optionalText(const std::optional<QString>& value) {
    return value ? u'"' + *value + u'"' : QStringLiteral("nil");
}

// Each query looks for the Safari memo or the voice memo held on the run, and passes when that id
// is present in the answer.
void search(Run& run) {
    const QString safari = run.safariMemo.id;
    run.check(QStringLiteral("검색: 한글 일부(주 단위가 아니라 낱말 안)"),
              holds(sx(QStringLiteral("페이지에도")), safari) && holds(sx(QStringLiteral("배치")), safari));
    run.check(QStringLiteral("검색: 대소문자 무시(앱 이름 Safari)"),
              holds(sx(QStringLiteral("SAFARI")), safari) && holds(sx(QStringLiteral("Safari")), safari));
    run.check(QStringLiteral("검색: 받아쓴 글"), holds(sx(QStringLiteral("색 조합")), run.voiceMemo.id));
    run.check(QStringLiteral("검색: 페이지 제목"), holds(sx(QStringLiteral("구름빵집")), safari));
    // Every term must match: adding a term the memo lacks must drop it, so a search that matched
    // any single term would fail here.
    run.check(QStringLiteral("검색: 낱말 여럿은 모두 있어야"),
              holds(sx(QStringLiteral("구름빵집 배치")), safari) &&
                  !holds(sx(QStringLiteral("구름빵집 없는말")), safari));
    // Tested by an empty result rather than a missing id, so no memo at all may match either
    // query.
    run.check(QStringLiteral("검색: 지운 메모는 안 나온다"),
              sx(QStringLiteral("tItem")).isEmpty() && sx(QStringLiteral("휴지통 이동 실패")).isEmpty());
    // Calls Archive::search directly because the answer must be nullopt, not an empty list: a
    // blank query means no search rather than no hits.
    run.check(QStringLiteral("검색: 빈 검색어는 검색 아님"),
              !Archive::search(Store::loadAll(), QStringLiteral("   ")).has_value());

    const QString composed = QStringLiteral("페이지에도");
    // NFD splits each Hangul syllable into its jamo, so the decomposed query has more code points;
    // the size test proves the split happened before the search is asked to match it.
    const QString decomposed = composed.normalized(QString::NormalizationForm_D);
    run.check(QStringLiteral("검색: 자모가 풀린(NFD) 검색어도 찾는다"),
              decomposed.toUcs4().size() > composed.toUcs4().size() && holds(sx(decomposed), safari));

    // Results are kept in the order search returns them; a nullopt answer becomes an empty list,
    // which passes the order test trivially.
    const auto found = Archive::search(Store::loadAll(), QStringLiteral("메모"));
    QList<QDateTime> dates;
    for (const Item& item : found.value_or(QList<Item>()))
        dates << item.created();
    QList<QDateTime> newestFirst = dates;
    // stable_sort with greater puts later dates first and keeps ties in place, so the list passes
    // exactly when the dates never increase.
    std::stable_sort(newestFirst.begin(), newestFirst.end(), std::greater<>());
    run.check(QStringLiteral("검색: 결과는 최신이 위"), dates == newestFirst);
}

void edits(Run& run) {
    // The outbox count and the Safari memo's mail stamp are read before any edit so the later
    // check can show that editing sent nothing.
    const int outboxBefore = outboxFileCount();
    const auto safariBefore = Store::readMeta(run.safariMemo.dirURL());
    const std::optional<QString> stampBefore =
        safariBefore ? safariBefore->immediateEmailSentAt : std::optional<QString>();

    const QString edited = QStringLiteral("버튼 배치 다시 보기\n둘째 줄");
    // The edit time is 200 seconds after run.now; the check below only requires editedAt to be
    // set, not this value.
    Store::editText(run.safariMemo, edited, run.now.addSecs(200));
    const QString dir = run.safariMemo.dirURL();
    const auto memoFile = readText(dir + "/" + ItemFile::memo);
    const auto reread = Store::readMeta(dir);
    run.check(QStringLiteral("고치기: note.txt · meta · editedAt"),
              memoFile && *memoFile == edited && reread && reread->text == edited && reread->editedAt);

    const QString voiceDir = run.voiceMemo.dirURL();
    const auto voiceBefore = Store::readMeta(voiceDir);
    const std::optional<QString> transcriptBefore =
        voiceBefore ? voiceBefore->transcript : std::optional<QString>();
    const QString second = QStringLiteral("오 이 색 조합 좋은데 (고침 2)");
    // Two edits in a row: transcriptOriginal must still equal the transcript from before the first
    // edit, so the second edit must not replace it with the first edit's text.
    Store::editTranscript(run.voiceMemo, QStringLiteral("오 이 색 조합 좋은데 (고침 1)"));
    Store::editTranscript(run.voiceMemo, second);
    const auto voiceAfter = Store::readMeta(voiceDir);
    const auto transcriptFile = readText(voiceDir + "/" + ItemFile::transcript);
    run.check(QStringLiteral("고치기: 받아쓴 글 원본은 처음 한 번만 남긴다"),
              voiceAfter && voiceAfter->transcriptOriginal == transcriptBefore &&
                  voiceAfter->transcript == second && transcriptFile && *transcriptFile == second,
              [&] { return optionalText(voiceAfter ? voiceAfter->transcriptOriginal : std::nullopt); });

    const auto safariAfter = Store::readMeta(dir);
    run.check(QStringLiteral("고치기: 즉시 메일을 다시 안 보낸다"),
              outboxFileCount() == outboxBefore &&
                  (safariAfter ? safariAfter->immediateEmailSentAt : std::nullopt) == stampBefore);

    // The summary request is encoded to JSON text so a substring test can show the edited text is
    // used and the old opening words are gone.
    const QString request = QString::fromUtf8(Json::Encoder{}.encode(Digest::requestBody(Store::loadAll())));
    run.check(QStringLiteral("고치기: 정리 내용은 고친 글을 쓴다"),
              request.contains(QStringLiteral("버튼 배치 다시 보기")) &&
                  !request.contains(QStringLiteral("이 버튼 배치 우리 페이지에도")));

    // The && stops at the first call that succeeds, so setPinned runs only when editText on the
    // removed memo has already been refused.
    run.check(QStringLiteral("고치기: 지운 메모는 못 고친다"),
              !Store::editText(run.deletedMemo, QStringLiteral("x")) &&
                  !Store::setPinned(run.deletedMemo, true));
}

} // namespace

// Search runs first because its queries look for words in the Safari memo's text that the edit
// replaces.
void searchAndEdits(Run& run) {
    search(run);
    edits(run);
}

} // namespace SelfTest::Stages
