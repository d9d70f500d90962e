// The demo edition's promises: no keys in its configuration, mail always to the outbox, no language-model
// call, a seed that fills an empty store with every kind of sample, a reset that wipes what the user added,
// and scripted Ask answers that cite the sample memos. Seed and reset work in "demo-store" inside the scratch
// folder, which stays there; the data folder is set back afterwards.

#include "ask/Ask.h"
#include "ask/AskHistory.h"
#include "ask/AskRetrieval.h"
#include "browser/Archive.h"
#include "foundation/Config.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "mail/ClaudeAPI.h"
#include "mail/Mailer.h"
#include "selftest/Projections.h"
#include "selftest/Stages.h"
#include "tooling/DemoData.h"
#include "tooling/Fixtures.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace SelfTest::Stages {

namespace {

// Config::load(true) loads the demo configuration; neither the Anthropic key nor the Resend key
// may be present in it.
void editionSwitches(Run& run) {
    const bool noAnthropicKey = !Config::load(true).anthropicApiKey;
    run.check(QStringLiteral("데모: 설정에 열쇠가 없다(진짜 앱 config.json을 안 빌린다)"),
              noAnthropicKey && !Config::load(true).resendApiKey);

    Config test;
    // Even with a Resend key set, the demo route (second argument true) must be outbox.
    test.resendApiKey = QStringLiteral("zz-fake");
    run.check(QStringLiteral("데모: 메일은 늘 outbox"),
              Mailer::provider(test, true) == Mailer::Provider::outbox);
    run.check(QStringLiteral("데모: Claude 호출 거부(진짜 앱은 허용)"),
              !ClaudeAPI::allowed(true) && ClaudeAPI::allowed(false));
}

bool isSampleVoiceMemo(const Item& item) {
    return toString(item.kind) == QStringLiteral("voice") &&
           item.transcript.value_or(QString()).startsWith(QStringLiteral("오 이 색 조합"));
}

// The recording file must exist, and its length must be within 0.3 s of the 3-second clip that
// seedAndReset writes: 2.8 passes, 3.4 fails, and a missing length reads as 0 and fails.
bool recordingMatchesClip(const Item& item) {
    const std::optional<QString> voice = item.voiceURL();
    if (!voice || !QFileInfo(*voice).isFile())
        return false;
    return std::abs(item.voiceSeconds.value_or(0) - 3.0) < 0.3;
}

bool isAnsweredWithCitations(const AskEntry& entry) {
    return entry.status == QStringLiteral("ok") && !entry.cited.isEmpty();
}

QString citedLists(const QList<AskEntry>& entries) {
    QStringList lists;
    for (const AskEntry& entry : entries)
        lists << quotedList(entry.cited);
    // Two entries give, for example, "[<list one>, <list two>]".
    return u'[' + lists.join(QStringLiteral(", ")) + u']';
}

void seedAndReset(Run& run, const QString& store) {
    const QString clip = store + QStringLiteral("/clip.m4a");
    Fixtures::writeSilentM4A(clip, 3);
    // One clip and one empty slot. The same clips are passed to both seed and reset, so the reset
    // rebuilds the same samples.
    const DemoData::Clips clips = QList<std::optional<QString>>{clip, std::nullopt};
    DemoData::seed(run.now, clips);
    const QList<Item> seeded = Store::loadAll();

    QSet<ItemKind> kinds;
    for (const Item& item : seeded)
        kinds.insert(item.kind);
    run.check(QStringLiteral("데모 채우기: 세 종류 + 애플 메모"),
              kinds.contains(ItemKind::text) && kinds.contains(ItemKind::voice) &&
                  kinds.contains(ItemKind::photoOnly) && kinds.contains(ItemKind::note),
              [&] {
                  QStringList names;
                  for (ItemKind kind : kinds)
                      names << toString(kind);
                  std::sort(names.begin(), names.end());
                  return quotedList(names);
              });

    // Memos are grouped by day relative to run.now; at least three groups must be non-empty.
    const QList<DayGroup> groups = Archive::groups(seeded, run.now);
    const auto nonEmptyDays = [](const DayGroup& group) { return !group.items.isEmpty(); };
    run.check(QStringLiteral("데모 채우기: 여러 날 · 고정 · 애플 메모 두 폴더"),
              std::count_if(groups.begin(), groups.end(), nonEmptyDays) >= 3 &&
                  !Archive::pinned(seeded).isEmpty() && Archive::noteFolders(seeded).size() == 2);

    const auto voice = std::find_if(seeded.begin(), seeded.end(), isSampleVoiceMemo);
    const std::optional<Item> voiceMemo = voice == seeded.end() ? std::nullopt : std::optional(*voice);
    run.check(QStringLiteral("데모 채우기: 음성은 파일이 있고 길이를 안다(묶어 둔 소리로 바뀜)"),
              voiceMemo && recordingMatchesClip(*voiceMemo), [&] {
                  return voiceMemo && voiceMemo->voiceSeconds ? decimalText(*voiceMemo->voiceSeconds)
                                                              : QStringLiteral("nil");
              });

    const QList<AskEntry> history = AskHistory::load();
    run.check(QStringLiteral("데모 채우기: 물어보기 기록 둘(근거 달림)"),
              history.size() == 2 && std::all_of(history.begin(), history.end(), isAnsweredWithCitations),
              [&] { return citedLists(history); });

    // This memo is added after seeding. The reset must remove it and restore both the seeded count
    // and the two history entries.
    Item mine = Store::newItem(run.now, ItemKind::photoOnly, SourceContext::empty(), LinkStrength::none);
    mine.kind = ItemKind::text;
    mine.text = QStringLiteral("지워져야 할 메모");
    Store::appendLine(Store::writeMeta(mine).item);
    DemoData::reset(run.now, clips);
    const QList<Item> afterReset = Store::loadAll();
    const auto isLeftoverMemo = [](const Item& item) {
        return item.text == QStringLiteral("지워져야 할 메모");
    };
    run.check(QStringLiteral("데모 다시 채우기: 내가 남긴 건 지워지고 처음 그대로"),
              std::none_of(afterReset.begin(), afterReset.end(), isLeftoverMemo) &&
                  afterReset.size() == seeded.size() && AskHistory::load().size() == 2);
}

void scriptedAnswers(Run& run) {
    const QStringList questions = DemoData::sampleQuestions();
    // Without a sample question the failure is recorded and the run ends early, because the checks
    // below need a question to ask.
    if (questions.isEmpty()) {
        run.check(QStringLiteral("데모 물어보기: 예시 질문이 있다"), false);
        run.endEarly();
        return;
    }
    // The memos Ask picks for the question in the seeded store, and the scripted reply read as Ask reads it.
    const auto ask = [&run](const QString& question) {
        const QList<Item> picked = AskRetrieval::select(Store::loadAll(), question, run.now);
        QSet<QString> ids;
        for (const Item& item : picked)
            ids.insert(item.id);
        return std::make_pair(picked, Ask::parse(DemoData::scriptedAnswer(question, picked), ids));
    };

    const auto [picked, answer] = ask(questions.first());
    // Every cited id must belong to one of the memos that retrieval picked.
    const auto citesOnlyPicked = [&picked](const Ask::Answer& a) {
        return std::all_of(a.cited.begin(), a.cited.end(), [&](const QString& id) {
            return std::any_of(picked.begin(), picked.end(), [&](const Item& item) { return item.id == id; });
        });
    };
    run.check(QStringLiteral("데모 물어보기: 예시 질문은 대본 답 + 근거(카페 메모)"),
              answer && answer->text.contains(QStringLiteral("구름정원")) && !answer->cited.isEmpty() &&
                  citesOnlyPicked(*answer));

    // A question outside the script must still pick memos, must say in its text that this is the
    // demo, and must cite fewer than three memos.
    const auto [otherPicked, other] = ask(QStringLiteral("구독 상품 생각 어떻게 했지"));
    run.check(QStringLiteral("데모 물어보기: 그 밖의 질문은 데모라고 밝힌다"),
              !otherPicked.isEmpty() && other && other->text.contains(QStringLiteral("데모판")) &&
                  other->cited.size() < 3);
}

} // namespace

// The switch checks run first against the current data folder. Seeding and the answers then run in
// demo-store, and the saved folder is set back afterwards; an early end inside scriptedAnswers
// still returns here.
void demoEdition(Run& run) {
    editionSwitches(run);

    const QString saved = dataDir();
    const QString store = run.file(QStringLiteral("demo-store"));
    // The data folder is switched before the directory exists; mkpath then creates it.
    setDataDir(store);
    QDir().mkpath(store);
    seedAndReset(run, store);
    scriptedAnswers(run);
    setDataDir(saved);
}

} // namespace SelfTest::Stages
