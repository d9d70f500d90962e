/*
 * Resolves the user's XDG folders from the environment and from user-dirs.dirs, falling back to
 * fixed places under home(). When a test sets homeOverride, the base folders ignore the
 * environment and the user-dir lookups ignore user-dirs.dirs, so their answers depend only on the
 * override; dataDirs and runtimeDir read the environment either way. userDir and glibUserDir both
 * read the file through userDirsFile, which reports an unreadable file through onUnreadable. They
 * parse it differently: userDir takes the first usable line, and glibUserDir follows GLib, where
 * the last matching line wins.
 */
#include "platform/Paths.h"

#include "platform/FileRead.h"

#include <QDir>
#include <QRegularExpression>

#include <cerrno>

namespace Paths {

namespace {
// Empty or relative values fall back, and kept values are cleaned. For example,
// XDG_CACHE_HOME="cache" gives home/.cache, and "/tmp/c/" gives "/tmp/c".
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

// Empty and relative entries are dropped, and the defaults are used only when none remain. For
// example, "::/opt/share:rel" gives just /opt/share.
QStringList dataDirs() {
    QStringList dirs;
    for (const QString& dir : qEnvironmentVariable("XDG_DATA_DIRS").split(u':', Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(dir))
            dirs << QDir::cleanPath(dir);
    if (dirs.isEmpty())
        dirs = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
    return dirs;
}

// The value is returned as given, not cleaned, and a home override does not change it.
QString runtimeDir() {
    const QString value = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    return QDir::tempPath();
}

namespace {
std::optional<QByteArray> userDirsFile() {
    QString why;
    // A few lines in practice; a FIFO, a device or a huge file there is passed over.
    const auto bytes = FileRead::whole(configHome() + "/user-dirs.dirs", &why, 64 * 1024);
    // A missing file (ENOENT) is the normal case and is not reported; any other failure is.
    if (!bytes && errno != ENOENT && onUnreadable)
        onUnreadable("user-dirs.dirs not used: " + why);
    return bytes;
}
} // namespace

// Lines are trimmed before matching, and the first line with an absolute path other than home
// wins. Every "$HOME" in the value is replaced, not only a leading one. For example,
// XDG_DESKTOP_DIR="$HOME" is passed over, so home/Desktop is returned unless a later line gives
// another folder.
QString userDir(const QString& key, const QString& fallback) {
    const QString base = home();
    if (homeOverride)
        return base + "/" + fallback;
    if (const auto bytes = userDirsFile()) {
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

std::optional<QString> glibUserDir(const QString& key, const QString& fallback) {
    const QString base = home();
    if (homeOverride)
        return base + "/" + fallback;
    const auto bytes = userDirsFile();
    // An unreadable or missing file gives none, not the fallback, so the caller chooses as GTK
    // programs do.
    if (!bytes)
        return std::nullopt;
    // GLib's own reading: blanks around the name and "=", the value up to the line's last quote, "$HOME"
    // only at its start; a later line replaces an earlier one.
    std::optional<QString> found;
    const QByteArray name = "XDG_" + key.toUtf8() + "_DIR";
    for (const QByteArray& raw : bytes->split('\n')) {
        QByteArray line = raw;
        const auto skipBlanks = [&line] {
            while (line.startsWith(' ') || line.startsWith('\t'))
                line.remove(0, 1);
        };
        skipBlanks();
        if (!line.startsWith(name))
            continue;
        line.remove(0, name.size());
        skipBlanks();
        if (!line.startsWith('='))
            continue;
        line.remove(0, 1);
        skipBlanks();
        if (!line.startsWith('"'))
            continue;
        line.remove(0, 1);
        // Any other value must start with "/", or the line is skipped.
        const bool relative = line.startsWith("$HOME");
        if (relative)
            line.remove(0, 5);
        else if (!line.startsWith('/'))
            continue;
        // Text after the last quote is dropped. For example, after the prefix is removed,
        // XDG_PICTURES_DIR="$HOME/Pics" leaves /Pics" here, the value becomes "/Pics", and the
        // result is home/Pics.
        const qsizetype end = line.lastIndexOf('"');
        if (end < 0)
            continue;
        const QString value = QString::fromUtf8(line.left(end));
        // GLib takes off one trailing slash: "/" alone is an empty name, which its callers pass over.
        if (!relative && value == u"/")
            found.reset();
        else
            found = QDir::cleanPath(relative ? base + "/" + value : value);
    }
    return found;
}

QString desktopDir() { return userDir(QStringLiteral("DESKTOP"), QStringLiteral("Desktop")); }
QString picturesDir() { return userDir(QStringLiteral("PICTURES"), QStringLiteral("Pictures")); }

} // namespace Paths
