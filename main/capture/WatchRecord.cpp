/*
 * Keeps a JSON record of the screenshot watch across runs. It holds the files already taken in (by
 * device, inode, modification time in ns and size), pending move-ins, the watched folders, a
 * fallback folder with its end, a login's tool folder, and marks of how far the last run watched.
 * load reads it into memory, keeping a missing file as an empty record and setting an unparseable
 * one aside. remember, awaitMoveIn and toolFolderOf change that state, and wasTaken, movesInto and
 * leftFromLastRun query it. keep copies the state and has a serial queue encode and write it
 * atomically, waiting only for the final note.
 */
#include "capture/WatchRecord.h"

#include "capture/FolderWatcher.h"
#include "capture/ScreenshotName.h"
#include "foundation/Dates.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/RepeatingFailure.h"
#include "platform/AtomicFile.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// What was seen in the last seconds before a note may not have been looked at: the next start looks again
// (what is a memo already is known as such).
constexpr qint64 stopMarginMs = 5000;

// A record that cannot be written is tried again at each note: told when that starts and when it ends.
RepeatingFailure recordWrites;

// Works out the wall-clock start of pid from /proc/<pid>/stat. The start time, in clock ticks
// since boot, becomes an age against CLOCK_BOOTTIME, and that age is taken from CLOCK_REALTIME.
// Fields are split after the last ')' because the command name inside the parentheses may hold
// spaces.
std::optional<QDateTime> startOfProcess(qint64 pid) {
    const auto stat = FileRead::whole(QStringLiteral("/proc/%1/stat").arg(pid), nullptr, 4096);
    if (!stat)
        return std::nullopt;
    // The +2 skips ") ", so fields[0] is the state and fields[19] is the start time.
    const QList<QByteArray> fields = stat->mid(stat->lastIndexOf(')') + 2).split(' ');
    const long ticks = ::sysconf(_SC_CLK_TCK);
    timespec real{}, boot{};
    // The fields after the name start with the third, the state; the start time is the 22nd.
    if (fields.size() <= 19 || ticks <= 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0 ||
        ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return std::nullopt;
    bool ok = false;
    const qint64 startTicks = fields[19].toLongLong(&ok);
    if (!ok || startTicks < 0)
        return std::nullopt;
    const auto ns = [](const timespec& at) { return qint64(at.tv_sec) * 1000000000 + at.tv_nsec; };
    // With 100 ticks a second, startTicks 5000 is 50 s after boot; at a boot clock of 3600 s the
    // age is 3550 s, and the start is the real time less 3550 s.
    const qint64 ageNs = ns(boot) - startTicks * (1000000000 / ticks);
    // A start later than the boot clock reads as none rather than a start in the future.
    if (ageNs < 0)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch((ns(real) - ageNs) / 1000000, Qt::UTC);
}

// Decimal strings in the order device, inode, modifiedNs, size; identityOf reads that same order
// back.
QJsonArray identityText(const WatchRecord::Taken& file) {
    return {QString::number(file.device), QString::number(file.inode), QString::number(file.modifiedNs),
            QString::number(file.size)};
}

// Only four parts are accepted; text that is not a number reads as 0.
std::optional<WatchRecord::Taken> identityOf(const QJsonArray& parts) {
    if (parts.size() != 4)
        return std::nullopt;
    return WatchRecord::Taken{parts[0].toString().toULongLong(), parts[1].toString().toULongLong(),
                              parts[2].toString().toLongLong(), parts[3].toString().toLongLong()};
}

// Modification time in milliseconds, with the sub-millisecond nanoseconds dropped.
qint64 writtenMs(const struct stat& st) {
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

} // namespace

WatchRecord::WatchRecord() = default;
WatchRecord::~WatchRecord() = default;

// Read once per process; when /proc cannot be read, the time of the first call stands in.
QDateTime WatchRecord::processStart() {
    static const QDateTime started = startOfProcess(::getpid()).value_or(QDateTime::currentDateTimeUtc());
    return started;
}

std::optional<QDateTime> WatchRecord::startOf(qint64 pid) {
    return startOfProcess(pid);
}

// lstat does not follow a symlink, so a link, like any other file that is not regular, has no
// identity.
std::optional<WatchRecord::Taken> WatchRecord::identity(const QString& file) {
    struct stat st {};
    if (::lstat(QFile::encodeName(file).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return Taken{quint64(st.st_dev), quint64(st.st_ino),
                 qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, qint64(st.st_size)};
}

// As identity, but looked up in the open directory dir. An empty name or one holding '/' is
// refused, so the lookup stays one entry inside dir.
std::optional<WatchRecord::Taken> WatchRecord::identityAt(int dir, const QString& name) {
    struct stat st {};
    if (name.isEmpty() || name.contains(QLatin1Char('/')) ||
        ::fstatat(dir, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return std::nullopt;
    return Taken{quint64(st.st_dev), quint64(st.st_ino),
                 qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, qint64(st.st_size)};
}

// Returns at once after a load that settled. A missing file settles the record as empty. A failure
// that FileRead does not lay on the file leaves loaded false, so the next keep reads again. A bad
// file is set aside and the record starts afresh.
void WatchRecord::load(const QString& file) {
    if (loaded)
        return;
    path = file;
    QString why;
    const auto bytes = FileRead::whole(file, &why, maxBytes);
    if (!bytes) {
        const int error = errno;
        if (error == ENOENT) {
            loaded = true;
            return;
        }
        if (error == EISDIR) {
            // Not a file of ours: left where it is; the notes cannot be written until it goes.
            loaded = true;
            log("screenshot watch: " + file + " cannot be read (" + why + "); left as it is");
            return;
        }
        // The log is given once, on the first such failure; toolDUnread stays set after that.
        if (!FileRead::failsForTheFile(error)) {
            // Says nothing of the file: read again before anything is written over it.
            if (!std::exchange(toldUnread, true))
                log("screenshot watch: " + file + " cannot be read now (" + why +
                    "); left as it is and read again later");
            return;
        }
    }
    // Reached also after a read failure that lies with the file: object then stays empty and the
    // file is set aside below.
    loaded = true;
    std::optional<QJsonObject> object;
    if (bytes)
        object = Json::parseObject(*bytes, &why);
    if (!object) {
        // Its list of screenshots taken in may still be wanted: kept for the user before a note replaces it.
        QString moveError;
        if (const auto aside = keepFileAside(file, &moveError))
            log("screenshot watch: " + file + " cannot be read (" + why +
                "); started afresh, kept aside as " + *aside);
        else
            log("screenshot watch: " + file + " cannot be read (" + why +
                "); started afresh, not kept aside (" + moveError + ")");
        return;
    }
    lastWatchedUntil = parseISO(object->value(QStringLiteral("watchedUntil")).toString());
    lastNotedAt = parseISO(object->value(QStringLiteral("notedAt")).toString());
    lastEnded = object->value(QStringLiteral("ended")).toBool();
    lastRunStarted = parseISO(object->value(QStringLiteral("runStarted")).toString());
    // A run watches a few folders: a longer list is not what a run wrote, and only its first are looked in.
    const QJsonArray folders = object->value(QStringLiteral("folders")).toArray();
    QSet<QString> listed;
    qsizetype leftOut = 0;
    // Non-strings, empty names and repeats are skipped before the cap is checked, so ["a", "a",
    // "b"] lists a and b and leaves nothing out.
    for (const QJsonValue& dir : folders) {
        if (!dir.isString() || dir.toString().isEmpty() || listed.contains(dir.toString()))
            continue;
        if (lastFolders.size() >= maxFolders) {
            ++leftOut;
            continue;
        }
        listed.insert(dir.toString());
        lastFolders.append(dir.toString());
    }
    if (leftOut > 0)
        log("screenshot watch: " + file + " names " + QString::number(leftOut) + " folders more than " +
            QString::number(maxFolders) + "; those are not looked in");
    const QJsonObject fallback = object->value(QStringLiteral("fallback")).toObject();
    // The fallback counts only when its folder is a string; an until that does not parse leaves
    // resumedFallback answering none.
    if (fallback.value(QStringLiteral("folder")).isString()) {
        lastFallbackFolder = fallback.value(QStringLiteral("folder")).toString();
        lastFallbackUntil = parseISO(fallback.value(QStringLiteral("until")).toString());
    }
    const QJsonObject tool = object->value(QStringLiteral("toolFolder")).toObject();
    // Both session and folder must be strings, or no tool folder is taken.
    if (tool.value(QStringLiteral("session")).isString() && tool.value(QStringLiteral("folder")).isString()) {
        toolSession = tool.value(QStringLiteral("session")).toString();
        sessionToolFolder = tool.value(QStringLiteral("folder")).toString();
    }
    const QJsonArray list = object->value(QStringLiteral("taken")).toArray();
    // The newest are kept, as a note keeps them.
    for (qsizetype i = std::max<qsizetype>(0, list.size() - maxTaken); i < list.size(); ++i) {
        const QJsonArray parts = list[i].toArray();
        if (parts.size() == 4)
            taken.append({parts[0].toString().toULongLong(), parts[1].toString().toULongLong(),
                          parts[2].toString().toLongLong(), parts[3].toString().toLongLong()});
    }
    // Written by later releases only: an older record has none.
    const QJsonArray moving = object->value(QStringLiteral("moveIn")).toArray();
    // Move-ins get the same cap, and an entry is kept only with an identity, a time that parses
    // and absolute file and target paths.
    for (qsizetype i = std::max<qsizetype>(0, moving.size() - maxTaken); i < moving.size(); ++i) {
        const QJsonObject entry = moving[i].toObject();
        const std::optional<Taken> id = identityOf(entry.value(QStringLiteral("id")).toArray());
        const std::optional<QDateTime> at = parseISO(entry.value(QStringLiteral("taken")).toString());
        const QString file = entry.value(QStringLiteral("file")).toString();
        const QString into = entry.value(QStringLiteral("into")).toString();
        if (id && at && QDir::isAbsolutePath(file) && QDir::isAbsolutePath(into))
            moveIns.append({file, into, *at, *id});
    }
}

// Answers true only for a regular file not yet listed, dropping the oldest entries past maxTaken.
// Because modification time and size are part of the identity, a file rewritten in place counts as
// new.
bool WatchRecord::remember(const QString& file) {
    const std::optional<Taken> id = identity(file);
    if (!id || taken.contains(*id))
        return false;
    taken.append(*id);
    while (taken.size() > maxTaken)
        taken.removeFirst();
    return true;
}

bool WatchRecord::wasTaken(const QString& file) const {
    const std::optional<Taken> id = identity(file);
    return id && taken.contains(*id);
}

// The time left is capped at maxResumedMs; at or past the recorded until there is nothing to
// resume.
std::optional<std::pair<QString, qint64>> WatchRecord::resumedFallback(const QDateTime& now) const {
    if (!lastFallbackFolder || !lastFallbackUntil || now >= *lastFallbackUntil)
        return std::nullopt;
    return std::pair{*lastFallbackFolder, std::min(now.msecsTo(*lastFallbackUntil), maxResumedMs)};
}

// The earlier folder is kept only for the same login and only while usable accepts it; otherwise
// current is adopted and *changed is set to true. It is never set to false, so the caller's
// starting value stands when nothing changed.
QString WatchRecord::toolFolderOf(const QString& login, const QString& current, bool* changed,
                                  const std::function<bool(const QString&)>& usable) {
    // The first folder noted in this login stays its folder.
    if (toolSession == login && sessionToolFolder && usable(*sessionToolFolder))
        return *sessionToolFolder;
    toolSession = login;
    sessionToolFolder = current;
    if (changed)
        *changed = true;
    return current;
}

std::optional<std::pair<QString, QString>> WatchRecord::toolOfLogin() const {
    if (toolSession && sessionToolFolder)
        return std::pair{*toolSession, *sessionToolFolder};
    return std::nullopt;
}

// A file is listed once by identity rather than by path; the oldest entries go past maxTaken.
bool WatchRecord::awaitMoveIn(const QString& file, const QString& into, const QDateTime& now) {
    const std::optional<Taken> id = identity(file);
    if (!id)
        return false;
    for (const MoveIn& entry : std::as_const(moveIns))
        if (entry.id == *id)
            return false;
    moveIns.append({file, into, now, *id});
    while (moveIns.size() > maxTaken)
        moveIns.removeFirst();
    return true;
}

// First drops, for good, entries taken more than moveInForMs from now in either direction. It then
// compares cleaned paths, so "a/./b" and "a/b" match.
QList<WatchRecord::MoveIn> WatchRecord::movesInto(const QString& into, const QDateTime& now) {
    moveIns.removeIf([&now](const MoveIn& entry) {
        return entry.taken.msecsTo(now) > moveInForMs || entry.taken.msecsTo(now) < -moveInForMs;
    });
    QList<MoveIn> due;
    for (const MoveIn& entry : std::as_const(moveIns))
        if (QDir::cleanPath(entry.into) == QDir::cleanPath(into))
            due.append(entry);
    return due;
}

// Compares file strings exactly, without cleaning them.
void WatchRecord::forgetMoveIns(const QStringList& files) {
    const QSet<QString> gone(files.cbegin(), files.cend());
    moveIns.removeIf([&gone](const MoveIn& entry) { return gone.contains(entry.file); });
}

// A record with only watchedUntil 12:00:00 is taken as noted at 12:00:05. As it did not end, its
// end is noteIntervalMs later still, and never later than started.
std::optional<QDateTime> WatchRecord::lastRunEnd(const QDateTime& started) const {
    if (!lastWatchedUntil)
        return std::nullopt;
    // A record of an earlier release holds its mark only, a little before its note, and whether the run
    // ended is not known.
    const QDateTime noted = lastNotedAt.value_or(lastWatchedUntil->addMSecs(stopMarginMs));
    const QDateTime end = lastEnded ? noted : noted.addMSecs(noteIntervalMs);
    return std::min(end, started);
}

QList<WatchRecord::LeftOver> WatchRecord::leftFromLastRun(const QDateTime& started) const {
    QList<LeftOver> left;
    const std::optional<QDateTime> end = lastRunEnd(started);
    // end has a value only when lastWatchedUntil is set; an end not past that mark leaves nothing
    // to look at.
    if (!end || *end <= *lastWatchedUntil)
        return left;
    // What was there before the last run started was no new screenshot to it either.
    const qint64 from = std::max(lastWatchedUntil->toMSecsSinceEpoch(),
                                 lastRunStarted ? lastRunStarted->toMSecsSinceEpoch() : 0);
    const qint64 to = end->toMSecsSinceEpoch();
    QStringList seen;
    for (const QString& folder : lastFolders) {
        // Folders are compared by canonical path, so two spellings of one folder are read once; a
        // folder that no longer resolves is skipped.
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (canonical.isEmpty() || seen.contains(canonical))
            continue;
        seen.append(canonical);
        DIR* dir = ::opendir(QFile::encodeName(folder).constData());
        if (!dir)
            continue;
        while (const dirent* entry = ::readdir(dir)) {
            const QString name = QFile::decodeName(entry->d_name);
            if (!ScreenshotName::matches(name))
                continue;
            const QString file = folder + QLatin1Char('/') + name;
            struct stat st {};
            // Symlinks and anything that is not a regular file are passed over, as identity would
            // pass over them.
            if (::lstat(QFile::encodeName(file).constData(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            const qint64 written = writtenMs(st);
            // Only files written in the window (from, to] and not taken in already count.
            if (written <= from || written > to || wasTaken(file))
                continue;
            left.append({file, QDateTime::fromMSecsSinceEpoch(written, Qt::UTC)});
        }
        ::closedir(dir);
    }
    // Oldest first, by time written.
    std::sort(left.begin(), left.end(),
              [](const LeftOver& a, const LeftOver& b) { return a.written < b.written; });
    return left;
}

// Does nothing before load has given a path. load is called again so that a record that could not
// be read before is read before it is written over. Nothing is written while it stays unread.
void WatchRecord::keep(const Note& note, bool final) {
    if (!path)
        return;
    load(*path);
    if (!loaded)
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Set once, by the first final note of a run that watched; later notes keep that end.
    if (final && note.watched && !endedAt)
        endedAt = now;
    // Only a run that watched moves the marks on; the run's final note stays its end.
    std::optional<QDateTime> until = lastWatchedUntil, noted = lastNotedAt, started = lastRunStarted;
    bool ended = lastEnded;
    if (note.watched) {
        started = note.started;
        noted = endedAt.value_or(now);
        // The mark trails the note by stopMarginMs: noted at 12:00:10 gives watchedUntil 12:00:05.
        until = noted->addMSecs(-stopMarginMs);
        ended = endedAt.has_value();
    }
    // A run that did not watch writes back the folders it loaded.
    const QStringList folders = note.watched ? note.folders : lastFolders;
    // In copies of its own: the record is made into text on the writer's thread, so a take-in of thousands of
    // screenshots does not encode a thousand entries on the GUI thread for each one.
    const QList<Taken> files(taken.cbegin(), taken.cend());
    const QList<MoveIn> moving(moveIns.cbegin(), moveIns.cend());
    // Created on the first keep and reused, so the writes of this record follow one another.
    if (!writer)
        writer = std::make_shared<SerialQueue>(QStringLiteral("orvalin.watch-record"));
    const auto write = [path = *path, until, noted, started, ended, folders, fallback = note.fallback,
                        tool = toolOfLogin(), files, moving] {
        QJsonObject object;
        if (until)
            object.insert(QStringLiteral("watchedUntil"), isoString(*until));
        if (noted)
            object.insert(QStringLiteral("notedAt"), isoString(*noted));
        if (ended)
            object.insert(QStringLiteral("ended"), true);
        if (started && started->isValid())
            object.insert(QStringLiteral("runStarted"), isoString(*started));
        object.insert(QStringLiteral("folders"), QJsonArray::fromStringList(folders));
        if (fallback)
            object.insert(QStringLiteral("fallback"),
                          QJsonObject{{QStringLiteral("folder"), fallback->first},
                                      {QStringLiteral("until"), isoString(fallback->second)}});
        if (tool)
            object.insert(QStringLiteral("toolFolder"),
                          QJsonObject{{QStringLiteral("session"), tool->first},
                                      {QStringLiteral("folder"), tool->second}});
        QJsonArray list;
        for (const Taken& file : files)
            list.append(QJsonArray{QString::number(file.device), QString::number(file.inode),
                                   QString::number(file.modifiedNs), QString::number(file.size)});
        object.insert(QStringLiteral("taken"), list);
        if (!moving.isEmpty()) {
            QJsonArray entries;
            for (const MoveIn& entry : moving)
                entries.append(QJsonObject{{QStringLiteral("file"), entry.file},
                                           {QStringLiteral("into"), entry.into},
                                           {QStringLiteral("taken"), isoString(entry.taken)},
                                           {QStringLiteral("id"), identityText(entry.id)}});
            object.insert(QStringLiteral("moveIn"), entries);
        }
        const QByteArray bytes = Json::Encoder{false, true, true}.encode(Json::fromQt(object));
        // recordWrites reports when writes of this record start failing and when they succeed
        // again; a failed write is tried again only at the next keep.
        recordWrites.attempt("screenshot watch: record " + path, [&] {
            QDir().mkpath(QFileInfo(path).absolutePath());
            const QString why = writeFileAtomically(path, bytes);
            if (!why.isEmpty())
                log("screenshot watch: record not written: " + why);
            return why.isEmpty();
        });
    };
    // One write after another, of a burst a few and the latest always; the final note is waited for.
    if (final)
        writer->sync(write);
    else
        writer->asyncLatest(write);
}
