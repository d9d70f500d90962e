#pragma once
// Picks the memos sent to the language model with one question: the question and every memo are cut into
// terms, memos are scored by the rarity of the question's terms they hold (a little more for recent and
// pinned ones), and the best are kept within a count and a character budget. No index is kept: every
// question reads the whole list it is given. Pure functions, safe on any thread.

#include "foundation/Item.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringView>

namespace AskRetrieval {

inline constexpr qint64 maxItems = 40;
inline constexpr qint64 maxChars = 60000;
inline constexpr qint64 perItemChars = 4000;
inline constexpr double minScore = 1.0;

// Filler words taken out of the question's terms (never out of the memos').
const QSet<QString>& stop();

struct Scored {
    Item item;
    double score = 0;
    qint64 hits = 0;
};

// Whether any scalar of the character (one grapheme cluster) is Hangul, a CJK ideograph or kana.
bool isCJK(QStringView character);
// NFC, lower case, runs of letters and digits; CJK runs become overlapping two-character pieces.
QSet<QString> terms(const QString& text);
// The memo's searchable text: text, transcript, note title, page title, application, folder.
QString haystack(const Item& item);
QList<Scored> rank(const ItemList& items, const QString& question, const QDateTime& now);
ItemList select(const ItemList& items, const QString& question, const QDateTime& now);

} // namespace AskRetrieval
