#pragma once
// The answer of an AppleScript exchange as a value: a nested list of texts, dates, Booleans and numbers,
// with the few operations the readers of replies use. The runner hands replies back in AppleScript's own
// source form ({"a", 3, date "…", true}); fromSourceForm reads that text into this shape.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

class AppleEventDescriptor {
public:
    // Four-character type codes, as the replies carry them.
    static inline const QByteArray typeList = "list";
    static inline const QByteArray typeText = "utxt";
    static inline const QByteArray typeLongDateTime = "ldt ";
    static inline const QByteArray typeTrue = "true";
    static inline const QByteArray typeFalse = "fals";
    static inline const QByteArray typeInteger = "long";
    static inline const QByteArray typeReal = "doub";
    static inline const QByteArray typeNull = "null";

    AppleEventDescriptor() = default; // the null descriptor

    static AppleEventDescriptor list(const QList<AppleEventDescriptor>& items = {});
    static AppleEventDescriptor string(const QString& text);
    static AppleEventDescriptor date(const QDateTime& date);
    // A date known only by the text the script wrote for it ("Thursday, October 15, 2026 at 9:06:12 PM").
    static AppleEventDescriptor dateText(const QString& text);
    static AppleEventDescriptor boolean(bool value);
    static AppleEventDescriptor integer(qint32 value);
    static AppleEventDescriptor real(double value);

    // Reads a reply written in source form; what it cannot read becomes a null descriptor in its place.
    static AppleEventDescriptor fromSourceForm(const QString& text);

    const QByteArray& descriptorType() const { return type; }
    // Items of a list (0 for anything else); indices count from 1.
    int numberOfItems() const;
    std::optional<AppleEventDescriptor> descriptorAtIndex(int index) const;
    // Inserts into a list at a 1-based index (numberOfItems() + 1 appends); ignored for other types.
    void insertDescriptor(const AppleEventDescriptor& item, int index);
    std::optional<QString> stringValue() const;
    bool booleanValue() const;
    std::optional<QDateTime> dateValue() const;
    qint32 int32Value() const;

    bool operator==(const AppleEventDescriptor& other) const;

private:
    QByteArray type = typeNull;
    QList<AppleEventDescriptor> items;
    std::optional<QString> text;
    std::optional<QDateTime> when;
    double number = 0;
};
