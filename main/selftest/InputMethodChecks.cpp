// The detail window's inline editor fed the way a Korean input method feeds it: marked text replaced while a
// syllable is composed, then committed. Autosave waits while marked text is there, then saves whole
// syllables; closing keeps the marked text; a reload leaves the editor alone; the box looks like an input
// only while the editor has focus.

#include "browser/DetailViews.h"
#include "browser/DetailWindow.h"
#include "foundation/Log.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "platform/Dispatch.h"
#include "selftest/Builders.h"
#include "selftest/Stages.h"

#include <QTextCursor>

namespace SelfTest::Stages {

namespace {

// Puts the anchor at location and the cursor at location + length; a length of 0 gives a plain
// caret at location.
void setSelectedRange(InlineEditTextView& editor, int location, int length) {
    QTextCursor cursor = editor.textCursor();
    cursor.setPosition(location);
    cursor.setPosition(location + length, QTextCursor::KeepAnchor);
    editor.setTextCursor(cursor);
}

// Formats a (location, length) pair as {location, length} for failure messages.
QString rangeText(std::pair<int, int> range) {
    return QStringLiteral("{%1, %2}").arg(range.first).arg(range.second);
}

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Text as stored in the memo's metadata; nullopt when the metadata can't be read.
std::optional<QString> storedText(const Item& memo) {
    const std::optional<Item> stored = Store::readMeta(memo.dirURL());
    return stored ? stored->text : std::nullopt;
}

// A space is committed, then a syllable is composed as marked text; autosave during composition
// must defer, committing the syllables must give one save, and closing with marked text must save
// that too.
void composition(Run& run) {
    const Item memoA = mkMemo(run, QStringLiteral("안녕"), false, ItemKind::text, 2010);
    DetailWindow detail;
    detail.prepare(memoA, {memoA});
    auto* editor = qobject_cast<InlineEditTextView*>(detail.memoView);
    if (!editor) {
        // Prints only when there is no inline editor, in place of the composition checks.
        run.check(QStringLiteral("조합: 메모 칸이 고칠 수 있는 글 칸"), false);
        return;
    }
    editor->setFocus();
    // Caret after the two syllables of the starting text, at offset 2.
    setSelectedRange(*editor, 2, 0);
    const int saves0 = detail.saveCount;
    // The committed space is what makes the edit pending; the marked text then replaces itself, ㅎ
    // then 하, as an input method does while composing.
    editor->insertText(QStringLiteral(" "));
    editor->setMarkedText(QStringLiteral("ㅎ"));
    editor->setMarkedText(QStringLiteral("하"));
    run.check(QStringLiteral("조합: 앞 글자 확정으로 저장 대기 중 · 지금은 밑줄 글자"),
              editor->hasMarkedText() && detail.hasPendingEdits(), [&] {
                  return QStringLiteral("marked=") + flag(editor->hasMarkedText()) +
                         QStringLiteral(" pending=") + flag(detail.hasPendingEdits());
              });

    // Waits past the autosave delay while 하 is still marked, so the save must be deferred.
    Run::spinFor(DetailWindow::autosaveDelay + 0.6);
    // An empty synchronous task drains the log queue, so the deferral line is in the log file
    // before it is read.
    logQueue().sync([] {});
    const QString logText = readTextFile(logURL()).value_or(QString());
    run.check(
        QStringLiteral("조합 중 쉼: 저장하지 않고 미룬다(로그 「editor: save deferred (marked text)」)"),
        detail.saveCount == saves0 && detail.deferredSaves >= 1 &&
            storedText(memoA) == QStringLiteral("안녕") &&
            logText.contains(QStringLiteral("editor: save deferred (marked text)")),
        [&] {
            return QStringLiteral("saves=%1 deferred=%2")
                .arg(detail.saveCount - saves0)
                .arg(detail.deferredSaves);
        });

    // Traced: "안녕" plus the space is 3 characters, so the marked 하 sits at {3, 1} and the caret
    // after it at {4, 0}; the deferred save must leave the editor exactly so.
    run.check(QStringLiteral("조합 중 쉼: 글 칸은 그대로(밑줄 글자 · 커서 · 내용)"),
              editor->hasMarkedText() && editor->markedRange() == std::pair(3, 1) &&
                  editor->text() == QStringLiteral("안녕 하") && editor->selectedRange() == std::pair(4, 0),
              [&] {
                  return editor->text() + " " + rangeText(editor->markedRange()) + " " +
                         rangeText(editor->selectedRange());
              });

    // 한 is marked then committed, then ㄱ, 그, 글 are marked and 글 committed, so the text ends as "안녕
    // 한글" with nothing marked.
    editor->setMarkedText(QStringLiteral("한"));
    editor->insertText(QStringLiteral("한"));
    editor->setMarkedText(QStringLiteral("ㄱ"));
    editor->setMarkedText(QStringLiteral("그"));
    editor->setMarkedText(QStringLiteral("글"));
    editor->insertText(QStringLiteral("글"));
    Run::spinFor(DetailWindow::autosaveDelay + 0.6);
    const std::optional<QString> disk = storedText(memoA);
    // The deferral counter must be back to 0 and exactly one save made since saves0, so the
    // deferred attempts wrote nothing of their own.
    run.check(QStringLiteral("조합 끝: 다음 쉼에 저장 · 최종 글 「안녕 한글」(자모 갈라짐 없음)"),
              disk == QStringLiteral("안녕 한글") && editor->text() == QStringLiteral("안녕 한글") &&
                  !editor->hasMarkedText() && detail.deferredSaves == 0 && detail.saveCount == saves0 + 1,
              [&] {
                  return QStringLiteral("disk=") + disk.value_or(QStringLiteral("-")) +
                         QStringLiteral(" view=") + editor->text() + QStringLiteral(" saves=") +
                         QString::number(detail.saveCount - saves0);
              });

    // The caret goes to the end first, so the marked 요 lands after "안녕 한글".
    setSelectedRange(*editor, int(editor->text().size()), 0);
    editor->setMarkedText(QStringLiteral("요"));
    // Closing while 요 is still marked must store it as well, giving "안녕 한글요".
    detail.windowWillClose();
    const std::optional<QString> closed = storedText(memoA);
    run.check(QStringLiteral("조합 중에 닫기: 밑줄 글자까지 저장(잃지 않음)"),
              closed == QStringLiteral("안녕 한글요"), [&] { return closed.value_or(QStringLiteral("-")); });
}

void refreshAndEditBox(Run& run) {
    const Item memoB = mkMemo(run, QStringLiteral("둘"), false, ItemKind::text, 2011);
    DetailWindow detail;
    detail.prepare(memoB, {memoB});
    if (auto* editor = qobject_cast<InlineEditTextView*>(detail.memoView)) {
        editor->setFocus();
        // Caret after the single syllable 둘, then ㅅ marked, so the editor is mid-composition when
        // the reload comes.
        setSelectedRange(*editor, 1, 0);
        editor->setMarkedText(QStringLiteral("ㅅ"));
        // Kept to compare after the reload: the same view object means the detail view was not
        // rebuilt.
        const QTextEdit* before = detail.memoView;
        detail.reloadIfShowing();
        run.check(QStringLiteral("새로 고침: 고치는 중이면 자세히 보기를 다시 그리지 않는다"),
                  detail.memoView == before && editor->hasMarkedText() &&
                      editor->text() == QStringLiteral("둘ㅅ"));
    }

    // The edit box is looked for as the editor's direct parent widget.
    auto* box = detail.memoView ? qobject_cast<EditBoxView*>(detail.memoView->parentWidget()) : nullptr;
    if (!box) {
        // Prints only when the editor sits in no edit box, in place of the box check.
        run.check(QStringLiteral("편집 칸: 상자"), false);
        return;
    }
    // The box draws itself (no layer): its border width and fill stand for the layer's.
    box->updateLayer();
    // First reading, with focus still on the editor from setFocus above: a border of width 1 and a
    // fill that is valid and not fully transparent.
    const bool on = box->borderWidth() == 1.0 && box->background().isValid() && box->background().alpha() > 0;
    // Clears focus from whichever widget holds it in the window, then redraws the box for the
    // unfocused reading.
    if (QWidget* focused = detail.window ? detail.window->focusWidget() : nullptr)
        focused->clearFocus();
    box->updateLayer();
    // Without focus: no border, and either no fill or a fully transparent one.
    const bool off =
        box->borderWidth() == 0 && (!box->background().isValid() || box->background().alpha() == 0);
    run.check(QStringLiteral("편집 칸: 포커스면 흰 바탕 + 1px 테두리, 아니면 그냥 글처럼"),
              on && off && EditBoxView::cornerRadius == 6.0,
              [&] { return QStringLiteral("on=") + flag(on) + QStringLiteral(" off=") + flag(off); });
}

} // namespace

void inputMethodComposition(Run& run) {
    composition(run);
    refreshAndEditBox(run);
}

} // namespace SelfTest::Stages
