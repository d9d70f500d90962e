#pragma once
// Keeps a folder watcher on the folder screenshots are saved to and, for a while after the location
// changed, a second one on the previous folder, since the system may keep saving there for a bit.
// Lives on the main thread; create it with std::make_shared (watchers and the timer hold it weakly).

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class FolderWatcher;
class QTimer;

class ScreenshotWatch : public std::enable_shared_from_this<ScreenshotWatch> {
public:
    enum class Arrival { New, Old };
    static QString toString(Arrival arrival);
    static std::optional<Arrival> fromString(const QString& text);

    struct ArrivalRecord {
        QString name;
        Arrival from;
    };

    static constexpr double fallbackDuration = 600;

    ScreenshotWatch();
    ~ScreenshotWatch();
    ScreenshotWatch(const ScreenshotWatch&) = delete;
    ScreenshotWatch& operator=(const ScreenshotWatch&) = delete;

    std::shared_ptr<FolderWatcher> watcher;
    std::optional<QString> folder;
    // The folder did not exist when its watcher started, or went since; the next refresh watches it once it
    // is there again.
    bool folderWasMissing = false;
    std::shared_ptr<FolderWatcher> fallbackWatcher;
    std::optional<QString> fallbackFolder;
    std::optional<QDateTime> fallbackUntil;
    std::unique_ptr<QTimer> fallbackTimer;
    // The folder of a desktop tool that cannot be told where to save (GNOME): watched as long as it is not
    // the current folder, and each screenshot there is moved into the current folder, where it is caught.
    std::shared_ptr<FolderWatcher> toolWatcher;
    std::optional<QString> toolFolder;
    std::function<std::optional<QString>()> resolveTool;
    std::function<QString()> resolve;
    std::function<QDateTime()> now;
    std::function<void(const QString& file, const QDateTime& seen)> onScreenshot;
    // A new screenshot as soon as it is seen, before it has settled: the owner keeps it from then on.
    std::function<void(const QString& file, const QDateTime& seen)> onSeen;
    // A screenshot told through onSeen that will not be handed on through onScreenshot: its watcher dropped
    // it, or let it go unsettled (another folder is watched, the old folder's time is up).
    std::function<void(const QString& file)> onDropped;
    QList<ArrivalRecord> arrivals;

    // Makes sure the current folder is watched; true when it started watching a different folder.
    bool refresh(const QString& reason);
    void startFallback(const QString& previous, double duration = fallbackDuration);
    void stopFallback(const QString& reason);
    bool isFallbackActive() const;
    // Stops the current folder's watcher and forgets the folder; the timed watch goes on.
    void stop();
    void stopAll();

private:
    void seen(const QString& file, const QDateTime& when, Arrival from);
    void arrived(const QString& file, const QDateTime& seen, Arrival from);
    void dropped(const QString& file);
    // Drops what the folder's watcher told of and did not hand on: it will not now.
    void dropUnsettled(Arrival from);
    void stopWatcher(bool dropping);
    void endFallback(const QString& reason, bool dropping);
    // Watches the tool's folder (target, when the tool cannot be told) while another folder is chosen.
    void refreshTool(const std::optional<QString>& target);
    void stopTool();
    void arrivedInTool(const QString& file);
    void record(const QString& file, Arrival from);

    // Screenshots told through onSeen and not yet handed on or dropped, with the folder they came to.
    QHash<QString, Arrival> unsettled;
};
