// Inline editing of the user's own memos: dirty fields, the idle autosave (put off while an input method
// composes), and the flush through the store.

#include "browser/Archive.h"
#include "browser/DetailWindow.h"
#include "foundation/Log.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "platform/Dispatch.h"

#include <QApplication>

void DetailWindow::textDidChange(InlineEditTextView* view) {
    std::optional<EditField> field;
    for (auto it = editors.constBegin(); it != editors.constEnd(); ++it)
        if (it.value() == view)
            field = it.key();
    if (!field)
        return;
    if (QLabel* hint = placeholders.value(*field))
        hint->setVisible(view->text().isEmpty());
    dirty.insert(*field);
    layoutContent();
    scheduleAutosave();
}

void DetailWindow::scheduleAutosave() {
    autosaveTimer.start(int(autosaveDelay * 1000));
}

namespace {
// Whether the stored memo holds what was saved: the store answers with the memo it meant to write even when
// "meta.json" could not be written, so the window reads it back.
bool reachedDisk(const Item& saved, EditField field) {
    const auto stored = Store::readMeta(saved.dirURL());
    if (!stored)
        return false;
    if (field == EditField::memo)
        return stored->text == saved.text && stored->kind == saved.kind;
    return stored->transcript == saved.transcript;
}
} // namespace

std::optional<Item> DetailWindow::flushPendingEdits() {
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
    autosaveTimer.stop();
    if (!current || dirty.isEmpty())
        return std::nullopt;

    Item working = *current;
    std::optional<Item> saved;
    QSet<EditField> failed;
    for (EditField field : {EditField::memo, EditField::transcript}) {
        if (!dirty.contains(field) || !editors.contains(field))
            continue;
        const QString text = editors.value(field)->text();
        const QDateTime at = now();
        const auto result = saveField ? saveField(field, working, text, at) : std::nullopt;
        if (!result) {
            // A memo that is gone or imported takes no edit; one that merely could not be read is tried
            // again.
            if (!Store::isGone(working))
                failed.insert(field);
            continue;
        }
        if (!reachedDisk(*result, field)) {
            failed.insert(field);
            continue;
        }
        working = *result;
        saved = *result;
        flashSaved(field);
    }
    // An edit that did not reach the store stays dirty and is tried again a second later; no badge shows.
    dirty = failed;
    deferredSaves = 0;
    if (!failed.isEmpty()) {
        if (!saveFailureLogged)
            log(QStringLiteral("detail: save failed for ") + current->id + QStringLiteral(", kept to retry"));
        saveFailureLogged = true;
        scheduleAutosave();
    } else {
        saveFailureLogged = false;
    }
    if (!saved)
        return std::nullopt;
    saveCount += 1;
    current = *saved;
    items.replaceID(*saved);
    if (headerBadge && headerBadge->text() != Archive::kindBadge(saved->kind)) {
        headerBadge->setText(Archive::kindBadge(saved->kind));
        layoutContent();
    }
    log(QStringLiteral("detail: autosaved ") + saved->id);
    if (onChanged)
        onChanged(*saved);
    return saved;
}

void DetailWindow::flashSaved(EditField field) {
    QLabel* label = savedLabels.value(field);
    if (!label)
        return;
    label->show();
    QPointer<QLabel> weak(label);
    Dispatch::onMainAfter(savedBadgeTime, [weak] {
        if (weak)
            weak->hide();
    });
}

void DetailWindow::editorFocused(EditField field) {
    ensureActive(QStringLiteral("editor focus"));
    QPointer<DetailWindow> weak(this);
    Dispatch::onMainAfter(0.3, [weak, field] {
        if (!weak || !weak->isOpen())
            return;
        InlineEditTextView* editor = weak->editors.value(field);
        if (!editor || QApplication::focusWidget() != editor)
            return;
        const bool inputContext = QGuiApplication::focusObject() == editor;
        log(QStringLiteral("editor: focus ") + toString(field) +
            " appActive=" + (weak->appIsActive() ? "true" : "false") +
            " key=" + (weak->window->isActiveWindow() ? "true" : "false") +
            " inputContextCurrent=" + (inputContext ? "true" : "false"));
    });
}
