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

#include <cerrno>
#include <functional>

#include <sys/stat.h>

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

// An entry is read and put right as bytes: what it holds that is not UTF-8 stays as it was. Its text is
// taken one character per byte, so that the desktop file's syntax (all ASCII) is read in place, and a word
// is made text only to name a program.
QString bytewise(const QByteArray& bytes) {
    return QString::fromLatin1(bytes);
}
QString wordText(const QString& bytewiseText) {
    return QString::fromUtf8(bytewiseText.toLatin1());
}
QString asBytewise(const QString& text) {
    return bytewise(text.toUtf8());
}

// The [Desktop Entry] group of an entry, line by line.
struct Entry {
    QList<QByteArray> lines;
    qsizetype header = -1;
    qsizetype groupEnd = -1; // the first line after the group
    // The lines of the key in the group, in their order.
    QList<qsizetype> linesOf(const QByteArray& key) const {
        QList<qsizetype> found;
        for (qsizetype i = header + 1; header >= 0 && i < groupEnd; ++i) {
            const qsizetype equals = lines[i].indexOf('=');
            if (equals > 0 && lines[i].left(equals).trimmed() == key)
                found.append(i);
        }
        return found;
    }
    // The first line of the key in the group, -1 when it has none.
    qsizetype line(const QByteArray& key) const {
        const auto found = linesOf(key);
        return found.isEmpty() ? -1 : found.first();
    }
    // The value of the line, its string escapes undone, one character per byte.
    QString valueAt(qsizetype at) const {
        return unescapeString(bytewise(lines[at].mid(lines[at].indexOf('=') + 1).trimmed()));
    }
    std::optional<QString> value(const QByteArray& key) const {
        const qsizetype at = line(key);
        if (at < 0)
            return std::nullopt;
        return valueAt(at);
    }
    bool isTrue(const QByteArray& key) const { return value(key) == QStringLiteral("true"); }
    // The line at `at` replaced by key=value (value one character per byte), keeping its carriage return.
    void set(qsizetype at, const QByteArray& key, const QString& value) {
        const bool carriageReturn = lines[at].endsWith('\r');
        lines[at] = key + '=' + escapeString(value).toLatin1() + (carriageReturn ? "\r" : "");
    }
};

Entry readEntry(const QByteArray& bytes) {
    Entry entry;
    entry.lines = bytes.split('\n');
    for (qsizetype i = 0; i < entry.lines.size(); ++i) {
        const QByteArray line = entry.lines[i].trimmed();
        if (!line.startsWith('['))
            continue;
        if (entry.header >= 0) {
            entry.groupEnd = i;
            break;
        }
        if (line == "[Desktop Entry]")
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
std::optional<QString> writeEntry(const QString& path, const QByteArray& entry) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("cannot create ") + QFileInfo(path).absolutePath();
    if (const QString error = writeFileAtomically(path, entry); !error.isEmpty())
        return error;
    return std::nullopt;
}
std::optional<QString> writeEntry(const QString& path, const QString& entry) {
    return writeEntry(path, entry.toUtf8());
}

// An Exec value (one character per byte) put right: the program it starts when that is there to start,
// else this one, with the rest of its words as they were; none when it starts a program that is there.
struct ExecRepair {
    QString exec;    // one character per byte
    QString program; // the program it now starts
    QString before;  // the program it started, empty for none
};
std::optional<ExecRepair> repairedExec(const std::optional<QString>& exec, const QString& executable) {
    const std::optional<ExecWord> program = exec ? programWord(*exec) : std::nullopt;
    const QString before = program ? wordText(program->text) : QString();
    // GLib looks for a first word with "%%" as it is written, and finds no such program.
    const bool glibFindsIt = program && !(program->start == 0 && program->text.contains('%'));
    if (program && glibFindsIt && (before == executable || programPresent(before)))
        return std::nullopt;
    ExecRepair repair{{}, executable, before};
    if (!program) {
        repair.exec = asBytewise(execText(executable));
        return repair;
    }
    // Another program that is there keeps its place (only started through env).
    if (before != executable && programPresent(before))
        repair.program = before;
    repair.exec =
        exec->left(program->start) + asBytewise(execArgument(repair.program)) + exec->mid(program->end);
    if (program->start == 0 && repair.program.contains('%'))
        repair.exec = "env " + repair.exec;
    return repair;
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
    if (entry.isTrue("Hidden") || entry.isTrue("NoDisplay"))
        return outcome;
    if (bytes == earlier(executable).toUtf8())
        return writeOurs(LauncherOutcome::Change::renewed);
    const QList<qsizetype> execLines = entry.linesOf("Exec");
    if (!execLines.isEmpty()) {
        // An earlier version's entry whose program is gone is ours to write anew.
        const auto repair = repairedExec(entry.valueAt(execLines.first()), executable);
        if (repair && !repair->before.isEmpty() && bytes == earlier(repair->before).toUtf8()) {
            outcome.before = repair->before;
            return writeOurs(LauncherOutcome::Change::putRight);
        }
    }
    // Each Exec line is put right from its own words; the desktop starts the last.
    std::optional<ExecRepair> last;
    bool changed = false;
    for (const qsizetype at : execLines) {
        const auto repair = repairedExec(entry.valueAt(at), executable);
        if (!repair)
            continue;
        if (!changed)
            outcome.before = repair->before;
        changed = true;
        entry.set(at, "Exec", repair->exec);
        last = repair;
    }
    qsizetype at = execLines.isEmpty() ? -1 : execLines.last();
    if (execLines.isEmpty()) {
        last = repairedExec(std::nullopt, executable);
        changed = true;
        at = entry.groupEnd;
        entry.lines.insert(at, QByteArray());
        entry.set(at, "Exec", last->exec);
        ++entry.groupEnd;
    } else if (changed) {
        // The program the started line names.
        const auto program = programWord(entry.valueAt(at));
        last->program = program ? wordText(program->text) : executable;
    }
    if (!changed)
        return outcome;
    const QString tryExec = asBytewise(last->program);
    if (const qsizetype tryAt = entry.line("TryExec"); tryAt >= 0) {
        entry.set(tryAt, "TryExec", tryExec);
    } else {
        entry.lines.insert(execLines.isEmpty() ? at : execLines.first(), QByteArray());
        entry.set(execLines.isEmpty() ? at : execLines.first(), "TryExec", tryExec);
    }
    if (const auto error = writeEntry(path, entry.lines.join('\n'))) {
        outcome.error = error;
        return outcome;
    }
    outcome.change = LauncherOutcome::Change::putRight;
    return outcome;
}

// The entry at path, read within its bound; nothing when there is none, or, with why in outcome's error,
// when what is there cannot be read (too large, not a file, a link that leads nowhere): that stays as it is.
std::optional<QByteArray> readExisting(const QString& path, LauncherOutcome* outcome) {
    QString why;
    const auto bytes = FileRead::whole(path, &why, maxEntryBytes);
    if (bytes)
        return bytes;
    const int error = errno;
    struct stat info;
    if (error == ENOENT && ::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    if (error == ENOENT)
        why = QStringLiteral("a link that leads nowhere");
    outcome->error = path + " cannot be read (" + why + "); left as it is";
    return std::nullopt;
}

} // namespace

QString entryPath(const QString& identifier) {
    return Paths::configHome() + "/autostart/" + identifier + ".desktop";
}

bool isEnabled(const QString& identifier) {
    const auto bytes = FileRead::whole(entryPath(identifier), nullptr, maxEntryBytes);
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
    const auto bytes = FileRead::whole(launcherPath(identifier), nullptr, maxEntryBytes);
    if (!bytes)
        return std::nullopt;
    const Entry entry = readEntry(*bytes);
    QList<QByteArray> keys;
    for (const QString& language : languages)
        keys.append("Name[" + language.toUtf8() + "]");
    keys.append("Name");
    for (const QByteArray& key : keys)
        if (const auto name = entry.value(key); name && !name->isEmpty())
            return wordText(*name);
    return std::nullopt;
}

std::optional<QString> execProgram(const QByteArray& entry) {
    // The desktop starts the last Exec line of the group.
    const Entry read = readEntry(entry);
    const QList<qsizetype> execLines = read.linesOf("Exec");
    if (execLines.isEmpty())
        return std::nullopt;
    const std::optional<ExecWord> program = programWord(read.valueAt(execLines.last()));
    if (!program)
        return std::nullopt;
    return wordText(program->text);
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
    LauncherOutcome outcome;
    const auto existing = readExisting(path, &outcome);
    if (!existing) {
        if (outcome.error)
            return outcome;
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
    LauncherOutcome outcome;
    const auto existing = readExisting(path, &outcome);
    if (!existing || !isEnabled(identifier))
        return outcome;
    return mend(path, *existing, executable, desktopEntry(executable), earlierDesktopEntry);
}

} // namespace LoginItem
