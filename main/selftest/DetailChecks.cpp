// What a click on the saved card opens and the card's saved state, the detail window's source title, header
// alignment and left edges, and pinning. The card and the window are built and measured, never shown.

#include "browser/Archive.h"
#include "browser/DetailWindow.h"
#include "capture/Card.h"
#include "capture/CardController.h"
#include "capture/Editor.h" // CardController.h keeps a pointer to the editor
#include "foundation/Dates.h"
#include "foundation/Json.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "selftest/Builders.h"
#include "selftest/Projections.h"
#include "selftest/Stages.h"

#include <QCoreApplication>
#include <QMouseEvent>

#include <algorithm>
#include <cmath>

namespace SelfTest::Stages {

namespace {

// Checks the saved-card path and the detail window. savedCard compares Archive::savedContext with
// the store's items grouped by KST day key, newest first, then drives a CardView through its
// buttons and saved states with a mouse press sent straight to savedCatcher. sourceLabels switches
// the language setting and restores it afterwards. detailHeader prepares a DetailWindow and
// measures ink positions and text left edges from InkLabel metrics. pins sets and clears pins
// through Store and reads meta.json directly to see which keys were written.
void savedCard(Run& run) {
    const QList<Item> saved = Store::loadAll();
    const Item& multi = run.multiLineMemo;

    // Expected day list: every loaded item whose KST day key matches the multi-line memo's, newest
    // first. stable_sort keeps load order among equal times.
    QList<Item> expected;
    const QString day = kstDayKey(multi.created());
    std::copy_if(saved.begin(), saved.end(), std::back_inserter(expected),
                 [&](const Item& item) { return kstDayKey(item.created()) == day; });
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Item& a, const Item& b) { return a.created() > b.created(); });
    const std::optional<SavedContext> context = Archive::savedContext(multi.id, saved, run.now);
    run.check(QStringLiteral("저장 카드: 그 메모와 그날 목록(최신이 위)을 연다"),
              context && context->item().id == multi.id && context->item().text == multi.text &&
                  memoIDs(context->day) == memoIDs(expected),
              [&] { return context ? quotedList(memoIDs(context->day)) : QStringLiteral("nil"); });

    // A deleted memo and an unknown id must both yield no context.
    run.check(QStringLiteral("저장 카드: 지운 메모는 안 연다"),
              !Archive::savedContext(run.deletedMemo.id, saved, run.now) &&
                  !Archive::savedContext(QStringLiteral("nope"), saved, run.now));

    // Built at the origin and never shown. The checks read only widget state and geometry.
    CardView card{QPoint()};
    int clicks = 0;
    card.onSavedClick = [&clicks] { ++clicks; };
    // In the buttons state, the click layer and the hint must both be hidden, so clicks reach the
    // buttons.
    card.apply(CardState::buttons);
    run.check(QStringLiteral("저장 카드: 버튼 상태에선 클릭 층이 꺼져 있다"),
              card.savedCatcher->isHidden() && card.savedHint->isHidden());

    card.apply(CardState::saved);
    const QPointF point(160, 70);
    // A left press at an arbitrary point inside the card, delivered directly to savedCatcher.
    // onSavedClick must run exactly once.
    QMouseEvent click(QEvent::MouseButtonPress, point, point, point, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(card.savedCatcher, &click);
    // savedCatcher must be the last direct child, so it sits above its siblings, and must cover
    // the card's whole rect so a press anywhere opens the memo.
    const QList<QWidget*> subviews = card.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    run.check(QStringLiteral("저장 카드: 남겼어요 + 눌러서 보기, 어디를 눌러도 연다"),
              !card.savedCatcher->isHidden() && !card.savedHint->isHidden() &&
                  card.savedLabel->text() == T(QStringLiteral("남겼어요"), QStringLiteral("Saved")) &&
                  clicks == 1 && !subviews.isEmpty() && subviews.last() == card.savedCatcher &&
                  card.savedCatcher->geometry() == card.rect());

    run.check(QStringLiteral("저장 카드: 3초"), CardController::savedSeconds == 3);
}

void sourceLabels(Run& run) {
    // Saves the current language so it can be restored after the forced Korean and English
    // lookups.
    const bool korean = isKorean();
    setIsKorean(true);
    run.check(QStringLiteral("칸 이름: 사진 있으면 스크린샷 화면, 없으면 메모한 화면"),
              DetailWindow::sourceLabel(true) == QStringLiteral("스크린샷 화면") &&
                  DetailWindow::sourceLabel(false) == QStringLiteral("메모한 화면"));
    setIsKorean(false);
    run.check(QStringLiteral("칸 이름(영어): Screenshot of / Written while viewing"),
              DetailWindow::sourceLabel(true) == QStringLiteral("Screenshot of") &&
                  DetailWindow::sourceLabel(false) == QStringLiteral("Written while viewing"));
    setIsKorean(korean);
}

// Where the middle of a label's ink lies, measured up from the bottom of its parent.
double inkFromBottom(const InkLabel* label) {
    const double height = label->height();
    const double parentHeight = label->parentWidget() ? label->parentWidget()->height() : height;
    const QFont font = label->inkFont();
    // minY is the gap from the label's bottom edge to its parent's bottom. A parent 40 tall with
    // the label at y 10 and height 20 gives 10. Without a parent it becomes -y.
    const double minY = parentHeight - (label->y() + height);
    return InkLabel::baseline(font, height) + InkLabel::inkMid(font) + minY;
}

void detailHeader(Run& run) {
    DetailWindow detail;
    detail.prepare(run.safariMemo, {run.safariMemo});

    const InkLabel* badge = detail.headerBadge;
    const InkLabel* meta = detail.headerMeta;
    if (!badge || !meta) {
        // Prints only on failure; the two alignment checks need both labels.
        run.check(QStringLiteral("배지: 머리줄이 그려졌다"), false);
    } else {
        const double h = badge->height();
        // Ink middle measured from the badge's bottom. For a 20-tall pill it must lie within 0.5
        // of 10.
        const double b = InkLabel::baseline(badge->inkFont(), h) + InkLabel::inkMid(badge->inkFont());
        run.check(
            QStringLiteral("배지: 글자 잉크가 알약 세로 가운데(±0.5pt)"), std::abs(b - h / 2) <= 0.5, [&] {
                return QStringLiteral("ink ") + decimalText(b) + QStringLiteral(" vs ") + decimalText(h / 2);
            });

        const QRectF badgeFrame(badge->geometry()), metaFrame(meta->geometry());
        // The frame centres must match exactly, and the ink middles, both measured from the bottom
        // of their parents, must agree within 0.5.
        run.check(QStringLiteral("배지와 날짜 줄: 같은 세로 가운데(±0.5pt)"),
                  badgeFrame.center().y() == metaFrame.center().y() &&
                      std::abs(inkFromBottom(badge) - inkFromBottom(meta)) <= 0.5);
    }

    // More than three edges are required, so a header that lost its rows cannot pass with one or
    // two matching values.
    const QList<double> edges = detail.textLeftEdges();
    run.check(QStringLiteral("자세히 보기: 칸 이름과 값이 모두 같은 왼쪽 선"),
              edges.size() > 3 &&
                  std::all_of(edges.begin(), edges.end(), [&](double x) { return x == edges.first(); }),
              [&] {
                  QStringList texts;
                  for (double x : edges)
                      texts << decimalText(x);
                  return u'[' + texts.join(QStringLiteral(", ")) + u']';
              });

    // The Safari memo has a photo, so the title must be the photo variant, and the text must name
    // the app and the page.
    const QString sourceText = detail.sourceView ? detail.sourceView->toPlainText() : QString();
    run.check(QStringLiteral("자세히 보기: 사진 있는 항목은 스크린샷 화면 칸"),
              detail.sourceTitle == DetailWindow::sourceLabel(true) && detail.sourceView &&
                  sourceText.contains(QStringLiteral("Safari")) &&
                  sourceText.contains(QStringLiteral("구름빵집 메뉴")));
}

// The memo's "meta.json" as a JSON object; none when it cannot be read or parsed.
std::optional<QJsonObject> metaObject(const Item& item) {
    const std::optional<QString> text = readTextFile(item.dirURL() + "/" + ItemFile::meta);
    return text ? Json::parseObject(text->toUtf8()) : std::nullopt;
}

void pins(Run& run) {
    // The multi-line memo is pinned 1 s after the older memo, and the check expects the later pin
    // first.
    const Item dayOld = old1Store(run);
    const std::optional<Item> pinnedOld = Store::setPinned(dayOld, true, run.now.addSecs(100));
    const std::optional<Item> pinnedMulti = Store::setPinned(run.multiLineMemo, true, run.now.addSecs(101));

    const std::optional<QJsonObject> meta = metaObject(run.multiLineMemo);
    run.check(QStringLiteral("고정: meta.json에 pinned true · pinnedAt"),
              meta && meta->value(QStringLiteral("pinned")) == QJsonValue(true) &&
                  meta->value(QStringLiteral("pinnedAt")).isString() && pinnedMulti &&
                  pinnedMulti->isPinned());

    QStringList expected;
    // A memo whose setPinned failed is left out of the expected order instead of adding a missing
    // id.
    for (const std::optional<Item>& item : {pinnedMulti, pinnedOld})
        if (item)
            expected << item->id;
    const QStringList pinned = memoIDs(Archive::pinned(Store::loadAll()));
    run.check(QStringLiteral("고정: 고정된 메모는 최신이 위(여러 날 섞여도)"), pinned == expected,
              [&] { return quotedList(pinned); });

    // Unpinning passes no time. meta.json must then lose both pinned and pinnedAt rather than keep
    // false values.
    const std::optional<Item> unpinned = Store::setPinned(run.multiLineMemo, false);
    const std::optional<QJsonObject> after = metaObject(run.multiLineMemo);
    run.check(QStringLiteral("고정 풀기: 칸이 지워지고 목록에서 빠진다"),
              unpinned && !unpinned->isPinned() &&
                  !(after && (after->contains(QStringLiteral("pinned")) ||
                              after->contains(QStringLiteral("pinnedAt")))) &&
                  !memoIDs(Archive::pinned(Store::loadAll())).contains(run.multiLineMemo.id));

    // A legacy item, whose metadata has no pin keys, must read as unpinned.
    run.check(QStringLiteral("고정: 옛 항목(칸 없음)은 고정 아님"),
              run.legacyItem && !run.legacyItem->isPinned());
}

} // namespace

void savedCardDetailHeaderAndPins(Run& run) {
    savedCard(run);
    sourceLabels(run);
    detailHeader(run);
    pins(run);
}

} // namespace SelfTest::Stages
