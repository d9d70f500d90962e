#pragma once
// Our JSON writer and strict reading helpers. The writer keeps the stored files' exact form: keys sorted at
// every level when asked, two-space indent and "key" : value when pretty, "/" written as "\/", non-ASCII
// written raw. Absent optionals are simply not put into an object. Reading goes through QJsonDocument with
// typed access where a wrong type is an error, null counts as absent and unknown keys are ignored.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace Json {

struct Value;
// Members in insertion order; the encoder sorts them when told to.
using Object = std::vector<std::pair<QString, Value>>;
using Array = std::vector<Value>;

struct Value {
    std::variant<std::nullptr_t, bool, qint64, double, QString, Array, Object> v;

    Value() : v(nullptr) {}
    Value(std::nullptr_t) : v(nullptr) {}
    Value(bool b) : v(b) {}
    Value(int i) : v(qint64(i)) {}
    Value(qint64 i) : v(i) {}
    Value(double d) : v(d) {}
    Value(const QString& s) : v(s) {}
    Value(const char* s) : v(QString::fromUtf8(s)) {}
    Value(Array a) : v(std::move(a)) {}
    Value(Object o) : v(std::move(o)) {}
};

// Puts key : value into an object only when the optional holds something.
template <typename T> void putIf(Object& object, const QString& key, const std::optional<T>& value) {
    if (value)
        object.emplace_back(key, Value(*value));
}
Value fromStrings(const QStringList& list);
Value fromStringMap(const QMap<QString, QString>& map);
// Any Qt JSON value as ours (object members in Qt's key order).
Value fromQt(const QJsonValue& value);

struct Encoder {
    bool pretty = false;
    bool sortKeys = false;
    bool escapeSlashes = true;
    QByteArray encode(const Value& value) const;
};

// The order of sorted keys: case-insensitive, runs of digits by value, ties broken by code units.
bool keyLess(const QString& a, const QString& b);
// A JSON string literal with the escapes the writer uses.
QByteArray quoted(const QString& text, bool escapeSlashes = true);

// Parses bytes that must hold one JSON object.
std::optional<QJsonObject> parseObject(const QByteArray& bytes, QString* error = nullptr);

// Strict typed access to one object's members. The first type error is kept in `error`; after it `ok` is
// false and the caller treats the object as unreadable.
class Reader {
public:
    explicit Reader(const QJsonObject& object) : object_(object) {}
    bool ok() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }

    QString string(const QString& key);
    std::optional<QString> optString(const QString& key);
    std::optional<bool> optBool(const QString& key);
    std::optional<double> optDouble(const QString& key);
    qint64 integer(const QString& key);
    std::optional<qint64> optInteger(const QString& key);
    QJsonObject object(const QString& key);
    std::optional<QJsonObject> optObject(const QString& key);
    std::optional<QJsonArray> optArray(const QString& key);
    std::optional<QStringList> optStrings(const QString& key);
    void fail(const QString& message);

private:
    // Present and not null, or absent (no error); a required key also fails when absent.
    std::optional<QJsonValue> member(const QString& key, bool required);

    QJsonObject object_;
    QString error_;
};

} // namespace Json
