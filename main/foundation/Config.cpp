/*
 * Reads the hand-edited configuration, decodes it through one table of JSON keys and member
 * pointers, and answers which features it turns on. load takes the override first, then the data
 * folder's file, then the one in realAppSupport, and returns the first that both reads and
 * decodes. A file that cannot be read, or has a known key of the wrong type, is reported through
 * its own LogOnChange teller. decode and encode walk the same table, so a key added there is read
 * and written alike. The API keys leave only trimmed and free of characters that breaksHeaderLine
 * refuses.
 */
#include "foundation/Config.h"

#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "platform/AtomicFile.h"
#include "platform/FileRead.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>

namespace {

// A JSON key and the Config member that holds its text; decode assigns through the pointer and
// encode reads through it.
struct Field {
    const char* key;
    std::optional<QString> Config::*member;
};

const Field fields[] = {
    {"anthropicApiKey", &Config::anthropicApiKey},
    {"mailFrom", &Config::mailFrom},
    {"mailTo", &Config::mailTo},
    {"resendApiKey", &Config::resendApiKey},
    {"whisperModel", &Config::whisperModel},
};

// A text counts only when it is present and not blank after trimming: a mailTo of "  " does not
// turn mail on.
bool counts(const std::optional<QString>& text) {
    return text && !trimmed(*text).isEmpty();
}
// Unlike counts, this keeps a blank text as present, so summary can show mailTo=true while mail
// stays off.
bool presentNotEmpty(const std::optional<QString>& text) {
    return text && !text->isEmpty();
}
const char* truth(bool value) {
    return value ? "true" : "false";
}

// Five short texts: a file far larger than that is not the configuration.
constexpr qint64 maxConfigBytes = 1024 * 1024;

// The file is read at every use; what is wrong with it is told once while it stays so, not at each use.
std::optional<Config> readFile(const QString& path, LogOnChange& told) {
    QString why;
    const auto bytes = FileRead::whole(path, &why, maxConfigBytes);
    if (!bytes) {
        // A missing file is the ordinary case and stays silent; any other failure is told with the
        // reason FileRead gave.
        if (errno != ENOENT)
            told(QStringLiteral("config.json not used: ") + path + QStringLiteral(" cannot be read (") + why +
                 QStringLiteral(")"));
        return std::nullopt;
    }
    QString wrongKey;
    auto config = Config::decode(*bytes, &wrongKey);
    // decode has already returned none here, so load goes on to the next path.
    if (!wrongKey.isEmpty())
        told(QStringLiteral("config.json not used: ") + wrongKey + QStringLiteral(" is not a text"));
    return config;
}

std::optional<QString> usableKey(const std::optional<QString>& key, const char* name, LogOnChange& told) {
    if (!key)
        return std::nullopt;
    const QString text = trimmed(*key);
    if (text.isEmpty())
        return std::nullopt;
    // A trimmed key with any character that breaksHeaderLine flags is refused whole; only the
    // field's name is logged, never the key.
    if (std::any_of(text.begin(), text.end(), breaksHeaderLine)) {
        told(QStringLiteral("config.json: ") + QLatin1String(name) +
             QStringLiteral(" holds control characters, not used"));
        return std::nullopt;
    }
    return text;
}

} // namespace

// Empty by default, so load reads the files.
std::optional<Config> Config::override;

QString Config::from() const {
    return mailFrom ? *mailFrom : mailSender();
}

QString Config::url() {
    return dataDir() + "/config.json";
}

std::optional<QString> Config::anthropicKey() const {
    static LogOnChange told;
    return usableKey(anthropicApiKey, "anthropicApiKey", told);
}

std::optional<QString> Config::resendKey() const {
    static LogOnChange told;
    return usableKey(resendApiKey, "resendApiKey", told);
}

std::optional<Config> Config::decode(const QByteArray& json, QString* wrongKey) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    Config config;
    for (const Field& field : fields) {
        const QJsonValue value = object.value(QLatin1String(field.key));
        if (value.isUndefined() || value.isNull())
            continue;
        if (!value.isString()) {
            if (wrongKey)
                *wrongKey = QString::fromLatin1(field.key);
            return std::nullopt;
        }
        // Only a present, non-null string reaches here; an absent key leaves the member empty.
        config.*field.member = value.toString();
    }
    return config;
}

QByteArray Config::encode(const Config& config) {
    Json::Object object;
    for (const Field& field : fields)
        Json::putIf(object, QString::fromLatin1(field.key), config.*field.member);
    // Sorted keys keep the written file the same for the same configuration.
    return Json::Encoder{.pretty = true, .sortKeys = true}.encode(object);
}

Config Config::load(bool demo) {
    if (demo)
        return Config();
    if (override)
        return *override;
    // One teller per file: two unreadable files must not take turns at being new.
    static LogOnChange told[2];
    // told[i] belongs to paths[i], so each file's fault is tracked apart from the other's.
    const QString paths[] = {url(), realAppSupport() + "/config.json"};
    for (int i = 0; i < 2; ++i)
        if (auto config = readFile(paths[i], told[i]))
            return *config;
    return Config();
}

Config Config::load() {
    return load(isDemo());
}

bool Config::save(const Config& config) {
    QDir().mkpath(dataDir());
    const QString path = url();
    // An empty answer from writeFileAtomically means the write succeeded.
    const bool ok = writeFileAtomically(path, encode(config), 0600).isEmpty();
    // Also after a failed write: an older file keeps no wider mode than the one written now would have.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return ok;
}

namespace Features {

// Demo and dry runs turn mail on with no recipient; otherwise mailTo must count.
bool mail(const Config& config, bool demo, bool dryRun) {
    return demo || dryRun || counts(config.mailTo);
}
bool mail() {
    return mail(Config::load(), isDemo(), isDryRun());
}

bool ask(const Config& config, bool demo) {
    return demo || config.anthropicKey().has_value();
}
bool ask() {
    return ask(Config::load(), isDemo());
}

QString summary(const Config& config) {
    return QStringLiteral("mail=%1 ask=%2 mailTo=%3 resendKey=%4 claudeKey=%5")
        .arg(truth(mail(config, isDemo(), isDryRun())), truth(ask(config, isDemo())),
             truth(presentNotEmpty(config.mailTo)), truth(presentNotEmpty(config.resendApiKey)),
             truth(presentNotEmpty(config.anthropicApiKey)));
}
QString summary() {
    return summary(Config::load());
}

} // namespace Features
