/*
 * Decides whether a file name is a screenshot's: precomposed, not hidden, with a known extension,
 * and a base that equals a fixed or tool-given prefix or continues one after a space or "_". The
 * tool's prefixes are read once.
 */
#include "capture/ScreenshotName.h"

#include "foundation/Text.h"
#include "platform/ScreenshotTool.h"

namespace ScreenshotName {

QStringList toolPrefixes() {
    if (toolPrefixesOverride)
        return *toolPrefixesOverride;
    // Filled on the first call made without an override, then kept; the override is checked first
    // on every call.
    static const QStringList fromTool = [] {
        QStringList prefixes;
        for (const QString& prefix : ScreenshotTool::current().namePrefixes())
            prefixes << nfc(prefix);
        return prefixes;
    }();
    return fromTool;
}

bool matches(const QString& rawName) {
    const QString name = nfc(rawName);
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        return false;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return false;
    if (!extensions.contains(name.mid(dot + 1).toLower()))
        return false;
    const QString base = name.left(dot);
    // KDE's and XFCE's screenshot tools put "_" where the others put a space.
    for (const QStringList& list : {prefixes, toolPrefixes()})
        for (const QString& prefix : list) {
            // "Screenshot_1.png" matches, but "Screenshots.png" does not, since its base
            // "Screenshots" neither equals a prefix nor continues one after a separator.
            if (base == prefix || base.startsWith(prefix + QLatin1Char(' ')) ||
                base.startsWith(prefix + QLatin1Char('_')))
                return true;
        }
    return false;
}

} // namespace ScreenshotName
