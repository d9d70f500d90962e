#include "capture/ScreenshotWatch.h"

#include "capture/DesktopScreenshotMover.h"
#include "capture/FolderWatcher.h"
#include "capture/ScreenshotLocation.h"
#include "capture/ScreenshotName.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "platform/DesktopSession.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int maxArrivals = 20;
// Dot segments and a trailing slash dropped; symbolic links are not resolved.
QString standardized(const QString& path) {
    return QDir::cleanPath(path);
}

// A folder at the path itself, not a link to one.
bool isRealFolder(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder a record notes for the screenshot tool of this login is taken only as the desktop names such a
// folder: an absolute path through no "..", whose own name is that of the folder named now (GNOME Shell names
// it in the language it runs in, which stays for its whole run).
bool namedAsToolFolder(const QString& noted, const QString& now) {
    const QString name = QFileInfo(noted).fileName();
    return QDir::isAbsolutePath(noted) && !noted.split(QLatin1Char('/')).contains(QLatin1String("..")) &&
           !name.isEmpty() && name == QFileInfo(QDir::cleanPath(now)).fileName();
}

QDateTime realNow() {
    return QDateTime::currentDateTimeUtc();
}

// Takes a file out of a watched folder so that its watcher (when it still runs) forgets the name at once.
DesktopScreenshotMover::Leaving leavingFolder(const std::weak_ptr<FolderWatcher>& watch,
                                              const QString& name) {
    return [watch, name](const std::function<int()>& step) {
        const auto watcher = watch.lock();
        return watcher ? watcher->leave(name, step) : step();
    };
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

QString ScreenshotWatch::defaultRecordFile() {
    return Paths::stateHome() + "/" + appFolderName() + QStringLiteral(".watch.json");
}

QString ScreenshotWatch::currentSession() {
    // GNOME Shell reads the pictures folder as it starts: its process is the login whose folder it writes
    // into, until it ends (a restarted shell reads it again). A number is given again only after a reboot.
    const auto shell = DesktopSession::shellProcess({QStringLiteral("gnome-shell")});
    const auto boot = FileRead::whole(QStringLiteral("/proc/sys/kernel/random/boot_id"), nullptr, 4096);
    if (!shell || !boot || boot->trimmed().isEmpty())
        return {};
    return QString::fromLatin1(boot->trimmed()) + ":" + *shell;
}

ScreenshotWatch::ScreenshotWatch()
    : resolveTool([] { return ScreenshotLocation::untoldToolFolder(); }),
      resolve([] { return ScreenshotLocation::currentFolder(); }),
      resolveChosen([] { return ScreenshotLocation::chosenFolder(); }),
      now([] { return QDateTime::currentDateTimeUtc(); }) {}

ScreenshotWatch::~ScreenshotWatch() {
    // Deleting the timer here is safe: it can only fire on this (main) thread.
    fallbackTimer.reset();
}

void ScreenshotWatch::rememberTaken(const QString& file) {
    loadRecord();
    bool changed = watchRecord.remember(file);
    // Taken in where the tool saved it (its folder away, or at a start): it follows the tool's other
    // screenshots into the chosen folder.
    if (const auto into = moveInTarget(file); into && watchRecord.awaitMoveIn(file, *into, realNow())) {
        changed = true;
        scheduleMoveIn();
    }
    if (changed)
        keepRecord();
}

std::optional<QString> ScreenshotWatch::moveInTarget(const QString& file) {
    if (!moveRule) {
        const std::optional<QString> tool = resolveTool ? resolveTool() : std::nullopt;
        const std::optional<QString> chosen = resolveChosen ? resolveChosen() : std::nullopt;
        moveRule = MoveRule{tool, chosen && tool && !ScreenshotLocation::same(*chosen, *tool) ? chosen
                                                                                              : std::nullopt};
    }
    if (!moveRule->tool || !moveRule->into ||
        standardized(QFileInfo(file).absolutePath()) != standardized(*moveRule->tool))
        return std::nullopt;
    return moveRule->into;
}

bool ScreenshotWatch::wasTaken(const QString& file) {
    loadRecord();
    return watchRecord.wasTaken(file);
}

QList<WatchRecord::LeftOver> ScreenshotWatch::leftFromLastRun() {
    if (!recordFile)
        return {};
    loadRecord();
    QList<WatchRecord::LeftOver> left = watchRecord.leftFromLastRun(started);
    left.removeIf([this](const WatchRecord::LeftOver& file) {
        return !isScreenshotFolderNow(QFileInfo(file.file).absolutePath());
    });
    return left;
}

bool ScreenshotWatch::isScreenshotFolderNow(const QString& dir) {
    // The folder screenshots go to, the chosen one and the tool's as the desktop names them now; or one this
    // run watches. Whatever else the record's folders name is not looked in.
    const std::optional<QString> toolNow = resolveTool ? resolveTool() : std::nullopt;
    for (const std::optional<QString>& folderNow :
         {resolve ? std::optional<QString>(resolve()) : std::nullopt,
          resolveChosen ? resolveChosen() : std::nullopt, toolNow, loginToolFolder(toolNow)})
        if (folderNow && !folderNow->isEmpty() && standardized(*folderNow) == standardized(dir))
            return true;
    // The previous folder whose timed watch this run resumes (or resumed) counts as one it watches.
    const auto resumed = watchRecord.resumedFallback(realNow());
    return runFolders.contains(standardized(dir)) ||
           (resumed && standardized(resumed->first) == standardized(dir));
}

QStringList ScreenshotWatch::watchedFolders() {
    loadRecord();
    QStringList folders;
    const auto add = [&folders](const std::optional<QString>& dir) {
        if (dir && !dir->isEmpty() && !folders.contains(standardized(*dir)))
            folders.append(standardized(*dir));
    };
    add(resolve ? std::optional<QString>(resolve()) : std::nullopt);
    const std::optional<QString> toolNow = resolveTool ? resolveTool() : std::nullopt;
    add(toolNow);
    add(loginToolFolder(toolNow));
    for (const QString& dir : std::as_const(runFolders))
        add(dir);
    for (const QString& dir : watchRecord.lastRunFolders())
        if (isScreenshotFolderNow(dir))
            add(dir);
    return folders;
}

void ScreenshotWatch::loadRecord() {
    if (recordFile)
        watchRecord.load(*recordFile);
}

void ScreenshotWatch::keepRecord(bool wait) {
    if (!recordFile)
        return;
    loadRecord();
    WatchRecord::Note note;
    note.watched = !runFolders.isEmpty();
    note.started = started;
    note.folders = QStringList(runFolders.cbegin(), runFolders.cend());
    if (fallbackWatcher && fallbackFolder && fallbackUntil)
        note.fallback = {*fallbackFolder, *fallbackUntil};
    watchRecord.keep(note, wait);
}

std::optional<QDateTime> ScreenshotWatch::sinceFor(const QString& dir) {
    if (const auto went = wentAt.find(standardized(dir)); went != wentAt.end()) {
        const QDateTime since = *went;
        wentAt.erase(went);
        return since;
    }
    // At launch: what was written after this process started. What the last run left is taken in apart
    // (leftFromLastRun), and what was written in between is no new screenshot.
    if (launching && recordFile)
        return started;
    return std::nullopt;
}

void ScreenshotWatch::wentAway(const QString& dir) {
    if (!wentAt.contains(standardized(dir)))
        wentAt.insert(standardized(dir), realNow());
}

std::optional<QString> ScreenshotWatch::loginToolFolder(const std::optional<QString>& now) {
    if (!now || now->isEmpty() || !session || !recordFile)
        return std::nullopt;
    // Asked each time: once the login's shell has ended, its folder is not watched.
    const QString login = session();
    if (login.isEmpty())
        return std::nullopt;
    loadRecord();
    bool changed = false;
    const QString noted = watchRecord.toolFolderOf(
        login, *now, &changed, [&now](const QString& folder) { return namedAsToolFolder(folder, *now); });
    if (changed)
        keepRecord();
    if (ScreenshotLocation::same(noted, *now))
        return std::nullopt;
    return QDir::cleanPath(noted);
}

std::shared_ptr<FolderWatcher> ScreenshotWatch::makeWatcher(const QString& dir) {
    auto made = std::make_shared<FolderWatcher>(dir);
    const FolderWatcher* which = made.get();
    const std::weak_ptr<ScreenshotWatch> weak = weak_from_this();
    made->onSeen = [weak, which](const QString& file, const QDateTime& when) {
        if (const auto self = weak.lock())
            self->seenBy(which, file, when);
    };
    made->onScreenshot = [weak, which](const QString& file, const QDateTime& seen) {
        if (const auto self = weak.lock())
            self->arrivedBy(which, file, seen);
    };
    made->onDropped = [weak](const QString& file) {
        if (const auto self = weak.lock())
            self->dropped(file);
    };
    made->onMoved = [weak](const QString& from, const QString& to) {
        if (const auto self = weak.lock())
            self->moved(from, to);
    };
    made->onFolderGone = [weak, which] {
        if (const auto self = weak.lock())
            self->goneBy(which);
    };
    made->onFolderBack = [weak, which] {
        if (const auto self = weak.lock())
            self->backBy(which);
    };
    made->onFinished = [weak, which] {
        if (const auto self = weak.lock())
            self->finishedBy(which);
    };
    // Once running, a folder started on with a time is one that came back.
    made->sinceEntered = !launching;
    runFolders.insert(standardized(dir));
    // Not there yet: whatever is in it once it is there arrived after now.
    if (!QFileInfo(dir).isDir())
        wentAway(dir);
    return made;
}

std::optional<ScreenshotWatch::Role> ScreenshotWatch::roleOf(const FolderWatcher* which) const {
    if (watcher.get() == which)
        return Role::current;
    if (fallbackWatcher.get() == which)
        return Role::previous;
    if (toolWatcher.get() == which || loginWatcher.get() == which)
        return Role::tool;
    if (returnWatcher.get() == which)
        return Role::chosen;
    for (const auto& [kept, role] : retired)
        if (kept.get() == which)
            return role;
    return std::nullopt;
}

bool ScreenshotWatch::refresh(const QString& reason) {
    loadRecord();
    launching = runFolders.isEmpty() && !folder;
    QString target = resolve();
    // The desktop's tool makes its own folder with its first screenshot, too late for a watcher started now.
    const std::optional<QString> untold = resolveTool ? resolveTool() : std::nullopt;
    // GNOME Shell keeps writing where it wrote at login, whatever the pictures folder became since: that
    // folder is watched too.
    const std::optional<QString> login = loginToolFolder(untold);
    // The folder the user chose is theirs, also where it is the tool's: while it is away it is waited for,
    // never made anew (a folder in its place would keep theirs from coming back).
    const std::optional<QString> chosen = resolveChosen ? resolveChosen() : std::nullopt;
    // A move across file systems that a kill cut short is put right at the start (unless another running copy
    // of the program is making it): its copy not yet in place goes, and an original whose copy is in place.
    if (launching)
        Dispatch::inBackground([] {
            if (const int removed = DesktopScreenshotMover::finishCopiesCutShort())
                log("screenshot move: removed " + QString::number(removed) + " copies cut short");
        });
    moveRule = MoveRule{
        untold, chosen && untold && !ScreenshotLocation::same(*chosen, *untold) ? chosen : std::nullopt};
    // Only a folder the desktop names now is made, never one because the watch's record names it.
    if (!QFileInfo(target).isDir() && !(chosen && ScreenshotLocation::same(*chosen, target)) &&
        ((untold && ScreenshotLocation::same(*untold, target)) ||
         (ScreenshotLocation::tool().kind != ScreenshotToolKind::none &&
          ScreenshotLocation::same(target, ScreenshotLocation::desktop()))))
        QDir().mkpath(target);
    watchChosenReturn(target);
    // The same folder is left alone, unless it was missing when its watcher started, or went since, and is
    // there now (a new user's Desktop or Pictures/Screenshots may be made after launch; a user may clear the
    // folder by removing it, and the screenshot tool makes it anew).
    if (folder && standardized(*folder) == standardized(target) &&
        !(folderWasMissing && isRealFolder(target))) {
        refreshTool(untold);
        refreshLogin(login);
        launching = false;
        keepRecord();
        afterRefresh();
        return false;
    }
    // A folder that came back is not watched through a link put in its place.
    const bool cameBack = folder && standardized(*folder) == standardized(target) && folderWasMissing;
    const std::optional<QDateTime> since = QFileInfo(target).isDir() ? sinceFor(target) : std::nullopt;
    // Let go only once the new one is made: a new watcher is never taken for the one it replaces.
    stopWatcher(true);
    watcher = makeWatcher(target);
    watcher->start(since, !cameBack);
    // Missing, or only a link where a folder was: watched again once a folder is there.
    folderWasMissing = watcher->isAwaiting() || !QFileInfo(target).isDir();
    folder = target;
    log("screenshot watch (" + reason + "): " + target);
    if (fallbackWatcher && fallbackFolder && standardized(*fallbackFolder) == standardized(target))
        stopFallback(QStringLiteral("now the main folder"));
    refreshTool(untold);
    refreshLogin(login);
    // The timed watch of the last run goes on for what is left of it.
    if (launching && !fallbackWatcher)
        if (const auto resumed = watchRecord.resumedFallback(realNow()))
            startFallback(resumed->first, resumed->second / 1000.0);
    launching = false;
    keepRecord();
    afterRefresh();
    return true;
}

void ScreenshotWatch::afterRefresh() {
    if (moveRule && moveRule->tool && moveRule->into) {
        const bool inPlace = !(folder && !folderWasMissing && isRealFolder(*folder) &&
                               ScreenshotLocation::same(*folder, *moveRule->into));
        toolInPlace(inPlace, *moveRule->into, *moveRule->tool);
    } else {
        toolInPlace(false, {}, {});
    }
    moveIn();
}

void ScreenshotWatch::toolInPlace(bool inPlace, const QString& chosen, const QString& tool) {
    if (inPlace && !toolInPlaceOf) {
        toolInPlaceOf = {chosen, tool};
        log("screenshot watch: " + chosen + " is away; screenshots stay in the screenshot tool's folder " +
            tool + " and are moved into it once it is back");
    } else if (!inPlace && toolInPlaceOf) {
        log("screenshot watch: screenshots no longer stay in the screenshot tool's folder " +
            toolInPlaceOf->second + " in place of " + toolInPlaceOf->first);
        toolInPlaceOf.reset();
    }
}

void ScreenshotWatch::watchChosenReturn(const QString& target) {
    const std::optional<QString> chosen = resolveChosen ? resolveChosen() : std::nullopt;
    if (!chosen || ScreenshotLocation::same(*chosen, target) || QFileInfo(*chosen).isDir()) {
        if (returnWatcher) {
            returnWatcher->stop();
            returnWatcher.reset();
            returnFolder.reset();
        }
        return;
    }
    if (returnWatcher && returnFolder && standardized(*returnFolder) == standardized(*chosen))
        return;
    if (returnWatcher)
        returnWatcher->stop();
    returnWatcher = makeWatcher(*chosen);
    returnWatcher->start();
    returnFolder = chosen;
    log("screenshot watch: waiting for " + *chosen + " to be there again");
}

void ScreenshotWatch::refreshTool(const std::optional<QString>& target) {
    // Nothing is moved when the chosen folder is the tool's own.
    if (!target || !folder || ScreenshotLocation::same(*target, *folder)) {
        stopTool();
        return;
    }
    // One that went waits for its folder and is started again when it is back.
    if (!toolWatcher || !toolFolder || standardized(*toolFolder) != standardized(*target)) {
        stopTool();
        // The tool makes its folder with its first screenshot, too late for a watcher started now; made
        // here only where the desktop names it now, never because the watch's record does.
        if (const auto told = resolveTool ? resolveTool() : std::nullopt;
            told && ScreenshotLocation::same(*told, *target))
            QDir().mkpath(*target);
        if (fallbackWatcher && fallbackFolder && standardized(*fallbackFolder) == standardized(*target))
            stopFallback(QStringLiteral("now the screenshot tool's folder"));
        startTool(*target, sinceFor(*target));
        log("screenshot watch: also watching the screenshot tool's folder " + *target + ", moving into " +
            *folder);
    }
}

void ScreenshotWatch::startExtra(std::shared_ptr<FolderWatcher>& watcher, std::optional<QString>& at,
                                 const QString& target, std::optional<QDateTime> since) {
    watcher = makeWatcher(target);
    at = target;
    watcher->start(since, !since.has_value() || launching);
}

void ScreenshotWatch::stopExtra(std::shared_ptr<FolderWatcher>& watcher, std::optional<QString>& at,
                                const QString& what) {
    if (!watcher)
        return;
    // What it saw is still moved and handed on.
    watcher->finish();
    retired.append({watcher, Role::tool});
    log("screenshot watch: stopped watching " + what + " " + at.value_or("-"));
    watcher.reset();
    at.reset();
}

void ScreenshotWatch::startTool(const QString& target, std::optional<QDateTime> since) {
    startExtra(toolWatcher, toolFolder, target, since);
}

void ScreenshotWatch::stopTool() {
    stopExtra(toolWatcher, toolFolder, QStringLiteral("the screenshot tool's folder"));
}

void ScreenshotWatch::refreshLogin(const std::optional<QString>& target) {
    // Not beside a watch of the same folder; never made because the record names it (the shell makes it with
    // its next screenshot, which its watch then finds).
    if (!target || !folder || ScreenshotLocation::same(*target, *folder) ||
        (toolFolder && ScreenshotLocation::same(*target, *toolFolder))) {
        stopLogin();
        return;
    }
    if (loginWatcher && loginFolder && standardized(*loginFolder) == standardized(*target))
        return;
    stopLogin();
    if (fallbackWatcher && fallbackFolder && standardized(*fallbackFolder) == standardized(*target))
        stopFallback(QStringLiteral("now the screenshot tool's folder"));
    startLogin(*target, sinceFor(*target));
    log("screenshot watch: also watching the screenshot tool's folder of this login " + *target);
}

void ScreenshotWatch::startLogin(const QString& target, std::optional<QDateTime> since) {
    startExtra(loginWatcher, loginFolder, target, since);
}

void ScreenshotWatch::stopLogin() {
    stopExtra(loginWatcher, loginFolder, QStringLiteral("the screenshot tool's folder of this login"));
}

void ScreenshotWatch::arrivedInTool(const FolderWatcher* which, const QString& file, const QDateTime& seen) {
    unsettled.remove(file);
    // Beside the tool's folder named now (as the last refresh found it) kept as the one screenshots go to,
    // the login's keeps its own.
    if (moveRule && moveRule->tool && folder && ScreenshotLocation::same(*folder, *moveRule->tool)) {
        arrived(file, seen, Arrival::New);
        return;
    }
    // Moved into the current folder, whose watcher then hands it on like any screenshot saved there.
    // The move may copy across file systems: it is done off the GUI thread.
    if (!folder || ScreenshotLocation::same(QFileInfo(file).absolutePath(), *folder)) {
        arrived(file, seen, Arrival::New);
        return;
    }
    // Its watcher told that the chosen folder went (to the Trash, renamed): nothing is put there meanwhile.
    if (folderWasMissing) {
        log("screenshot watch: " + *folder + " is away; " + QFileInfo(file).fileName() + " stays in " +
            QFileInfo(file).absolutePath());
        // A memo where it lies, moved in with its memo once the folder is there and watched again.
        arrived(file, seen, Arrival::New);
        return;
    }
    const std::weak_ptr<ScreenshotWatch> weak = weak_from_this();
    // Its watcher forgets the name as it leaves: the tool saves its next screenshot of the same second under
    // the first free name, which may be this one again.
    std::weak_ptr<FolderWatcher> told;
    if (toolWatcher.get() == which)
        told = toolWatcher;
    if (loginWatcher.get() == which)
        told = loginWatcher;
    for (const auto& [kept, role] : std::as_const(retired))
        if (kept.get() == which)
            told = kept;
    Dispatch::inBackground([weak, file, seen, to = *folder, told] {
        const std::optional<QString> moved =
            DesktopScreenshotMover::moveFile(file, to, leavingFolder(told, QFileInfo(file).fileName()));
        Dispatch::onMain([weak, file, seen, to, moved] {
            const auto self = weak.lock();
            if (!self)
                return;
            if (moved) {
                if (self->onMoved)
                    self->onMoved(file, *moved);
            } else {
                // Not moved (the folder may have gone as it was): a memo where it lies, that is moved in as
                // the others once the folder is there and watched.
                self->arrived(file, seen, Arrival::New);
            }
        });
    });
}

void ScreenshotWatch::scheduleMoveIn() {
    if (std::exchange(moveInQueued, true))
        return;
    const std::weak_ptr<ScreenshotWatch> weak = weak_from_this();
    Dispatch::onMain([weak] {
        if (const auto self = weak.lock()) {
            self->moveInQueued = false;
            self->moveIn();
        }
    });
}

void ScreenshotWatch::moveIn() {
    // Only into the folder watched now, once it is there and watched: a folder away gets nothing put in it.
    if (!folder || folderWasMissing || !watcher || !watcher->isWatching() || !isRealFolder(*folder))
        return;
    // Only out of the tool's folder as the desktop names it now, whatever the record names.
    const std::optional<QString> toolNow = resolveTool ? resolveTool() : std::nullopt;
    if (!moveRule || !moveRule->tool || !toolNow || !ScreenshotLocation::same(*moveRule->tool, *toolNow))
        return;
    loadRecord();
    const QString to = *folder;
    const QString tool = standardized(*toolNow);
    // The record is trusted no further than the watch: only a screenshot directly in the tool's folder, named
    // there by its bare name, is moved; a path through another folder or ".." is not.
    QList<WatchRecord::MoveIn> due = watchRecord.movesInto(to, realNow());
    due.removeIf([this, &tool](const WatchRecord::MoveIn& entry) {
        const QString name = entry.file.mid(tool.size() + 1);
        return movingFiles.contains(entry.file) || !entry.file.startsWith(tool + QLatin1Char('/')) ||
               name.contains(QLatin1Char('/')) || name == QLatin1String("..") ||
               !ScreenshotName::matches(nfc(name));
    });
    if (due.isEmpty())
        return;
    for (const WatchRecord::MoveIn& entry : std::as_const(due))
        movingFiles.insert(entry.file);
    ++movingIn;
    const std::weak_ptr<ScreenshotWatch> weak = weak_from_this();
    const std::weak_ptr<FolderWatcher> toolWatch =
        toolWatcher && toolFolder && standardized(*toolFolder) == tool ? toolWatcher : nullptr;
    Dispatch::inBackground([weak, due, to, tool, toolWatch] {
        QList<DesktopScreenshotMover::Moved> moved;
        QStringList done;
        int failed = 0;
        // Moved by a run cut short before its memos were written: the same file in the folder it went to, or
        // its copy (another file system) with the same time and size. Looked up once, when one is missing.
        std::optional<QList<std::pair<QString, WatchRecord::Taken>>> placed;
        const auto placedBefore = [&placed, &to](const WatchRecord::Taken& id,
                                                 const QString& named) -> std::optional<QString> {
            if (!placed) {
                placed.emplace();
                const int into =
                    ::open(QFile::encodeName(to).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (DIR* listing = into < 0 ? nullptr : ::fdopendir(into)) {
                    while (const dirent* entry = ::readdir(listing)) {
                        const QString name = QFile::decodeName(entry->d_name);
                        if (ScreenshotName::matches(nfc(name)))
                            if (const auto file = WatchRecord::identityAt(::dirfd(listing), name))
                                placed->append({name, *file});
                    }
                    ::closedir(listing);
                } else if (into >= 0) {
                    ::close(into);
                }
            }
            for (const auto& [name, file] : std::as_const(*placed))
                if (file.device == id.device && file.inode == id.inode)
                    return to + QLatin1Char('/') + name;
            // A copy keeps the time and size, and the name or a numbered one ("base 2.ext").
            const QString base = QFileInfo(nfc(named)).completeBaseName();
            for (const auto& [name, file] : std::as_const(*placed))
                if (file.modifiedNs == id.modifiedNs && file.size == id.size && nfc(name).startsWith(base))
                    return to + QLatin1Char('/') + name;
            return std::nullopt;
        };
        QList<DesktopScreenshotMover::Moved> pointed;
        // Each entry is acted on through the tool's folder held open, by its bare name.
        const int dir = ::open(QFile::encodeName(tool).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (const WatchRecord::MoveIn& entry : due) {
            const QString name = entry.file.mid(tool.size() + 1);
            int error = 0;
            // Only the file that was taken in: one changed, gone or put in its place since stays as it is.
            if (dir < 0 ||
                WatchRecord::identityAt(dir, name) != std::optional<WatchRecord::Taken>(entry.id)) {
                if (dir < 0)
                    continue;
                if (const auto there = placedBefore(entry.id, name))
                    pointed.append({entry.file, *there});
                done.append(entry.file);
            } else if (const auto destination = DesktopScreenshotMover::moveFileAt(
                           dir, name, to, leavingFolder(toolWatch, name), &error)) {
                moved.append({entry.file, *destination});
                done.append(entry.file);
            } else if (!WatchRecord::identityAt(dir, name)) {
                // Gone as it was moved: a start finished an earlier move of it meanwhile.
                if (const auto there = placedBefore(entry.id, name))
                    pointed.append({entry.file, *there});
                done.append(entry.file);
            } else {
                ++failed;
                // The folder gone as it was moved into: tried again once it is back. Without room: tried
                // again at the minute's check, within the day the entry is kept.
                if (isRealFolder(to) && !DesktopScreenshotMover::forWantOfRoom(error))
                    done.append(entry.file);
            }
        }
        if (dir >= 0)
            ::close(dir);
        Dispatch::onMain([weak, due, moved, pointed, done, failed, to] {
            const auto self = weak.lock();
            if (!self)
                return;
            for (const DesktopScreenshotMover::Moved& pair : moved + pointed) {
                // Copied across file systems it is another file: known as the memo it is.
                self->rememberTaken(pair.to);
                self->moved(pair.from, pair.to);
            }
            // The memos are read and written off the GUI thread (the card's own memo follows already); the
            // entries are forgotten only once they are written, so that a run cut short in between leaves
            // them to the next. The files have moved already: a quit waits for the memos to follow.
            auto updated = std::make_shared<int>(0);
            const QList<DesktopScreenshotMover::Moved> both = moved + pointed;
            Dispatch::recordInBackground(
                [updated, both] { *updated = DesktopScreenshotMover::pointMemos(both); },
                [weak, due, moved, done, failed, updated, to] {
                    if (!moved.isEmpty() || failed > 0 || *updated > 0)
                        log(QStringLiteral("screenshot move: %1 moved, %2 failed, %3 memos updated → %4")
                                .arg(moved.size())
                                .arg(failed)
                                .arg(*updated)
                                .arg(to));
                    const auto self = weak.lock();
                    if (!self)
                        return;
                    self->watchRecord.forgetMoveIns(done);
                    self->keepRecord();
                    for (const WatchRecord::MoveIn& entry : due)
                        self->movingFiles.remove(entry.file);
                    // At a quit, what arrived meanwhile is left to the next start, as any screenshot not yet
                    // taken in.
                    if (--self->movingIn > 0 || Dispatch::stopRequested())
                        return;
                    for (const auto& [file, seen] : std::exchange(self->heldBack, {}))
                        self->arrived(file, seen, Arrival::New);
                });
        });
    });
}

void ScreenshotWatch::startFallback(const QString& previous, double duration) {
    stopFallback(QStringLiteral("restart"));
    if (!folder || standardized(previous) == standardized(*folder))
        return;
    // The screenshot tool's folder is watched for good already; a second watcher would hand each file on
    // twice.
    if ((toolWatcher && toolFolder && standardized(previous) == standardized(*toolFolder)) ||
        (loginWatcher && loginFolder && standardized(previous) == standardized(*loginFolder)))
        return;
    startFallbackWatcher(previous, launching ? sinceFor(previous) : std::nullopt);
    fallbackUntil = now().addMSecs(qint64(duration * 1000));

    const std::weak_ptr<ScreenshotWatch> weak = weak_from_this();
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
    keepRecord();
}

void ScreenshotWatch::startFallbackWatcher(const QString& previous, std::optional<QDateTime> since) {
    fallbackWatcher = makeWatcher(previous);
    fallbackFolder = previous;
    fallbackWatcher->start(since, !since.has_value() || launching);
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
        dropUnsettled(fallbackWatcher.get());
    log("screenshot watch: stopped watching old folder " + fallbackFolder.value_or(QStringLiteral("-")) +
        " (" + reason + ")");
    fallbackWatcher.reset();
    fallbackFolder.reset();
    fallbackUntil.reset();
    if (dropping)
        keepRecord();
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

void ScreenshotWatch::stopWatcher(bool finishing) {
    if (!watcher)
        return;
    if (finishing) {
        // What it has seen was saved while this folder was the current one: it is still handed on.
        watcher->finish();
        retired.append({watcher, Role::current});
    } else {
        watcher->stop();
    }
    watcher.reset();
}

void ScreenshotWatch::stopAll() {
    // At quit what is not settled yet is not dropped: its owner keeps it for the next start.
    stopWatcher(false);
    folder.reset();
    if (toolWatcher)
        toolWatcher->stop();
    toolWatcher.reset();
    toolFolder.reset();
    if (loginWatcher)
        loginWatcher->stop();
    loginWatcher.reset();
    loginFolder.reset();
    if (returnWatcher)
        returnWatcher->stop();
    returnWatcher.reset();
    returnFolder.reset();
    for (const auto& [kept, role] : std::as_const(retired))
        kept->stop();
    retired.clear();
    // The timed watch is recorded before it ends, so that the next start resumes it.
    keepRecord(true);
    endFallback(QStringLiteral("quit"), false);
}

void ScreenshotWatch::seenBy(const FolderWatcher* which, const QString& file, const QDateTime& when) {
    const std::optional<Role> role = roleOf(which);
    if (!role || *role == Role::chosen || (*role == Role::previous && !isFallbackActive()))
        return;
    unsettled.insert(file, which);
    if (onSeen)
        onSeen(file, when);
}

void ScreenshotWatch::arrivedBy(const FolderWatcher* which, const QString& file, const QDateTime& seen) {
    switch (roleOf(which).value_or(Role::chosen)) {
    case Role::current:
        if (movingIn > 0)
            heldBack.append({file, seen});
        else
            arrived(file, seen, Arrival::New);
        break;
    case Role::previous:
        arrived(file, seen, Arrival::Old);
        break;
    case Role::tool:
        arrivedInTool(which, file, seen);
        break;
    case Role::chosen:
        dropped(file);
        break;
    }
}

void ScreenshotWatch::goneBy(const FolderWatcher* which) {
    // Only a watcher in use: one let go says nothing of the folders watched now.
    const std::optional<Role> role = roleOf(which);
    if (!role || isRetired(which))
        return;
    wentAway(which->folder);
    if (*role == Role::current) {
        log("screenshot watch: the folder went: " + folder.value_or(QStringLiteral("-")));
        folderWasMissing = true;
        // The tool's screenshots stay in its folder meanwhile.
        if (folder && toolWatcher && toolFolder)
            toolInPlace(true, *folder, *toolFolder);
    } else if (*role == Role::tool) {
        log("screenshot watch: the screenshot tool's folder went: " + which->folder);
    } else if (*role == Role::previous) {
        log("screenshot watch: the old folder went: " + which->folder);
    }
}

void ScreenshotWatch::backBy(const FolderWatcher* which) {
    const std::optional<Role> role = roleOf(which);
    if (!role || isRetired(which))
        return;
    switch (*role) {
    case Role::current:
        refresh(QStringLiteral("folder made again"));
        break;
    case Role::chosen:
        refresh(QStringLiteral("the chosen folder is back"));
        break;
    case Role::tool: {
        // The one that went still hands on what it had seen; the new one takes what arrived since.
        const QString dir = which->folder;
        if (loginWatcher.get() == which) {
            loginWatcher->finish();
            retired.append({loginWatcher, Role::tool});
            startLogin(dir, sinceFor(dir));
            log("screenshot watch: watching the screenshot tool's folder of this login again: " + dir);
            break;
        }
        toolWatcher->finish();
        retired.append({toolWatcher, Role::tool});
        startTool(dir, sinceFor(dir));
        log("screenshot watch: watching the screenshot tool's folder again: " + dir);
        break;
    }
    case Role::previous: {
        const QString dir = which->folder;
        fallbackWatcher->finish();
        retired.append({fallbackWatcher, Role::previous});
        startFallbackWatcher(dir, sinceFor(dir));
        log("screenshot watch: watching the old folder again: " + dir);
        break;
    }
    }
}

bool ScreenshotWatch::isRetired(const FolderWatcher* which) const {
    for (const auto& [kept, role] : retired)
        if (kept.get() == which)
            return true;
    return false;
}

void ScreenshotWatch::finishedBy(const FolderWatcher* which) {
    for (qsizetype i = 0; i < retired.size(); ++i)
        if (retired[i].first.get() == which) {
            dropUnsettled(which);
            retired.removeAt(i);
            return;
        }
}

void ScreenshotWatch::moved(const QString& from, const QString& to) {
    if (const auto it = unsettled.find(from); it != unsettled.end()) {
        const FolderWatcher* which = *it;
        unsettled.erase(it);
        unsettled.insert(to, which);
    }
    if (onMoved)
        onMoved(from, to);
}

void ScreenshotWatch::dropped(const QString& file) {
    if (unsettled.remove(file) && onDropped)
        onDropped(file);
}

void ScreenshotWatch::dropUnsettled(const FolderWatcher* which) {
    QStringList files;
    for (auto it = unsettled.cbegin(); it != unsettled.cend(); ++it)
        if (it.value() == which)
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
