// The demo's seeded Ask history: the sample questions asked over the seeded memos and answered by the script.

#include "tooling/DemoData.h"

#include "ask/Ask.h"
#include "ask/AskHistory.h"
#include "ask/AskRetrieval.h"
#include "foundation/Dates.h"
#include "foundation/Store.h"

#include <QSet>

namespace DemoData {

void seedAskHistory(const QDateTime& now) {
    const QList<Item> all = Store::loadAll(false, true);
    // Last question first: the history puts each new entry on top.
    const QStringList& questions = sampleQuestions();
    for (qsizetype k = 1; k <= questions.size(); ++k) {
        const QString& question = questions[questions.size() - k];
        const QList<Item> picked = AskRetrieval::select(all, question, now);
        QSet<QString> ids;
        for (const Item& item : picked)
            ids.insert(item.id);
        const std::optional<Ask::Answer> answer = Ask::parse(scriptedAnswer(question, picked), ids);
        if (!answer)
            continue;
        AskEntry entry;
        entry.question = question;
        entry.answer = answer->text;
        entry.cited = answer->cited;
        entry.status = QStringLiteral("ok");
        entry.sentCount = picked.size();
        entry.at = isoString(now.addSecs(-k * 3600));
        AskHistory::add(entry);
    }
}

} // namespace DemoData
