#pragma once
// Process-wide values: interface language, identity, timing constants, editions and run modes, data folder.
// Each is computed once on first use and kept; isKorean and dataDir can be replaced by tests and fixtures.

#include <QHash>
#include <QString>
#include <QStringList>

class PrefsStore;

// The full edition's fixed product identifier (the fallback when the app folder names none).
inline constexpr const char* productBundleID = ORVALIN_BUNDLE_ID;

bool isKorean();
void setIsKorean(bool korean);

const QString& bundleID();
const QString& demoBundleID();
const QString& appVersion();
const QString& mailSender();
const QString& claudeModel();

inline constexpr double cardSeconds = 8.0;
inline constexpr double weakLinkWindow = 600.0;
inline constexpr double maxRecordSeconds = 60.0;
inline constexpr double transcriptWait = 60.0;

// The process environment, read once.
const QHash<QString, QString>& env();
// The process arguments, the program path first, read once.
const QStringList& processArgs();

bool isDryRun();
bool isDemo();
const QString& appFolderName();
bool isTooling();

// The data folder as a path.
QString dataDir();
void setDataDir(const QString& path);
// Where the full edition keeps its data by default, in both editions: the XDG data folder + "Orvalin".
const QString& realAppSupport();

// Picks the Korean or English text by the current interface language.
QString T(const QString& korean, const QString& english);
// Marks provisional wording; returns the text unchanged.
inline QString TODO_COPY(const QString& text) { return text; }

// The preferences of this bundle identifier (a JSON file in the XDG config folder).
PrefsStore& userDefaults();

namespace SettingsRules {
// The pure rules behind the values above, for tests.
bool flagCounts(const QHash<QString, QString>& environment, const QString& name);
bool koreanFrom(const QStringList& args, const QString& preferredLanguage);
bool toolingFrom(const QStringList& args);
bool demoFrom(const QHash<QString, QString>& environment, const QString& mainBundleID);
} // namespace SettingsRules
