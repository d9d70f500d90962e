#include "ask/AskRetrieval.h"

#include <QStringList>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace AskRetrieval {

namespace {

// A code unit that always stands alone as one grapheme cluster: no combining mark, joiner, conjoining jamo,
// regional indicator or surrogate. Texts made only of these are cut per code unit without ICU, which keeps
// a question over thousands of memos fast.
inline bool standsAlone(char16_t c) {
    return c < 0x300 || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0x3130 && c <= 0x318F) || (c >= 0x3000 && c <= 0x3029) || (c >= 0x3040 && c <= 0x3098) ||
           (c >= 0x309B && c <= 0x30FF) || (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205F) ||
           (c >= 0xFF01 && c <= 0xFF9D);
}

bool allStandAlone(const QString& text) {
    const char16_t* p = reinterpret_cast<const char16_t*>(text.utf16());
    const char16_t* end = p + text.size();
    for (; p != end; ++p)
        if (!standsAlone(*p))
            return false;
    return true;
}

inline bool scalarIsCJK(char32_t c) {
    return (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0x3040 && c <= 0x30FF);
}

inline bool isWordScalar(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if ((c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x4E00 && c <= 0x9FFF))
        return true;
    return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

char32_t scalarAt(const QString& text, qsizetype at) {
    const char16_t c = text.at(at).unicode();
    if (QChar::isHighSurrogate(c) && at + 1 < text.size() && QChar::isLowSurrogate(text.at(at + 1).unicode()))
        return QChar::surrogateToUcs4(c, text.at(at + 1).unicode());
    return c;
}

// Steps through the grapheme clusters of one text.
class Graphemes {
public:
    explicit Graphemes(const QString& text) : text_(text), simple_(allStandAlone(text)) {
        if (simple_)
            return;
        UErrorCode status = U_ZERO_ERROR;
        thread_local std::unique_ptr<icu::BreakIterator> shared(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        iterator_ = shared.get();
        if (!iterator_) {
            simple_ = true; // without ICU, code units are the best guess
            return;
        }
        source_.setTo(false, reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
        iterator_->setText(source_);
        iterator_->first();
    }
    // The end of the cluster that starts at the previous end; -1 past the end.
    qsizetype next() {
        if (simple_)
            return at_ < text_.size() ? ++at_ : -1;
        const int32_t end = iterator_->next();
        return end == icu::BreakIterator::DONE ? -1 : end;
    }

private:
    const QString& text_;
    bool simple_;
    qsizetype at_ = 0;
    icu::BreakIterator* iterator_ = nullptr;
    icu::UnicodeString source_;
};

// Full lower-case mapping of the root locale (one character may become two).
QString lowered(const QString& text) {
    QString lower(text.size() + 16, Qt::Uninitialized);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length =
            u_strToLower(reinterpret_cast<UChar*>(lower.data()), int32_t(lower.size()),
                         reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lower.resize(length);
            continue;
        }
        if (U_FAILURE(status))
            break;
        lower.truncate(length);
        return lower;
    }
    return text.toLower();
}

// NFC, then lower case; simple tells whether the result is made of stand-alone characters only. Such a
// text is already in NFC (none of them composes or decomposes), and its full lower-case mapping is the
// simple one per character, except for the capital I with dot above (i and a combining dot).
QString prepared(const QString& text, bool& simple) {
    QString out(text.size(), Qt::Uninitialized);
    const char16_t* in = reinterpret_cast<const char16_t*>(text.utf16());
    char16_t* to = reinterpret_cast<char16_t*>(out.data());
    simple = true;
    for (qsizetype i = 0, n = text.size(); i < n; ++i) {
        const char16_t c = in[i];
        if (c < 0x80) {
            to[i] = (c >= 'A' && c <= 'Z') ? char16_t(c + 32) : c;
        } else if ((c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x4E00 && c <= 0x9FFF)) {
            to[i] = c;
        } else if (standsAlone(c) && c != 0x0130) {
            to[i] = char16_t(u_tolower(c));
        } else {
            simple = false;
            break;
        }
    }
    if (simple)
        return out;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return lowered(text);
    const icu::UnicodeString source(false, reinterpret_cast<const UChar*>(text.utf16()),
                                    int32_t(text.size()));
    const icu::UnicodeString composed = normalizer->normalize(source, status);
    if (U_FAILURE(status))
        return lowered(text);
    return lowered(QString(reinterpret_cast<const QChar*>(composed.getBuffer()), composed.length()));
}

// The terms of a text whose every code unit is one whole character: no cluster breaking needed.
template <typename Visit> void eachSimpleTerm(const QString& text, Visit visit) {
    const char16_t* units = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype size = text.size();
    qsizetype start = -1;
    bool wordCJK = false;
    // Answers false when visit asked to stop.
    auto finishWord = [&](qsizetype end) {
        const qsizetype n = end - start;
        if (wordCJK) {
            if (n == 1)
                return bool(visit(QStringView(units + start, 1)));
            for (qsizetype i = start; i + 1 < end; ++i)
                if (!visit(QStringView(units + i, 2)))
                    return false;
            return true;
        }
        return n < 2 || bool(visit(QStringView(units + start, n)));
    };
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = units[i];
        if (isWordScalar(c)) {
            if (start < 0) {
                start = i;
                wordCJK = false;
            }
            wordCJK = wordCJK || scalarIsCJK(c);
        } else if (start >= 0) {
            if (!finishWord(i))
                return;
            start = -1;
        }
    }
    if (start >= 0)
        finishWord(size);
}

// Calls visit with every term of the text, duplicates included; visit answers false to stop early.
template <typename Visit> void eachTerm(const QString& raw, Visit visit) {
    bool simple = false;
    const QString text = prepared(raw, simple);
    if (simple) {
        eachSimpleTerm(text, visit);
        return;
    }
    Graphemes clusters(text);
    std::vector<qsizetype> starts; // cluster starts of the current word
    bool wordCJK = false;
    // Answers false when visit asked to stop.
    auto finishWord = [&](qsizetype end) {
        const qsizetype n = qsizetype(starts.size());
        bool go = true;
        if (n == 0) {
        } else if (wordCJK) {
            if (n == 1)
                go = visit(QStringView(text).mid(starts[0], end - starts[0]));
            for (qsizetype i = 0; go && i + 1 < n; ++i) {
                const qsizetype pieceEnd = i + 2 < n ? starts[i + 2] : end;
                go = visit(QStringView(text).mid(starts[i], pieceEnd - starts[i]));
            }
        } else if (n >= 2) {
            go = visit(QStringView(text).mid(starts[0], end - starts[0]));
        }
        starts.clear();
        wordCJK = false;
        return go;
    };
    qsizetype start = 0;
    for (qsizetype end = clusters.next(); end >= 0; start = end, end = clusters.next()) {
        if (isWordScalar(scalarAt(text, start))) {
            starts.push_back(start);
            if (!wordCJK)
                wordCJK = isCJK(QStringView(text).mid(start, end - start));
        } else if (!finishWord(start)) {
            return;
        }
    }
    finishWord(text.size());
}

// The question's terms without the filler words, each once.
QStringList questionTerms(const QString& question) {
    QStringList terms;
    eachTerm(question, [&](QStringView term) {
        const QString t = term.toString();
        if (!stop().contains(t) && !terms.contains(t))
            terms.append(t);
        return true;
    });
    return terms;
}

qint64 charsUpTo(const QString& text, qint64 cap) {
    Graphemes clusters(text);
    qint64 count = 0;
    while (count < cap && clusters.next() >= 0)
        ++count;
    return count;
}

} // namespace

const QSet<QString>& stop() {
    static const QSet<QString> words = {
        QStringLiteral("찾아"), QStringLiteral("아줘"), QStringLiteral("알려"),  QStringLiteral("려줘"),
        QStringLiteral("해줘"), QStringLiteral("뭐였"), QStringLiteral("였지"),  QStringLiteral("였더"),
        QStringLiteral("어디"), QStringLiteral("있었"), QStringLiteral("었지"),  QStringLiteral("었더"),
        QStringLiteral("적은"), QStringLiteral("적었"), QStringLiteral("었던"),  QStringLiteral("지난"),
        QStringLiteral("그거"), QStringLiteral("거기"), QStringLiteral("이거"),  QStringLiteral("뭐야"),
        QStringLiteral("있어"), QStringLiteral("the"),  QStringLiteral("what"),  QStringLiteral("where"),
        QStringLiteral("when"), QStringLiteral("find"), QStringLiteral("about"), QStringLiteral("that"),
        QStringLiteral("this"), QStringLiteral("and"),  QStringLiteral("for")};
    return words;
}

bool isCJK(QStringView character) {
    for (qsizetype i = 0; i < character.size(); ++i) {
        char32_t c = character[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < character.size() &&
            QChar::isLowSurrogate(character[i + 1].unicode())) {
            c = QChar::surrogateToUcs4(character[i].unicode(), character[i + 1].unicode());
            ++i;
        }
        if (scalarIsCJK(c))
            return true;
    }
    return false;
}

QSet<QString> terms(const QString& text) {
    QSet<QString> out;
    eachTerm(text, [&](QStringView term) {
        out.insert(term.toString());
        return true;
    });
    return out;
}

QString haystack(const Item& item) {
    QStringList parts;
    for (const auto* part :
         {&item.text, &item.transcript, &item.noteTitle, &item.source.title, &item.source.app, &item.folder})
        if (*part)
            parts.append(**part);
    return parts.join(u'\n');
}

namespace {

struct Ranked {
    const Item* item;
    double score;
    qint64 hits;
};

// Lists below this size are read on the calling thread alone.
constexpr qsizetype parallelFrom = 2000;

// The ranking, pointing into items.
std::vector<Ranked> ranked(const ItemList& items, const QString& question, const QDateTime& now) {
    const QStringList q = questionTerms(question);
    if (q.isEmpty())
        return {};
    const size_t k = size_t(q.size());
    // Most pieces of a memo share no first code unit with any question term: they are passed over at once.
    std::vector<bool> firstUnits(0x10000, false);
    for (const QString& term : q)
        firstUnits[term.at(0).unicode()] = true;

    // Which question terms each memo holds: k flags per memo, in input order. Long lists are read in
    // slices on several threads; each writes only its own memos' flags.
    const size_t count = size_t(items.size());
    std::vector<char> found(count * k, 0);
    auto scan = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const Item& item = items[qsizetype(i)];
            if (item.removedAt)
                continue;
            char* has = found.data() + i * k;
            size_t missing = k;
            eachTerm(haystack(item), [&](QStringView term) {
                if (!firstUnits[term.front().unicode()])
                    return true;
                for (size_t j = 0; j < k; ++j)
                    if (!has[j] && q[qsizetype(j)].size() == term.size() && term == q[qsizetype(j)]) {
                        has[j] = 1;
                        --missing;
                        break;
                    }
                return missing > 0; // every term found: the rest of the memo changes nothing
            });
        }
    };
    const size_t threads =
        items.size() < parallelFrom ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    if (threads == 1) {
        scan(0, count);
    } else {
        std::vector<std::thread> workers;
        const size_t slice = (count + threads - 1) / threads;
        for (size_t t = 1; t < threads; ++t)
            workers.emplace_back(scan, std::min(count, t * slice), std::min(count, (t + 1) * slice));
        scan(0, std::min(count, slice));
        for (std::thread& worker : workers)
            worker.join();
    }

    size_t live = 0;
    std::vector<qint64> df(k, 0);
    for (size_t i = 0; i < count; ++i) {
        if (items[qsizetype(i)].removedAt)
            continue;
        ++live;
        for (size_t j = 0; j < k; ++j)
            df[j] += found[i * k + j];
    }
    const double n = live == 0 ? 1.0 : double(live);
    std::vector<double> weight(k, 0);
    for (size_t j = 0; j < k; ++j)
        weight[j] = std::log(n / double(df[j] + 1) + 1) + 0.5;

    std::vector<Ranked> out;
    for (size_t i = 0; i < count; ++i) {
        const Item& item = items[qsizetype(i)];
        if (item.removedAt)
            continue;
        double base = 0;
        qint64 hits = 0;
        for (size_t j = 0; j < k; ++j)
            if (found[i * k + j]) {
                base += weight[j];
                ++hits;
            }
        if (hits == 0)
            continue;
        const QDateTime date = item.isExternal() ? item.modified() : item.created();
        const double ageDays = std::max(0.0, double(date.msecsTo(now)) / 1000.0 / 86400.0);
        double score = base * (1 + 0.15 * std::exp(-ageDays / 30));
        if (item.isPinned())
            score *= 1.2;
        out.push_back({&item, score, hits});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
    return out;
}

} // namespace

QList<Scored> rank(const ItemList& items, const QString& question, const QDateTime& now) {
    QList<Scored> out;
    for (const Ranked& entry : ranked(items, question, now))
        out.append(Scored{*entry.item, entry.score, entry.hits});
    return out;
}

ItemList select(const ItemList& items, const QString& question, const QDateTime& now) {
    ItemList picked;
    qint64 used = 0;
    for (const Ranked& entry : ranked(items, question, now)) {
        if (entry.score < minScore)
            continue;
        if (picked.size() >= maxItems)
            break;
        used += charsUpTo(haystack(*entry.item), perItemChars);
        if (used > maxChars)
            break;
        picked.append(*entry.item);
    }
    return picked;
}

} // namespace AskRetrieval
