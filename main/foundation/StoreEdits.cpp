/*
 * Applies a user's edits (pin, memo text, transcript) to a memo's stored record while holding the
 * store lock. Each edit first re-reads the record from disk through liveMeta and gives up when it
 * is missing or removed, so it changes the current fields rather than the caller's copy. The
 * changed record is written, and a journal line is added only when that write succeeded. saveMemo
 * and saveTranscript trim what was typed and return the record unwritten when nothing would
 * change. savedEditReachedDisk reads the record back afterwards to check that it was stored.
 */
#include "foundation/Dates.h"
#include "foundation/Store.h"
#include "foundation/StoreRecovery.h"
#include "foundation/Text.h"

namespace Store {

namespace {

// Two absent values count as equal, and one absent value never equals a present one; two present
// texts are compared with sameText.
bool sameOptional(const std::optional<QString>& a, const std::optional<QString>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || sameText(*a, *b);
}

// The memo as it is on disk now, unless it is gone or removed.
std::optional<Item> liveMeta(const Item& item) {
    auto current = readMeta(item.dir, item.id);
    if (!current || current->removedAt)
        return std::nullopt;
    return current;
}

// Returns the item the write reported even when the write failed, so callers get no null for a
// failed write.
Item writeAndJournal(const Item& item) {
    const WriteResult stored = writeMeta(item);
    // The journal records writes that happened.
    if (stored.ok())
        appendLine(stored.item);
    return stored.item;
}

} // namespace

std::optional<Item> setPinned(const Item& item, bool pinned, const QDateTime& at) {
    std::lock_guard guard(lock());
    auto current = liveMeta(item);
    if (!current)
        return std::nullopt;
    // Unpinning clears both fields rather than storing false, so an unpinned record carries
    // neither key.
    if (pinned) {
        current->pinned = true;
        current->pinnedAt = isoString(at);
    } else {
        current->pinned.reset();
        current->pinnedAt.reset();
    }
    return writeAndJournal(*current);
}

std::optional<Item> editText(const Item& item, const QString& text, const QDateTime& at) {
    std::lock_guard guard(lock());
    auto current = liveMeta(item);
    if (!current)
        return std::nullopt;
    current->text = text;
    current->editedAt = isoString(at);
    return writeAndJournal(*current);
}

std::optional<Item> saveMemo(const Item& item, const QString& typed, const QDateTime& at) {
    std::lock_guard guard(lock());
    auto current = liveMeta(item);
    // A memo for which isExternal() is true is never saved here; the caller gets no result.
    if (!current || current->isExternal())
        return std::nullopt;
    const QString text = trimmed(typed);
    std::optional<QString> newText;
    ItemKind newKind = current->kind;
    // Example: "  hi " trims to "hi", which becomes the text, and a photoOnly memo turns into a
    // text memo.
    if (!text.isEmpty()) {
        newText = text;
        if (current->kind == ItemKind::photoOnly)
            newKind = ItemKind::text;
    } else if (current->hasPhoto()) {
        if (current->kind == ItemKind::text)
            newKind = ItemKind::photoOnly;
    } else if (current->kind != ItemKind::voice) {
        newText = QString();
    }
    // Returning here skips the write, the editedAt stamp and the journal line.
    if (sameOptional(newText, current->text) && newKind == current->kind)
        return current;
    current->text = newText;
    current->kind = newKind;
    current->editedAt = isoString(at);
    // An emptied text's file goes in the same change as the record, so the two never disagree.
    const WriteResult stored = newText ? writeMeta(*current) : writeMetaWithoutText(*current);
    // A failed write adds no journal line.
    if (!stored.ok())
        return stored.item;
    appendLine(stored.item);
    return stored.item;
}

std::optional<Item> editTranscript(const Item& item, const QString& transcript, const QDateTime& at) {
    std::lock_guard guard(lock());
    auto current = liveMeta(item);
    if (!current)
        return std::nullopt;
    if (!current->transcriptOriginal)
        current->transcriptOriginal = current->transcript.value_or(QString());
    current->transcript = transcript;
    current->transcriptStatus = QStringLiteral("done");
    current->editedAt = isoString(at);
    return writeAndJournal(*current);
}

std::optional<Item> saveTranscript(const Item& item, const QString& typed, const QDateTime& at) {
    std::lock_guard guard(lock());
    auto current = liveMeta(item);
    if (!current)
        return std::nullopt;
    const QString text = trimmed(typed);
    // Comparing the trimmed input means added surrounding spaces alone cause no write.
    if (sameText(text, current->transcript.value_or(QString())))
        return current;
    return editTranscript(*current, text, at);
}

// Reads from the saved item's folder, with no id to look it up by. A memo edit counts as stored
// when text and kind match; a transcript edit counts when the transcript matches.
bool savedEditReachedDisk(const Item& saved, bool memo) {
    const auto stored = readMeta(saved.dirURL());
    if (!stored)
        return false;
    if (memo)
        return stored->text == saved.text && stored->kind == saved.kind;
    return stored->transcript == saved.transcript;
}

} // namespace Store
