#pragma once
// The screenshot watch's record kept between runs ($XDG_STATE_HOME/<edition>.watch.json): until when the
// folders were watched and when the run ended, which folders, the timed watch of the previous folder, the
// screenshot tool's folder of the login, the screenshots taken in and those of the tool's folder waiting for
// the chosen folder. It answers what counts as new at a
// start: what was written after this process started; and once, without a card, what was written before the
// last run ended and never taken in. What was written in between stays as it is.
// Used on the main thread; written on a thread of its own.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class SerialQueue;

class WatchRecord {
public:
    // A file as it lies on disk: the same file is known again after its folder moved away and back.
    struct Taken {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 modifiedNs = 0;
        qint64 size = 0;
        bool operator==(const Taken&) const = default;
    };
    // A screenshot taken in where the screenshot tool saved it while the chosen folder was away (or at a
    // start): moved into that folder once it is watched there, within the day it is remembered.
    struct MoveIn {
        QString file;
        QString into;
        QDateTime taken;
        Taken id;
    };
    // A screenshot written before the last run ended that it never took in.
    struct LeftOver {
        QString file;
        QDateTime written;
    };
    // What the run's watch is now, for a note.
    struct Note {
        bool watched = false;
        QDateTime started; // when the run's process started
        QStringList folders;
        std::optional<std::pair<QString, QDateTime>> fallback;
    };

    // Screenshots remembered as taken in: enough for any folder that comes back within a day.
    static constexpr int maxTaken = 1000;
    // The last run's folders looked in at a start: a run watches a handful (the chosen, the previous, the
    // screenshot tool's).
    static constexpr int maxFolders = 64;
    static constexpr qint64 maxBytes = 1024 * 1024;
    // A running watch notes at least this often (the minute's refresh): after a kill, the run is taken to
    // have run this long after its last note.
    static constexpr qint64 noteIntervalMs = 60 * 1000;
    static constexpr qint64 moveInForMs = 24 * 3600 * 1000;
    // The timed watch of the previous folder resumed at a start goes on no longer than a new one would.
    static constexpr qint64 maxResumedMs = 600 * 1000;

    WatchRecord();
    ~WatchRecord();
    WatchRecord(const WatchRecord&) = delete;
    WatchRecord& operator=(const WatchRecord&) = delete;

    // When this process started: the clock now less the process's age, which the kernel counts on the boot
    // clock (its start in clock ticks after boot). The boot time the kernel gives is in whole seconds, up to
    // a second early.
    static QDateTime processStart();
    static std::optional<QDateTime> startOf(qint64 pid);
    static std::optional<Taken> identity(const QString& file);
    // The same for a name in a folder held open, never through a link.
    static std::optional<Taken> identityAt(int dir, const QString& name);

    // Reads the file once; one that cannot be read is kept aside (a folder in its place is left alone).
    void load(const QString& path);
    bool isLoaded() const { return loaded; }

    // True when the file was not known as taken yet.
    bool remember(const QString& file);
    bool wasTaken(const QString& file) const;
    QStringList lastRunFolders() const { return lastFolders; }

    // The last run's timed watch for what is left of it, and never longer than a new one: the folder and the
    // milliseconds.
    std::optional<std::pair<QString, qint64>> resumedFallback(const QDateTime& now) const;
    // The screenshot tool's folder of this login: the one noted for it, whatever the desktop names now, when
    // `usable` takes it; else `current`, the folder the desktop names now, noted now (then `changed` is set).
    QString toolFolderOf(const QString& login, const QString& current, bool* changed,
                         const std::function<bool(const QString&)>& usable);
    std::optional<std::pair<QString, QString>> toolOfLogin() const;

    // Remembers a screenshot to be moved into `into` (as it is on disk now); false when it is not there or
    // is remembered already.
    bool awaitMoveIn(const QString& file, const QString& into, const QDateTime& now);
    // Those waiting for `into` and remembered for less than a day; the older ones are forgotten.
    QList<MoveIn> movesInto(const QString& into, const QDateTime& now);
    void forgetMoveIns(const QStringList& files);

    // When the last run ended: its final note, or after a kill its last note and the time between two
    // notes; never after `started`.
    std::optional<QDateTime> lastRunEnd(const QDateTime& started) const;
    // Screenshots in the last run's folders written while it watched and before it ended, and not taken in.
    QList<LeftOver> leftFromLastRun(const QDateTime& started) const;

    // Writes a note off the GUI thread (the latest of a burst); `final` as the run's last act, waited for.
    void keep(const Note& note, bool final);

private:
    std::optional<QString> path;
    bool loaded = false;
    bool toldUnread = false;
    std::optional<QDateTime> lastWatchedUntil;
    std::optional<QDateTime> lastNotedAt;
    std::optional<QDateTime> lastRunStarted;
    bool lastEnded = false;
    QStringList lastFolders;
    std::optional<QString> lastFallbackFolder;
    std::optional<QDateTime> lastFallbackUntil;
    std::optional<QString> toolSession;
    std::optional<QString> sessionToolFolder;
    QList<Taken> taken;
    QList<MoveIn> moveIns;
    // The final note, once written: later writes keep it.
    std::optional<QDateTime> endedAt;
    std::shared_ptr<SerialQueue> writer;
};
