/*
 * Finds where the user was when a memo began. quick() reads the front X11 window's class name and
 * a title at once and skips this process's own window. browserTab() works only for a browser in
 * the two fixed identifier sets: it runs that browser's script on the script queue and hands the
 * parsed address and title to the completion on the GUI thread. parseBrowserResult splits the
 * script's reply at its first line feed.
 */
#include "capture/SourceContext.h"

#include "foundation/Log.h"
#include "foundation/Text.h"
#include "platform/Dispatch.h"
#include "platform/ScriptRunner.h"
#include "platform/X11Window.h"

#include <QCoreApplication>

#include <unistd.h>

namespace BrowserKind {

bool isBrowser(const std::optional<QString>& bundleId) {
    return bundleId && (safari.contains(*bundleId) || chromium.contains(*bundleId));
}

std::optional<QString> script(const QString& bundleId) {
    // Built only for the fixed identifiers above, so nothing from a window can reach the script text.
    const bool isSafari = safari.contains(bundleId);
    if (!isSafari && !chromium.contains(bundleId))
        return std::nullopt;
    // The script answers an empty text when the browser has no window, which parseBrowserResult
    // turns into no address and no title.
    const QStringList lines{
        QStringLiteral("tell application id \"") + bundleId + QStringLiteral("\""),
        QStringLiteral("  if (count of windows) is 0 then return \"\""),
        isSafari ? QStringLiteral("  set t to current tab of front window")
                 : QStringLiteral("  set t to active tab of front window"),
        isSafari ? QStringLiteral("  return (URL of t) & linefeed & (name of t)")
                 : QStringLiteral("  return (URL of t) & linefeed & (title of t)"),
        QStringLiteral("end tell"),
    };
    return lines.join(QLatin1Char('\n'));
}

} // namespace BrowserKind

std::pair<std::optional<QString>, std::optional<QString>>
parseBrowserResult(const std::optional<QString>& reply) {
    // A missing reply, or one that is only whitespace, gives none for both parts.
    if (!reply || trimmed(*reply).isEmpty())
        return {};
    const int feed = reply->indexOf(QLatin1Char('\n'));
    const QString first = trimmed(feed < 0 ? *reply : reply->left(feed));
    std::optional<QString> url;
    // Any other first line, such as "about:blank", is dropped as an address, but a title on the
    // second part is still kept.
    if (!first.isEmpty() &&
        (first.startsWith(QLatin1String("http://")) || first.startsWith(QLatin1String("https://"))))
        url = first;
    std::optional<QString> title;
    if (feed >= 0) {
        const QString second = trimmed(reply->mid(feed + 1));
        if (!second.isEmpty())
            title = prefixChars(second, 300);
    }
    return {url, title};
}

namespace ContextCapture {

SourceContext quick() {
    SourceContext context;
    const std::optional<X11Window::FrontApplication> front = X11Window::frontApplication();
    // No front window, or one owned by this process, leaves every field empty; a pid of 0 is never
    // compared with getpid().
    if (!front || (front->pid != 0 && front->pid == int64_t(getpid())))
        return context;
    if (!front->className.isEmpty()) {
        context.app = front->className;
        context.bundleId = front->className;
    }
    // With a known pid the title comes only from that process's windows, and front->name is not
    // used even when none of them has a title.
    if (front->pid > 0) {
        context.title = windowTitle(int32_t(front->pid));
    } else if (!trimmed(front->name).isEmpty()) {
        // A window that does not name its process: its own title is all there is.
        context.title = prefixChars(front->name, 300);
    }
    return context;
}

std::optional<QString> windowTitle(int32_t pid) {
    // The first title that is not blank wins, in the order X11Window gives them.
    for (const QString& name : X11Window::windowTitles(pid))
        if (!trimmed(name).isEmpty())
            return prefixChars(name, 300);
    return std::nullopt;
}

void browserTab(const std::optional<QString>& bundleId,
                std::function<void(std::optional<QString>, std::optional<QString>)> completion) {
    const std::optional<QString> source = bundleId ? BrowserKind::script(*bundleId) : std::nullopt;
    // An identifier with no script, or no identifier at all, completes at once on the caller's
    // thread.
    if (!source) {
        completion(std::nullopt, std::nullopt);
        return;
    }
    // The lambda owns copies of the identifier, the script and the completion, so it needs nothing
    // from the caller once browserTab returns.
    appleScriptQueue().async([id = *bundleId, source = *source, completion = std::move(completion)] {
        const ScriptResult result = ScriptRunner::run(source);
        if (result.failed) {
            log(QStringLiteral("context: applescript ") + id + " failed " +
                QString::number(result.errorNumber) + " " + result.errorMessage);
            // This one error number gets a second log line; any failure completes with no address
            // and no title.
            if (result.errorNumber == -1743)
                log(QStringLiteral("context: automation denied for ") + id + "; continuing without url");
            Dispatch::onMain([completion] { completion(std::nullopt, std::nullopt); });
            return;
        }
        const auto [url, title] = parseBrowserResult(result.text);
        Dispatch::onMain([completion, url, title] { completion(url, title); });
    });
}

} // namespace ContextCapture
