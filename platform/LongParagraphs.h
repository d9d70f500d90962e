#pragma once
// Text views and very long paragraphs. A paragraph's layout gives up its shaped text after every layout and
// paint, and anything that asks where a position is on screen (the caret's blink twice a second, a paint of
// the caret's line) shapes and analyses the whole paragraph again: a megabyte's paragraph kept a core busy
// while nothing happened. Long paragraphs keep that data until their text changes.

#include <QString>

class QTextDocument;
class QTextEdit;

namespace LongParagraphs {

// Paragraphs of at least this many characters keep their layout's data; shorter ones cost little to redo.
inline constexpr int keptLength = 2000;

// Qt's line breaking searches a paragraph for a word boundary for every line it lays out: one paragraph of a
// megabyte with few boundaries takes minutes. Past this length a paragraph's lines break anywhere, which lays
// out in a time that only grows with the text.
inline constexpr qsizetype breakAnywhereLength = 10000;
bool hasLongParagraph(const QString& text);
// From the first paragraph past that length typed or pasted into the view on, its lines break anywhere.
void breakAnywhereOnceLong(QTextEdit* view);

// Keeps the data of the document's long paragraphs, now and after every change of its text (paragraphs
// that grow long or are pasted in, text put in anew). Calling it again on the same document does nothing.
void keepLayouts(QTextDocument* document);

} // namespace LongParagraphs
