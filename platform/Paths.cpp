#include "platform/Paths.h"

#include "platform/FileRead.h"

#include <QDir>
#include <QRegularExpression>

#include <cerrno>

namespace Paths {

namespace {
QString fromEnv(const char* name, const QString& fallback) {
    if (homeOverride)
        return fallback;
    const QString value = qEnvironmentVariable(name);
    // The base directory spec only accepts absolute paths.
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return fallback;
}
} // namespace

QString home() {
    if (homeOverride)
        return *homeOverride;
    return QDir::homePath();
}

QString dataHome() { return fromEnv("XDG_DATA_HOME", home() + "/.local/share"); }
QString configHome() { return fromEnv("XDG_CONFIG_HOME", home() + "/.config"); }
QString stateHome() { return fromEnv("XDG_STATE_HOME", home() + "/.local/state"); }
QString cacheHome() { return fromEnv("XDG_CACHE_HOME", home() + "/.cache"); }

QStringList dataDirs() {
    QStringList dirs;
    for (const QString& dir : qEnvironmentVariable("XDG_DATA_DIRS").split(u':', Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(dir))
            dirs << QDir::cleanPath(dir);
    if (dirs.isEmpty())
        dirs = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
    return dirs;
}

QString runtimeDir() {
    const QString value = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    return QDir::tempPath();
}

QString userDir(const QString& key, const QString& fallback) {
    const QString base = home();
    if (homeOverride)
        return base + "/" + fallback;
    QString why;
    // A few lines in practice; a FIFO, a device or a huge file there is passed over.
    const auto bytes = FileRead::whole(configHome() + "/user-dirs.dirs", &why, 64 * 1024);
    if (!bytes && errno != ENOENT && onUnreadable)
        onUnreadable("user-dirs.dirs not used: " + why);
    if (bytes) {
        // Lines look like XDG_DESKTOP_DIR="$HOME/Desktop"
        const QRegularExpression line(QStringLiteral("^XDG_%1_DIR=\"(.*)\"\\s*$").arg(key));
        for (const QString& each : QString::fromUtf8(*bytes).split(u'\n')) {
            const auto match = line.match(each.trimmed());
            if (!match.hasMatch())
                continue;
            QString path = match.captured(1);
            path.replace(QStringLiteral("$HOME"), base);
            if (QDir::isAbsolutePath(path) && QDir::cleanPath(path) != QDir::cleanPath(base))
                return QDir::cleanPath(path);
        }
    }
    return base + "/" + fallback;
}

QString desktopDir() { return userDir(QStringLiteral("DESKTOP"), QStringLiteral("Desktop")); }
QString picturesDir() { return userDir(QStringLiteral("PICTURES"), QStringLiteral("Pictures")); }

} // namespace Paths
