// Inline editing of the user's own memos: dirty fields, the idle autosave (put off while an input method
// composes), and the flush through the store.

#include "browser/Archive.h"
#include "browser/DetailWindow.h"
#include "foundation/Log.h"
#include "foundation/RepeatingFailure.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "platform/Dispatch.h"

#include <QApplication>

// Tracks edits in a memo's inline editors as a set of dirty fields and restarts an idle timer on
// each change. flushPendingEdits and saveEditsWithoutDisplay first fold any input-method
// composition into the text and retry edits kept from earlier memos. They then save the memo field
// before the transcript on a working copy of current, through saveEdit. Fields that fail stay
// dirty and are tried again later. A gone result can end editing through memoGone, which leaves
// the editors read-only. unsavedEdits reports both dirty and kept texts, and per-field badges show
// the saved or unsaved state.
void DetailWindow::textDidChange(InlineEditTextView* view) {
    std::optional<EditField> field;
    // Looks up the field by its view. A view that is not registered, or a change after the memo
    // vanished, is ignored.
    for (auto it = editors.constBegin(); it != editors.constEnd(); ++it)
        if (it.value() == view)
            field = it.key();
    if (!field || vanished)
        return;
    // The hint shows only while the editor is empty, so it reappears when the user deletes
    // everything.
    if (QLabel* hint = placeholders.value(*field))
        hint->setVisible(view->text().isEmpty());
    dirty.insert(*field);
    layoutContent();
    scheduleAutosave();
}

void DetailWindow::scheduleAutosave() {
    // autosaveDelay is in seconds, so 1.5 gives 1500 ms. Restarting the QTimer drops its pending
    // timeout, so a save only happens once typing pauses for the whole delay.
    autosaveTimer.start(int(autosaveDelay * 1000));
}

DetailWindow::FieldSave DetailWindow::saveEdit(EditField field, Item& working, const QString& text) {
    // Tried again each second while it fails (a full disk): what the store tells of it, when that starts and
    // ends.
    static RepeatingFailure retries;
    std::optional<Item> result;
    // Keyed by memo id and field. The attempt counts as a success only when the store returned an
    // item and savedEditReachedDisk confirms it.
    retries.attempt("detail: " + working.id + " " + toString(field), [&] {
        // With no saveField set, the result is nullopt and is treated like a store failure.
        result = saveField ? saveField(field, working, text, now()) : std::nullopt;
        return result && Store::savedEditReachedDisk(*result, field == EditField::memo);
    });
    if (!result) {
        // A memo that is gone or imported takes no edit; one that merely could not be read is tried again.
        return Store::isGone(working) ? FieldSave::gone : FieldSave::failed;
    }
    // The lambda's verdict is not kept, so the disk check is repeated. An item that came back but
    // is not on disk counts as failed and leaves working untouched.
    if (!Store::savedEditReachedDisk(*result, field == EditField::memo))
        return FieldSave::failed;
    // Updating working lets the next field in the same pass build on this field's stored result.
    working = *result;
    return FieldSave::saved;
}

std::optional<Item> DetailWindow::flushPendingEdits() {
    // A field that is still composing counts as dirty even if textDidChange has not fired for it
    // yet.
    for (auto it = editors.constBegin(); it != editors.constEnd(); ++it)
        if (it.value()->hasMarkedText())
            dirty.insert(it.key());
    // Ending the composition makes the composed characters part of the text that is saved.
    if (auto* focused = qobject_cast<InlineEditTextView*>(QApplication::focusWidget());
        focused && focused->hasMarkedText()) {
        focused->commitMarkedText();
        if (window)
            window->setFocus(Qt::OtherFocusReason);
    }
    for (InlineEditTextView* editor : std::as_const(editors))
        editor->commitMarkedText();
    // This pass does the saving; the timer is started again below only if something is still
    // pending.
    autosaveTimer.stop();
    // Kept edits from other memos are retried before the current memo's fields.
    retryKeptEdits();
    if (!current || dirty.isEmpty())
        return std::nullopt;

    Item working = *current;
    std::optional<Item> saved;
    QSet<EditField> failed;
    bool gone = false;
    for (EditField field : {EditField::memo, EditField::transcript}) {
        if (!dirty.contains(field) || !editors.contains(field))
            continue;
        switch (saveEdit(field, working, editors.value(field)->text())) {
        case FieldSave::saved:
            // saved holds the newest successful copy. If the memo saves and the transcript fails,
            // saved carries the memo's result.
            saved = working;
            flashSaved(field);
            break;
        case FieldSave::failed:
            failed.insert(field);
            break;
        case FieldSave::gone:
            gone = true;
            break;
        }
    }
    // Notes and stickies are not closed by memoGone. Their gone fields simply drop out, because
    // dirty becomes only the failed set.
    if (gone && !current->isNote() && !current->isSticky()) {
        // Text stays in the window unless the window is leaving.
        memoGone(!leaving);
        return std::nullopt;
    }
    // An edit that did not reach the store stays dirty and is tried again a second later; its badge says
    // it is not saved yet.
    dirty = failed;
    deferredSaves = 0;
    if (!failed.isEmpty()) {
        // A failure is logged once per run of failures; the flag clears on the next flush with no
        // failures.
        if (!saveFailureLogged)
            log(QStringLiteral("detail: save failed for ") + current->id + QStringLiteral(", kept to retry"));
        saveFailureLogged = true;
        for (EditField field : std::as_const(failed))
            markUnsaved(field);
        scheduleAutosave();
    } else {
        saveFailureLogged = false;
        // The timer keeps running while kept edits remain, so they are retried even when the
        // current memo is clean.
        if (!keptEdits.isEmpty())
            scheduleAutosave();
    }
    if (!saved)
        return std::nullopt;
    saveCount += 1;
    current = *saved;
    // The list entry with the same id is replaced, so the list shows the stored copy.
    items.replaceID(*saved);
    // Saving can change the item's kind. The badge text is reset, and the content re-laid out,
    // only when it differs.
    if (headerBadge && headerBadge->text() != Archive::kindBadge(saved->kind)) {
        headerBadge->setText(Archive::kindBadge(saved->kind));
        layoutContent();
    }
    log(QStringLiteral("detail: autosaved ") + saved->id);
    if (onChanged)
        onChanged(*saved);
    return saved;
}

// Saves with no badges, alert or onChanged call; a gone memo is only logged.
void DetailWindow::saveEditsWithoutDisplay() {
    autosaveTimer.stop();
    // The editor's text holds what is being composed: it is saved with the rest.
    for (auto it = editors.constBegin(); it != editors.constEnd(); ++it)
        if (it.value()->hasMarkedText())
            dirty.insert(it.key());
    retryKeptEdits();
    if (!current || vanished || dirty.isEmpty())
        return;
    Item working = *current;
    QSet<EditField> failed;
    for (EditField field : {EditField::memo, EditField::transcript}) {
        if (!dirty.contains(field) || !editors.contains(field))
            continue;
        switch (saveEdit(field, working, editors.value(field)->text())) {
        case FieldSave::saved:
            log(QStringLiteral("detail: autosaved ") + working.id);
            break;
        case FieldSave::failed:
            failed.insert(field);
            break;
        case FieldSave::gone:
            log(QStringLiteral("detail: ") + working.id + " is gone from the store; unsaved text not saved");
            break;
        }
    }
    dirty = failed;
    // current takes working even when some fields failed, so the fields that did save are kept.
    current = working;
}

// Lists the current memo's dirty fields first, unless it vanished, then every text still kept for
// other memos.
QList<DetailWindow::UnsavedEdit> DetailWindow::unsavedEdits() const {
    QList<UnsavedEdit> edits;
    if (current && !vanished)
        for (EditField field : {EditField::memo, EditField::transcript})
            if (dirty.contains(field) && editors.contains(field))
                edits.append({*current, field, editors.value(field)->text()});
    for (const KeptEdit& kept : keptEdits)
        for (auto it = kept.texts.constBegin(); it != kept.texts.constEnd(); ++it)
            edits.append({kept.item, it.key(), it.value()});
    return edits;
}

void DetailWindow::memoGone(bool textStays) {
    if (vanished || !current)
        return;
    vanished = true;
    // typed is taken before dirty is cleared; it decides whether the alert carries the extra info
    // line.
    const bool typed = !dirty.isEmpty();
    dirty.clear();
    autosaveTimer.stop();
    deferredSaves = 0;
    saveFailureLogged = false;
    // What was typed stays readable and can be copied; nothing more goes into it.
    for (InlineEditTextView* editor : std::as_const(editors)) {
        editor->commitMarkedText();
        editor->setReadOnly(true);
        editor->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    log(QStringLiteral("detail: ") + current->id +
        QStringLiteral(" is gone from the store; editing stopped") +
        (typed ? (textStays ? QStringLiteral(", unsaved text kept in the window")
                            : QStringLiteral(", unsaved text not saved"))
               : QString()));
    const QString message = T(TODO_COPY(QStringLiteral("이 메모는 지워져서 더 이상 저장할 수 없어요")),
                              TODO_COPY(QStringLiteral("This memo was deleted and can no longer be saved")));
    const QString info =
        textStays
            ? T(TODO_COPY(QStringLiteral("쓴 글은 이 창에 남아 있어요. 필요하면 복사해 두세요.")),
                TODO_COPY(QStringLiteral("What you typed stays in this window. Copy it if you need it.")))
            : T(TODO_COPY(QStringLiteral("마지막으로 쓴 글은 저장되지 않았어요.")),
                TODO_COPY(QStringLiteral("What you typed last was not saved.")));
    // The detail line is shown only when something had been typed.
    showAlert(message, nullptr, typed ? info : QString());
}

void DetailWindow::retryKeptEdits() {
    // Entries are erased while iterating, using the iterator returned by erase.
    for (auto it = keptEdits.begin(); it != keptEdits.end();) {
        Item& working = it->item;
        for (auto field = it->texts.begin(); field != it->texts.end();) {
            switch (saveEdit(field.key(), working, field.value())) {
            case FieldSave::saved:
                log(QStringLiteral("detail: kept edit saved for ") + working.id);
                items.replaceID(working);
                if (onChanged)
                    onChanged(working);
                // onChanged runs before the text is erased, while working still refers to this
                // entry's item.
                field = it->texts.erase(field);
                break;
            case FieldSave::gone:
                log(QStringLiteral("detail: kept edit for ") + working.id + " not saved: the memo is gone");
                field = it->texts.erase(field);
                break;
            case FieldSave::failed:
                ++field;
                break;
            }
        }
        // An entry is dropped once each of its texts has been saved or found gone; failed texts
        // wait for the next call.
        it = it->texts.isEmpty() ? keptEdits.erase(it) : std::next(it);
    }
}

QString DetailWindow::savedBadgeText() {
    return T("저장했어요", "Saved");
}

QLabel* DetailWindow::showBadge(EditField field, const QString& text) {
    // A field with no badge label shows nothing and returns nullptr.
    QLabel* label = savedLabels.value(field);
    if (!label)
        return nullptr;
    // Resizing and re-layout happen only when the wording changes, not on every repeated flash.
    if (label->text() != text) {
        label->setText(text);
        label->adjustSize();
        layoutContent();
    }
    label->show();
    return label;
}

void DetailWindow::markUnsaved(EditField field) {
    // Provisional wording.
    showBadge(field, T(TODO_COPY(QStringLiteral("아직 저장하지 못했어요")),
                       TODO_COPY(QStringLiteral("Not saved yet"))));
}

void DetailWindow::flashSaved(EditField field) {
    QLabel* label = showBadge(field, savedBadgeText());
    if (!label)
        return;
    // QPointer skips the hide if the label is destroyed before savedBadgeTime elapses.
    QPointer<QLabel> weak(label);
    Dispatch::onMainAfter(savedBadgeTime, [weak] {
        if (weak)
            weak->hide();
    });
}

void DetailWindow::editorFocused(EditField field) {
    ensureActive(QStringLiteral("editor focus"));
    QPointer<DetailWindow> weak(this);
    // After 0.3 s, focus details are logged only if the window is still open and this editor still
    // holds widget focus.
    Dispatch::onMainAfter(0.3, [weak, field] {
        if (!weak || !weak->isOpen())
            return;
        InlineEditTextView* editor = weak->editors.value(field);
        if (!editor || QApplication::focusWidget() != editor)
            return;
        // Records whether the input-method focus object is the editor itself, alongside the app
        // and window activity.
        const bool inputContext = QGuiApplication::focusObject() == editor;
        log(QStringLiteral("editor: focus ") + toString(field) +
            " appActive=" + (weak->appIsActive() ? "true" : "false") +
            " key=" + (weak->window->isActiveWindow() ? "true" : "false") +
            " inputContextCurrent=" + (inputContext ? "true" : "false"));
    });
}
