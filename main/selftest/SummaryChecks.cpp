// The daily summary: reading the language model's grouping reply, filling in the memos it left out, the
// summary HTML and subject, and the schedule (the next slot, whether a summary is due). All in memory.

#include "foundation/Dates.h"
#include "mail/Digest.h"
#include "selftest/Builders.h"
#include "selftest/Stages.h"

namespace SelfTest::Stages {

namespace {

// These three names are the group keys that the reply and the parsed result use.
const QString good = QStringLiteral("좋았던 것");
const QString later = QStringLiteral("나중에 할 것");
const QString thoughts = QStringLiteral("떠오른 생각");

// a1 goes in the first group, a2 in the second, the third group is empty, and a3 is listed as
// photo-only.
const QString standardReply = QStringLiteral(
    R"({"좋았던 것":[{"id":"a1","line":"이 카드 느낌을 써 보고 싶으셨어요."}],)"
    R"("나중에 할 것":[{"id":"a2","line":"견적을 다시 물어보기로 하셨어요."}],"떠오른 생각":[],"사진만":["a3"]})");

QStringList lineIDs(const QList<Digest::Line>& lines) {
    QStringList ids;
    for (const Digest::Line& line : lines)
        ids << line.id;
    return ids;
}

// A group that the result holds and that has no line.
bool presentAndEmpty(const Digest::Result& result, const QString& group) {
    // Tells a group that is kept with no lines apart from a group that is absent.
    return result.groups.contains(group) && result.groups.value(group).isEmpty();
}

// Prints each group as key=[id:line, …], then the photo-only ids, joined with "; ".
QString describe(const std::optional<Digest::Result>& result) {
    if (!result)
        return QStringLiteral("nil");
    QStringList parts;
    for (auto it = result->groups.cbegin(); it != result->groups.cend(); ++it) {
        QStringList lines;
        for (const Digest::Line& line : it.value())
            lines << line.id + u':' + line.line;
        parts << it.key() + u'=' + quotedList(lines);
    }
    parts << Digest::photoKey + u'=' + quotedList(result->photoOnly);
    return parts.join(QStringLiteral("; "));
}

// The standard result is written to the out-parameter so summaryMail can render it.
void replyParsing(Run& run, std::optional<Digest::Result>& standard) {
    // Ids outside this set count as unknown and are dropped from the result.
    const QSet<QString> valid{QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("a3")};

    standard = Digest::parse(standardReply, valid);
    run.check(QStringLiteral("해석: 정상"),
              standard && !standard->groups.value(good).isEmpty() &&
                  standard->groups.value(good).first().id == QStringLiteral("a1") &&
                  standard->groups.value(later).size() == 1 &&
                  standard->photoOnly == QStringList{QStringLiteral("a3")},
              [&] { return describe(standard); });

    const auto oneGroup =
        Digest::parse(QStringLiteral(R"({"좋았던 것":[{"id":"a1","line":"좋았어요"}]})"), valid);
    // A reply with only one group still yields the missing groups, present but empty, and an empty
    // photo-only list.
    run.check(QStringLiteral("해석: 묶음이 빠져도 된다"),
              oneGroup && presentAndEmpty(*oneGroup, later) && oneGroup->photoOnly.isEmpty());

    const auto stray = Digest::parse(
        QStringLiteral(
            R"({"좋았던 것":[{"id":"zzz","line":"모르는 id"},{"id":"a1","line":"아는 id"}],"사진만":["nope","a3"]})"),
        valid);
    // "zzz" and "nope" are dropped, while the known ids stay.
    run.check(QStringLiteral("해석: 모르는 id는 버린다"),
              stray && lineIDs(stray->groups.value(good)) == QStringList{QStringLiteral("a1")} &&
                  stray->photoOnly == QStringList{QStringLiteral("a3")});

    // Text that is not JSON, an empty string and a JSON array must each give nullopt, which sends
    // an unsorted mail.
    const QStringList broken{QStringLiteral("이건 JSON이 아니에요 {"), QString(), QStringLiteral("[1,2]")};
    run.check(QStringLiteral("해석: 깨진 JSON → nil(묶지 않은 메일)"),
              std::none_of(broken.begin(), broken.end(),
                           [&](const QString& reply) { return Digest::parse(reply, valid).has_value(); }));

    const auto fenced =
        Digest::parse(QStringLiteral("```json\n") + standardReply + QStringLiteral("\n```"), valid);
    // The reply wrapped in a json code fence must parse as if bare.
    run.check(QStringLiteral("해석: 코드 울타리를 벗긴다"),
              fenced && fenced->photoOnly == QStringList{QStringLiteral("a3")});

    const auto chatty =
        Digest::parse(QStringLiteral("네, 여기 있어요.\n") + standardReply + QStringLiteral("\n끝."), valid);
    // Chatter before and after the braces is ignored.
    run.check(QStringLiteral("해석: 앞뒤 말이 섞여도 { } 를 찾는다"),
              chatty && chatty->groups.value(good).size() == 1);

    const auto decorated = Digest::parse(
        QStringLiteral(
            R"({"좋았던 것":[{"id":"a1","line":"«이거» — 「좋아요」"}],"나중에 할 것":[{"id":"a1","line":"중복"}]})"),
        valid);
    const std::optional<Digest::Line> firstGood = decorated && !decorated->groups.value(good).isEmpty()
                                                      ? std::optional(decorated->groups.value(good).first())
                                                      : std::nullopt;
    // The quote marks «» and 「」 are removed and the dash becomes a comma, giving "이거, 좋아요". The
    // second a1 is dropped because a1 was already placed, which leaves the later group empty.
    run.check(QStringLiteral("해석: 장식 부호·대시 제거, 같은 id는 한 번만"),
              firstGood && firstGood->line == QStringLiteral("이거, 좋아요") &&
                  presentAndEmpty(*decorated, later),
              [&] { return firstGood ? firstGood->id + u':' + firstGood->line : QStringLiteral("nil"); });

    const auto lineless =
        Digest::parse(QStringLiteral(R"({"좋았던 것":[{"id":"a1"},{"id":"a2","line":""}]})"), valid);
    // One entry has no line key and the other an empty line; both are dropped, leaving the group
    // present but empty.
    run.check(QStringLiteral("해석: line 없는 항목은 버린다"), lineless && presentAndEmpty(*lineless, good));

    const Digest::Result filled =
        Digest::fill(Digest::Result{}, {run.safariMemo, run.voiceMemo, run.photoOnlyCopy});
    run.check(QStringLiteral("해석: 빠진 항목은 원문대로 채운다"),
              lineIDs(filled.groups.value(thoughts)) == QStringList{run.safariMemo.id, run.voiceMemo.id} &&
                  filled.photoOnly == QStringList{QStringLiteral("photo-only-1")});
}

void summaryMail(Run& run, const std::optional<Digest::Result>& standard) {
    const QList<Item> memos{photoItem(run, QStringLiteral("a1"), 10, ItemKind::text, true),
                            photoItem(run, QStringLiteral("a2"), 20, ItemKind::voice, true),
                            photoItem(run, QStringLiteral("a3"), 30, ItemKind::photoOnly, true)};
    const QString html = Digest::html(standard, memos, run.now, {});
    run.check(QStringLiteral("정리본 HTML: 묶음 제목과 줄"),
              html.contains(good) && html.contains(QStringLiteral("이 카드 느낌을 써 보고 싶으셨어요.")) &&
                  html.contains(Digest::photoKey));
    // The thoughts group is empty in the standard reply, so its title must not appear at all.
    run.check(QStringLiteral("정리본 HTML: 빈 묶음은 안 그린다"), !html.contains(thoughts));

    // The second condition shows that the day text ends in 일, right before " 정리본".
    run.check(QStringLiteral("정리본 제목"),
              Digest::subject(run.now) ==
                      QStringLiteral("[Orvalin] ") + kstDayText(run.now) + QStringLiteral(" 정리본") &&
                  Digest::subject(run.now).endsWith(QStringLiteral("일 정리본")));

    const std::optional<QString>& text = run.safariMemo.text;
    // A failed parse (nullopt) falls back to a plain list that carries the memo's text.
    run.check(QStringLiteral("정리본 HTML: 해석 실패면 목록"),
              text && Digest::html(std::nullopt, {run.safariMemo}, run.now, {}).contains(*text));
}

} // namespace

void summaryReplyAndMail(Run& run) {
    std::optional<Digest::Result> standard;
    replyParsing(run, standard);
    summaryMail(run, standard);
}

void summarySchedule(Run& run) {
    const QTimeZone kst = kstZone();
    // Both helpers default to an 08:00 slot in the KST zone.
    const auto next = [&](const QDateTime& after, int hour = 8, int minute = 0) {
        return Digest::nextTime(after, hour, minute, kst);
    };
    const auto due = [&](const QDateTime& now, const std::optional<QDateTime>& last, int hour = 8,
                         int minute = 0) { return Digest::isDue(now, last, hour, minute, kst); };

    // The next slot is strictly after the given time: 07:59 gives today at 08:00, but exactly
    // 08:00 gives tomorrow.
    run.check(QStringLiteral("시각: 07:59 → 오늘 08:00"),
              next(d(2026, 10, 15, 7, 59)) == d(2026, 10, 15, 8, 0));
    run.check(QStringLiteral("시각: 08:00 정각 → 내일 08:00"),
              next(d(2026, 10, 15, 8, 0)) == d(2026, 10, 16, 8, 0));
    run.check(QStringLiteral("시각: 23:30 → 내일"), next(d(2026, 10, 15, 23, 30)) == d(2026, 10, 16, 8, 0));

    // Every due case below fits one rule: a summary is due when the first slot after last is at or
    // before now. For example, last 14th 08:00 gives the slot 15th 08:00, which is not yet reached
    // at 07:59.
    run.check(QStringLiteral("때: 07:59, 어제 보냄 → 아직"),
              !due(d(2026, 10, 15, 7, 59), d(2026, 10, 14, 8, 0)));
    run.check(QStringLiteral("때: 08:00, 어제 보냄 → 지금"),
              due(d(2026, 10, 15, 8, 0), d(2026, 10, 14, 8, 0)));
    run.check(QStringLiteral("때: 08:30, 오늘 08:00 보냄 → 아직"),
              !due(d(2026, 10, 15, 8, 30), d(2026, 10, 15, 8, 0)));
    run.check(QStringLiteral("때: 잠들어 놓치고 11:12에 깸 → 지금"),
              due(d(2026, 10, 15, 11, 12), d(2026, 10, 14, 8, 1)));
    // With last 14th 08:01 the first slot is the 15th 08:00, already passed by the 17th; the
    // answer is one yes, not one per missed day.
    run.check(QStringLiteral("때: 이틀 잠들었다 깸 → 한 번"),
              due(d(2026, 10, 17, 9, 0), d(2026, 10, 14, 8, 1)));
    // With no last send, nothing is due either before or after the slot.
    run.check(QStringLiteral("때: 한 번도 안 보냈으면(첫 실행) 다음 예정 시각까지 기다린다"),
              !due(d(2026, 10, 15, 9, 0), std::nullopt) && !due(d(2026, 10, 15, 7, 0), std::nullopt));
    // An install time of 15:00 used as last makes the 16th 08:00 the first slot.
    run.check(QStringLiteral("때: 첫 실행 기준점(15:00 설치) → 다음 날 08:00에 처음"),
              !due(d(2026, 10, 15, 23, 0), d(2026, 10, 15, 15, 0)) &&
                  due(d(2026, 10, 16, 8, 0), d(2026, 10, 15, 15, 0)));
    // With the time set to 21:30, last 15th 08:00 gives the slot 15th 21:30, which 21:31 has
    // passed.
    run.check(QStringLiteral("때: 시각을 21:30으로 바꿈, 21:31 → 지금"),
              due(d(2026, 10, 15, 21, 31), d(2026, 10, 15, 8, 0), 21, 30));
}

} // namespace SelfTest::Stages
