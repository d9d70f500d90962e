/*
 * Moves JSON between Qt's QJsonValue types and the Json::Value tree, and writes that tree as
 * bytes. fromQt and the fromString helpers build trees. Encoder::encode walks a tree through
 * write, which applies the escaping, number form, key order and indentation chosen by the
 * encoder's flags. parseObject turns bytes into a top-level object, and Reader reads typed members
 * from one. Each Reader getter returns an empty value on a problem, and the reader keeps only the
 * first error message.
 */
#include "foundation/Json.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>

namespace Json {

Value fromStrings(const QStringList& list) {
    Array array;
    array.reserve(list.size());
    for (const auto& s : list)
        array.emplace_back(s);
    return Value(std::move(array));
}

Value fromStringMap(const QMap<QString, QString>& map) {
    Object object;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        object.emplace_back(it.key(), Value(it.value()));
    return Value(std::move(object));
}

Value fromQt(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Bool:
        return Value(value.toBool());
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Whole values below 2^53 in magnitude, where every integer is exact in a double, become
        // qint64: 3.0 becomes 3 and prints "3", while 3.5 stays a double.
        if (std::floor(d) == d && std::fabs(d) < 9007199254740992.0)
            return Value(qint64(d));
        return Value(d);
    }
    case QJsonValue::String:
        return Value(value.toString());
    case QJsonValue::Array: {
        Array array;
        for (const auto& element : value.toArray())
            array.push_back(fromQt(element));
        return Value(std::move(array));
    }
    case QJsonValue::Object: {
        Object object;
        const QJsonObject source = value.toObject();
        for (auto it = source.begin(); it != source.end(); ++it)
            object.emplace_back(it.key(), fromQt(it.value()));
        return Value(std::move(object));
    }
    // Null and Undefined both become null.
    default:
        return Value(nullptr);
    }
}

// Orders keys naturally: runs of digits compare by value, and other characters compare by
// case-folded UTF-16 unit. "item2" sorts before "item10" because the runs "2" and "10" have
// lengths 1 and 2.
bool keyLess(const QString& a, const QString& b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ++ei;
            while (ej < b.size() && b[ej].isDigit())
                ++ej;
            // Compare the runs by value: without leading zeros, the longer run is larger.
            qsizetype si = i, sj = j;
            // Leading zeros are skipped, but the last digit is always kept, so "000" compares as
            // "0".
            while (si < ei - 1 && a[si].digitValue() == 0)
                ++si;
            while (sj < ej - 1 && b[sj].digitValue() == 0)
                ++sj;
            if (ei - si != ej - sj)
                return ei - si < ej - sj;
            for (qsizetype k = 0; k < ei - si; ++k)
                if (a[si + k].digitValue() != b[sj + k].digitValue())
                    return a[si + k].digitValue() < b[sj + k].digitValue();
            i = ei;
            j = ej;
            continue;
        }
        // Case folding makes "B" and "b" tie here, and the loop goes on to the next unit.
        const char16_t ca = a[i].toCaseFolded().unicode(), cb = b[j].toCaseFolded().unicode();
        if (ca != cb)
            return ca < cb;
        ++i;
        ++j;
    }
    // When one key runs out first, the shorter remainder sorts first. A full tie falls back to
    // plain QString order: "a01" and "a1" tie by value and end together, and "a01" comes first
    // because '0' < '1'.
    if ((a.size() - i) != (b.size() - j))
        return (a.size() - i) < (b.size() - j);
    return a < b;
}

namespace {

// A lone surrogate has no UTF-8 form: it is written as its \u escape, which reads back as itself.
bool isLoneSurrogate(const QString& text, qsizetype i) {
    // A high surrogate is lone without a low one after it, and a low surrogate is lone without a
    // high one before it.
    const char16_t u = text[i].unicode();
    if (QChar::isHighSurrogate(u))
        return i + 1 >= text.size() || !QChar::isLowSurrogate(text[i + 1].unicode());
    if (QChar::isLowSurrogate(u))
        return i == 0 || !QChar::isHighSurrogate(text[i - 1].unicode());
    return false;
}

void appendEscaped(QByteArray& out, const QByteArray& utf8, bool escapeSlashes) {
    static const char hex[] = "0123456789abcdef";
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            // Escaping slashes is optional, so both forms read back the same.
            out += escapeSlashes ? "\\/" : "/";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += hex[u >> 4];
                out += hex[u & 15];
            } else {
                out += c;
            }
        }
    }
}

} // namespace

QByteArray quoted(const QString& text, bool escapeSlashes) {
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    qsizetype run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!isLoneSurrogate(text, i))
            continue;
        appendEscaped(out, text.mid(run, i - run).toUtf8(), escapeSlashes);
        out += "\\u" + QByteArray::number(text[i].unicode(), 16);
        run = i + 1;
    }
    // With no lone surrogate, run is 0 and the whole text is encoded in one go.
    appendEscaped(out, run == 0 ? text.toUtf8() : text.mid(run).toUtf8(), escapeSlashes);
    out += '"';
    return out;
}

namespace {

QByteArray number(double d) {
    // JSON has no form for infinity or NaN, so they are written as null. Whole values below 1e15
    // print as integers (2.0 gives "2"), and others in the shortest form that reads back as the
    // same double.
    if (!std::isfinite(d))
        return "null";
    if (std::floor(d) == d && std::fabs(d) < 1e15)
        return QByteArray::number(qint64(d));
    return QString::number(d, 'g', QLocale::FloatingPointShortest).toUtf8();
}

void write(const Encoder& e, const Value& value, int depth, QByteArray& out) {
    // In pretty mode each element starts on a new line indented two spaces per level, and the
    // closing bracket returns to the parent's level.
    const auto indent = [&](int level) {
        out += '\n';
        out += QByteArray(level * 2, ' ');
    };
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, qint64>) {
                out += QByteArray::number(v);
            } else if constexpr (std::is_same_v<T, double>) {
                out += number(v);
            } else if constexpr (std::is_same_v<T, QString>) {
                out += quoted(v, e.escapeSlashes);
            } else if constexpr (std::is_same_v<T, Array>) {
                // Empty containers are written compactly even in pretty mode.
                if (v.empty()) {
                    out += "[]";
                    return;
                }
                out += '[';
                for (size_t k = 0; k < v.size(); ++k) {
                    if (k)
                        out += ',';
                    if (e.pretty)
                        indent(depth + 1);
                    write(e, v[k], depth + 1, out);
                }
                if (e.pretty)
                    indent(depth);
                out += ']';
            } else {
                if (v.empty()) {
                    out += "{}";
                    return;
                }
                // Pointers let the members be sorted without copying their values.
                std::vector<const std::pair<QString, Value>*> members;
                members.reserve(v.size());
                for (const auto& m : v)
                    members.push_back(&m);
                // The stable sort keeps members with equal keys in their given order.
                if (e.sortKeys)
                    std::stable_sort(members.begin(), members.end(),
                                     [](auto* x, auto* y) { return keyLess(x->first, y->first); });
                out += '{';
                bool first = true;
                for (const auto* m : members) {
                    if (!first)
                        out += ',';
                    first = false;
                    if (e.pretty)
                        indent(depth + 1);
                    out += quoted(m->first, e.escapeSlashes);
                    // Pretty output puts a space on both sides of the colon.
                    out += e.pretty ? " : " : ":";
                    write(e, m->second, depth + 1, out);
                }
                if (e.pretty)
                    indent(depth);
                out += '}';
            }
        },
        value.v);
}

} // namespace

QByteArray Encoder::encode(const Value& value) const {
    QByteArray out;
    // Writing starts at depth 0, and no newline is added at the end.
    write(*this, value, 0, out);
    return out;
}

std::optional<QJsonObject> parseObject(const QByteArray& bytes, QString* error) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = parseError.errorString();
        return std::nullopt;
    }
    // A top-level array or scalar parses but is rejected. The error pointer may be null.
    if (!document.isObject()) {
        if (error)
            *error = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    return document.object();
}

void Reader::fail(const QString& message) {
    // Only the first failure is kept, so later getters cannot hide the cause.
    if (error_.isEmpty())
        error_ = message;
}

std::optional<QJsonValue> Reader::member(const QString& key, bool required) {
    const auto it = object_.constFind(key);
    // A null member is treated like a missing one, so a required key set to null reports
    // "missing".
    if (it == object_.constEnd() || it->isNull() || it->isUndefined()) {
        if (required)
            fail(QStringLiteral("missing \"%1\"").arg(key));
        return std::nullopt;
    }
    return *it;
}

// A missing or non-text value gives an empty string, with the failure recorded.
QString Reader::string(const QString& key) {
    auto value = member(key, true);
    if (!value)
        return {};
    if (!value->isString()) {
        fail(QStringLiteral("\"%1\" is not a text").arg(key));
        return {};
    }
    return value->toString();
}

std::optional<QString> Reader::optString(const QString& key) {
    auto value = member(key, false);
    if (!value)
        return std::nullopt;
    if (!value->isString()) {
        fail(QStringLiteral("\"%1\" is not a text").arg(key));
        return std::nullopt;
    }
    return value->toString();
}

std::optional<bool> Reader::optBool(const QString& key) {
    auto value = member(key, false);
    if (!value)
        return std::nullopt;
    if (!value->isBool()) {
        fail(QStringLiteral("\"%1\" is not a Boolean").arg(key));
        return std::nullopt;
    }
    return value->toBool();
}

std::optional<double> Reader::optDouble(const QString& key) {
    auto value = member(key, false);
    if (!value)
        return std::nullopt;
    if (!value->isDouble()) {
        fail(QStringLiteral("\"%1\" is not a number").arg(key));
        return std::nullopt;
    }
    return value->toDouble();
}

namespace {
std::optional<qint64> wholeNumber(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (std::floor(d) != d || std::fabs(d) > 9007199254740992.0)
        return std::nullopt;
    return qint64(d);
}
} // namespace

// Gives 0 on failure. A fraction, or a value beyond 2^53 in magnitude, counts as not whole.
qint64 Reader::integer(const QString& key) {
    auto value = member(key, true);
    if (!value)
        return 0;
    auto whole = wholeNumber(*value);
    if (!whole) {
        fail(QStringLiteral("\"%1\" is not a whole number").arg(key));
        return 0;
    }
    return *whole;
}

std::optional<qint64> Reader::optInteger(const QString& key) {
    auto value = member(key, false);
    if (!value)
        return std::nullopt;
    auto whole = wholeNumber(*value);
    // A bad value records an error and returns nullopt, the same as an absent key, so only the
    // recorded error tells the two apart.
    if (!whole)
        fail(QStringLiteral("\"%1\" is not a whole number").arg(key));
    return whole;
}

QJsonObject Reader::object(const QString& key) {
    auto value = member(key, true);
    if (!value)
        return {};
    if (!value->isObject()) {
        fail(QStringLiteral("\"%1\" is not an object").arg(key));
        return {};
    }
    return value->toObject();
}

std::optional<QJsonObject> Reader::optObject(const QString& key) {
    auto value = member(key, false);
    if (!value)
        return std::nullopt;
    if (!value->isObject()) {
        fail(QStringLiteral("\"%1\" is not an object").arg(key));
        return std::nullopt;
    }
    return value->toObject();
}

std::optional<QJsonArray> Reader::optArray(const QString& key) {
    auto value = member(key, false);
    if (!value)
        return std::nullopt;
    if (!value->isArray()) {
        fail(QStringLiteral("\"%1\" is not a list").arg(key));
        return std::nullopt;
    }
    return value->toArray();
}

std::optional<QStringList> Reader::optStrings(const QString& key) {
    auto array = optArray(key);
    if (!array)
        return std::nullopt;
    QStringList list;
    list.reserve(array->size());
    for (const auto& element : *array) {
        // One non-text element fails the whole list.
        if (!element.isString()) {
            fail(QStringLiteral("\"%1\" holds a value that is not a text").arg(key));
            return std::nullopt;
        }
        list.append(element.toString());
    }
    return list;
}

} // namespace Json
