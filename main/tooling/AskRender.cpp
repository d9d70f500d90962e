// The memo list on its Ask pane: one answer with its cited memo cards, and a question no memo relates to.

#include "tooling/ArchiveRender.h"

#include "ask/AskHistory.h"
#include "ask/AskView.h"
#include "browser/ArchiveWindow.h"
#include "foundation/Dates.h"
#include "tooling/Fixtures.h"

#include <QCoreApplication>
#include <QResizeEvent>
#include <QTextEdit>

namespace ArchiveRender {

namespace {

// The render's stand-in for the language model: cites the cafe note and one other memo.
void scriptedResponder(const QString&, const QList<Item>& related,
                       std::function<void(std::optional<QString>)> completion) {
    const Item* cafe = nullptr;
    const Item* other = nullptr;
    for (const Item& item : related)
        if (!cafe && item.isNote() && item.noteTitle.value_or(QString()).contains(QStringLiteral("카페")))
            cafe = &item;
    for (const Item& item : related)
        if (!other && !item.isNote())
            other = &item;
    if (!other && related.size() >= 2)
        other = &related[1];
    QStringList ids;
    if (cafe)
        ids << cafe->id;
    if (other)
        ids << other->id;
    const QString first = ids.value(0), last = ids.isEmpty() ? QString() : ids.last();
    const QString answer = QStringLiteral("골목 끝 파란 문 카페였고 이름은 구름정원이라고 적어 두셨어요 [") +
                           first + QStringLiteral("]. 같은 날 다른 메모에는 카페 이야기가 없어요 [") + last +
                           "]";
    QStringList quoted;
    for (const QString& id : ids)
        quoted << "\"" + id + "\"";
    completion(QStringLiteral("{\"answer\":\"") + answer + "\",\"used\":[" + quoted.join(',') + "]}");
}

} // namespace

QString renderAsk(const QString& path) {
    return Fixtures::withTempStore<QString>(QStringLiteral("render-ask"), [&](const QString&) {
        const QDateTime now = Fixtures::kstTime(QDateTime::currentDateTimeUtc(), 0, 18, 0);
        Fixtures::populate(now);
        Fixtures::populateNotes(now);
        AskEntry seeded;
        seeded.question = QStringLiteral("봄 행사 준비물이 뭐였지?");
        seeded.answer = QStringLiteral("포스터 두 장과 스티커 백 장이에요 [x]");
        seeded.status = QStringLiteral("ok");
        seeded.sentCount = 3;
        seeded.at = isoString(now.addSecs(-86400));
        AskHistory::add(seeded);

        if (!ArchiveWindow::makeAskPane)
            ArchiveWindow::makeAskPane = [] { return AskView::makePane(); };
        ArchiveWindow archive;
        archive.now = [now] { return now; };
        // The render shows the Ask pane whatever the configuration says about Ask.
        archive.askAvailable = [] { return true; };
        archive.build();
        archive.window->resize(860, 640);
        archive.reload();
        archive.selectEntry(ArchiveWindow::askKey);
        AskView* ask = AskView::of(archive.askView.get());
        QList<Shot> shots;
        if (ask) {
            ask->responder = scriptedResponder;
            const auto askAndShoot = [&](const QString& question, const QString& caption) {
                ask->input->setPlainText(question);
                ask->askClicked();
                ask->waitUntilAnswered(question);
                // A window never shown hands its children their sizes only when drawn: draw once, then let
                // the pane lay out its answer again at its real width.
                snapshotWindow(archive.window);
                QResizeEvent resized(ask->size(), ask->size());
                QCoreApplication::sendEvent(ask, &resized);
                shots << Shot{caption, snapshotWindow(archive.window)};
            };
            askAndShoot(QStringLiteral("지난달에 적은 카페 이름 찾아줘"),
                        QStringLiteral("물어보기 · 답과 근거 카드 둘"));
            askAndShoot(QStringLiteral("우주선 엔진 설계도 어디 있지"),
                        QStringLiteral("관련 메모 없음(API를 부르지 않음)"));
        }
        archive.window->close();
        return stack(shots, path);
    });
}

} // namespace ArchiveRender
