#pragma once
// One plain-text log for the whole process, written on its own serial queue.

#include <QDateTime>
#include <QString>

class SerialQueue;

inline constexpr qint64 maxLogBytes = 1048576;

// Queues one line; the timestamp is taken now, on the calling thread. Never fails, never waits.
void log(const QString& message);
// The log file; read on the queue when a line is written.
QString logURL();
void setLogURL(const QString& path);
// Every file operation of the log runs here.
SerialQueue& logQueue();
// Waits until every line queued so far has reached the file.
void drainLog();
// "yyyy-MM-dd'T'HH:mm:ss.SSSZZZZZ" in the machine's own zone, en_US_POSIX.
QString msFormat(const QDateTime& date);
