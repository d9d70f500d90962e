#include "shell/LoginItem.h"

#include "platform/AtomicFile.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"

#include <QBuffer>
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

namespace {
// An entry of ours written whole into its folder, made when missing; nothing, or why not.
std::optional<QString> writeEntry(const QString& path, const QString& entry) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("cannot create ") + QFileInfo(path).absolutePath();
    if (const QString error = writeFileAtomically(path, entry.toUtf8()); !error.isEmpty())
        return error;
    return std::nullopt;
}
} // namespace

std::optional<QString> registerApp(const QString& identifier, const QString& executable) {
    return writeEntry(entryPath(identifier), desktopEntry(executable));
}

std::optional<QString> unregisterApp(const QString& identifier) {
    QFile file(entryPath(identifier));
    if (!file.exists())
        return std::nullopt;
    if (!file.remove())
        return file.errorString();
    return std::nullopt;
}

QString launcherPath(const QString& identifier) {
    return Paths::dataHome() + "/applications/" + identifier + ".desktop";
}

QString launcherIconPath(const QString& identifier) {
    return Paths::dataHome() + "/icons/hicolor/256x256/apps/" + identifier + ".png";
}

QString launcherEntry(const QString& name, const QString& executable, const QString& icon) {
    // The icon by its path: a name in the icon theme is found only once the desktop rescans the theme.
    QString iconValue = icon;
    iconValue.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=") +
           name +
           QStringLiteral("\n"
                          "Comment=Screenshots into short memos\n"
                          "Exec=") +
           execQuoted(executable) + QStringLiteral("\nIcon=") + iconValue +
           QStringLiteral("\n"
                          "Terminal=false\n"
                          "Categories=Utility;\n"
                          // The desktop then counts our windows (X11 class "Orvalin") as this entry's.
                          "StartupWMClass=Orvalin\n");
}

std::optional<QString> execProgram(const QByteArray& entry) {
    bool inMain = false;
    for (const QByteArray& raw : entry.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inMain = line == "[Desktop Entry]";
            continue;
        }
        if (!inMain || !line.startsWith("Exec"))
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals < 0 || line.left(equals).trimmed() != "Exec")
            continue;
        // The desktop file's string escapes first, then the Exec line's own quoting.
        const QString value = QString::fromUtf8(line.mid(equals + 1).trimmed());
        QString text;
        for (qsizetype i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) {
                const QChar next = value[++i];
                text += next == 's' ? QChar(' ') : next == 't' ? QChar('\t') : next;
            } else {
                text += value[i];
            }
        }
        QString program;
        if (text.startsWith('"')) {
            for (qsizetype i = 1; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size())
                    ++i;
                program += text[i];
            }
        } else {
            program = text.section(QLatin1Char(' '), 0, 0);
        }
        return program;
    }
    return std::nullopt;
}

LauncherOutcome ensureLauncher(const QString& identifier, const QString& name, const QString& executable,
                               const QImage& icon) {
    LauncherOutcome outcome;
    const QString iconPath = launcherIconPath(identifier);
    if (!QFileInfo(iconPath).isFile()) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        icon.save(&buffer, "PNG");
        // Without its icon the launcher still starts Orvalin.
        if (QDir().mkpath(QFileInfo(iconPath).absolutePath()))
            writeFileAtomically(iconPath, png);
    }
    const QString path = launcherPath(identifier);
    const auto existing = FileRead::whole(path);
    std::optional<QString> program;
    if (existing)
        program = execProgram(*existing);
    if (program && *program == executable)
        return outcome;
    if (const auto error = writeEntry(path, launcherEntry(name, executable, iconPath))) {
        outcome.error = error;
        return outcome;
    }
    outcome.change = existing ? LauncherOutcome::Change::putRight : LauncherOutcome::Change::written;
    outcome.before = program.value_or(QString());
    return outcome;
}

} // namespace LoginItem
