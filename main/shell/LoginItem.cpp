#include "shell/LoginItem.h"

#include "platform/AtomicFile.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace LoginItem {

QString entryPath(const QString& identifier) {
    return Paths::configHome() + "/autostart/" + identifier + ".desktop";
}

bool isEnabled(const QString& identifier) {
    const auto bytes = FileRead::whole(entryPath(identifier));
    if (!bytes)
        return false;
    for (const QByteArray& raw : bytes->split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("Hidden=") && line.mid(7).trimmed() == "true")
            return false;
    }
    return true;
}

QString execQuoted(const QString& argument) {
    // Inside double quotes the Exec rules escape ", `, $ and \ with a backslash; the desktop file's own
    // string rules then double every backslash once more.
    QString quoted;
    for (QChar c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted = "\"" + quoted + "\"";
    return quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

QString desktopEntry(const QString& executable) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Orvalin\n"
                          "Comment=Screenshots into short memos\n"
                          "Exec=") +
           execQuoted(executable) +
           QStringLiteral("\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n");
}

std::optional<QString> registerApp(const QString& identifier, const QString& executable) {
    const QString path = entryPath(identifier);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("cannot create ") + QFileInfo(path).absolutePath();
    if (const QString error = writeFileAtomically(path, desktopEntry(executable).toUtf8()); !error.isEmpty())
        return error;
    return std::nullopt;
}

std::optional<QString> unregisterApp(const QString& identifier) {
    QFile file(entryPath(identifier));
    if (!file.exists())
        return std::nullopt;
    if (!file.remove())
        return file.errorString();
    return std::nullopt;
}

} // namespace LoginItem
