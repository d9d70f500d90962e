// The detail window's geometry (default and small-screen sizes, the two panes of a memo with a photo, the
// single centred column of one without, the title-bar and footer margins, the minimum size), its show-in-list
// button, and which sidebar list holds a memo. One window, built and laid out but never shown.

#include "browser/Archive.h"
#include "browser/DetailWindow.h"
#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/Geometry.h"
#include "selftest/Stages.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace SelfTest::Stages {

namespace {

// A frame as the design measures it: origin at the bottom left of the view that holds it.
QRectF designFrame(const QWidget* view) {
    // Checks DetailWindow's layout numbers on one built window that is resized with setContentSize
    // rather than shown. Frames are converted to a bottom-left origin by designFrame before they
    // are compared with the design's numbers; rectText and heightsText only format failure
    // details. The window is prepared in turn with a three-line photo memo, a voice memo that
    // carries the same photo, a memo without a photo, and the three-line memo again at minimum
    // size. Each check reads the layout from the last prepare. The final checks ask
    // Archive::listKey which sidebar list an id belongs to.
    const QWidget* parent = view->parentWidget();
    return fromBottomLeft(QRectF(view->geometry()), parent ? parent->height() : view->height());
}

// The standard description of a rectangle: "(x, y, width, height)".
QString rectText(const QRectF& rect) {
    return u'(' + decimalText(rect.x()) + QStringLiteral(", ") + decimalText(rect.y()) +
           QStringLiteral(", ") + decimalText(rect.width()) + QStringLiteral(", ") +
           decimalText(rect.height()) + u')';
}

QString heightsText(const DetailWindow& detail) {
    return QStringLiteral("content ") + decimalText(detail.naturalHeight) + QStringLiteral(" visible ") +
           decimalText(detail.visibleHeight());
}

// The window's content size, as the system window's content-size setter sets it.
void setContentSize(DetailWindow& detail, const QSize& size) {
    // Resizes the inner window widget, whose size is then read back as W and H.
    detail.window->resize(size);
}

} // namespace

void detailLayoutAndShowInList(Run& run) {
    // 900×630 is 90% of a 1000×700 screen. A 1440×900 screen takes the full 1100×720.
    run.check(QStringLiteral("자세히 보기: 기본 1100×720, 작은 화면에선 90%"),
              DetailWindow::initialSize(QRect(0, 0, 1440, 900)) == QSize(1100, 720) &&
                  DetailWindow::initialSize(QRect(0, 0, 1000, 700)) == QSize(900, 630));

    Item threeLines = run.safariMemo;
    threeLines.text = QStringLiteral(
        "이 버튼 배치 우리 페이지에도 써 보고 싶다\n색은 조금 더 밝게\n다음 주 회의 때 같이 보기");
    // Reshaped into a transcript-only voice memo that borrows the Safari memo's photo and folder,
    // so the photo layout is used with two transcript lines.
    Item voice = run.voiceMemo;
    voice.kind = ItemKind::voice;
    voice.text.reset();
    voice.voiceFile.reset();
    voice.transcript = QStringLiteral("오 이 색 조합 좋은데\n다음 주 회의 때 보여 주자");
    voice.photoFile = run.safariMemo.photoFile;
    voice.dir = run.safariMemo.dir;
    Item photoless = run.multiLineMemo;
    photoless.photoFile.reset();

    DetailWindow detail;
    detail.build();
    setContentSize(detail, DetailWindow::defaultSize);
    detail.prepare(threeLines, {threeLines});
    const double W = detail.window->width();
    const double H = detail.window->height();
    const double tb = detail.titlebarHeight();

    const QRectF pane = designFrame(detail.imagePane);
    // The right pane is 40% of W rounded, at least 340. A W of 1100 gives 440, so the photo pane
    // should be 660 wide within 1.
    const double right = std::max(double(std::lround(W * 0.4)), 340.0);
    run.check(QStringLiteral("자세히 보기(사진): 두 칸 · 왼쪽 사진 60% · 오른쪽 글 40%(최소 340)"),
              detail.hasPhotoLayout && !detail.imagePane->isHidden() &&
                  std::abs(pane.width() - (W - right)) < 1,
              [&] { return rectText(pane) + QStringLiteral(" in ") + decimalText(W); });

    // In bottom-left coordinates bottom() is the pane's upper edge, which must stay under the
    // title bar; top() is its lower edge, which must stay above the footer.
    run.check(QStringLiteral("자세히 보기(사진): 사진·글 모두 제목 막대 아래에서 시작"),
              tb >= 20 && pane.bottom() <= H - tb + 0.5 && pane.top() >= DetailWindow::footerH - 0.5, [&] {
                  return QStringLiteral("tb ") + decimalText(tb) + QStringLiteral(" pane ") + rectText(pane);
              });

    run.check(QStringLiteral("자세히 보기(사진+메모 세 줄): 기본 크기에서 스크롤 없이 다 보인다"),
              detail.naturalHeight <= detail.visibleHeight(), [&] { return heightsText(detail); });

    detail.prepare(voice, {voice});
    run.check(QStringLiteral("자세히 보기(사진+음성+받아쓴 글 두 줄): 스크롤 없이 다 보인다"),
              detail.naturalHeight <= detail.visibleHeight(), [&] { return heightsText(detail); });

    // Edges come from the voice layout prepared last, and a set of size 1 means every label and
    // value shares one left line.
    const QList<double> edges = detail.textLeftEdges();
    run.check(QStringLiteral("자세히 보기: 칸 이름과 값이 같은 왼쪽 선(오른쪽 칸)"),
              edges.size() > 1 && QSet<double>(edges.begin(), edges.end()).size() == 1, [&] {
                  QStringList texts;
                  for (double x : edges)
                      texts << decimalText(x);
                  return u'[' + texts.join(QStringLiteral(", ")) + u']';
              });

    detail.prepare(photoless, {photoless});
    const QRectF column = detail.columnFrame();
    // The column's centre must lie within 1.5 of the window's centre, and its width must not
    // exceed 720.
    run.check(QStringLiteral("자세히 보기(사진 없음): 빈 사진 칸 없이 한 칸 · 글 폭 최대 720 · 가운데"),
              !detail.hasPhotoLayout && detail.imagePane->isHidden() && column.width() <= 720 &&
                  std::abs(column.x() + column.width() / 2 - W / 2) < 1.5,
              [&] { return rectText(column) + QStringLiteral(" in ") + decimalText(W); });

    // A missing header counts as y 0, which fails whenever topPad is above 0.5.
    const std::optional<QRectF> header = detail.headerFrame();
    run.check(QStringLiteral("자세히 보기(사진 없음): 머리줄이 제목 막대 아래"),
              (header ? header->y() : 0) >= DetailWindow::topPad - 0.5 &&
                  detail.visibleHeight() <= H - tb - DetailWindow::footerH + 0.5);

    // At minimum size, the text pane is whatever the photo pane leaves, and it must still be at
    // least 340.
    setContentSize(detail, DetailWindow::minimumSize);
    detail.prepare(threeLines, {threeLines});
    const QRectF smallPane = designFrame(detail.imagePane);
    run.check(QStringLiteral("자세히 보기(최소 900×600): 오른쪽 글 칸은 340 이상"),
              detail.window->width() - smallPane.width() >= 340, [&] { return rectText(smallPane); });

    run.check(QStringLiteral("자세히 보기: 「목록 보기」 단추가 맨 왼쪽"),
              detail.listButton->parentWidget() && detail.listButton->geometry().x() < 40 &&
                  detail.listButton->text() == T(QStringLiteral("목록 보기"), QStringLiteral("Show List")));

    const QList<Item> all = Store::loadAll();
    run.check(QStringLiteral("목록 보기: 메모는 그 날로"),
              Archive::listKey(run.safariMemo.id, all, run.now) == kstDayKey(run.safariMemo.created()));

    // Only checked when some loaded item is a note. The expected key is "notes:" followed by its
    // folderId, or nothing after the colon when there is none.
    const auto note = std::find_if(all.begin(), all.end(), [](const Item& item) { return item.isNote(); });
    if (note != all.end())
        run.check(QStringLiteral("목록 보기: 애플 메모는 그 폴더로"),
                  Archive::listKey(note->id, all, run.now) ==
                      QStringLiteral("notes:") + note->folderId.value_or(QString()));

    // A deleted memo and an unknown id must both give no list key.
    run.check(QStringLiteral("목록 보기: 지웠거나 없는 메모는 없음"),
              !Archive::listKey(run.deletedMemo.id, all, run.now) &&
                  !Archive::listKey(QStringLiteral("nope"), all, run.now));
}

} // namespace SelfTest::Stages
