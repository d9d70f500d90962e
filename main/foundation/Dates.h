#pragma once
// Stored times are ISO 8601 in UTC; days and times are shown in Korea time. Formatting goes through ICU
// with LDML patterns used verbatim.

#include <QDateTime>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

// The Korea time zone's identifier.
inline const QString kstZoneID = QStringLiteral("Asia/Seoul");
// The machine's current time zone identifier.
QString localZoneID();

// A shared ICU date formatter; formatting and parsing are serialised, since ICU formatters keep state.
class DateFormatter {
public:
    DateFormatter(const QString& pattern, const QString& locale, const QString& zone);
    ~DateFormatter();
    QString format(const QDateTime& date) const;
    std::optional<QDateTime> parse(const QString& text) const;

private:
    struct Impl;
    mutable std::mutex mutex_;
    std::unique_ptr<Impl> impl_;
};

// One shared formatter per pattern, locale and zone; never reconfigured by callers.
const DateFormatter& cachedFormatter(const QString& pattern, const QString& locale = QStringLiteral("ko_KR"),
                                     const QString& zone = kstZoneID);

// 2025-03-01T05:12:33.123Z
QString isoString(const QDateTime& date);
// RFC 3339 internet date-time with or without fractional seconds; anything else gives none.
std::optional<QDateTime> parseISO(const QString& text);
// The same without the shared memo of answers: for a text read once, on any thread, without waiting for the
// memo's lock.
std::optional<QDateTime> parseISOOnce(const QString& text);
// How many texts the parse memo holds (for tests of its bound).
qsizetype isoMemoCount();

QString kstString(const QDateTime& date, const QString& pattern);
QString kstTimeText(const QDateTime& date);
QString kstDayText(const QDateTime& date);
QString kstDayKey(const QDateTime& date);
QString localDayKey(const QDateTime& date);

// A Korea-time wall-clock moment (month 1-12), for day arithmetic in Korea time.
QDateTime kstDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// The first instant of the Korea-time day that holds the date, moved by the given number of days.
QDateTime kstStartOfDay(const QDateTime& date, int addDays = 0);

// Six random characters from "abcdefghjkmnpqrstuvwxyz23456789".
QString shortID();
