#pragma once
// Keeps imported Apple notes current in the background: re-imports the folders the user chose, reading
// only notes changed since the last sync (with two minutes of overlap), on the AppleScript queue. Asked by
// the half-hourly timer, after a wake and before the daily summary.

#include "imports/NotesSource.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>

class NotesSync {
public:
    static constexpr double interval = 1800.0;
    // The overlap of consecutive sync windows, in seconds.
    static constexpr int overlap = 120;

    NotesSync();

    // Where a sync reads; each sync takes the source held when its work starts.
    std::shared_ptr<NotesSource> source;
    // The clock; a sync's window ends at the moment it was asked for.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };

    // The stored choices allow a sync (without regard to one running).
    bool isEnabled() const;
    // Starts a sync when enabled and none is running. The completion runs exactly once: at once on the
    // calling thread when nothing starts, else on the main thread after the sync has ended.
    void syncIfEnabled(const QString& reason, std::function<void()> completion = {});
    bool isRunning() const { return *running; }

private:
    std::shared_ptr<bool> running = std::make_shared<bool>(false); // main thread only
};
