#pragma once
// Where the user was when a memo began: the front application, its window title and, for a known browser,
// the front tab's address and title (asked by script, in the background).

#if __has_include("foundation/Item.h")
#include "foundation/Item.h"
#else
#include <QString>
#include <optional>
// The memo record's context value, until the memo record joins this tree.
struct SourceContext {
    std::optional<QString> app;
    std::optional<QString> bundleId;
    std::optional<QString> title;
    std::optional<QString> url;
    static SourceContext empty() { return {}; }
    bool operator==(const SourceContext&) const = default;
};
#endif

#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace BrowserKind {

inline const QSet<QString> safari{QStringLiteral("com.apple.Safari"),
                                  QStringLiteral("com.apple.SafariTechnologyPreview")};
inline const QSet<QString> chromium{QStringLiteral("com.google.Chrome"),
                                    QStringLiteral("com.google.Chrome.beta"),
                                    QStringLiteral("com.google.Chrome.canary"),
                                    QStringLiteral("com.microsoft.edgemac"),
                                    QStringLiteral("com.naver.whale"),
                                    QStringLiteral("com.brave.Browser"),
                                    QStringLiteral("company.thebrowser.Browser"),
                                    QStringLiteral("com.vivaldi.Vivaldi")};

bool isBrowser(const std::optional<QString>& bundleId);
// The script that asks that browser for its front tab; none for any identifier outside the two sets.
std::optional<QString> script(const QString& bundleId);

} // namespace BrowserKind

// Reads a browser's reply: the address, a line feed, the title (which may hold more line feeds).
std::pair<std::optional<QString>, std::optional<QString>>
parseBrowserResult(const std::optional<QString>& reply);

namespace ContextCapture {

// The front application's name, identifier and window title, at once; never this process's own.
SourceContext quick();
// The title of the process's frontmost normal window, cut to 300 characters; none when no window qualifies.
std::optional<QString> windowTitle(int32_t pid);
// Asks the browser for its front tab. Without a script for bundleId: completion(none, none) at once, on the
// caller's thread; otherwise exactly once, later, on the GUI thread.
void browserTab(const std::optional<QString>& bundleId,
                std::function<void(std::optional<QString> url, std::optional<QString> title)> completion);

} // namespace ContextCapture
