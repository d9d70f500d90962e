#include "capture/ScreenshotWatch.h"

#include "capture/DesktopScreenshotMover.h"
#include "capture/FolderWatcher.h"
#include "capture/ScreenshotLocation.h"
#include "foundation/Log.h"
#include "platform/Dispatch.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

namespace {

constexpr int maxArrivals = 20;

// Dot segments and a trailing slash dropped; symbolic links are not resolved.
QString standardized(const QString& path) {
    return QDir::cleanPath(path);
}

} // namespace

QString ScreenshotWatch::toString(Arrival arrival) {
    return arrival == Arrival::New ? QStringLiteral("new") : QStringLiteral("old");
}

std::optional<ScreenshotWatch::Arrival> ScreenshotWatch::fromString(const QString& text) {
    if (text == QLatin1String("new"))
        return Arrival::New;
    if (text == QLatin1String("old"))
        return Arrival::Old;
    return std::nullopt;
}

ScreenshotWatch::ScreenshotWatch()
    : resolveTool([] { return ScreenshotLocation::untoldToolFolder(); }),
      resolve([] { return ScreenshotLocation::currentFolder(); }),
      now([] { return QDateTime::currentDateTimeUtc(); }) {}

ScreenshotWatch::~ScreenshotWatch() {
    // Deleting the timer here is safe: it can only fire on this (main) thread.
    fallbackTimer.reset();
}

bool ScreenshotWatch::refresh(const QString& reason) {
    const QString target = resolve();
    // The desktop's tool makes its own folder with its first screenshot, too late for a watcher started now.
    const std::optional<QString> untold = resolveTool ? resolveTool() : std::nullopt;
    if (!QFileInfo(target).isDir() && ((untold && ScreenshotLocation::same(*untold, target)) ||
                                       (ScreenshotLocation::tool().kind != ScreenshotToolKind::none &&
                                        ScreenshotLocation::same(target, ScreenshotLocation::desktop()))))
        QDir().mkpath(target);
    // The same folder is left alone, unless it was missing when its watcher started, or went since, and is
    // there now (a new user's Desktop or Pictures/Screenshots may be made after launch; a user may clear the
    // folder by removing it, and the screenshot tool makes it anew).
    if (folder && standardized(*folder) == standardized(target) &&
        !(folderWasMissing && QFileInfo(target).isDir())) {
        refreshTool(untold);
        return false;
    }
    // Screenshots saved into a folder made again before it was watched are new all the same.
    const bool madeAgain = folder && standardized(*folder) == standardized(target) && folderWasMissing;
    // Let go only once the new one is made: a new watcher is never taken for the one it replaces.
    const std::shared_ptr<FolderWatcher> previous = watcher;
    stopWatcher(true);
    const std::weak_ptr<ScreenshotWatch> weak = weak_from_this();
    watcher = std::make_shared<FolderWatcher>(target);
    watcher->onScreenshot = [weak](const QString& file, const QDateTime& seen) {
        if (const auto self = weak.lock())
            self->arrived(file, seen, Arrival::New);
    };
    watcher->onSeen = [weak](const QString& file, const QDateTime& when) {
        if (const auto self = weak.lock())
            self->seen(file, when, Arrival::New);
    };
    watcher->onDropped = [weak](const QString& file) {
        if (const auto self = weak.lock())
            self->dropped(file);
    };
    const FolderWatcher* started = watcher.get();
    watcher->onFolderGone = [weak, started] {
        if (const auto self = weak.lock(); self && self->watcher.get() == started) {
            log("screenshot watch: the folder went: " + self->folder.value_or(QStringLiteral("-")));
            self->folderWasMissing = true;
        }
    };
    watcher->onFolderBack = [weak, started] {
        if (const auto self = weak.lock(); self && self->watcher.get() == started)
            self->refresh(QStringLiteral("folder made again"));
    };
    folderWasMissing = !QFileInfo(target).isDir();
    watcher->start(madeAgain);
    folder = target;
    log("screenshot watch (" + reason + "): " + target);
    if (fallbackWatcher && fallbackFolder && standardized(*fallbackFolder) == standardized(target))
        stopFallback(QStringLiteral("now the main folder"));
    refreshTool(untold);
    return true;
}

void ScreenshotWatch::refreshTool(const std::optional<QString>& target) {
    // Nothing is moved when the chosen folder is the tool's own.
    if (!target || !folder || ScreenshotLocation::same(*target, *folder)) {
        stopTool();
        return;
    }
    if (toolWatcher && toolFolder && standardized(*toolFolder) == standardized(*target) &&
        toolWatcher->isWatching())
        return;
    stopTool();
    QDir().mkpath(*target);
    const std::weak_ptr<ScreenshotWatch> weak = weak_from_this();
    toolWatcher = std::make_shared<FolderWatcher>(*target);
    toolWatcher->onScreenshot = [weak](const QString& file, const QDateTime&) {
        if (const auto self = weak.lock())
            self->arrivedInTool(file);
    };
    if (fallbackWatcher && fallbackFolder && standardized(*fallbackFolder) == standardized(*target))
        stopFallback(QStringLiteral("now the screenshot tool's folder"));
    toolWatcher->start();
    toolFolder = target;
    log("screenshot watch: also watching the screenshot tool's folder " + *target + ", moving into " +
        *folder);
}

void ScreenshotWatch::stopTool() {
    if (!toolWatcher)
        return;
    toolWatcher->stop();
    log("screenshot watch: stopped watching the screenshot tool's folder " + toolFolder.value_or("-"));
    toolWatcher.reset();
    toolFolder.reset();
}

void ScreenshotWatch::arrivedInTool(const QString& file) {
    // Moved into the current folder, whose watcher then hands it on like any screenshot saved there.
    // The move may copy across file systems: it is done off the GUI thread.
    if (folder && !ScreenshotLocation::same(QFileInfo(file).absolutePath(), *folder))
        Dispatch::inBackground([file, to = *folder] { DesktopScreenshotMover::moveFile(file, to); });
}

void ScreenshotWatch::startFallback(const QString& previous, double duration) {
    stopFallback(QStringLiteral("restart"));
    if (!folder || standardized(previous) == standardized(*folder))
        return;
    // The screenshot tool's folder is watched for good already; a second watcher would hand each file on
    // twice.
    if (toolWatcher && toolFolder && standardized(previous) == standardized(*toolFolder))
        return;
    const std::weak_ptr<ScreenshotWatch> weak = weak_from_this();
    fallbackWatcher = std::make_shared<FolderWatcher>(previous);
    fallbackWatcher->onScreenshot = [weak](const QString& file, const QDateTime& seen) {
        if (const auto self = weak.lock())
            self->arrived(file, seen, Arrival::Old);
    };
    fallbackWatcher->onSeen = [weak](const QString& file, const QDateTime& when) {
        if (const auto self = weak.lock(); self && self->isFallbackActive())
            self->seen(file, when, Arrival::Old);
    };
    fallbackWatcher->onDropped = [weak](const QString& file) {
        if (const auto self = weak.lock())
            self->dropped(file);
    };
    fallbackWatcher->start();
    fallbackFolder = previous;
    fallbackUntil = now().addMSecs(qint64(duration * 1000));

    fallbackTimer = std::make_unique<QTimer>();
    fallbackTimer->setSingleShot(true);
    // A coarse timer may fire up to 5% early; the old folder is watched for the whole span.
    fallbackTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(fallbackTimer.get(), &QTimer::timeout, [weak] {
        if (const auto self = weak.lock())
            self->stopFallback(QStringLiteral("time is up"));
    });
    fallbackTimer->start(int(qBound(0.0, duration * 1000, 2.0e9)));
    log("screenshot watch: also watching old folder " + previous + " for " +
        QString::number(qint64(duration / 60)) + " min (fallback)");
}

void ScreenshotWatch::stopFallback(const QString& reason) {
    endFallback(reason, true);
}

void ScreenshotWatch::endFallback(const QString& reason, bool dropping) {
    if (fallbackTimer) {
        fallbackTimer->stop();
        // Possibly inside the timer's own signal: let it go once the event is done.
        fallbackTimer.release()->deleteLater();
    }
    if (!fallbackWatcher)
        return;
    fallbackWatcher->stop();
    if (dropping)
        dropUnsettled(Arrival::Old);
    log("screenshot watch: stopped watching old folder " + fallbackFolder.value_or(QStringLiteral("-")) +
        " (" + reason + ")");
    fallbackWatcher.reset();
    fallbackFolder.reset();
    fallbackUntil.reset();
}

bool ScreenshotWatch::isFallbackActive() const {
    if (!fallbackWatcher || !fallbackUntil)
        return false;
    return now() < *fallbackUntil;
}

void ScreenshotWatch::stop() {
    stopWatcher(true);
    folder.reset();
}

void ScreenshotWatch::stopWatcher(bool dropping) {
    if (!watcher)
        return;
    watcher->stop();
    watcher.reset();
    if (dropping)
        dropUnsettled(Arrival::New);
}

void ScreenshotWatch::stopAll() {
    // At quit what is not settled yet is not dropped: its owner keeps it for the next start.
    stopWatcher(false);
    folder.reset();
    stopTool();
    endFallback(QStringLiteral("quit"), false);
}

void ScreenshotWatch::seen(const QString& file, const QDateTime& when, Arrival from) {
    unsettled.insert(file, from);
    if (onSeen)
        onSeen(file, when);
}

void ScreenshotWatch::dropped(const QString& file) {
    if (unsettled.remove(file) && onDropped)
        onDropped(file);
}

void ScreenshotWatch::dropUnsettled(Arrival from) {
    QStringList files;
    for (auto it = unsettled.cbegin(); it != unsettled.cend(); ++it)
        if (it.value() == from)
            files << it.key();
    for (const QString& file : std::as_const(files))
        dropped(file);
}

void ScreenshotWatch::record(const QString& file, Arrival from) {
    arrivals.append({QFileInfo(file).fileName(), from});
    while (arrivals.size() > maxArrivals)
        arrivals.removeFirst();
}

void ScreenshotWatch::arrived(const QString& file, const QDateTime& seen, Arrival from) {
    const QString where = QFileInfo(file).absolutePath();
    // Handed on below, or dropped with the old folder's watch.
    const bool told = unsettled.remove(file);
    if (from == Arrival::New) {
        log("watcher: arrived in new folder (" + where + ")");
        record(file, from);
        if (onScreenshot)
            onScreenshot(file, seen);
        return;
    }
    if (isFallbackActive()) {
        log("watcher: arrived in old folder (" + where + ")");
        log("WARNING: macOS hasn't picked up the new screenshot location yet (expected " +
            folder.value_or(QStringLiteral("-")) + "); showing the card anyway");
        record(file, from);
        if (onScreenshot)
            onScreenshot(file, seen);
        return;
    }
    if (told && onDropped)
        onDropped(file);
    stopFallback(QStringLiteral("time is up"));
}
