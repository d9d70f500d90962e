#include "foundation/Log.h"

#include "foundation/Dates.h"
#include "foundation/RepeatingFailure.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "platform/AtomicFile.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <utility>

namespace {

std::mutex urlMutex;

// Never destroyed, as the log's queue: its worker asks for the name while exit() runs the destructors.
QString& logURLValue() {
    static QString* const value = new QString([] {
        if (!env().value(QStringLiteral("ORVALIN_DATA_DIR")).isEmpty())
            return dataDir() + "/Orvalin.log";
        return Paths::stateHome() + "/" + appFolderName() + ".log";
    }());
    return *value;
}

void writeLine(const QByteArray& line) {
    const QString path = logURL();
    const QFileInfo info(path);
    if (info.isFile() && !info.isSymLink() && info.size() >= maxLogBytes) {
        const QString rotated = path + ".1";
        QFile::remove(rotated);
        QFile::rename(path, rotated);
    }
    // Append without creating, never waiting on what stands there: a missing file, or anything but a regular
    // file (a FIFO, a link, a device), goes through the atomic first write below; a file that takes no more
    // (full disk) loses only this line.
    const int fd = FileRead::openRegular(path, O_WRONLY | O_APPEND);
    if (fd >= 0) {
        FileRead::appendWhole(fd, line);
        ::close(fd);
        return;
    }
    // A link, FIFO or device in the log's place is replaced by the new file, never written through.
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeFileAtomically(path, line);
}

} // namespace

QString msFormat(const QDateTime& date) {
    return cachedFormatter(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.SSSZZZZZ"), QStringLiteral("en_US_POSIX"),
                           localZoneID())
        .format(date);
}

QString oneLine(const QString& text) {
    // Direction controls too: one in a name from outside would make the rest of the line read backwards.
    const auto escaped = [](QChar c) { return breaksHeaderLine(c) || isBidiControl(c); };
    if (std::none_of(text.begin(), text.end(), escaped))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        if (!escaped(c))
            out += c;
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c == u'\r')
            out += QStringLiteral("\\r");
        else if (c == u'\t')
            out += QStringLiteral("\\t");
        else
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return out;
}

void LogOnChange::operator()(const QString& line) {
    {
        std::lock_guard guard(mutex_);
        if (line == last_)
            return;
        last_ = line;
    }
    log(line);
}

QString maskedKey(QString text, const QString& secret) {
    if (secret.trimmed().size() >= 4)
        text.replace(secret, QStringLiteral("[key]"));
    return text;
}

namespace {

// The lines of the try under way on this thread (RepeatingFailure::attempt), held until it is known whether
// they are told.
thread_local QList<QByteArray>* heldLines = nullptr;

void queueLine(QByteArray line) {
    if (heldLines) {
        heldLines->append(std::move(line));
        return;
    }
    logQueue().async([line = std::move(line)] { writeLine(line); });
}

QByteArray stamped(const QString& message) {
    QByteArray line = msFormat(QDateTime::currentDateTimeUtc()).toUtf8();
    line += ' ';
    line += oneLine(message).toUtf8();
    line += '\n';
    return line;
}

} // namespace

void log(const QString& message) {
    queueLine(stamped(message));
}

namespace {
QByteArray worksAgain(const QString& key, int failures) {
    return stamped(key + ": works again after " + QString::number(failures) +
                   (failures == 1 ? " failed try" : " failed tries"));
}
} // namespace

int RepeatingFailure::count(const QString& key, bool worked) {
    std::lock_guard guard(mutex_);
    const int before = failures_.value(key);
    if (worked)
        failures_.remove(key);
    else
        failures_.insert(key, before + 1);
    return before;
}

void RepeatingFailure::tried(const QString& key, bool worked) {
    const int before = count(key, worked);
    if (worked && before > 0)
        queueLine(worksAgain(key, before));
}

bool RepeatingFailure::attempt(const QString& key, const std::function<bool()>& once) {
    QList<QByteArray> lines;
    QList<QByteArray>* const outer = std::exchange(heldLines, &lines);
    const bool worked = once();
    heldLines = outer;
    const int before = count(key, worked);
    if (worked || before == 0)
        for (QByteArray& line : lines)
            queueLine(std::move(line));
    if (worked && before > 0)
        queueLine(worksAgain(key, before));
    return worked;
}

bool RepeatingFailure::isFailing(const QString& key) const {
    std::lock_guard guard(mutex_);
    return failures_.contains(key);
}

QString logURL() {
    std::lock_guard lock(urlMutex);
    return logURLValue();
}

void setLogURL(const QString& path) {
    QString previous = path;
    {
        std::lock_guard lock(urlMutex);
        logURLValue().swap(previous);
    }
    // The old path is let go here rather than inside Qt's assignment, where ThreadSanitizer cannot see the
    // reference count the log's thread released its copy through.
}

SerialQueue& logQueue() {
    // Never destroyed: lines may still be queued while the process ends. The file's name is settled first, on
    // the caller's thread: what it is made from (the environment, the folders) does not outlive exit().
    static SerialQueue* queue = [] {
        logURL();
        return new SerialQueue(QStringLiteral("orvalin.log"));
    }();
    return *queue;
}

void drainLog() {
    logQueue().sync([] {});
}

bool drainLog(double seconds) {
    return logQueue().drain(seconds);
}
