/*
 * PrefsStore's typed getters and setters are built on value() and setValue(). MemoryPrefs
 * implements these with a locked in-memory object, and FilePrefs with a JSON object file. Each
 * FilePrefs method holds mutex_ and first reloads the file when its stamp has changed; each change
 * then rewrites the whole file atomically. A file that is not a JSON object is moved aside. While
 * a read fails for a passing reason, changes are collected in unsaved_ and written only once the
 * file reads again. stuck_ blocks every write after a bad file could be neither read nor moved
 * aside.
 */
#include "platform/PrefsStore.h"

#include "platform/AtomicFile.h"
#include "platform/FileRead.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <sys/stat.h>

namespace {
// Data values are wrapped so that they never read back as text.
const QString dataKey = QStringLiteral("$data");
} // namespace

std::optional<QString> PrefsStore::string(const QString& key) const {
    auto v = value(key);
    if (!v || !v->isString())
        return std::nullopt;
    return v->toString();
}

std::optional<QStringList> PrefsStore::stringArray(const QString& key) const {
    auto v = value(key);
    if (!v || !v->isArray())
        return std::nullopt;
    QStringList list;
    for (const auto& element : v->toArray()) {
        if (!element.isString())
            return std::nullopt;
        list << element.toString();
    }
    return list;
}

std::optional<bool> PrefsStore::boolean(const QString& key) const {
    auto v = value(key);
    if (!v || !v->isBool())
        return std::nullopt;
    return v->toBool();
}

std::optional<double> PrefsStore::number(const QString& key) const {
    auto v = value(key);
    if (!v || !v->isDouble())
        return std::nullopt;
    return v->toDouble();
}

// Only whole numbers pass. For example, 3.0 gives 3, while 2.5 truncates to 2, compares unequal to
// 2.5, and gives none.
std::optional<qint64> PrefsStore::integer(const QString& key) const {
    auto n = number(key);
    if (!n || *n != double(qint64(*n)))
        return std::nullopt;
    return qint64(*n);
}

// Only an object whose single key is dataKey counts; any other object is none.
std::optional<QByteArray> PrefsStore::data(const QString& key) const {
    auto v = value(key);
    if (!v || !v->isObject())
        return std::nullopt;
    const QJsonObject object = v->toObject();
    if (object.size() != 1 || !object.value(dataKey).isString())
        return std::nullopt;
    return QByteArray::fromBase64(object.value(dataKey).toString().toLatin1());
}

void PrefsStore::set(const QString& key, const QStringList& list) {
    setValue(key, QJsonArray::fromStringList(list));
}

void PrefsStore::setData(const QString& key, const QByteArray& bytes) {
    setValue(key, QJsonObject{{dataKey, QString::fromLatin1(bytes.toBase64())}});
}

std::optional<QJsonValue> MemoryPrefs::value(const QString& key) const {
    std::lock_guard lock(mutex_);
    if (!values_.contains(key))
        return std::nullopt;
    return values_.value(key);
}

void MemoryPrefs::setValue(const QString& key, const QJsonValue& value) {
    std::lock_guard lock(mutex_);
    // A null or undefined value means removal, so null is never stored.
    if (value.isUndefined() || value.isNull())
        values_.remove(key);
    else
        values_.insert(key, value);
}

void MemoryPrefs::removeObject(const QString& key) {
    std::lock_guard lock(mutex_);
    values_.remove(key);
}

QJsonObject MemoryPrefs::values() const {
    std::lock_guard lock(mutex_);
    return values_;
}

FilePrefs::FilePrefs(QString path, std::function<void(const QString&)> report)
    : path_(std::move(path)), report_(std::move(report)) {}

namespace {
// What tells us the file changed under us: an atomic replace gives a new inode and change time (a missing
// file is -1). The parts are mixed in unsigned arithmetic, which wraps where signed would overflow.
qint64 fileStamp(const QString& path) {
    // A failed stat gives -1, so a file that is missing now and at the last load compares equal
    // and is not reloaded. Any change of inode, change time, modification nanoseconds or size
    // changes the stamp, mixed in by multiply-and-add.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    quint64 stamp = quint64(info.st_ino);
    for (quint64 part : {quint64(info.st_ctim.tv_sec), quint64(info.st_ctim.tv_nsec),
                         quint64(info.st_mtim.tv_nsec), quint64(info.st_size)})
        stamp = stamp * 1000003u + part;
    return qint64(stamp);
}
} // namespace

void FilePrefs::setAside(const QString& why) const {
    const QString name = QFileInfo(path_).fileName();
    QString moveError;
    // After the move, the stamp of what now stands at the path (usually nothing) is taken as
    // loaded, so the next use does not read again. values_ stays empty, and the next save writes a
    // fresh file.
    if (const auto aside = keepFileAside(path_, &moveError)) {
        if (report_)
            report_("settings: " + name + " could not be read (" + why + "), kept as " +
                    QFileInfo(*aside).fileName());
        loadedStamp_ = fileStamp(path_);
        return;
    }
    if (!QFileInfo::exists(path_) && !QFileInfo(path_).isSymLink())
        return; // another process moved it first
    // The bad file stays in place, and saveLocked refuses every write until a later reload clears
    // stuck_.
    stuck_ = true;
    if (report_)
        report_("settings: " + name + " could not be read (" + why + ") nor kept aside (" + moveError +
                "); not replaced");
}

void FilePrefs::refreshLocked() const {
    const qint64 stamp = fileStamp(path_);
    // After a read that failed for a passing reason the file is read again at each use, changed or not.
    if (stamp == loadedStamp_ && !readFailed_)
        return;
    // Earlier values and stuck_ are cleared before the read, so a replaced file is judged afresh.
    loadedStamp_ = stamp;
    values_ = QJsonObject();
    stuck_ = false;
    QString why;
    const auto bytes = FileRead::whole(path_, &why);
    const int error = bytes ? 0 : errno;
    const bool failedBefore = readFailed_;
    // Errors that failsForTheFile attributes to the file itself lead to setAside further down;
    // only the remaining errors count as passing, and ENOENT counts as no file at all.
    readFailed_ = !bytes && error != ENOENT && !FileRead::failsForTheFile(error);
    if (readFailed_) {
        // Nothing is known of its content: it may hold every setting once it can be read again. What is set
        // meanwhile serves, and waits to be written then.
        applyUnsaved();
        // The report is made only when the failure begins, not at every retry.
        if (!failedBefore && report_)
            report_("settings: " + QFileInfo(path_).fileName() + " could not be read (" + why +
                    "); left as it is, not written over, the defaults used meanwhile and what is set kept "
                    "until it can be read");
        return;
    }
    if (failedBefore && report_)
        report_("settings: " + QFileInfo(path_).fileName() + " can be read again" +
                (unsaved_.isEmpty() ? QString() : QStringLiteral("; what was set meanwhile is written")));
    if (bytes) {
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &parseError);
        if (doc.isObject())
            values_ = doc.object();
        else
            setAside(parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                  : QStringLiteral("not a JSON object"));
    } else if (error != ENOENT) {
        setAside(why);
    }
    // Pending changes are laid over the loaded content and written at once. Any refusal by
    // saveLocked (stuck_) keeps unsaved_ for the next reload.
    if (!unsaved_.isEmpty()) {
        applyUnsaved();
        saveLocked();
    }
}

void FilePrefs::applyUnsaved() const {
    // A null entry marks a removal made while the file could not be read.
    for (auto it = unsaved_.begin(); it != unsaved_.end(); ++it)
        if (it.value().isNull())
            values_.remove(it.key());
        else
            values_.insert(it.key(), it.value());
}

bool FilePrefs::saveLocked() const {
    // A file whose content is unknown or could not be kept aside is never replaced.
    if (stuck_ || readFailed_) {
        lastWriteOk_ = false;
        return false;
    }
    QDir().mkpath(QFileInfo(path_).absolutePath());
    const bool ok =
        writeFileAtomically(path_, QJsonDocument(values_).toJson(QJsonDocument::Indented)).isEmpty();
    lastWriteOk_ = ok;
    if (ok) {
        loadedStamp_ = fileStamp(path_); // our own write is not a change from outside
        // The file now holds the pending changes, so they are dropped.
        unsaved_ = QJsonObject();
    }
    return ok;
}

std::optional<QJsonValue> FilePrefs::value(const QString& key) const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    if (!values_.contains(key))
        return std::nullopt;
    return values_.value(key);
}

void FilePrefs::setValue(const QString& key, const QJsonValue& value) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    const bool removes = value.isUndefined() || value.isNull();
    if (removes)
        values_.remove(key);
    else
        values_.insert(key, value);
    // values_ is replaced at the next successful read, so the change is also kept in unsaved_ to
    // survive that replacement.
    if (readFailed_)
        unsaved_.insert(key, removes ? QJsonValue(QJsonValue::Null) : value);
    saveLocked();
}

void FilePrefs::removeObject(const QString& key) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    // While the file cannot be read, the key may be in it all the same.
    if (!values_.contains(key) && !readFailed_)
        return;
    values_.remove(key);
    if (readFailed_)
        unsaved_.insert(key, QJsonValue(QJsonValue::Null));
    saveLocked();
}

// The file is refreshed first, so the answer describes it as it is now.
bool FilePrefs::isReadable() const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    return !stuck_ && !readFailed_;
}

// No refresh: this reports the latest save attempt, which is false after a write was refused.
bool FilePrefs::lastWriteOk() const {
    std::lock_guard lock(mutex_);
    return lastWriteOk_;
}
