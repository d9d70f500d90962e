#pragma once
// The user's hand-edited "config.json": keys and addresses, read afresh at every use, never cached.

#include <QString>

#include <optional>

struct Config {
    std::optional<QString> resendApiKey;
    std::optional<QString> anthropicApiKey;
    std::optional<QString> mailTo;
    std::optional<QString> mailFrom;
    std::optional<QString> whisperModel;

    // The keys as a request carries them: trimmed; none when absent or empty, and none when they hold a
    // control character (a line break would start a header of its own), which is logged by the field's name,
    // never with the value.
    std::optional<QString> anthropicKey() const;
    std::optional<QString> resendKey() const;

    // The recipient, or the empty text.
    QString to() const { return mailTo.value_or(QString()); }
    // The sender: mailFrom when present (even blank), else the product's sender.
    QString from() const;

    bool operator==(const Config&) const = default;

    // Takes the place of the files in the full edition when set (tests).
    static std::optional<Config> override;
    // dataDir + "config.json"
    static QString url();
    // The demo edition's configuration is always empty; otherwise the override, then the data folder's file,
    // then the one in realAppSupport; the first that reads and decodes wins.
    static Config load(bool demo);
    static Config load();
    // Decodes a configuration: a JSON object whose known keys hold texts (null counts as absent). A known key
    // of another type voids the whole file; its name goes to wrongKey when given.
    static std::optional<Config> decode(const QByteArray& json, QString* wrongKey = nullptr);
    static QByteArray encode(const Config& config);
    // Writes "config.json" into the data folder, owner-only from its creation on. Not used by the app itself.
    static bool save(const Config& config);
};

namespace Features {
bool mail(const Config& config, bool demo, bool dryRun);
bool mail();
bool ask(const Config& config, bool demo);
bool ask();
// "mail=… ask=… mailTo=… resendKey=… claudeKey=…", truth values only, never the values themselves.
QString summary(const Config& config);
QString summary();
} // namespace Features
