// The memo list's "All" list, the one list that mixes own memos, Apple Notes and Stickies: the sidebar's top
// rows, every stored item with the count on its row, newest first (own memos by creation, imported items by
// their last change), a source tag on every row, and a time limit for a list of 480 rows.

#include "browser/ArchiveCells.h"
#include "browser/ArchiveWindow.h"
#include "foundation/Dates.h"
#include "foundation/Store.h"
#include "selftest/Projections.h"
#include "selftest/Stages.h"

#include <QElapsedTimer>
#include <QImage>
#include <QSet>

#include <algorithm>

namespace SelfTest::Stages {

namespace {

QDateTime listDate(const Item& item) {
    return item.isExternal() ? item.modified() : item.created();
}

// Copies of the stored items, repeated from the start, with their own ids and times going back from t0.
QList<Item> syntheticList(const QList<Item>& all, const QDateTime& t0) {
    QList<Item> list;
    if (all.isEmpty())
        return list;
    list.reserve(480);
    for (int i = 0; i < 480; ++i) {
        Item item = all[i % all.size()];
        item.id = QStringLiteral("synth-") + QString::number(i);
        item.photoFile.reset();
        item.pinned.reset();
        item.createdAt = isoString(t0.addSecs(-900LL * i));
        if (item.isExternal())
            item.modifiedAt = isoString(t0.addSecs(-700LL * i));
        list << item;
    }
    return list;
}

// The window's content set to a size and laid out at once, as a window on screen would be.
void setContentSize(ArchiveWindow& window, int width, int height) {
    window.window->resize(width, height);
    if (window.window->onLayout)
        window.window->onLayout();
}

// The list draws its visible rows.
void drawList(ArchiveWindow& window) {
    QWidget* viewport = window.list->viewport();
    QImage image(viewport->size().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    viewport->render(&image);
}

void timedList(Run& run, const QList<Item>& all, const QDateTime& t0) {
    const QList<Item> synthetic = syntheticList(all, t0);
    ArchiveWindow w5;
    w5.now = [t0] { return t0; };
    w5.loader = [synthetic] { return synthetic; };
    w5.build();
    setContentSize(w5, 860, 640);
    QList<qint64> times;
    for (int pass = 0; pass < 3; ++pass) {
        if (pass > 0)
            w5.selectEntry(ArchiveWindow::pinnedKey);
        QElapsedTimer timer;
        timer.start();
        w5.reload();
        w5.selectEntry(ArchiveWindow::allKey);
        drawList(w5);
        times << timer.nsecsElapsed();
    }
    const int rows = int(w5.currentItems.size());
    w5.selectEntry(ArchiveWindow::pinnedKey);
    const qint64 slowest = *std::max_element(times.begin(), times.end());
    run.check(QStringLiteral("전체(480개): 다시 읽기 + 전체 고르기 + 그리기 100ms 안(3번)"),
              rows == 480 && slowest < 100LL * 1000 * 1000, [&] {
                  QStringList ms;
                  for (qint64 ns : times)
                      ms << QString::number(ns / 1000000);
                  return QStringLiteral("rows=%1 [%2]ms").arg(rows).arg(ms.join(QStringLiteral(", ")));
              });
}

} // namespace

void allList(Run& run) {
    const QDateTime t0 = run.stickiesNow;
    ArchiveWindow w4;
    w4.now = [t0] { return t0; };
    w4.build();
    w4.reload();
    const QStringList words = kinds(w4.entries);
    run.check(QStringLiteral("왼쪽 목록: 물어보기 · 전체 · 고정된 메모 · 출처 묶음"),
              words.mid(0, 4) == QStringList{"ask", "all", "pinned", "H:orvalin"},
              [&] { return quotedList(words); });

    const QList<Item> all = Store::loadAll();
    w4.selectEntry(ArchiveWindow::allKey);
    const QList<Item> cur = w4.currentItems;
    const auto any = [&](const std::function<bool(const Item&)>& test) {
        return std::any_of(cur.begin(), cur.end(), test);
    };
    run.check(QStringLiteral("전체: 모든 출처 · 개수 = 전체 줄 숫자"),
              cur.size() == all.size() && any([](const Item& item) { return item.isNote(); }) &&
                  any([](const Item& item) { return item.isSticky(); }) &&
                  any([](const Item& item) { return !item.isExternal(); }) &&
                  w4.entries.contains(SidebarEntry::all(int(all.size()))),
              [&] { return QStringLiteral("%1 vs %2").arg(cur.size()).arg(all.size()); });

    bool ordered = true;
    for (qsizetype i = 1; i < cur.size() && ordered; ++i)
        ordered = listDate(cur[i - 1]) >= listDate(cur[i]);
    run.check(QStringLiteral("전체: 최신이 위(오발린는 만든 시각, 바깥 메모는 고친 시각)"), ordered);

    QSet<QString> tags;
    for (int row = 0; row < cur.size(); ++row) {
        const ItemCell* cell = w4.viewForRow(row);
        if (!cell)
            continue;
        const QStringList pieces = cell->meta->plainText().split(u'·', Qt::SkipEmptyParts);
        tags.insert(pieces.isEmpty() ? QString() : pieces.first().trimmed());
    }
    run.check(QStringLiteral("전체: 줄마다 출처 꼬리표(오발린 · 애플 메모 · 스티커)"),
              tags.contains(QStringLiteral("오발린")) && tags.contains(QStringLiteral("애플 메모")) &&
                  tags.contains(QStringLiteral("스티커")),
              [&] {
                  QStringList sorted(tags.begin(), tags.end());
                  sorted.sort();
                  return quotedList(sorted);
              });

    timedList(run, all, t0);
}

} // namespace SelfTest::Stages
