// The memo list's model: Korea-time day groups and their labels, the previous and next memo of the detail
// window, "m:ss" lengths, and the length of a voice memo stored without one. Stores that one voice memo.

#include "browser/Archive.h"
#include "foundation/Dates.h"
#include "foundation/Store.h"
#include "platform/AudioFile.h"
#include "selftest/Builders.h"
#include "selftest/Projections.h"
#include "selftest/Stages.h"

#include <cmath>

namespace SelfTest::Stages {

namespace {

// Builds five items around the Korean midnight and checks the day groups built from them. The
// "late" and "early" items are only 60 seconds apart (23:59:30 on the 14th and 00:00:30 on the
// 15th), yet they must land in different groups. The trailing true on "gone" must keep it out of
// the counts, because the 15th is expected to hold one item, not two.
void dayGroups(Run& run) {
    // The clock is five minutes past midnight on the 15th, so the 15th is labelled today and the
    // 14th yesterday.
    const QDateTime listClock = d(2026, 10, 15, 0, 5);
    const Item late = at(QStringLiteral("late"), d(2026, 10, 14, 23, 59).addSecs(30), ItemKind::text);
    const Item early = at(QStringLiteral("early"), d(2026, 10, 15, 0, 0).addSecs(30), ItemKind::text);
    const Item old1 = at(QStringLiteral("old1"), d(2026, 10, 12, 9, 0), ItemKind::text);
    const Item old2 = at(QStringLiteral("old2"), d(2026, 10, 12, 18, 0), ItemKind::photoOnly);
    const Item gone = at(QStringLiteral("gone"), d(2026, 10, 15, 0, 1), ItemKind::text, true);
    // The input is deliberately out of order, so the expected key order (newest day first) comes
    // from the grouping itself and not from the caller.
    const QList<DayGroup> groups = Archive::groups({old1, late, gone, early, old2}, listClock);

    QStringList keys;
    for (const DayGroup& group : groups)
        keys << group.key;
    // The 13th has no items and no key, so an empty day gets no group unless it is today, which is
    // checked at 201.
    run.check(QStringLiteral("보관함: 자정 앞뒤 30초가 다른 날로 갈린다(KST)"),
              keys == QStringList{QStringLiteral("2026-10-15"), QStringLiteral("2026-10-14"),
                                  QStringLiteral("2026-10-12")},
              [&] { return quotedList(keys); });

    // The labels are rebuilt on each call, so the failure detail shows the same list that was
    // compared; the flag chooses between Korean and English text.
    const auto labels = [&](bool korean) {
        QStringList list;
        for (const DayGroup& group : groups)
            list << Archive::dayLabel(group.key, listClock, korean);
        return list;
    };
    run.check(QStringLiteral("보관함: 이름 오늘·어제·10월 12일 월요일"),
              labels(true) == QStringList{QStringLiteral("오늘"), QStringLiteral("어제"),
                                          QStringLiteral("10월 12일 월요일")},
              [&] { return quotedList(labels(true)); });
    run.check(QStringLiteral("보관함: 영어 Today·Yesterday·Mon, Oct 12"),
              labels(false) == QStringList{QStringLiteral("Today"), QStringLiteral("Yesterday"),
                                           QStringLiteral("Mon, Oct 12")},
              [&] { return quotedList(labels(false)); });

    QList<int> counts;
    for (const DayGroup& group : groups)
        counts << int(group.items.size());
    run.check(QStringLiteral("보관함: 날마다 개수(지운 항목은 안 센다)"), counts == QList<int>{1, 1, 2});
    // The size guard keeps groups[2] from being read when the grouping returned fewer days.
    run.check(QStringLiteral("보관함: 그날 안에서 최신이 위"),
              groups.size() >= 3 &&
                  memoIDs(groups[2].items) == QStringList{QStringLiteral("old2"), QStringLiteral("old1")});

    // With only the memo from the 12th, two groups are still expected: an empty group for today
    // followed by the 12th.
    const QList<DayGroup> onlyOld = Archive::groups({old1}, listClock);
    run.check(QStringLiteral("보관함: 오늘이 비어도 오늘 줄은 있다"),
              onlyOld.size() == 2 && onlyOld[0].key == QStringLiteral("2026-10-15") &&
                  onlyOld[0].items.isEmpty());

    run.check(QStringLiteral("보관함: 기기 시간대와 상관없이 KST로 가른다"),
              kstDayKey(d(2026, 10, 14, 23, 59)) == QStringLiteral("2026-10-14") &&
                  kstDayKey(d(2026, 10, 15, 0, 0)) == QStringLiteral("2026-10-15"));
}

// The list is newest first, so step -1 moves toward index 0. An edge in either direction, or an id
// not in the list, must give no neighbour.
void neighbours(Run& run) {
    const QList<Item> list{at(QStringLiteral("n1"), d(2026, 10, 15, 18, 0), ItemKind::text),
                           at(QStringLiteral("n2"), d(2026, 10, 15, 12, 0), ItemKind::text),
                           at(QStringLiteral("n3"), d(2026, 10, 15, 9, 0), ItemKind::text)};
    const auto neighbourID = [&](const QString& id, int step) -> std::optional<QString> {
        if (const auto item = Archive::neighbor(id, list, step))
            return item->id;
        return std::nullopt;
    };
    run.check(QStringLiteral("이동: 첫 항목에서 ←는 없음"), !neighbourID(QStringLiteral("n1"), -1));
    run.check(QStringLiteral("이동: 마지막 항목에서 →는 없음"), !neighbourID(QStringLiteral("n3"), +1));
    run.check(QStringLiteral("이동: 가운데에서 앞뒤"),
              neighbourID(QStringLiteral("n2"), -1) == QStringLiteral("n1") &&
                  neighbourID(QStringLiteral("n2"), +1) == QStringLiteral("n3"));
    run.check(QStringLiteral("이동: 모르는 id는 없음"), !neighbourID(QStringLiteral("zz"), +1));
}

void lengths(Run& run) {
    // Lengths are rounded to the nearest second (4.6 shows "0:05"), and minutes are not carried
    // into hours, so 3600 shows "60:00".
    run.check(QStringLiteral("길이: 0:00 · 0:05 · 0:12 · 1:05 · 60:00"),
              Archive::clock(0) == QStringLiteral("0:00") && Archive::clock(4.6) == QStringLiteral("0:05") &&
                  Archive::clock(12) == QStringLiteral("0:12") &&
                  Archive::clock(65.2) == QStringLiteral("1:05") &&
                  Archive::clock(3600) == QStringLiteral("60:00"));
    // With false, the seconds are floored instead (3.9 shows "0:03"), and negative input is
    // clamped to "0:00".
    run.check(QStringLiteral("길이: 재생 위치는 내림, 음수는 0"),
              Archive::clock(3.9, false) == QStringLiteral("0:03") &&
                  Archive::clock(-2) == QStringLiteral("0:00"));

    // A voice memo of the old shape: its recording is on disk, its length is not in "meta.json".
    Item memo =
        Store::newItem(run.now.addSecs(5), ItemKind::photoOnly, SourceContext::empty(), LinkStrength::none);
    const bool wrote = AudioFile::writeSilentM4a(memo.dirURL() + QStringLiteral("/voice.m4a"), 12).ok;
    memo.kind = ItemKind::voice;
    memo.transcript = QStringLiteral("가상의 받아쓴 글");
    memo.transcriptStatus = QStringLiteral("done");
    memo.voiceFile = QStringLiteral("voice.m4a");
    // The stored length is cleared, so the only way to get 12 seconds is to measure the file
    // written at 241.
    memo.voiceSeconds.reset();
    memo = Store::writeMeta(memo).item;
    Store::appendLine(memo);

    // If no length is found, the -1 fallback fails the check, because it is 13 away from 12 and
    // the tolerance is 0.3.
    const double measured = Archive::voiceSeconds(memo).value_or(-1);
    run.check(QStringLiteral("길이: 옛 항목(길이 칸 없음)은 파일에서 잰다"),
              wrote && std::abs(measured - 12) < 0.3 && Archive::clock(measured) == QStringLiteral("0:12"),
              [&] {
                  return QStringLiteral("wrote=") +
                         (wrote ? QStringLiteral("true") : QStringLiteral("false")) +
                         QStringLiteral(" measured=") + decimalText(measured);
              });
}

} // namespace

// The stages run in this order; only lengths writes to the store.
void memoListDaysAndLengths(Run& run) {
    dayGroups(run);
    neighbours(run);
    lengths(run);
}

} // namespace SelfTest::Stages
