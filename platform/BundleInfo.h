#pragma once
// The running application folder (Name.app/Contents/MacOS/exe) and the values of its Info.plist.

#include <QMap>
#include <QString>

#include <optional>

struct BundleInfo {
    QString bundlePath;          // the .app folder, or the executable's folder outside an app folder
    QMap<QString, QString> info; // the text values of Info.plist by key
    bool inAppFolder = false;

    std::optional<QString> value(const QString& key) const {
        auto it = info.find(key);
        if (it == info.end())
            return std::nullopt;
        return *it;
    }
    std::optional<QString> identifier() const { return value(QStringLiteral("CFBundleIdentifier")); }

    // The bundle of the running executable, read once.
    static const BundleInfo& main();
    // The bundle around the given executable path.
    static BundleInfo forExecutable(const QString& executablePath);
    // The text values of a property list file (other value kinds are left out).
    static QMap<QString, QString> readPlist(const QString& path);
};
