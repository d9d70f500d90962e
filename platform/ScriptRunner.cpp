/*
 * Runs AppleScript source through the osascript tool, found on the search path, or through the
 * runner named in runnerPath, as a child process, and turns its exit into a ScriptResult: the
 * output text on success, otherwise a failure with a message and, where the output ends in a
 * number in parentheses, that error number. A single serial queue for AppleScript work lives for
 * the whole process.
 */
#include "platform/ScriptRunner.h"

#include "platform/ChildProcess.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace ScriptRunner {

std::optional<QString> runner() {
    // A runner set explicitly is used only when it is an executable regular file; the search path
    // is never tried in its place.
    if (!runnerPath.isEmpty()) {
        const QFileInfo info(runnerPath);
        if (info.isFile() && info.isExecutable())
            return runnerPath;
        return std::nullopt;
    }
    const QString found = QStandardPaths::findExecutable(QStringLiteral("osascript"));
    if (found.isEmpty())
        return std::nullopt;
    return found;
}

namespace {

ScriptResult runScript(const QString& source, bool sourceForm) {
    ScriptResult result;
    const std::optional<QString> tool = runner();
    if (!tool) {
        result.failed = true;
        result.errorMessage = QStringLiteral("AppleScript unavailable");
        return result;
    }
    // One "-e" per line: the script goes to the runner as arguments, never through a shell.
    QStringList args;
    // Asks osascript to print results in source form rather than as plain text.
    if (sourceForm)
        args << QStringLiteral("-s") << QStringLiteral("s");
    for (const QString& line : source.split(QLatin1Char('\n')))
        args << QStringLiteral("-e") << line;
    const ChildResult ran = ChildProcess::run(*tool, args, timeoutSeconds);
    QString out = QString::fromUtf8(ran.out);
    // Only one trailing newline is dropped, so output that ends in blank lines keeps the rest of
    // them.
    if (out.endsWith(QLatin1Char('\n')))
        out.chop(1);
    if (!ran.launched) {
        result.failed = true;
        result.errorMessage = ran.launchError;
    } else if (ran.timedOut) {
        result.failed = true;
        result.errorMessage = QStringLiteral("timeout");
    } else if (ran.status != 0) {
        result.failed = true;
        // "…: execution error: Not authorised to send Apple events to Safari. (-1743)"
        static const QRegularExpression number(QStringLiteral("\\((-?\\d+)\\)\\s*$"));
        // Output ending in "(-1743)" gives errorNumber -1743; without such a number the field
        // keeps its default, and the whole trimmed output becomes the message.
        const QRegularExpressionMatch match = number.match(out);
        if (match.hasMatch())
            result.errorNumber = match.captured(1).toInt();
        result.errorMessage = out.trimmed();
    } else {
        result.text = out;
    }
    return result;
}

} // namespace

ScriptResult run(const QString& source) {
    return runScript(source, false);
}

ScriptResult runForSourceForm(const QString& source) {
    return runScript(source, true);
}

} // namespace ScriptRunner

SerialQueue& appleScriptQueue() {
    static SerialQueue* queue =
        new SerialQueue(QStringLiteral("orvalin.applescript")); // kept for the process
    return *queue;
}
