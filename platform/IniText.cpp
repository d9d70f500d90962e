/*
 * Reads and edits one key of INI-style text held as bytes, leaving every other line as written.
 * value and withValue both split the text into lines and locate the group and key with find. value
 * then reads the text after '='; withValue replaces, removes or inserts one line and joins the
 * lines again. The empty group name stands for the lines before the first header.
 */
#include "platform/IniText.h"

#include <QList>

namespace IniText {

namespace {

// Text "a=1\n" gives one line, and empty text gives no lines at all.
QList<QByteArray> splitLines(const QByteArray& text) {
    QList<QByteArray> lines = text.split('\n');
    // A final line feed ends the last line rather than starting an empty one.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Every line gets a line feed, so rejoined text always ends with one; no lines give empty text.
QByteArray joinLines(const QList<QByteArray>& lines) {
    QByteArray text;
    for (const QByteArray& line : lines)
        text += line + '\n';
    return text;
}

bool isHeader(const QByteArray& line) {
    const QByteArray trimmed = line.trimmed();
    return trimmed.startsWith('[') && trimmed.endsWith(']');
}

bool isBlank(const QByteArray& line) {
    return line.trimmed().isEmpty();
}

// The index of the key's line in the group, and the group's bounds: [start, end) of its lines after the
// header; start is 0 and header -1 for the lines before the first header.
struct Place {
    int header = -1;
    int start = -1;
    int end = -1;
    int keyLine = -1;
};

// A current of -2 means the lines being read are outside the wanted group. Only the first matching
// header counts, and the group ends at the next header. Comment lines are skipped, the key is
// compared trimmed, and the first match wins. For lines "[a]", "x=1", "[b]", "x=2" with group b
// and key x, this gives header 2, start 3, keyLine 3 and end 4.
Place find(const QList<QByteArray>& lines, const QString& group, const QString& key) {
    Place place;
    const QByteArray wantedHeader = "[" + group.toUtf8() + "]";
    const QByteArray wantedKey = key.toUtf8();
    int current = -2; // the header index of the group being read; -1 for the lines before any header
    if (group.isEmpty()) {
        place.start = 0;
        current = -1;
    }
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (isHeader(line)) {
            if (place.start >= 0 && place.end < 0 && current != -2)
                place.end = i;
            current = -2;
            if (place.start < 0 && line.trimmed() == wantedHeader) {
                place.header = i;
                place.start = i + 1;
                current = i;
            }
            continue;
        }
        if (current == -2 || place.end >= 0)
            continue;
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith('#') || trimmed.startsWith(';'))
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals > 0 && line.left(equals).trimmed() == wantedKey && place.keyLine < 0)
            place.keyLine = i;
    }
    if (place.start >= 0 && place.end < 0)
        place.end = int(lines.size());
    return place;
}

} // namespace

std::optional<QString> value(const QByteArray& text, const QString& group, const QString& key) {
    const QList<QByteArray> lines = splitLines(text);
    const Place place = find(lines, group, key);
    if (place.keyLine < 0)
        return std::nullopt;
    const QByteArray& line = lines[place.keyLine];
    // The value is the raw text after the first '=', untrimmed, so "k = v" gives " v".
    return QString::fromUtf8(line.mid(line.indexOf('=') + 1));
}

QByteArray withValue(const QByteArray& text, const QString& group, const QString& key,
                     const std::optional<QString>& value) {
    QList<QByteArray> lines = splitLines(text);
    const Place place = find(lines, group, key);
    const QByteArray entry = value ? key.toUtf8() + "=" + value->toUtf8() : QByteArray();
    if (place.keyLine >= 0) {
        if (value) {
            // A replaced line is rewritten as key=value, dropping any spaces around '='.
            lines[place.keyLine] = entry;
            return joinLines(lines);
        }
        // After removal the group spans start to end-1. A group with a header whose remaining
        // lines are all blank is erased with its header and one blank line before it. The lines
        // before the first header are never erased.
        lines.removeAt(place.keyLine);
        bool emptyGroup = place.header >= 0;
        for (int i = place.start; emptyGroup && i < place.end - 1; ++i)
            emptyGroup = isBlank(lines[i]);
        if (emptyGroup) {
            int from = place.header;
            if (from > 0 && isBlank(lines[from - 1]))
                --from;
            int to = place.end - 1; // the group's remaining (blank) lines go with it
            lines.erase(lines.begin() + from, lines.begin() + to);
        }
        bool nothingLeft = true;
        for (const QByteArray& line : lines)
            nothingLeft = nothingLeft && isBlank(line);
        // Text left with only blank lines becomes empty: removing k from "[a]\nk=1\n" gives empty
        // text.
        return nothingLeft ? QByteArray() : joinLines(lines);
    }
    if (!value)
        return text;
    if (place.start >= 0) {
        // The new line goes after the group's last non-blank line, so a blank line before the next
        // header stays in place.
        int at = place.end;
        while (at > place.start && isBlank(lines[at - 1]))
            --at;
        lines.insert(at, entry);
        return joinLines(lines);
    }
    // This branch runs only for a named group that is missing. It is appended after one blank
    // line, and text without a final line feed gets one first.
    QByteArray result = text;
    if (!result.isEmpty()) {
        if (!result.endsWith('\n'))
            result += '\n';
        result += '\n';
    }
    return result + "[" + group.toUtf8() + "]\n" + entry + "\n";
}

} // namespace IniText
