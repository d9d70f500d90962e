#pragma once
// One plain-text log for the whole process, written on its own serial queue.

#include <QDateTime>
#include <QString>

#include <mutex>

class SerialQueue;

inline constexpr qint64 maxLogBytes = 1048576;

// Queues one line; the timestamp is taken now, on the calling thread. Never fails, never waits. Line breaks
// and other control characters in the message (file names, server replies, feed values...) are written
// escaped, so that no value from outside can add a line of its own or reach a terminal as a command.
void log(const QString& message);
// The text with every control character and line break written as an escape: a backslash and "n", "r" or
// "t", the others (escape, vertical tab, form feed, next line, line and paragraph separators...) a backslash,
// "u" and four hexadecimal digits. Direction embeddings, overrides and isolates are written as escapes too.
QString oneLine(const QString& text);
// Logs a line unless it is the line it logged last: what is wrong with a file read at every use is told once
// per content of the file, not at each read. Safe on any thread.
class LogOnChange {
public:
    void operator()(const QString& line);

private:
    std::mutex mutex_;
    QString last_;
};
// The text with the secret written as "[key]", wherever a server echoed it back; a secret shorter than four
// characters is left alone (it would mask ordinary words).
QString maskedKey(QString text, const QString& secret);
// The log file; read on the queue when a line is written.
QString logURL();
void setLogURL(const QString& path);
// Every file operation of the log runs here.
SerialQueue& logQueue();
// Waits until every line queued so far has reached the file.
void drainLog();
// The same for at most the given number of seconds (quitting never waits on a log that cannot be written);
// answers whether every line got through.
bool drainLog(double seconds);
// "yyyy-MM-dd'T'HH:mm:ss.SSSZZZZZ" in the machine's own zone, en_US_POSIX.
QString msFormat(const QDateTime& date);
