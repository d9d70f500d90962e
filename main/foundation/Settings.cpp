/*
 * Computes process-wide values once each, in function-local statics, from the environment, the
 * kernel's copy of argv, bundle info and the XDG folders. The getters hand their raw inputs to the
 * SettingsRules functions, which decide without reading global state and so can be tested alone.
 * The language flag is atomic and the data folder sits behind a mutex, because both can be
 * replaced after their first computation. isDemo feeds appFolderName, which feeds the default data
 * folder.
 */
#include "foundation/Settings.h"

#include "foundation/Log.h"

#include "platform/BundleInfo.h"
#include "platform/Paths.h"
#include "platform/PrefsStore.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcessEnvironment>

#include <atomic>
#include <mutex>

namespace SettingsRules {

// A variable counts only when it is set, non-empty and not exactly "0": "1" or "yes" give true, ""
// or "0" give false.
bool flagCounts(const QHash<QString, QString>& environment, const QString& name) {
    const auto it = environment.find(name);
    return it != environment.end() && !it->isEmpty() && *it != QLatin1String("0");
}

// An explicit "--lang" with a value after it wins, so ["app", "--lang", "ko-KR"] is Korean
// whatever the system says; a trailing "--lang" with no value falls back to the preferred
// language.
bool koreanFrom(const QStringList& args, const QString& preferredLanguage) {
    const qsizetype at = args.indexOf(QStringLiteral("--lang"));
    if (at >= 0 && at + 1 < args.size())
        return args[at + 1].startsWith(QLatin1String("ko"));
    return preferredLanguage.startsWith(QLatin1String("ko"));
}

// Index 0 is the program path and is skipped. Any later argument starting with "--" makes this a
// tooling run, "--lang" included.
bool toolingFrom(const QStringList& args) {
    for (qsizetype i = 1; i < args.size(); ++i)
        if (args[i].startsWith(QLatin1String("--")))
            return true;
    return false;
}

// An empty bundle identifier never matches the demo identifier, so an unknown bundle without the
// flag is the full edition.
bool demoFrom(const QHash<QString, QString>& environment, const QString& mainBundleID) {
    if (flagCounts(environment, QStringLiteral("ORVALIN_DEMO")))
        return true;
    return !mainBundleID.isEmpty() && mainBundleID == demoBundleID();
}

} // namespace SettingsRules

namespace {

QString firstPreferredLanguage() {
    // LANGUAGE is the user's ordered preference list; then the message locale.
    const QString languages = qEnvironmentVariable("LANGUAGE");
    if (!languages.isEmpty())
        return languages.split(u':').first();
    const QStringList ui = QLocale::system().uiLanguages();
    return ui.isEmpty() ? QStringLiteral("en") : ui.first();
}

std::atomic<bool>& koreanFlag() {
    // Computed on the first call only. After that, setIsKorean alone changes it.
    static std::atomic<bool> flag(SettingsRules::koreanFrom(processArgs(), firstPreferredLanguage()));
    return flag;
}

std::mutex dataDirMutex;
QString& dataDirValue() {
    // A relative ORVALIN_DATA_DIR is resolved against the working directory at the first call, and
    // that result is kept even if the directory changes later. setDataDir also runs this on its
    // first call, before it overwrites the value.
    static QString value = [] {
        const QString fromEnv = env().value(QStringLiteral("ORVALIN_DATA_DIR"));
        if (!fromEnv.isEmpty())
            return QDir::cleanPath(QDir::current().absoluteFilePath(fromEnv));
        return Paths::dataHome() + "/" + appFolderName();
    }();
    return value;
}

} // namespace

bool isKorean() { return koreanFlag().load(); }
void setIsKorean(bool korean) { koreanFlag().store(korean); }

const QString& bundleID() {
    static const QString value = BundleInfo::main().identifier().value_or(QString::fromUtf8(productBundleID));
    return value;
}

const QString& demoBundleID() {
    static const QString value = QString::fromUtf8(productBundleID) + ".demo";
    return value;
}

const QString& appVersion() {
    static const QString value =
        BundleInfo::main().value(QStringLiteral("CFBundleShortVersionString")).value_or(QStringLiteral("0.1.0"));
    return value;
}

const QString& mailSender() {
    static const QString value = QStringLiteral("Orvalin <memo@orvalin.app>");
    return value;
}

const QString& claudeModel() {
    static const QString value = QStringLiteral("claude-sonnet-5-5");
    return value;
}

const QHash<QString, QString>& env() {
    static const QHash<QString, QString> value = [] {
        QHash<QString, QString> map;
        const auto system = QProcessEnvironment::systemEnvironment();
        for (const QString& key : system.keys())
            map.insert(key, system.value(key));
        return map;
    }();
    return value;
}

const QStringList& processArgs() {
    static const QStringList value = [] {
        // The kernel's copy of argv, so the list is right before and without a Qt application object.
        QStringList list;
        QFile file(QStringLiteral("/proc/self/cmdline"));
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray all = file.readAll();
            for (const QByteArray& part : all.split('\0'))
                list << QString::fromLocal8Bit(part);
            // The kernel ends each argument with a NUL, so splitting "app\0--x\0" yields a
            // trailing empty part. Dropping it gives ["app", "--x"].
            if (!list.isEmpty() && all.endsWith('\0'))
                list.removeLast();
        }
        return list;
    }();
    return value;
}

bool isDryRun() {
    static const bool value = SettingsRules::flagCounts(env(), QStringLiteral("ORVALIN_DRY_RUN"));
    return value;
}

bool isDemo() {
    static const bool value =
        SettingsRules::demoFrom(env(), BundleInfo::main().identifier().value_or(QString()));
    return value;
}

const QString& appFolderName() {
    static const QString value = isDemo() ? QStringLiteral("Orvalin Demo") : QStringLiteral("Orvalin");
    return value;
}

bool isTooling() {
    static const bool value = SettingsRules::toolingFrom(processArgs());
    return value;
}

QString dataDir() {
    // Locked because setDataDir may replace the value from another thread.
    std::lock_guard lock(dataDirMutex);
    return dataDirValue();
}

void setDataDir(const QString& path) {
    std::lock_guard lock(dataDirMutex);
    dataDirValue() = path;
}

const QString& realAppSupport() {
    // Always "Orvalin", even in the demo edition, unlike appFolderName.
    static const QString value = Paths::dataHome() + "/Orvalin";
    return value;
}

QString T(const QString& korean, const QString& english) { return isKorean() ? korean : english; }

PrefsStore& userDefaults() {
    // The file name includes bundleID, so editions with different identifiers keep separate
    // preference files in the same folder.
    static FilePrefs prefs(Paths::configHome() + "/Orvalin/" + bundleID() + ".json",
                           [](const QString& line) { log(line); });
    return prefs;
}
