/*
 * Implements the reply value. Factory functions set the type code and at most one payload field,
 * and the accessors convert between payloads the way reply readers expect. fromSourceForm parses
 * AppleScript source-form text through SourceReader, a recursive reader with one cursor into the
 * text. The reader never fails outright: anything it cannot read becomes a null descriptor in its
 * slot, so list positions stay aligned with what the script returned. Accessors on the wrong type
 * return nullopt, 0 or false rather than throwing.
 */
#include "imports/AppleScriptReply.h"

#include <cmath>
#include <limits>

AppleEventDescriptor AppleEventDescriptor::list(const QList<AppleEventDescriptor>& items) {
    AppleEventDescriptor d;
    d.type = typeList;
    d.items = items;
    return d;
}

AppleEventDescriptor AppleEventDescriptor::string(const QString& text) {
    AppleEventDescriptor d;
    d.type = typeText;
    d.text = text;
    return d;
}

AppleEventDescriptor AppleEventDescriptor::date(const QDateTime& date) {
    AppleEventDescriptor d;
    d.type = typeLongDateTime;
    d.when = date;
    return d;
}

AppleEventDescriptor AppleEventDescriptor::dateText(const QString& text) {
    AppleEventDescriptor d;
    d.type = typeLongDateTime;
    d.text = text;
    return d;
}

AppleEventDescriptor AppleEventDescriptor::boolean(bool value) {
    AppleEventDescriptor d;
    d.type = value ? typeTrue : typeFalse;
    return d;
}

AppleEventDescriptor AppleEventDescriptor::integer(qint32 value) {
    AppleEventDescriptor d;
    d.type = typeInteger;
    d.number = value;
    return d;
}

AppleEventDescriptor AppleEventDescriptor::real(double value) {
    AppleEventDescriptor d;
    d.type = typeReal;
    d.number = value;
    return d;
}

// Compares every field. A date made from a QDateTime and one made from its text therefore differ,
// even when they name the same moment.
bool AppleEventDescriptor::operator==(const AppleEventDescriptor& other) const {
    return type == other.type && items == other.items && text == other.text && when == other.when &&
           number == other.number;
}

int AppleEventDescriptor::numberOfItems() const {
    return type == typeList ? int(items.size()) : 0;
}

// 1-based like AppleScript, so index 1 is items[0]. Zero, negatives, indices past the end and
// non-list descriptors give nullopt.
std::optional<AppleEventDescriptor> AppleEventDescriptor::descriptorAtIndex(int index) const {
    if (type != typeList || index < 1 || index > items.size())
        return std::nullopt;
    return items.at(index - 1);
}

void AppleEventDescriptor::insertDescriptor(const AppleEventDescriptor& item, int index) {
    // An index outside 1 to size + 1 is ignored as well, with no sign to the caller.
    if (type != typeList || index < 1 || index > items.size() + 1)
        return;
    items.insert(index - 1, item);
}

std::optional<QString> AppleEventDescriptor::stringValue() const {
    // A date made by date() has no text, so this yields nullopt for it; only dateText dates give
    // their text.
    if (type == typeText || type == typeLongDateTime)
        return text;
    if (type == typeInteger)
        return QString::number(qint64(number));
    if (type == typeReal)
        return QString::number(number, 'g', 17);
    return std::nullopt;
}

bool AppleEventDescriptor::booleanValue() const {
    if (type == typeTrue)
        return true;
    // Any non-zero number is true. Everything else other than typeTrue, including typeFalse, text,
    // dates, lists and null, is false.
    if (type == typeInteger || type == typeReal)
        return number != 0;
    return false;
}

std::optional<QDateTime> AppleEventDescriptor::dateValue() const {
    // Only descriptors from date() carry a QDateTime; dateText ones give nullopt.
    return type == typeLongDateTime ? when : std::nullopt;
}

qint32 AppleEventDescriptor::int32Value() const {
    double value = 0;
    if (type == typeInteger || type == typeReal)
        value = number;
    else if (type == typeText && text) {
        bool ok = false;
        // Text is trimmed, parsed as a double, then handled like a number, so " -3.9 " gives -3.
        value = text->trimmed().toDouble(&ok);
        if (!ok)
            return 0;
    } else
        return 0;
    // NaN, infinities and values outside qint32 after truncation toward zero all give 0, so 3e10
    // reads as 0 rather than wrapping.
    if (!std::isfinite(value))
        return 0;
    value = std::trunc(value);
    if (value > std::numeric_limits<qint32>::max() || value < std::numeric_limits<qint32>::min())
        return 0;
    return qint32(value);
}

// ---- Source form

namespace {

// Each value() call consumes one value and leaves at just past it. For an unreadable value, at is
// left on the ',' or '}' that ends it.
class SourceReader {
public:
    explicit SourceReader(const QString& text) : s(text) {}

    AppleEventDescriptor value(int depth = 0) {
        skipSpace();
        if (at >= s.size())
            return {};
        const QChar c = s.at(at);
        // Past 64 levels of nesting, a '{' is not read as a list. It falls to skipOther below,
        // which skips the whole braced group and leaves a null descriptor, bounding the recursion.
        if (c == u'{' && depth < 64)
            return listValue(depth);
        if (c == u'"')
            return AppleEventDescriptor::string(quoted());
        if (c == u'-' || c.isDigit())
            return numberValue();
        // word needs a whole word, so "dated" or "true_x" is not taken for a keyword.
        if (word(u"date")) {
            skipSpace();
            if (at < s.size() && s.at(at) == u'"')
                return AppleEventDescriptor::dateText(quoted());
            skipOther();
            return {};
        }
        if (word(u"true"))
            return AppleEventDescriptor::boolean(true);
        if (word(u"false"))
            return AppleEventDescriptor::boolean(false);
        // Anything else (missing value, object references, raw codes) has no value the readers use.
        skipOther();
        return {};
    }

    void skipSpace() {
        while (at < s.size() && s.at(at).isSpace())
            ++at;
    }

private:
    // An empty "{}" gives an empty list. Otherwise items are read until a '}' closes the list.
    // After any other token, the rest of that item is skipped with skipOther and the list ends
    // there.
    AppleEventDescriptor listValue(int depth) {
        ++at; // {
        QList<AppleEventDescriptor> items;
        skipSpace();
        if (at < s.size() && s.at(at) == u'}') {
            ++at;
            return AppleEventDescriptor::list(items);
        }
        while (at < s.size()) {
            skipLabel();
            // An unreadable item still appends a null descriptor, keeping later items at their
            // positions.
            items.append(value(depth + 1));
            skipSpace();
            if (at < s.size() && s.at(at) == u',') {
                ++at;
                continue;
            }
            if (at < s.size() && s.at(at) == u'}')
                ++at;
            else
                skipOther();
            break;
        }
        return AppleEventDescriptor::list(items);
    }

    // A record's "label:" before its value; the value stands in the list in its place.
    void skipLabel() {
        skipSpace();
        qsizetype look = at;
        while (look < s.size() && (s.at(look).isLetterOrNumber() || s.at(look) == u'_' || s.at(look) == u' '))
            ++look;
        // Counts as a label only when a ':' directly follows the scanned run. In {name:"x", id:3}
        // the labels are dropped and the list is ["x", 3]. A quoted value starts with '"', so
        // nothing is scanned for it.
        if (look > at && look < s.size() && s.at(look) == u':')
            at = look + 1;
    }

    QString quoted() {
        ++at; // opening quote
        QString out;
        while (at < s.size()) {
            const QChar c = s.at(at++);
            if (c == u'"')
                return out;
            if (c == u'\\' && at < s.size()) {
                const QChar e = s.at(at++);
                if (e == u'n')
                    out += u'\n';
                else if (e == u'r')
                    out += u'\r';
                else if (e == u't')
                    out += u'\t';
                else
                    out += e;
                continue;
            }
            out += c;
        }
        return out;
    }

    AppleEventDescriptor numberValue() {
        const qsizetype start = at;
        // Entered only on '-' or a digit, so when the loop looks back at at - 1 there is always an
        // earlier character of the token.
        if (s.at(at) == u'-')
            ++at;
        bool real = false;
        while (at < s.size()) {
            const QChar c = s.at(at);
            if (c.isDigit()) {
                ++at;
            } else if (c == u'.' || c == u'E' || c == u'e' ||
                       ((c == u'+' || c == u'-') && (s.at(at - 1) == u'E' || s.at(at - 1) == u'e'))) {
                real = true;
                ++at;
            } else
                break;
        }
        const QString token = s.mid(start, at - start);
        bool ok = false;
        // A token without '.', 'E' or 'e' that fits qint32 becomes an integer. "2147483648" does
        // not fit and becomes a real, and a lone "-" parses as neither and gives a null
        // descriptor.
        if (!real) {
            const qint64 whole = token.toLongLong(&ok);
            if (ok && whole >= std::numeric_limits<qint32>::min() &&
                whole <= std::numeric_limits<qint32>::max())
                return AppleEventDescriptor::integer(qint32(whole));
        }
        const double value = token.toDouble(&ok);
        return ok ? AppleEventDescriptor::real(value) : AppleEventDescriptor();
    }

    bool word(QStringView name) {
        if (!QStringView(s).mid(at).startsWith(name))
            return false;
        const qsizetype end = at + name.size();
        if (end < s.size() && (s.at(end).isLetterOrNumber() || s.at(end) == u'_'))
            return false;
        at = end;
        return true;
    }

    // Passes over one value it cannot read: up to the next "," or "}" outside quotes and braces.
    void skipOther() {
        // Guillemets and parentheses nest like braces, and quoted strings are skipped whole. A
        // comma inside a raw «…» code or inside "a, b" therefore does not end the value. The
        // ending ',' or unmatched closer is left unconsumed for listValue.
        int depth = 0;
        while (at < s.size()) {
            const QChar c = s.at(at);
            if (c == u'"') {
                quoted();
                continue;
            }
            if (c == u'{' || c == u'«' || c == u'(')
                ++depth;
            else if (c == u'}' || c == u'»' || c == u')') {
                if (depth == 0)
                    return;
                --depth;
            } else if (c == u',' && depth == 0)
                return;
            ++at;
        }
    }

    const QString& s;
    qsizetype at = 0;
};

} // namespace

AppleEventDescriptor AppleEventDescriptor::fromSourceForm(const QString& text) {
    SourceReader reader(text);
    // Only the first value is read and any text after it is ignored; empty input gives a null
    // descriptor.
    return reader.value();
}
