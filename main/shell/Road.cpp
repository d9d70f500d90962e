// The screenshot-to-memo road: a new screenshot becomes a photo-only memo at once, the card asks for words
// or a voice, and the card's one outcome is saved into the same memo with the road's only journal line.
// Everything here runs on the GUI thread.

#include "shell/AppDelegate.h"

#include "browser/Archive.h"
#include "browser/DetailWindow.h"
#include "capture/FolderWatcher.h"
#include "capture/SourceContext.h"
#include "capture/Transcriber.h"
#include "foundation/AttachRule.h"
#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/RepeatingFailure.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/AudioFile.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "platform/FileTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace {

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

std::optional<QImage> thumbnailOf(const Item& memo) {
    const auto path = memo.photoURL();
    if (!path)
        return std::nullopt;
    // Through the one reader: whatever stands in the photo's place never holds the GUI thread.
    const auto file = FileRead::device(*path);
    if (!file)
        return std::nullopt;
    QImage image;
    if (!image.load(file.get(), nullptr))
        return std::nullopt;
    return image;
}

// The user's own live memo of that id, looked up in the index (a take-in of many waiting texts never goes
// through every memo for each).
std::optional<Item> storedMemo(const QString& id) {
    std::optional<Item> stored = Store::index().find(id);
    if (stored && (stored->removedAt || stored->isExternal()))
        stored.reset();
    return stored;
}

// Whether a memo already holds the card's words or recording that wait for it.
bool holdsAlready(const Item& stored, const Recovery::Text& waiting) {
    if (waiting.field == QLatin1String("voice"))
        return stored.kind == ItemKind::voice &&
               stored.voiceFile == std::optional<QString>(QFileInfo(waiting.text).fileName());
    return stored.kind == ItemKind::text && stored.text == std::optional<QString>(waiting.text);
}

// A screenshot not taken in is tried again every minute: what the store tells of it, when that starts and
// ends.
RepeatingFailure screenshotRetries;
// A recovery file read again each minute while it cannot be read.
RepeatingFailure keptReads;
// The fewest entries the take-in of a recovery file writes down as done at once.
constexpr qsizetype keptBatch = 64;

// Entries of one kind told in one line, the first's, with their count: a recovery file of many entries
// never fills the log with a line each, nor rotates away the lines of the start.
class Tally {
public:
    void add(const QString& line) {
        if (count++ == 0)
            first = line;
    }
    void tell() const {
        if (count == 1)
            log(first);
        else if (count > 1)
            log(first + " (the first of " + QString::number(count) + ")");
    }

private:
    qsizetype count = 0;
    QString first;
};

// What makes two waiting texts the same, as one value.
QString textKey(const Recovery::Text& text) {
    return text.memo.id + "\n" + text.field + "\n" + text.text;
}

// A memo made of this very file (its identity on disk, not its name) among the newest memos. The index lists
// memos oldest first: only those made after the file was written (give or take its settling) are looked at.
bool photoOfRecentMemo(const QString& file) {
    struct stat shot {};
    if (::lstat(QFile::encodeName(file).constData(), &shot) != 0 || !S_ISREG(shot.st_mode))
        return false;
    const QDateTime since =
        QDateTime::fromMSecsSinceEpoch(qint64(shot.st_mtim.tv_sec) * 1000, Qt::UTC).addSecs(-60);
    const ItemList all = Store::loadAll(true, true);
    for (qsizetype i = all.size() - 1; i >= 0; --i) {
        const Item& memo = all[i];
        if (memo.created() < since)
            break;
        if (!memo.hasPhoto())
            continue;
        struct stat photo {};
        const auto path = memo.photoURL();
        if (path && ::stat(QFile::encodeName(*path).constData(), &photo) == 0 &&
            photo.st_dev == shot.st_dev && photo.st_ino == shot.st_ino)
            return true;
    }
    return false;
}

// What a waiting text comes to, decided from the disk alone (any thread), before anything is written.
struct WaitingCheck {
    enum class Kind {
        write,         // into its memo, or a new one when that is gone
        writeNew,      // its memo folder is no memo folder here: the words go into a new memo
        recordingGone, // nothing can hold it any more
        voiceOutside,  // a voice that stays in the recovery file, by the three kinds below
        voiceNotMemoFolder,
        recordingUnusable,
    };
    Kind kind = Kind::write;
    QString line;  // what is told of it
    QString where; // writeNew: why not into its memo folder
    bool staysKept() const { return kind >= Kind::voiceOutside; }
};

// A waiting voice's recording is used only where a card records one: a regular file (not a link) by the
// recording's name, in its memo's own folder as the kernel reaches both, a folder whose own record names that
// memo (not another memo's).
bool recordingInItsFolder(const QString& recording, const QString& folder, const QString& id) {
    struct stat st {};
    if (QFileInfo(recording).fileName() != ItemFile::voice ||
        ::lstat(QFile::encodeName(recording).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const std::optional<Item> own = Store::readMetaRaw(folder);
    if (!own || own->id != id)
        return false;
    const QString inside = resolvedPath(QFileInfo(recording).absolutePath());
    return !inside.isEmpty() && inside == resolvedPath(folder);
}

WaitingCheck checkWaiting(const Recovery::Text& waiting) {
    const QString& id = waiting.memo.id;
    const QString& dir = waiting.memo.dir;
    const bool voice = waiting.field == QLatin1String("voice");
    if (voice && !QFileInfo::exists(waiting.text))
        return {WaitingCheck::Kind::recordingGone,
                QStringLiteral("item ") + id + ": waiting recording is gone; nothing to save",
                {}};
    // What waits never writes outside the data folder, wherever its memo's path leads (through a link or
    // ".."), nor into a folder of the store that holds no one memo (the data folder, the journal's, a day's):
    // a recording there stays where it is, and words go into a new memo here.
    if (!liesInside(dir, dataDir())) {
        if (voice)
            return {WaitingCheck::Kind::voiceOutside,
                    QStringLiteral("item ") + id + ": memo folder " + dir +
                        " lies outside the data folder; its waiting voice is not written there and stays in "
                        "the recovery file",
                    {}};
        return {WaitingCheck::Kind::writeNew, {}, QStringLiteral("lies outside the data folder")};
    }
    if (!Store::isOwnMemoFolder(dir)) {
        if (voice)
            return {WaitingCheck::Kind::voiceNotMemoFolder,
                    QStringLiteral("item ") + id + ": memo folder " + dir +
                        " is not a memo folder of the store; its waiting voice is not written there and "
                        "stays in the recovery file",
                    {}};
        return {WaitingCheck::Kind::writeNew, {}, QStringLiteral("is not a memo folder of the store")};
    }
    if (voice && !recordingInItsFolder(waiting.text, dir, id))
        return {WaitingCheck::Kind::recordingUnusable,
                QStringLiteral("item ") + id + ": waiting recording " + waiting.text +
                    " is not a regular file in its memo's folder; it is not used and stays in the recovery "
                    "file",
                {}};
    return {};
}

// Each waiting text of one pass that comes to nothing now, told once per kind.
struct CheckTally {
    Tally recordingGone, voiceOutside, voiceNotMemoFolder, recordingUnusable;
    void add(const WaitingCheck& check) {
        switch (check.kind) {
        case WaitingCheck::Kind::recordingGone:
            recordingGone.add(check.line);
            break;
        case WaitingCheck::Kind::voiceOutside:
            voiceOutside.add(check.line);
            break;
        case WaitingCheck::Kind::voiceNotMemoFolder:
            voiceNotMemoFolder.add(check.line);
            break;
        case WaitingCheck::Kind::recordingUnusable:
            recordingUnusable.add(check.line);
            break;
        default:
            break;
        }
    }
    void tell() const {
        recordingGone.tell();
        voiceOutside.tell();
        voiceNotMemoFolder.tell();
        recordingUnusable.tell();
    }
};

// Kept screenshots made memos in one turn of the event loop: a long take-in never holds the GUI thread.
constexpr qsizetype keptSlice = 32;

} // namespace

struct AppDelegate::WaitingTally {
    CheckTally checks;
    Tally inItsMemo;
    void tell() const {
        checks.tell();
        inItsMemo.tell();
    }
};

// One reading of the recovery file, off the GUI thread: what it holds, checked against the disk; the GUI
// thread then only joins the result to what waits and makes the memos.
struct AppDelegate::KeptTakeIn {
    // Given on the GUI thread.
    std::optional<QStringList> only;
    QStringList watched;
    QList<WatchRecord::LeftOver> leftOvers;
    QSet<QString> knownTexts, knownShots;
    // Found.
    QStringList unread;
    QList<Recovery::Text> texts;
    // Keys of the texts above that stay in the recovery file (told already).
    QSet<QString> staying;
    QList<ArrivedScreenshot> toTake;
};

void AppDelegate::screenshotSeen(const QString& file, const QDateTime& seen) {
    if (recoveredFiles.contains(file) || keptArrival(file) || alreadyMemo(file))
        return;
    // Where it arrived is taken now, and its time is when the folder told of it: settling takes a while, and
    // more so in a burst.
    keepArrival({file, seen, quickContext(), seen});
}

void AppDelegate::screenshotMoved(const QString& from, const QString& to) {
    // A memo made of it already (its card still up) follows it, so that saving the card keeps the new place.
    if (pendingItem && pendingItem->photoOriginalPath == std::optional<QString>(from))
        pendingItem->photoOriginalPath = to;
    // Kept under its new place, with the time and context of its arrival; told of there already, the
    // first arrival wins.
    std::optional<ArrivedScreenshot> kept = keptArrival(from);
    if (!kept)
        return;
    waiting.screenshots.removeIf(
        [&](const Recovery::Screenshot& shot) { return shot.file == from || shot.file == to; });
    kept->file = to;
    keepArrival(*kept);
}

bool AppDelegate::alreadyMemo(const QString& file) {
    // Found so also after a folder moved away and back: its photo is the file itself wherever the store
    // could link it.
    return screenshotWatch->wasTaken(file) || photoOfRecentMemo(file);
}

void AppDelegate::screenshotDropped(const QString& file) {
    // One handed on and not yet taken in waits for its next try.
    for (const ArrivedScreenshot& shot : std::as_const(notTakenIn))
        if (shot.file == file)
            return;
    forgetArrival(file);
}

void AppDelegate::screenshotArrived(const QString& file, const QDateTime& seen) {
    if (recoveredFiles.contains(file)) {
        log(QStringLiteral("photo: ") + QFileInfo(file).fileName() + " was taken in from the last run");
        return;
    }
    if (alreadyMemo(file)) {
        // A folder moved away and back, or the same file told again: one memo per screenshot.
        log(QStringLiteral("photo: ") + QFileInfo(file).fileName() + " is a memo already");
        forgetArrival(file);
        return;
    }
    const std::optional<ArrivedScreenshot> kept = keptArrival(file);
    const ArrivedScreenshot shot = kept.value_or(ArrivedScreenshot{file, seen, quickContext(), now()});
    if (!kept)
        keepArrival(shot);
    if (screenshotRetries.attempt("photo: " + QFileInfo(file).fileName(), [&] { return takeIn(shot); }))
        forgetArrival(file);
    else
        waitToTakeIn(shot);
}

std::optional<AppDelegate::ArrivedScreenshot> AppDelegate::keptArrival(const QString& file) const {
    for (const Recovery::Screenshot& kept : waiting.screenshots)
        if (kept.file == file)
            return ArrivedScreenshot{kept.file, kept.seen, kept.context, kept.at};
    return std::nullopt;
}

void AppDelegate::keepArrival(const ArrivedScreenshot& shot) {
    waiting.screenshots.append({shot.file, shot.seen, shot.at, shot.context});
    keepWaiting();
}

void AppDelegate::forgetArrival(const QString& file) {
    const auto removed =
        waiting.screenshots.removeIf([&file](const Recovery::Screenshot& kept) { return kept.file == file; });
    if (removed)
        keepWaiting();
}

void AppDelegate::keepWaiting() {
    waitingKeeper.keepSoon(waiting);
}

bool AppDelegate::takeIn(const ArrivedScreenshot& shot) {
    const QString& file = shot.file;
    const QDateTime& seen = shot.seen;
    const SourceContext& context = shot.context;
    Item memo = Store::newItem(shot.at, ItemKind::photoOnly, context, LinkStrength::strong);
    const bool attached = Store::attachPhoto(memo, file);
    // The road keeps its own copy; the store resolves the folder from the recorded one at every use.
    if (!attached || !Store::writeMeta(memo).ok()) {
        // No photo or no record, no memo: the folder made for it goes again, and the screenshot waits until
        // it can be taken in.
        if (const auto photo = memo.photoURL(); attached && photo)
            QFile::remove(*photo);
        Store::removeIfEmpty(memo.dirURL());
        return false;
    }
    screenshotWatch->rememberTaken(file);
    log(QStringLiteral("context: app=") + context.app.value_or(QStringLiteral("-")) +
        " id=" + context.bundleId.value_or(QStringLiteral("-")) +
        " title=" + (context.title ? QStringLiteral("yes") : QStringLiteral("none")));

    if (!isDemo() && BrowserKind::isBrowser(context.bundleId)) {
        QPointer<AppDelegate> self(this);
        const QString id = memo.id;
        browserTab(context.bundleId, [self, id](std::optional<QString> url, std::optional<QString> title) {
            if (self)
                self->applyBrowserTab(id, url, title);
        });
    }

    if (shot.recovered) {
        // From the last run: the memo it would have been, without a card asking for words now.
        finalize(memo, CardOutcome::dismissed());
        return true;
    }
    const std::optional<QImage> thumb = thumbnailOf(memo);
    const QDateTime modified = QFileInfo(file).lastModified();
    if (modified.isValid()) {
        const QDateTime at = now();
        log(QStringLiteral("timing: file ") + QFileInfo(file).fileName() + " mtime→card " +
            QString::number(modified.msecsTo(at)) + "ms, seen→card " + QString::number(seen.msecsTo(at)) +
            "ms");
    }

    if (card->isBusy()) {
        log(QStringLiteral("card busy (") + toString(card->state()) +
            "); new screenshot saved photo-only without a card");
        finalize(memo, CardOutcome::dismissed());
        return true;
    }
    presentCard(memo, thumb, std::nullopt);
    return true;
}

void AppDelegate::waitToTakeIn(const ArrivedScreenshot& shot) {
    if (!QFileInfo::exists(shot.file)) {
        forgetArrival(shot.file);
        return;
    }
    for (const auto& waiting : std::as_const(notTakenIn))
        if (waiting.file == shot.file)
            return;
    notTakenIn.append(shot);
    log(QStringLiteral("photo: ") + QFileInfo(shot.file).fileName() +
        " could not be taken in; it is tried again in a minute");
    if (notTakenIn.size() == 1 && services.notify)
        services.notify(T(TODO_COPY(QStringLiteral("스크린샷을 메모로 만들 자리가 없어요. "
                                                   "공간이 생기면 다시 만들어요")),
                          TODO_COPY(QStringLiteral("No room to make a memo of the screenshot. It is made "
                                                   "once there is space again."))));
}

void AppDelegate::retryScreenshots() {
    const auto waiting = std::exchange(notTakenIn, {});
    for (const ArrivedScreenshot& shot : waiting) {
        const QString name = QFileInfo(shot.file).fileName();
        if (!QFileInfo::exists(shot.file)) {
            log(QStringLiteral("photo: ") + name + " is gone before it could be taken in");
            forgetArrival(shot.file);
            continue;
        }
        if (!screenshotRetries.attempt("photo: " + name, [&] { return takeIn(shot); })) {
            notTakenIn.append(shot); // the user was told the first time
        } else {
            log(QStringLiteral("photo: ") + name + " taken in on a later try");
            forgetArrival(shot.file);
        }
    }
}

void AppDelegate::holdOutcome(const Item& memo, const CardOutcome& outcome, bool wasSaved, bool tell) {
    if (outcome.kind == CardOutcome::Kind::dismissed)
        return;
    const bool voice = outcome.kind == CardOutcome::Kind::voice;
    waiting.texts.append({memo, voice ? QStringLiteral("voice") : QStringLiteral("card"),
                          voice ? outcome.voiceURL : outcome.text, wasSaved});
    keepWaiting();
    log(QStringLiteral("item ") + memo.id + ": card let go without room; saved once there is room");
    if (tell && services.notify)
        services.notify(T(TODO_COPY(QStringLiteral("저장할 자리가 없어 메모를 따로 두었어요. "
                                                   "공간이 생기면 저장해요")),
                          TODO_COPY(QStringLiteral("No room to save the memo; it is kept aside and saved "
                                                   "once there is space."))));
}

void AppDelegate::retryTexts() {
    if (waiting.texts.isEmpty())
        return;
    const auto texts = std::exchange(waiting.texts, {});
    WaitingTally tally;
    for (const Recovery::Text& text : texts)
        if (!writeWaiting(text, tally))
            waiting.texts.append(text);
    tally.tell();
    if (waiting.texts.size() != texts.size())
        keepWaiting();
}

bool AppDelegate::writeWaiting(const Recovery::Text& waitingText, WaitingTally& tally) {
    const Item& recorded = waitingText.memo;
    const QString& field = waitingText.field;
    const bool fromCard = field == QLatin1String("card") || field == QLatin1String("voice");
    // A voice that stays in the recovery file was told of when it was read: nothing to look at again.
    if (voicesOutside.contains(textKey(waitingText)))
        return false;
    const WaitingCheck check = checkWaiting(waitingText);
    if (check.kind == WaitingCheck::Kind::recordingGone) {
        tally.checks.add(check);
        return true;
    }
    if (check.staysKept()) {
        voicesOutside.insert(textKey(waitingText));
        tally.checks.add(check);
        return false;
    }
    const bool outside = check.kind == WaitingCheck::Kind::writeNew;
    std::optional<Item> stored = outside ? std::nullopt : storedMemo(recorded.id);
    if (stored && Store::isGone(*stored))
        stored.reset();
    if (stored && fromCard && holdsAlready(*stored, waitingText)) {
        // Written just before the last run ended, which left it listed: not a second journal line or mail.
        tally.inItsMemo.add(QStringLiteral("item ") + recorded.id + ": waiting " + field +
                            " is in its memo already");
        return true;
    }
    if (stored && fromCard) {
        Item memo = *stored;
        memo.linkStrength = recorded.linkStrength;
        const CardOutcome outcome = field == QLatin1String("voice") ? CardOutcome::makeVoice(waitingText.text)
                                                                    : CardOutcome::makeText(waitingText.text);
        if (!finalize(memo, outcome, waitingText.wasSaved))
            return false;
        log(QStringLiteral("item ") + recorded.id + ": waiting " + field + " written into its memo");
        return true;
    }
    if (stored) {
        const bool memoField = field == QLatin1String("memo");
        const auto saved = memoField ? Store::saveMemo(*stored, waitingText.text, now())
                                     : Store::saveTranscript(*stored, waitingText.text, now());
        if (!saved || !Store::savedEditReachedDisk(*saved, memoField))
            return false;
        log(QStringLiteral("item ") + recorded.id + ": waiting " + field + " edit written into its memo");
        reloadViews();
        return true;
    }
    if (field == QLatin1String("voice")) {
        // Never written: the recording's folder becomes the memo.
        unwrittenIds.insert(recorded.id);
        if (!finalize(recorded, CardOutcome::makeVoice(waitingText.text), false))
            return false;
        log(QStringLiteral("item ") + recorded.id + ": waiting voice written into its memo");
        return true;
    }
    // Its memo is gone, or was never written: a new memo holds the words.
    Item fresh = Store::newItem(recorded.created(), ItemKind::text, recorded.source, LinkStrength::none);
    fresh.text = waitingText.text;
    // Its folder is named for the words when it is written.
    Store::removeIfEmpty(fresh.dirURL());
    unwrittenIds.insert(fresh.id);
    if (!save(fresh)) {
        unwrittenIds.remove(fresh.id);
        return false;
    }
    unwrittenIds.remove(recorded.id);
    log(QStringLiteral("item ") + recorded.id +
        (outside ? ": memo folder " + check.where : QStringLiteral(": memo gone")) + "; its waiting " +
        field + " written into new memo " + fresh.id);
    return true;
}

int AppDelegate::textsWaitingForRoom() {
    retryTexts();
    detail->flushPendingEdits();
    // Words typed into the card and a recording under way go into their memo as the card's own save would;
    // what finds no room stays on the card and is counted with the rest.
    card->saveBeforeQuit();
    // A voice whose memo lies outside the data folder waits for no room: it stays kept whether or not the
    // application ends.
    const auto forRoom =
        std::count_if(waiting.texts.cbegin(), waiting.texts.cend(),
                      [this](const auto& text) { return !voicesOutside.contains(textKey(text)); });
    return int(forRoom) + (card->isUnsaved() ? 1 : 0) + int(detail->unsavedEdits().size());
}

void AppDelegate::takeInKept() {
    // Saved as the last run ended and never seen by it: taken in as what it kept is, without a card and
    // without a context of its own (the window in front now is not where it was taken).
    startKeptPass(std::nullopt,
                  isDemo() ? QList<WatchRecord::LeftOver>() : screenshotWatch->leftFromLastRun());
}

void AppDelegate::readKeptAgain() {
    if (waiting.unread.isEmpty() || keptPassRunning)
        return;
    startKeptPass(waiting.unread, {});
}

bool AppDelegate::hasTakenInKept() const {
    return keptTakenIn;
}

void AppDelegate::startKeptPass(const std::optional<QStringList>& only,
                                const QList<WatchRecord::LeftOver>& leftOvers) {
    keptPassRunning = true;
    auto pass = std::make_shared<KeptTakeIn>();
    pass->only = only;
    pass->leftOvers = leftOvers;
    // The file is trusted no further than the watcher: only a screenshot it would take now, or the last run
    // took in a folder it watched (the old folder, the screenshot tool's), is taken in.
    pass->watched = isDemo() ? QStringList() : screenshotWatch->watchedFolders();
    for (const Recovery::Text& text : std::as_const(waiting.texts))
        pass->knownTexts.insert(textKey(text));
    for (const Recovery::Screenshot& shot : std::as_const(waiting.screenshots))
        pass->knownShots.insert(shot.file);
    for (const QString& file : std::as_const(recoveredFiles))
        pass->knownShots.insert(file);
    // While it is read, what waits is kept in another place: the file stays whole until what it holds has
    // joined what waits, whenever the run ends.
    for (const QString& place : only.value_or(Recovery::places())) {
        struct stat st {};
        if (::lstat(QFile::encodeName(place).constData(), &st) == 0 && !waiting.unread.contains(place))
            waiting.unread.append(place);
    }
    QPointer<AppDelegate> self(this);
    Dispatch::inBackground([self, pass] {
        readKept(*pass);
        Dispatch::onMain([self, pass] {
            if (self && !self->terminated)
                self->takeInFromLastRun(pass);
        });
    });
}

void AppDelegate::readKept(KeptTakeIn& pass) {
    Recovery::Contents kept;
    keptReads.attempt(QStringLiteral("recovery: read"), [&] {
        kept = Recovery::load(pass.only);
        return kept.unread.isEmpty();
    });
    pass.unread = kept.unread;
    if (!pass.leftOvers.isEmpty()) {
        QSet<QString> listed;
        for (const Recovery::Screenshot& shot : std::as_const(kept.screenshots))
            listed.insert(shot.file);
        for (const WatchRecord::LeftOver& left : std::as_const(pass.leftOvers)) {
            // Taken in already (the watch's own list left it out): a memo of this very file.
            if (listed.contains(left.file) || photoOfRecentMemo(left.file))
                continue;
            log(QStringLiteral("photo: ") + QFileInfo(left.file).fileName() +
                " was saved before the last run ended and not taken in");
            kept.screenshots.append({left.file, left.written, left.written, SourceContext{}});
        }
    }
    if (kept.isEmpty())
        return;
    log(QStringLiteral("recovery: ") + QString::number(kept.texts.size()) + " texts and " +
        QString::number(kept.screenshots.size()) + " screenshots kept from the last run");
    // Everything kept joins what waits before any of it is done, and leaves only once its memo exists: the
    // file written meanwhile always holds the rest, whenever the run is cut short. What can come to nothing
    // (a recording gone) and what stays kept is known here, off the GUI thread.
    CheckTally checks;
    QSet<QString> texts = pass.knownTexts;
    // A quit does not wait for the rest: the file is read again at the next start.
    for (const Recovery::Text& text : std::as_const(kept.texts)) {
        if (Dispatch::stopRequested())
            return;
        const QString key = textKey(text);
        if (texts.contains(key))
            continue;
        texts.insert(key);
        const WaitingCheck check = checkWaiting(text);
        checks.add(check);
        if (check.kind == WaitingCheck::Kind::recordingGone)
            continue;
        if (check.staysKept())
            pass.staying.insert(key);
        pass.texts.append(text);
    }
    checks.tell();
    // A screenshot made a memo just before the last run ended may still be listed: never a second memo.
    QSet<QString> taken;
    if (!kept.screenshots.isEmpty())
        for (const Item& memo : Store::loadAll(true, false))
            if (memo.photoOriginalPath)
                taken.insert(*memo.photoOriginalPath + "\n" + isoString(memo.created()));
    QSet<QString>& known = pass.knownShots;
    Tally gone, notTaken, memoAlready, keptTwice;
    for (const Recovery::Screenshot& shot : std::as_const(kept.screenshots)) {
        if (Dispatch::stopRequested())
            return;
        const QString name = QFileInfo(shot.file).fileName();
        QString why = QStringLiteral("no folder is watched");
        std::optional<QString> file;
        for (const QString& folder : std::as_const(pass.watched))
            if ((file = screenshotIn(folder, shot.file, &why)))
                break;
        if (!file) {
            if (!QFileInfo::exists(shot.file) && !QFileInfo(shot.file).isSymLink())
                gone.add(QStringLiteral("photo: ") + name + " is gone before it could be taken in");
            else
                notTaken.add(QStringLiteral("photo: ") + shot.file +
                             " kept from the last run is not taken in: " + why);
            continue;
        }
        if (taken.contains(*file + "\n" + isoString(shot.at))) {
            memoAlready.add(QStringLiteral("photo: ") + name + " is a memo already");
            continue;
        }
        // Named twice (through "..", or in both places): one memo.
        if (known.contains(*file)) {
            keptTwice.add(QStringLiteral("photo: ") + name + " is kept twice; taken in once");
            continue;
        }
        known.insert(*file);
        pass.toTake.append({*file, shot.seen, shot.context, shot.at, true});
    }
    for (const Tally* tally : {&gone, &notTaken, &memoAlready, &keptTwice})
        tally->tell();
}

void AppDelegate::takeInFromLastRun(const std::shared_ptr<KeptTakeIn>& pass) {
    keptPassRunning = false;
    waiting.unread = pass->unread;
    QSet<QString> texts;
    for (const Recovery::Text& text : std::as_const(waiting.texts))
        texts.insert(textKey(text));
    for (const Recovery::Text& text : std::as_const(pass->texts))
        if (!texts.contains(textKey(text))) {
            texts.insert(textKey(text));
            waiting.texts.append(text);
        }
    voicesOutside.unite(pass->staying);
    auto toTake = std::make_shared<QList<ArrivedScreenshot>>();
    QSet<QString> files;
    for (const ArrivedScreenshot& arrived : std::as_const(pass->toTake)) {
        if (recoveredFiles.contains(arrived.file) || files.contains(arrived.file))
            continue;
        files.insert(arrived.file);
        toTake->append(arrived);
    }
    // One the watcher told of while the file was read is the last run's: taken in once, with the time and
    // context that run kept, and its arrival (held meanwhile) finds it taken.
    waiting.screenshots.removeIf(
        [&files](const Recovery::Screenshot& shot) { return files.contains(shot.file); });
    for (const ArrivedScreenshot& arrived : std::as_const(*toTake)) {
        recoveredFiles.insert(arrived.file);
        waiting.screenshots.append({arrived.file, arrived.seen, arrived.at, arrived.context});
    }
    keepWaiting();
    retryTexts();
    for (const auto& [file, seen] : std::exchange(heldArrivals, {}))
        screenshotArrived(file, seen);
    takeKeptIn(toTake, 0, std::make_shared<QSet<QString>>());
}

void AppDelegate::takeKeptIn(const std::shared_ptr<QList<ArrivedScreenshot>>& toTake, qsizetype from,
                             const std::shared_ptr<QSet<QString>>& done) {
    if (terminated)
        return;
    // What is done leaves the file in batches, each an eighth of what is still listed: one write of the
    // whole file per entry would make the take-in grow with the square of its size, and this way all the
    // writes together come to a few times the file. Kept a little longer is safe: the next start knows a
    // memo made.
    const auto forgetDone = [this, done] {
        if (done->isEmpty())
            return;
        waiting.screenshots.removeIf(
            [done](const Recovery::Screenshot& shot) { return done->contains(shot.file); });
        done->clear();
        keepWaiting();
    };
    const qsizetype end = std::min(toTake->size(), from + keptSlice);
    for (qsizetype i = from; i < end; ++i) {
        const ArrivedScreenshot& arrived = toTake->at(i);
        if (takeIn(arrived)) {
            log(QStringLiteral("photo: ") + QFileInfo(arrived.file).fileName() +
                " taken in from the last run");
            done->insert(arrived.file);
        } else {
            waitToTakeIn(arrived);
        }
        if (done->size() >= std::max<qsizetype>(keptBatch, waiting.screenshots.size() / 8))
            forgetDone();
    }
    if (end < toTake->size()) {
        QPointer<AppDelegate> self(this);
        Dispatch::onMain([self, toTake, end, done] {
            if (self)
                self->takeKeptIn(toTake, end, done);
        });
        return;
    }
    forgetDone();
    if (!std::exchange(keptTakenIn, true))
        // The start's own work is done: voice memos a quit or a kill left without their transcript get it.
        transcribeLeftPending();
}

void AppDelegate::applyBrowserTab(const QString& id, const std::optional<QString>& url,
                                  const std::optional<QString>& title) {
    log(QStringLiteral("context: browser url=") + flag(url.has_value()) +
        " title=" + flag(title.has_value()));
    if (!url && !title)
        return;
    const bool pending = pendingItem && pendingItem->id == id;
    std::optional<Item> target = pending ? pendingItem : storedMemo(id);
    if (!target)
        return;
    if (url)
        target->source.url = url;
    // The window title captured at arrival wins over the tab's.
    if (title && target->source.title.value_or(QString()).isEmpty())
        target->source.title = title;
    if (pending)
        pendingItem = target;
    Store::writeMeta(*target);
}

void AppDelegate::presentCard(const Item& memo, const std::optional<QImage>& thumb,
                              const std::optional<QString>& hint) {
    present(memo, thumb, hint, false);
}

void AppDelegate::presentCardForProbe(const Item& memo, const std::optional<QImage>& thumb) {
    presentCard(memo, thumb, std::nullopt);
}

void AppDelegate::present(const Item& memo, const std::optional<QImage>& thumb,
                          const std::optional<QString>& hint, bool wasSaved) {
    settlePending();
    pendingItem = memo;
    pendingWasSaved = wasSaved;

    CardRequest request;
    request.thumbnail = thumb;
    request.voiceURL = memo.dirURL() + "/" + ItemFile::voice;
    request.hint = hint;
    QPointer<AppDelegate> self(this);
    const QString id = memo.id;
    // A card still up is closed first and reports to its own completion, which finds another memo pending.
    card->show(
        request,
        [self, id](const CardOutcome& outcome, bool clicked) {
            return !self || self->cardEnded(id, outcome, clicked);
        },
        [self, id](const CardOutcome& outcome) { return !self || self->cardSaved(id, outcome); });
}

bool AppDelegate::cardSaved(const QString& id, const CardOutcome& outcome) {
    if (!pendingItem || pendingItem->id != id)
        return true;
    const Item memo = *pendingItem;
    if (!finalize(memo, outcome, pendingWasSaved))
        return false; // the card keeps it, and the memo stays pending with it
    pendingItem.reset();
    pendingWasSaved = false;
    savedOnCard = memo;
    return true;
}

void AppDelegate::settlePending() {
    if (!pendingItem)
        return;
    // A card in its saved state hands over what it has just confirmed; any other card ends dismissed.
    const Item previous = *pendingItem;
    const bool previousWasSaved = pendingWasSaved;
    const CardOutcome held = card->state() == CardState::saved && card->heldOutcome()
                                 ? *card->heldOutcome()
                                 : CardOutcome::dismissed();
    pendingItem.reset();
    pendingWasSaved = false;
    if (!finalize(previous, held, previousWasSaved))
        holdOutcome(previous, held, previousWasSaved, false);
}

bool AppDelegate::cardEnded(const QString& id, const CardOutcome& outcome, bool clicked) {
    if (savedOnCard && savedOnCard->id == id) {
        // Stored when the card said so: no second write, journal line or mail.
        const Item memo = *std::exchange(savedOnCard, std::nullopt);
        if (clicked)
            openSaved(memo);
        return true;
    }
    if (!pendingItem || pendingItem->id != id)
        return true;
    const Item memo = *pendingItem;
    const bool wasSaved = pendingWasSaved;
    pendingItem.reset();
    pendingWasSaved = false;
    if (!finalize(memo, outcome, wasSaved)) {
        if (!card->isVisible()) {
            // Let go without room: the words wait with the rest, tried again and kept across a quit.
            holdOutcome(memo, outcome, wasSaved, true);
            return true;
        }
        // The card keeps the words or the voice; the memo waits with it for the next try.
        pendingItem = memo;
        pendingWasSaved = wasSaved;
        return false;
    }
    if (clicked)
        openSaved(memo);
    return true;
}

bool AppDelegate::finalize(const Item& given, const CardOutcome& outcome, bool wasSaved) {
    Item memo = given;
    // Deleted while its card was open: saving the outcome would bring it back. A memo never written is
    // not gone, only not on disk yet.
    if (!unwrittenIds.contains(memo.id) && Store::isGone(memo)) {
        log(QStringLiteral("item ") + memo.id + ": removed while its card was open; outcome not saved");
        return true;
    }
    switch (outcome.kind) {
    case CardOutcome::Kind::text:
        memo.kind = ItemKind::text;
        memo.text = outcome.text;
        return save(memo);
    case CardOutcome::Kind::voice:
        memo.kind = ItemKind::voice;
        memo.voiceFile = QFileInfo(outcome.voiceURL).fileName();
        memo.transcriptStatus = QStringLiteral("pending");
        memo.voiceSeconds = AudioFile::duration(outcome.voiceURL);
        return save(memo);
    case CardOutcome::Kind::dismissed:
        break;
    }
    if (memo.words()) {
        log(QStringLiteral("item ") + memo.id + ": card dismissed, keeping existing words");
        return true;
    }
    if (wasSaved) {
        // The hot key attached to a memo that was saved already; nothing was added, so it stays as it was:
        // no second save with a weak link, no second journal line, no second e-mail.
        log(QStringLiteral("item ") + memo.id + ": card dismissed, attached memo left as it was");
        return true;
    }
    if (memo.hasPhoto()) {
        memo.kind = ItemKind::photoOnly;
        save(memo);
        return true;
    }
    log(QStringLiteral("item ") + memo.id + ": nothing left, removing empty item");
    unwrittenIds.remove(memo.id);
    removeTree(memo.dirURL());
    Store::forget(memo);
    return true;
}

bool AppDelegate::save(Item memo) {
    if (unwrittenIds.contains(memo.id) && !Store::exists(memo.dir)) {
        // Never on disk yet: its folder is named for what it holds now.
        memo.dir = Store::freeFolder(memo);
    }
    const Store::WriteResult written = Store::writeMeta(memo);
    if (!written.ok()) {
        log(QStringLiteral("item ") + memo.id + ": not saved (" + written.failure + ")");
        return false;
    }
    unwrittenIds.remove(memo.id);
    const Item& stored = written.item;
    Store::appendLine(stored);
    log(QStringLiteral("item ") + stored.id + " saved kind=" + toString(stored.kind) +
        " link=" + toString(stored.linkStrength) + " photo=" + flag(stored.hasPhoto()));
    const auto voice = stored.voiceURL();
    if (stored.kind == ItemKind::voice && voice && QFile::exists(*voice))
        awaitTranscript(memo);
    else
        emailImmediate(stored);
    reloadViews();
    return true;
}

void AppDelegate::awaitTranscript(const Item& memo) {
    QPointer<AppDelegate> self(this);
    auto mailed = std::make_shared<bool>(false);
    auto mailOnce = [self, mailed](const Item& which) {
        if (*mailed)
            return;
        *mailed = true;
        if (self)
            self->emailImmediate(which);
    };
    const double wait = transcriptWaitSeconds;
    Dispatch::onMainAfter(wait, [self, mailed, mailOnce, memo, wait] {
        if (!self || *mailed)
            return;
        log(QStringLiteral("item ") + memo.id + ": transcript still pending after " +
            QString::number(qint64(wait)) + "s, emailing anyway");
        // The memo as stored now, with whatever was changed during the wait.
        mailOnce(storedMemo(memo.id).value_or(memo));
    });
    transcribeInto(
        memo,
        [self, mailed, mailOnce, id = memo.id](const Item& written) {
            if (*mailed)
                log(QStringLiteral("item ") + id + ": transcript arrived after email; saved for the digest");
            // Not while the application ends: the memo is mailed with the summary.
            if (self && !self->terminated)
                mailOnce(written);
        },
        [mailed] { *mailed = true; });
}

void AppDelegate::transcribeInto(const Item& memo, std::function<void(const Item& written)> then,
                                 std::function<void()> removed) {
    QPointer<AppDelegate> self(this);
    transcribing.insert(memo.id);
    transcribe(*memo.voiceURL(), [self, memo, then = std::move(then), removed = std::move(removed)](
                                     std::optional<QString> text, Transcriber::Backend backend) {
        if (!self)
            return;
        if (Store::isGone(memo)) {
            log(QStringLiteral("item ") + memo.id +
                ": removed before transcript finished; not writing, not emailing");
            if (removed)
                removed();
            return;
        }
        const auto apply = [&text](Item& current) {
            current.transcript = text;
            current.transcriptStatus = text ? QStringLiteral("done") : QStringLiteral("failed");
        };
        // The stored memo, so that changes made meanwhile survive; else the memo as finalized.
        Item written;
        if (auto stored = storedMemo(memo.id)) {
            apply(*stored);
            written = Store::writeMeta(*stored).item;
        } else {
            Item finalized = memo;
            apply(finalized);
            written = Store::writeMeta(finalized).item;
        }
        log(QStringLiteral("item ") + memo.id + ": transcript " + (text ? "done" : "failed") + " via " +
            Transcriber::toString(backend));
        if (then)
            then(written);
        if (!self->terminated)
            self->reloadViews();
    });
}

void AppDelegate::transcribeLeftPending() {
    // Found off the GUI thread: the index is read (and built, when its warm-up has not finished) there.
    QPointer<AppDelegate> self(this);
    // The demo's pending sample memo stays pending: its recording is silent, and no run left it.
    const bool demo = isDemo();
    const QDateTime launched = launchedAt;
    Dispatch::inBackground([self, demo, launched] {
        QList<Item> left;
        QStringList scratch;
        for (const Item& memo : Store::loadAll(false, false)) {
            if (Dispatch::stopRequested())
                return;
            if (memo.kind != ItemKind::voice)
                continue;
            // Its recording as a card records one: a regular file, never a link.
            struct stat st {};
            const auto voice = memo.voiceURL();
            if (!voice || ::lstat(QFile::encodeName(*voice).constData(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            // What a transcription cut short by a kill left beside it.
            if (Transcriber::hasScratch(*voice))
                scratch.append(*voice);
            // Made since this run launched: not left by an earlier one.
            if (!demo && memo.transcriptStatus == std::optional<QString>("pending") &&
                memo.created() < launched)
                left.append(memo);
        }
        Transcriber::removeLeftScratch(scratch);
        if (left.isEmpty())
            return;
        Dispatch::onMain([self, left] {
            if (!self || self->terminated)
                return;
            // This run's own transcriptions (of a voice written from the recovery file at this start, say)
            // are known here, on the GUI thread where every transcription starts: none is counted or made
            // twice, however long ago the scan read its memo.
            QList<Item> toDo;
            for (const Item& memo : left)
                if (!self->transcribing.contains(memo.id))
                    toDo.append(memo);
            if (toDo.isEmpty())
                return;
            log(QStringLiteral("transcribe: ") + QString::number(toDo.size()) +
                " voice memos left without their transcript by an earlier run; transcribing them");
            self->leftPending = toDo;
            self->transcribeNextLeftPending();
        });
    });
}

void AppDelegate::transcribeNextLeftPending() {
    // One at a time: a recording made now waits behind one of them at most.
    while (!leftPending.isEmpty() && !terminated) {
        const Item memo = leftPending.takeFirst();
        // Taken in hand by this run meanwhile (a voice written from the recovery file since).
        if (transcribing.contains(memo.id))
            continue;
        QPointer<AppDelegate> self(this);
        // No e-mail of its own now: it goes with the summary.
        transcribeInto(
            memo,
            [self](const Item&) {
                if (self)
                    Dispatch::onMain([self] {
                        if (self)
                            self->transcribeNextLeftPending();
                    });
            },
            [self] {
                if (self)
                    Dispatch::onMain([self] {
                        if (self)
                            self->transcribeNextLeftPending();
                    });
            });
        return;
    }
}

void AppDelegate::openSaved(const Item& memo) {
    const auto context = Archive::savedContext(memo.id, Store::loadAll(false, false), now());
    if (!context) {
        log(QStringLiteral("card: saved item ") + memo.id + " not found");
        return;
    }
    detail->show(context->item(), context->day);
    log(QStringLiteral("card: opened saved item ") + memo.id + " (day " +
        kstDayKey(context->item().created()) + ", " + QString::number(context->day.size()) +
        " items that day)");
}

void AppDelegate::openWithoutScreenshot() {
    if (card->isVisible()) {
        log(QStringLiteral("hotkey open: card already visible"));
        return;
    }
    if (auto target = attachTarget(Store::loadAll(false, false), now())) {
        log(QStringLiteral("hotkey open: attaching to photo-only ") + target->id);
        target->linkStrength = LinkStrength::weak; // written only when the card ends with words or a voice
        present(*target, thumbnailOf(*target), QStringLiteral("조금 전 사진에 붙여요"), true);
        return;
    }
    const Item memo = Store::newItem(now(), ItemKind::photoOnly, quickContext(), LinkStrength::none);
    if (!Store::writeMeta(memo).ok()) {
        // The card still takes the words; they are written when it ends.
        unwrittenIds.insert(memo.id);
        Store::removeIfEmpty(memo.dirURL());
    }
    log(QStringLiteral("hotkey open: new item without photo ") + memo.id);
    present(memo, std::nullopt, std::nullopt, false);
}
