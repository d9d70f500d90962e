#include "shell/LoginItem.h"

#include "platform/AtomicFile.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStandardPaths>

#include <functional>

namespace LoginItem {

namespace {

// A desktop file's string escapes, both ways.
QString escapeString(const QString& text) {
    QString escaped;
    for (QChar c : text) {
        if (c == '\\')
            escaped += QStringLiteral("\\\\");
        else if (c == '\n')
            escaped += QStringLiteral("\\n");
        else if (c == '\t')
            escaped += QStringLiteral("\\t");
        else if (c == '\r')
            escaped += QStringLiteral("\\r");
        else
            escaped += c;
    }
    return escaped;
}

QString unescapeString(const QString& value) {
    QString text;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const QChar next = value[++i];
            text += next == 's'   ? QChar(' ')
                    : next == 't' ? QChar('\t')
                    : next == 'n' ? QChar('\n')
                    : next == 'r' ? QChar('\r')
                                  : next;
        } else {
            text += value[i];
        }
    }
    return text;
}

// One argument inside the Exec value (after the string escapes are undone). Inside double quotes ", `, $
// and \ take a backslash, and a literal percent sign is always doubled.
QString execArgument(const QString& argument) {
    QString quoted = QStringLiteral("\"");
    for (QChar c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        else if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + '"';
}

// The Exec value before its string escapes. GLib looks for a first word holding "%%" as it is written and
// finds no such program, so a path with a percent sign is started through env.
QString execText(const QString& executable) {
    return (executable.contains('%') ? QStringLiteral("env ") : QString()) + execArgument(executable);
}

struct ExecWord {
    QString text;
    qsizetype start = 0, end = 0; // its place in the Exec text
    bool fieldCode = false;
};

// The words of an Exec text as the desktop reads them; none when it is not a valid Exec text (an open
// quote, a lone percent sign).
std::optional<QList<ExecWord>> execWords(const QString& text) {
    static const QString fieldCodes = QStringLiteral("fFuUdDnNickvm");
    QList<ExecWord> words;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        ExecWord word;
        word.start = i;
        if (text[i] == '"') {
            for (++i;; ++i) {
                if (i >= text.size())
                    return std::nullopt;
                if (text[i] == '"')
                    break;
                if (text[i] == '\\' && i + 1 < text.size()) {
                    word.text += text[++i];
                } else if (text[i] == '%') {
                    if (i + 1 >= text.size() || text[i + 1] != '%')
                        return std::nullopt;
                    word.text += text[++i];
                } else {
                    word.text += text[i];
                }
            }
            ++i;
        } else {
            for (; i < text.size() && text[i] != ' ' && text[i] != '\t'; ++i) {
                if (text[i] == '"')
                    return std::nullopt;
                if (text[i] == '%') {
                    if (i + 1 >= text.size())
                        return std::nullopt;
                    const QChar code = text[++i];
                    if (code == '%')
                        word.text += code;
                    else if (fieldCodes.contains(code))
                        word.fieldCode = true;
                    else
                        return std::nullopt;
                } else {
                    word.text += text[i];
                }
            }
        }
        word.end = i;
        words.append(word);
    }
    return words;
}

bool isAssignment(const QString& word) {
    const qsizetype equals = word.indexOf('=');
    if (equals <= 0 || word[0].isDigit())
        return false;
    for (qsizetype i = 0; i < equals; ++i)
        if (!(word[i].isLetterOrNumber() || word[i] == '_') || word[i].unicode() > 127)
            return false;
    return true;
}

// The word of the Exec text that names the program: the first, or the first after env and its variables.
std::optional<ExecWord> programWord(const QString& text) {
    const auto words = execWords(text);
    if (!words || words->isEmpty())
        return std::nullopt;
    qsizetype at = 0;
    if (words->first().text == u"env" || words->first().text.endsWith(u"/env")) {
        at = 1;
        while (at < words->size() && isAssignment(words->at(at).text))
            ++at;
    }
    if (at >= words->size() || words->at(at).fieldCode || words->at(at).text.isEmpty())
        return std::nullopt;
    return words->at(at);
}

// The [Desktop Entry] group of an entry, line by line.
struct Entry {
    QStringList lines;
    qsizetype header = -1;
    qsizetype groupEnd = -1; // the first line after the group
    // The line of the key in the group, -1 when it has none.
    qsizetype line(const QString& key) const {
        for (qsizetype i = header + 1; header >= 0 && i < groupEnd; ++i) {
            const qsizetype equals = lines[i].indexOf('=');
            if (equals > 0 && lines[i].left(equals).trimmed() == key)
                return i;
        }
        return -1;
    }
    std::optional<QString> value(const QString& key) const {
        const qsizetype at = line(key);
        if (at < 0)
            return std::nullopt;
        return unescapeString(lines[at].mid(lines[at].indexOf('=') + 1).trimmed());
    }
    bool isTrue(const QString& key) const { return value(key) == QStringLiteral("true"); }
};

Entry readEntry(const QByteArray& bytes) {
    Entry entry;
    entry.lines = QString::fromUtf8(bytes).split('\n');
    for (qsizetype i = 0; i < entry.lines.size(); ++i) {
        const QString line = entry.lines[i].trimmed();
        if (!line.startsWith('['))
            continue;
        if (entry.header >= 0) {
            entry.groupEnd = i;
            break;
        }
        if (line == u"[Desktop Entry]")
            entry.header = i;
    }
    if (entry.header >= 0 && entry.groupEnd < 0) {
        entry.groupEnd = entry.lines.size();
        // New keys go before the file's last line feed.
        while (entry.groupEnd > entry.header + 1 && entry.lines[entry.groupEnd - 1].trimmed().isEmpty())
            --entry.groupEnd;
    }
    return entry;
}

// The program is there to start: a path to a file that can be run, or a name found on the PATH.
bool programPresent(const QString& program) {
    if (program.contains('/')) {
        const QFileInfo info(program);
        return info.isFile() && info.isExecutable();
    }
    return !QStandardPaths::findExecutable(program).isEmpty();
}

// What an earlier version of ours wrote, word for word (an Exec argument without its percent signs doubled):
// such an entry is ours to write anew.
QString earlierExec(const QString& executable) {
    QString quoted;
    for (QChar c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    QString value = "\"" + quoted + "\"";
    return value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

QString earlierLauncherEntry(const QString& executable, const QString& icon) {
    return "[Desktop Entry]\nType=Application\nName=Orvalin\nComment=Screenshots into short memos\nExec=" +
           earlierExec(executable) + "\nIcon=" + QString(icon).replace('\\', QStringLiteral("\\\\")) +
           "\nTerminal=false\nCategories=Utility;\nStartupWMClass=Orvalin\n";
}

QString earlierDesktopEntry(const QString& executable) {
    return "[Desktop Entry]\nType=Application\nName=Orvalin\nComment=Screenshots into short memos\nExec=" +
           earlierExec(executable) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// An entry of ours written whole into its folder, made when missing; nothing, or why not.
std::optional<QString> writeEntry(const QString& path, const QString& entry) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("cannot create ") + QFileInfo(path).absolutePath();
    if (const QString error = writeFileAtomically(path, entry.toUtf8()); !error.isEmpty())
        return error;
    return std::nullopt;
}

// Puts right the entry at path, which holds bytes: see ensureLauncher. earlier(program) is the entry an
// earlier version of ours wrote for that program.
LauncherOutcome mend(const QString& path, const QByteArray& bytes, const QString& executable,
                     const QString& ours, const std::function<QString(const QString&)>& earlier) {
    LauncherOutcome outcome;
    const auto writeOurs = [&](LauncherOutcome::Change change) {
        if (const auto error = writeEntry(path, ours))
            outcome.error = error;
        else
            outcome.change = change;
        return outcome;
    };
    Entry entry = readEntry(bytes);
    // Nothing of a desktop entry in it: nothing of the user's to keep.
    if (entry.header < 0)
        return writeOurs(LauncherOutcome::Change::putRight);
    // Taken off the list by the user.
    if (entry.isTrue(QStringLiteral("Hidden")) || entry.isTrue(QStringLiteral("NoDisplay")))
        return outcome;
    const QString text = QString::fromUtf8(bytes);
    if (text == earlier(executable))
        return writeOurs(LauncherOutcome::Change::renewed);
    const std::optional<QString> exec = entry.value(QStringLiteral("Exec"));
    const std::optional<ExecWord> program = exec ? programWord(*exec) : std::nullopt;
    // GLib looks for a first word with "%%" as it is written, and finds no such program.
    const bool glibFindsIt = program && !(program->start == 0 && program->text.contains('%'));
    if (program && glibFindsIt && (program->text == executable || programPresent(program->text)))
        return outcome;
    if (program) {
        outcome.before = program->text;
        if (text == earlier(program->text))
            return writeOurs(LauncherOutcome::Change::putRight);
    }
    QString newExec;
    // Another program that is there keeps its place (only started through env).
    QString newProgram = executable;
    if (program) {
        if (program->text != executable && programPresent(program->text))
            newProgram = program->text;
        newExec = exec->left(program->start) + execArgument(newProgram) + exec->mid(program->end);
        if (program->start == 0 && newProgram.contains('%'))
            newExec = "env " + newExec;
    } else {
        newExec = execText(executable);
    }
    const QString execLine = "Exec=" + escapeString(newExec);
    const QString tryExecLine = "TryExec=" + escapeString(newProgram);
    qsizetype at = entry.line(QStringLiteral("Exec"));
    if (at >= 0) {
        entry.lines[at] = execLine;
    } else {
        at = entry.groupEnd;
        entry.lines.insert(at, execLine);
        ++entry.groupEnd;
    }
    if (const qsizetype tryAt = entry.line(QStringLiteral("TryExec")); tryAt >= 0)
        entry.lines[tryAt] = tryExecLine;
    else
        entry.lines.insert(at, tryExecLine);
    if (const auto error = writeEntry(path, entry.lines.join('\n'))) {
        outcome.error = error;
        return outcome;
    }
    outcome.change = LauncherOutcome::Change::putRight;
    return outcome;
}

} // namespace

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
    return escapeString(execArgument(argument));
}

QString execValue(const QString& executable) {
    return escapeString(execText(executable));
}

QString desktopEntry(const QString& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Orvalin\n"
           "Comment=Screenshots into short memos\n"
           "TryExec=" +
           escapeString(executable) + "\nExec=" + execValue(executable) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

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

QString launcherEntry(const QString& executable, const QString& icon) {
    // The icon by its path: a name in the icon theme is found only once the desktop rescans the theme. The
    // overview searches the names, comments and keywords of the desktop's language only.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Orvalin\n"
           "Name[ko]=오발린\n"
           "Comment=Screenshots into short memos\n"
           "Comment[ko]=스크린샷을 짧은 메모로\n"
           "Keywords=memo;screenshot;note;capture;Orvalin;\n"
           "Keywords[ko]=메모;스크린샷;캡처;오발린;memo;screenshot;Orvalin;\n"
           "TryExec=" +
           escapeString(executable) + "\nExec=" + execValue(executable) + "\nIcon=" + escapeString(icon) +
           "\n"
           "Terminal=false\n"
           "Categories=Utility;\n"
           // The desktop then counts our windows (X11 class "Orvalin") as this entry's.
           "StartupWMClass=Orvalin\n";
}

std::optional<QString> launcherName(const QString& identifier, const QStringList& languages) {
    const auto bytes = FileRead::whole(launcherPath(identifier));
    if (!bytes)
        return std::nullopt;
    const Entry entry = readEntry(*bytes);
    for (const QString& language : languages)
        if (const auto name = entry.value("Name[" + language + "]"); name && !name->isEmpty())
            return name;
    const auto name = entry.value(QStringLiteral("Name"));
    if (!name || name->isEmpty())
        return std::nullopt;
    return name;
}

std::optional<QString> execProgram(const QByteArray& entry) {
    const std::optional<QString> exec = readEntry(entry).value(QStringLiteral("Exec"));
    if (!exec)
        return std::nullopt;
    const std::optional<ExecWord> program = programWord(*exec);
    if (!program)
        return std::nullopt;
    return program->text;
}

LauncherOutcome ensureLauncher(const QString& identifier, const QString& executable, const QImage& icon) {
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
    const QString ours = launcherEntry(executable, iconPath);
    const auto existing = FileRead::whole(path);
    if (!existing) {
        LauncherOutcome outcome;
        if (const auto error = writeEntry(path, ours))
            outcome.error = error;
        else
            outcome.change = LauncherOutcome::Change::written;
        return outcome;
    }
    return mend(path, *existing, executable, ours,
                [&iconPath](const QString& program) { return earlierLauncherEntry(program, iconPath); });
}

LauncherOutcome mendLoginEntry(const QString& identifier, const QString& executable) {
    const QString path = entryPath(identifier);
    const auto existing = FileRead::whole(path);
    if (!existing || !isEnabled(identifier))
        return {};
    return mend(path, *existing, executable, desktopEntry(executable), earlierDesktopEntry);
}

} // namespace LoginItem
