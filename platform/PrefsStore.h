#pragma once
// Small typed key-value preferences. A stored Boolean reads back as a Boolean, a number as a number,
// a list of texts as a list; data values are kept apart from texts.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>

class PrefsStore {
public:
    virtual ~PrefsStore() = default;

    // The raw stored value, or none when the key is absent.
    virtual std::optional<QJsonValue> value(const QString& key) const = 0;
    // Stores the value; an undefined or null value removes the key.
    virtual void setValue(const QString& key, const QJsonValue& value) = 0;
    virtual void removeObject(const QString& key) = 0;
    // Whether the stored values could be read at the last look; false when they are only the defaults
    // because what holds them could not be read.
    virtual bool isReadable() const { return true; }

    std::optional<QString> string(const QString& key) const;
    std::optional<QStringList> stringArray(const QString& key) const;
    std::optional<bool> boolean(const QString& key) const;
    std::optional<qint64> integer(const QString& key) const;
    std::optional<double> number(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;

    void set(const QString& key, const QString& text) { setValue(key, text); }
    void set(const QString& key, const char* text) { setValue(key, QString::fromUtf8(text)); }
    void set(const QString& key, const QStringList& list);
    void set(const QString& key, bool flag) { setValue(key, flag); }
    void set(const QString& key, int number) { setValue(key, number); }
    void set(const QString& key, qint64 number) { setValue(key, double(number)); }
    void set(const QString& key, double number) { setValue(key, number); }
    void setData(const QString& key, const QByteArray& bytes);
};

// Keeps its values in memory only (tests, tooling runs).
class MemoryPrefs : public PrefsStore {
public:
    std::optional<QJsonValue> value(const QString& key) const override;
    void setValue(const QString& key, const QJsonValue& value) override;
    void removeObject(const QString& key) override;
    QJsonObject values() const;

private:
    mutable std::mutex mutex_;
    QJsonObject values_;
};

// One JSON file holding every value; re-read when another process changed it, replaced atomically on
// each change. A file there that is not a JSON object, or that cannot be read for what it is (not a regular
// file, not readable to this user), is kept aside (`<name>.<stamp>`) and told through `report` before
// anything replaces it; one that cannot even be moved aside is never replaced. A read that fails for a
// passing reason (too many open files, an I/O error, no memory) is told too, and the file is left alone and
// read again at the next use: meanwhile the defaults serve with the changes made since, and those changes
// are written into the file once it has been read.
class FilePrefs : public PrefsStore {
public:
    explicit FilePrefs(QString path, std::function<void(const QString&)> report = {});
    const QString& path() const { return path_; }

    std::optional<QJsonValue> value(const QString& key) const override;
    void setValue(const QString& key, const QJsonValue& value) override;
    void removeObject(const QString& key) override;
    // Whether the last change reached the file.
    bool lastWriteOk() const;
    bool isReadable() const override;

private:
    void refreshLocked() const;
    bool saveLocked() const;
    void applyUnsaved() const;

    void setAside(const QString& why) const;

    QString path_;
    std::function<void(const QString&)> report_;
    mutable std::mutex mutex_;
    // The file could be neither read nor kept aside: writing would lose it.
    mutable bool stuck_ = false;
    // The last read failed for a passing reason: the file is read again at the next use and not written.
    mutable bool readFailed_ = false;
    mutable QJsonObject values_;
    // What was set while the file could not be read (null: removed), written once it is read.
    mutable QJsonObject unsaved_;
    mutable qint64 loadedStamp_ = -2;
    mutable bool lastWriteOk_ = true;
};
