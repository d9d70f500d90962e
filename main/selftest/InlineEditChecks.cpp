// The detail window's inline editor and the store behind it: typed text waits for the autosave, a move to
// another memo or the window's closing; it then reaches "meta.json", the memo file and the index and sends no
// mail. Emptying a memo, a save that changes nothing, a corrected transcript, and read-only Apple Notes.

#include "browser/DetailWindow.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "selftest/Builders.h"
#include "selftest/Stages.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace SelfTest::Stages {

namespace {

// Counts every entry in the outbox folder, hidden and system ones included and . and .. left out,
// so any new outgoing mail file raises the count.
int outboxCount() {
    return int(QDir(Store::outboxDir())
                   .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

// Reads the memo's metadata back from its folder, so checks compare what is on disk and not the
// item held in memory.
std::optional<Item> stored(const Item& memo) {
    return Store::readMeta(memo.dirURL());
}

std::optional<Item> firstWithID(const QList<Item>& items, const QString& id) {
    const auto found =
        std::find_if(items.begin(), items.end(), [&](const Item& item) { return item.id == id; });
    return found == items.end() ? std::nullopt : std::optional(*found);
}

// True when a full reload of the store contains an item with this id.
bool listed(const QString& id) {
    return firstWithID(Store::loadAll(), id).has_value();
}

// Typed text as the input system hands it over: inserted at the end of the editor's text.
void type(DetailWindow& detail, const QString& text) {
    // A memo view that is not an InlineEditTextView takes no text, so later checks find nothing
    // typed; the range at the end with length 0 replaces nothing.
    if (auto* editor = qobject_cast<InlineEditTextView*>(detail.memoView))
        editor->insertText(text, {int(editor->text().size()), 0});
}

// One typed edit is saved by the autosave timer, the next by stepping to b, the last by closing
// while b is shown, so each save path is tried on its own pending edit.
void autosaveStepAndClose(Run& run) {
    const Item a = mkMemo(run, QStringLiteral("첫 메모"), true, ItemKind::text, 2000);
    const Item b = mkMemo(run, QStringLiteral("둘째 메모"), false, ItemKind::text, 2001);
    // Outbox size before any editing; the mail check compares against it after all three saves.
    const int outboxBefore = outboxCount();

    DetailWindow detail;
    // a opens first in a list of a then b, so step(1) later moves to b.
    detail.prepare(a, {a, b});
    const auto* editor = qobject_cast<InlineEditTextView*>(detail.memoView);
    if (!editor || editor->isReadOnly()) {
        // Prints only on failure, in place of the four editing checks.
        run.check(QStringLiteral("늘 고치기: 메모 칸이 고칠 수 있는 글 칸"), false);
    } else {
        type(detail, QStringLiteral(" 더"));
        // Right after typing, disk still holds the old text while the window reports pending
        // edits.
        const std::optional<Item> typing = stored(a);
        run.check(QStringLiteral("늘 고치기: 치는 동안은 아직 저장 전(기다리는 중)"),
                  detail.hasPendingEdits() && typing && typing->text == QStringLiteral("첫 메모"));

        // Spins the event loop 0.6 seconds past the autosave delay so the timer has fired by the
        // time disk is read.
        Run::spinFor(DetailWindow::autosaveDelay + 0.6);
        const std::optional<Item> saved = stored(a);
        const std::optional<QString> memoFile = readTextFile(a.dirURL() + "/" + ItemFile::memo);
        const std::optional<Item> listedA = firstWithID(Store::loadAll(), a.id);
        run.check(QStringLiteral("늘 고치기: 1초 쉬면 저장(note.txt · editedAt · 색인)"),
                  saved && saved->text == QStringLiteral("첫 메모 더") && saved->editedAt &&
                      !detail.hasPendingEdits() && memoFile == QStringLiteral("첫 메모 더") && listedA &&
                      listedA->text == QStringLiteral("첫 메모 더"));

        // Typed without waiting for the timer, so step(1) itself must save a before showing b.
        type(detail, QStringLiteral(" 또"));
        detail.step(1);
        const std::optional<Item> steppedA = stored(a);
        run.check(QStringLiteral("늘 고치기: 다른 메모로 가면 바로 저장"),
                  steppedA && steppedA->text == QStringLiteral("첫 메모 더 또") && detail.current &&
                      detail.current->id == b.id);

        // Typed into b, which is now current; windowWillClose must write it with no wait.
        type(detail, QStringLiteral(" 닫기"));
        detail.windowWillClose();
        const std::optional<Item> closedB = stored(b);
        run.check(QStringLiteral("늘 고치기: 창을 닫으면 바로 저장"),
                  closedB && closedB->text == QStringLiteral("둘째 메모 닫기"));
    }

    const std::optional<Item> afterA = stored(a);
    // Also compares the sent-mail stamp on disk with the one a had when made, so a save that set
    // the stamp fails even if it left no outbox file.
    run.check(QStringLiteral("늘 고치기: 메일은 안 보낸다"),
              outboxCount() == outboxBefore &&
                  (afterA ? afterA->immediateEmailSentAt : std::nullopt) == a.immediateEmailSentAt);

    // The stored memos exist by construction; without one the checks of this group fail.
    const std::optional<Item> storedA = stored(a);
    // Whitespace-only text counts as empty: for a, the check expects a photoOnly item with no
    // text, its memo file removed, and the item still listed.
    const std::optional<Item> emptied =
        storedA ? Store::saveMemo(*storedA, QStringLiteral("  \n ")) : std::nullopt;
    run.check(QStringLiteral("빈 메모(사진 있음): 항목은 남고 사진만으로"),
              emptied && emptied->kind == ItemKind::photoOnly && !emptied->text &&
                  !QFileInfo::exists(a.dirURL() + "/" + ItemFile::memo) && listed(a.id));

    const std::optional<Item> photoOnlyA = stored(a);
    // Writing text into the photoOnly item must turn it back into a text memo.
    const std::optional<Item> rewritten =
        photoOnlyA ? Store::saveMemo(*photoOnlyA, QStringLiteral("다시 쓴 메모")) : std::nullopt;
    run.check(QStringLiteral("사진만에 글을 쓰면 텍스트 메모로"),
              rewritten && rewritten->kind == ItemKind::text &&
                  rewritten->text == QStringLiteral("다시 쓴 메모"));

    const std::optional<Item> storedB = stored(b);
    // b gets an empty string; it must stay a text item holding empty text and must not be removed
    // from the store.
    const std::optional<Item> emptyB = storedB ? Store::saveMemo(*storedB, QString()) : std::nullopt;
    run.check(QStringLiteral("빈 메모(사진·음성 없음): 지우지 않고 빈 글로 남긴다"),
              emptyB && emptyB->kind == ItemKind::text && emptyB->text == QString() && listed(b.id));

    const Item v = mkMemo(run, QStringLiteral("음성 옆 메모"), false, ItemKind::voice, 2002);
    // An empty save on a voice memo clears only its text; the kind stays voice.
    const std::optional<Item> emptyV = Store::saveMemo(v, QString());
    run.check(QStringLiteral("빈 메모(음성): 메모만 비우고 음성 항목은 그대로"),
              emptyV && emptyV->kind == ItemKind::voice && !emptyV->text);

    // a's metadata time is taken before a save whose text differs only by a trailing space; an
    // equal time afterwards shows that save wrote nothing.
    const auto before = metaModified(a.dirURL());
    const std::optional<Item> rewrittenA = stored(a);
    if (rewrittenA)
        Store::saveMemo(*rewrittenA, QStringLiteral("다시 쓴 메모 "));
    run.check(QStringLiteral("늘 고치기: 글이 그대로면(앞뒤 공백만 다름) 파일을 안 쓴다"),
              rewrittenA && metaModified(a.dirURL()) == before);
}

// The original transcript is kept once, at the first correction; the second correction must
// replace the transcript but not the kept original.
void transcriptAndNotes(Run& run) {
    Item w = mkMemo(run, std::nullopt, false, ItemKind::voice, 2003);
    w.transcript = QStringLiteral("처음 받아쓴 글");
    // The item returned by writeMeta is used from here on, so the saves below start from the
    // written state.
    w = Store::writeMeta(w).item;
    Store::saveTranscript(w, QStringLiteral("고친 글 하나"));
    // The second correction starts from the item read back after the first, which already holds
    // the kept original.
    if (const std::optional<Item> once = stored(w))
        Store::saveTranscript(*once, QStringLiteral("고친 글 둘"));
    const std::optional<Item> twice = stored(w);
    run.check(QStringLiteral("받아쓴 글 늘 고치기: 원래 글은 처음 한 번만 남는다"),
              twice && twice->transcriptOriginal == QStringLiteral("처음 받아쓴 글") &&
                  twice->transcript == QStringLiteral("고친 글 둘"));

    const QList<Item> all = Store::loadAll();
    // The first Apple Notes item in the store, if any; with none present the check is skipped, not
    // failed, and saveMemo on a note must return nothing.
    const auto note = std::find_if(all.begin(), all.end(), [](const Item& item) { return item.isNote(); });
    if (note != all.end())
        run.check(QStringLiteral("애플 메모는 오발린에서 안 고친다(읽기만)"),
                  !Store::saveMemo(*note, QStringLiteral("바꿈")));
}

} // namespace

void inlineEditing(Run& run) {
    autosaveStepAndClose(run);
    transcriptAndNotes(run);
}

} // namespace SelfTest::Stages
