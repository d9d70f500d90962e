// Times the memo selection for one Ask question over 10,000 memos, 200 of them imported notes with long
// bodies, as the Ask pane runs it (every memo tokenised afresh). Prints the median and worst of several
// questions. Usage: bench_ask [count]

#include "ask/AskRetrieval.h"
#include "foundation/Dates.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QStringList>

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

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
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
    return 0;
}
