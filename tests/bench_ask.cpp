// Times the memo selection for one Ask question over 10,000 memos, 200 of them imported notes with long
// bodies, as the Ask pane runs it (every memo tokenised afresh). Prints the median and worst of several
// questions. Then answers a question in the Ask pane citing 40 memos with screenshot-sized photos and prints
// the longest the window's thread was held from the answer to the last card, with the answer coming after a
// model's usual wait and at once. Usage: bench_ask [count] (run it through tests/testenv.sh)

#include "ask/AskCard.h"
#include "ask/AskRetrieval.h"
#include "ask/AskView.h"
#include "browser/Archive.h"
#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "platform/Dispatch.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

const QStringList words = {"카페",   "회의",    "자료",  "금요일", "보내기", "주말에", "읽을",   "책",
                           "목록",   "버튼",    "배치",  "색",     "조합",   "다음",   "견적",   "문구",
                           "메뉴판", "글씨체",  "구독",  "단위로", "끊으면", "봄",     "캠페인", "시안",
                           "design", "meeting", "notes", "budget", "review", "photo",  "link",   "idea"};

QString sentence(QRandomGenerator& random, int count) {
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << words[random.bounded(words.size())];
    return out.join(u' ');
}

// Times every event the window's thread handles while held is set.
class TimedApp : public QApplication {
public:
    using QApplication::QApplication;
    bool timing = false;
    double longest = 0;

    bool notify(QObject* receiver, QEvent* event) override {
        if (!timing || depth > 0 || QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        ++depth;
        QElapsedTimer timer;
        timer.start();
        const bool done = QApplication::notify(receiver, event);
        longest = std::max(longest, double(timer.nsecsElapsed()) / 1e6);
        --depth;
        return done;
    }

private:
    int depth = 0;
};

// A 2880 x 1800 screenshot: a dense screen's full-screen capture.
QImage screenshot(int n) {
    QImage image(2880, 1800, QImage::Format_RGB32);
    image.fill(QColor(246, 246, 248));
    QPainter p(&image);
    QRandomGenerator random(n);
    for (int i = 0; i < 400; ++i)
        p.fillRect(random.bounded(2800), random.bounded(1750), 40 + random.bounded(600),
                   8 + random.bounded(40), QColor::fromRgb(random.generate() | 0xff000000));
    return image;
}

// The longest hold of the window's thread from the answer to the 40th card, answering after delay seconds,
// every thumbnail made afresh.
double paneHold(TimedApp& app, const QList<Item>& memos, double delay) {
    setThumbBudget(0);
    setThumbBudget(thumbBudgetDefault);
    AskView pane;
    pane.resize(900, 700);
    pane.loader = [&memos] { return memos; };
    pane.QWidget::show();
    pane.responder = [&app, delay](const QString&, const QList<Item>& picked,
                                   std::function<void(std::optional<QString>)> completion) {
        QStringList marks;
        for (const Item& item : picked)
            marks << u'[' + item.id + u']';
        const QString reply = "{\"answer\":\"카페는 여기 있어요 " + marks.join(u' ') + "\"}";
        Dispatch::onMainAfter(delay, [&app, completion, reply] {
            app.timing = true; // from the event that brings the answer on
            Dispatch::onMain([completion, reply] { completion(reply); });
        });
    };
    app.longest = 0;
    const QString question = QStringLiteral("카페 이름");
    pane.input->setPlainText(question);
    pane.askClicked();
    pane.waitUntilAnswered(question, 30);
    Dispatch::runLoopUntil([&] { return pane.answerArea()->findChildren<AskCard*>().size() >= 40; }, 30);
    const qsizetype cards = pane.answerArea()->findChildren<AskCard*>().size();
    qsizetype pictures = 0;
    for (AskCard* card : pane.answerArea()->findChildren<AskCard*>())
        pictures += card->hasThumbnail();
    app.timing = false;
    if (cards != 40 || pictures != 40)
        std::printf("  only %lld cards, %lld with pictures\n", qlonglong(cards), qlonglong(pictures));
    return app.longest;
}

} // namespace

int main(int argc, char** argv) {
    TimedApp app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    QRandomGenerator random(42);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<Item> items;
    qint64 chars = 0;
    for (int i = 0; i < count; ++i) {
        Item item;
        item.id = QStringLiteral("m%1").arg(i);
        item.createdAt = isoString(now.addSecs(-qint64(i) * 600));
        if (i % 50 == 0) { // 200 in 10,000: imported notes of 5,000 to 40,000 characters
            item.kind = ItemKind::note;
            item.noteTitle = sentence(random, 3);
            item.folder = QStringLiteral("메모");
            item.modifiedAt = item.createdAt;
            QString body;
            const int target = 5000 + random.bounded(35000);
            while (body.size() < target)
                body += sentence(random, 12) + u'\n';
            item.text = body;
        } else {
            item.kind = i % 7 == 0 ? ItemKind::voice : ItemKind::text;
            item.text = sentence(random, 4 + random.bounded(20));
            if (item.kind == ItemKind::voice)
                item.transcript = sentence(random, 10);
            item.source.app = QStringLiteral("Safari");
            item.source.title = sentence(random, 3);
        }
        chars += AskRetrieval::haystack(item).size();
        items.append(item);
    }
    std::printf("%d memos, %lld characters in all\n", count, chars);

    const QStringList questions = {"지난달에 적은 카페 이름 찾아줘", "회의 자료 언제까지 보내기로 했지",
                                   "design review budget", "우주선 엔진 설계도 어디 있지",
                                   "주말에 읽을 책 목록"};
    std::vector<double> times;
    for (int round = 0; round < 3; ++round)
        for (const QString& question : questions) {
            QElapsedTimer timer;
            timer.start();
            const QList<Item> picked = AskRetrieval::select(items, question, now);
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            times.push_back(ms);
            if (round == 0)
                std::printf("  %-40s %3lld picked  %7.1f ms\n", qPrintable(question),
                            qlonglong(picked.size()), ms);
        }
    std::sort(times.begin(), times.end());
    std::printf("select over %d memos: median %.1f ms, worst %.1f ms (%zu runs)\n", count,
                times[times.size() / 2], times.back(), times.size());

    // The pane: 40 memos with photos, all cited.
    QTemporaryDir folder;
    setDataDir(folder.path() + "/data");
    QList<Item> memos;
    const QString first = folder.path() + "/shot-0.png";
    screenshot(0).save(first);
    for (int i = 0; i < 40; ++i) {
        Item item;
        item.id = QStringLiteral("p%1").arg(i);
        item.createdAt = isoString(now.addSecs(-qint64(i) * 600));
        item.kind = ItemKind::text;
        item.text = QStringLiteral("카페 이름 메모 %1").arg(i);
        item.source.app = QStringLiteral("Safari");
        item.dir = folder.path() + "/" + item.id;
        item.photoFile = QStringLiteral("screenshot.png");
        QDir().mkpath(item.dir);
        QFile::copy(first, *item.photoURL());
        memos.append(item);
    }
    for (const double delay : {1.5, 0.0}) {
        std::vector<double> holds;
        for (int round = 0; round < 3; ++round)
            holds.push_back(paneHold(app, memos, delay));
        std::sort(holds.begin(), holds.end());
        std::printf("Ask pane, 40 cited memos with 2880 x 1800 photos, answer %s: longest hold of the "
                    "window's thread from the answer to the last card: median %.1f ms, worst %.1f ms "
                    "(%zu runs)\n",
                    delay > 0 ? "after 1.5 s" : "at once", holds[holds.size() / 2], holds.back(),
                    holds.size());
    }
    return 0;
}
