/*
 * Finds the application folder around an executable and reads the string values of its Info.plist.
 * main resolves the running executable once through /proc/self/exe and hands it to forExecutable,
 * which walks up from its folder and calls readPlist only when the Name.app/Contents/MacOS layout
 * matches.
 */
#include "platform/BundleInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

QMap<QString, QString> BundleInfo::readPlist(const QString& path) {
    QMap<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return values;
    QXmlStreamReader xml(&file);
    // Only the top-level dict matters: key followed by its value element.
    int depth = 0;
    QString pendingKey;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            const auto name = xml.name();
            if (depth == 3 && name == QLatin1String("key")) {
                pendingKey = xml.readElementText();
                --depth;
            } else if (depth == 3 && !pendingKey.isEmpty()) {
                if (name == QLatin1String("string")) {
                    values.insert(pendingKey, xml.readElementText());
                    --depth; // readElementText consumed the end tag
                }
                // A value of another kind is skipped, its end tag later taking back the depth it
                // added; either way the key is used up.
                pendingKey.clear();
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    return values;
}

BundleInfo BundleInfo::forExecutable(const QString& executablePath) {
    BundleInfo bundle;
    const QFileInfo exe(executablePath);
    QDir dir = exe.absoluteDir(); // .../X.app/Contents/MacOS
    // Kept when the walk up fails, so a plain folder gives no info.
    bundle.bundlePath = dir.absolutePath();
    if (dir.dirName() == QLatin1String("MacOS") && dir.cdUp() && dir.dirName() == QLatin1String("Contents") &&
        dir.cdUp() && dir.dirName().endsWith(QLatin1String(".app"))) {
        bundle.bundlePath = dir.absolutePath();
        bundle.inAppFolder = true;
        bundle.info = readPlist(bundle.bundlePath + "/Contents/Info.plist");
    }
    return bundle;
}

const BundleInfo& BundleInfo::main() {
    static const BundleInfo bundle = forExecutable(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
    return bundle;
}
