// How imported items look: the source tag that opens a list row's meta line only in mixed lists, a sticky's
// two-line row, and a sticky in the detail window (title, badge, photo layout, a read-only text view that
// shows a hint instead of taking keys, and the Stickies hand-off that only counts in a tooling run).

#include "browser/Archive.h"
#include "browser/ArchiveCells.h"
#include "browser/DetailViews.h"
#include "browser/DetailWindow.h"
#include "foundation/Store.h"
#include "imports/StickiesImporter.h"
#include "imports/StickiesParse.h"
#include "selftest/Stages.h"
#include "tooling/Fixtures.h"

#include <QCoreApplication>
#include <QKeyEvent>

#include <algorithm>

namespace SelfTest::Stages {

namespace {

std::optional<Item> firstWhere(const QList<Item>& items, const std::function<bool(const Item&)>& test) {
    const auto found = std::find_if(items.begin(), items.end(), test);
    return found == items.end() ? std::nullopt : std::optional(*found);
}

bool isPictureSticky(const Item& item) {
    return item.isSticky() && item.hasPhoto();
}

void sourceTags(Run& run, const QDateTime& t0) {
    const QList<Item> all = Store::loadAll();
    const std::optional<Item> note = firstWhere(all, [](const Item& item) { return item.isNote(); });
    const std::optional<Item> own =
        firstWhere(all, [](const Item& item) { return !item.isExternal() && item.words(); });
    const std::optional<Item>& sticky = run.editedSticky;
    if (!note || !sticky || !own) {
        // Prints only when a fixture is missing, in place of the two checks it needs.
        run.check(QStringLiteral("출처 꼬리표: 재료"), false);
        return;
    }
    ItemCell cell;
    cell.setGeometry(0, 0, 600, ItemCell::height);
    const auto meta = [&](const Item& item, bool showDate) {
        cell.fill(item, showDate, t0);
        return cell.meta->plainText();
    };
    const QString m1 = meta(*note, true);
    const QString m2 = meta(*sticky, true);
    const QString m3 = meta(*own, true);
    const QString m4 = meta(*own, false);
    run.check(QStringLiteral("출처 꼬리표: 섞인 목록에서만 앞에 붙는다"),
              m1.startsWith(QStringLiteral("애플 메모 · ")) && m2.startsWith(QStringLiteral("스티커 · ")) &&
                  m3.startsWith(QStringLiteral("오발린 · ")) && !m4.contains(QStringLiteral("오발린")),
              [&] { return m1 + " | " + m2 + " | " + m3 + " | " + m4; });

    cell.fill(*sticky, false, t0);
    const QString body = cell.body->plainText();
    run.check(QStringLiteral("스티커 줄: 제목 굵게 + 첫 줄"),
              body.startsWith(QStringLiteral("전화할 곳\n인쇄소")), [&] { return body; });
}

// The first sticky with a picture; one is imported into the fixture folder when the store has none left.
std::optional<Item> pictureSticky(Run& run, const QDateTime& t0) {
    if (std::optional<Item> found = firstWhere(Store::loadAll(), isPictureSticky))
        return found;
    StickiesParse::writeFixture(
        run.stickiesFolder + QStringLiteral("/F00D-그림.rtfd"), QStringLiteral("그림 스티커"),
        Fixtures::picture(QStringLiteral("그림"), Qt::white, Qt::gray, QSize(400, 300)));
    StickiesImporter::run(run.stickiesFolder, false, t0.addSecs(300));
    return firstWhere(Store::loadAll(), isPictureSticky);
}

void stickyDetail(Run& run, const QDateTime& t0) {
    const std::optional<Item> sticky = pictureSticky(run, t0);
    DetailWindow detail;
    detail.now = [t0] { return t0; };
    detail.build();
    if (sticky)
        detail.prepare(*sticky, {*sticky});

    run.check(QStringLiteral("스티커 자세히: 제목 「스티커 메모」 · 배지 · 그림 두 칸"),
              sticky && detail.window && detail.window->windowTitle() == QStringLiteral("스티커 메모") &&
                  Archive::kindBadge(ItemKind::sticky) == QStringLiteral("스티커 메모") &&
                  detail.hasPhotoLayout);

    auto* view = qobject_cast<ReadOnlyTextView*>(detail.memoView);
    const auto viewText = [&] { return view ? view->toPlainText() : QString(); };
    run.check(QStringLiteral("스티커 자세히: 고칠 칸 없음(읽기만) · 안내는 처음엔 숨김"),
              sticky && detail.editors.isEmpty() && view && !detail.readOnlyHintVisible() &&
                  viewText().startsWith(QStringLiteral("그림 스티커")));

    if (!view) {
        // Prints only when there is no read-only view to type into, in place of the typing check.
        run.check(QStringLiteral("스티커 자세히: 읽기 전용 글 칸"), false);
    } else {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QCoreApplication::sendEvent(view, &key);
        const std::optional<Item> stored = sticky ? Store::readMeta(sticky->dirURL()) : std::nullopt;
        const std::optional<QString> storedText = stored ? stored->text : std::nullopt;
        run.check(QStringLiteral("스티커 자세히: 치려고 하면 「스티커 앱에서 고쳐요」 안내 · 글은 그대로"),
                  detail.readOnlyHintVisible() && viewText().startsWith(QStringLiteral("그림 스티커")) &&
                      storedText == (sticky ? sticky->text : std::nullopt));
    }

    detail.openStickies();
    run.check(QStringLiteral("스티커 앱 열기: 시험에선 진짜 앱을 안 연다(눌림만 센다)"),
              detail.openedStickiesCount == 1);
    if (detail.window)
        detail.window->close();
}

} // namespace

void sourceTagsAndStickyDetail(Run& run) {
    const QDateTime t0 = run.stickiesNow;
    sourceTags(run, t0);
    stickyDetail(run, t0);
}

} // namespace SelfTest::Stages
