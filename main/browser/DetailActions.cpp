// The detail window's actions: pin, playback, links, reveal, show in list, delete, closing, and the hand-off
// of the photo and of imported items to other applications.

#include "browser/Archive.h"
#include "browser/DetailWindow.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/Alert.h"
#include "platform/Dispatch.h"
#include "platform/ScriptRunner.h"

#include <QFileInfo>
#include <QMimeDatabase>

// ---- Notes source through the script runner

QString NotesHandOff::showScript(const QString& noteId) {
    // Backslashes are doubled before quotes are escaped, so the backslash added in front of each
    // quote is not doubled too; an id such as a"b becomes a\"b inside the script's string.
    QString quoted = noteId;
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    quoted.replace(QLatin1String("\""), QLatin1String("\\\""));
    return QStringLiteral("tell application id \"com.apple.Notes\"\n  show note id \"") + quoted +
           QStringLiteral("\"\n  activate\nend tell");
}

// Builds the source used outside tests. show runs the script and returns nullopt on success,
// otherwise a reason. refresh here always reports failed, so a pending edit is never read back
// through this source.
NotesHandOff NotesHandOff::scripted() {
    NotesHandOff source;
    source.show = [](const QString& noteId) -> std::optional<QString> {
        const ScriptResult result = ScriptRunner::run(showScript(noteId));
        if (!result.failed)
            return std::nullopt;
        // -1743: the user has not allowed this application to control Notes.
        if (result.errorNumber == -1743)
            return QStringLiteral("denied");
        // A failure with no message still yields a non-empty reason, so the caller can tell it
        // apart from success.
        return result.errorMessage.isEmpty() ? QStringLiteral("failed") : result.errorMessage;
    };
    source.refresh = [](const QString&) {
        return NoteRefresh{NoteRefresh::Kind::failed, {}, QStringLiteral("notes import unavailable")};
    };
    return source;
}

// ---- Hand-off

void DetailWindow::openOriginal() {
    if (!current)
        return;
    // The recorded original is preferred only while that file still exists; otherwise the item's
    // own photo is used, and with neither nothing is opened.
    QString path;
    if (current->photoOriginalPath && QFileInfo::exists(*current->photoOriginalPath))
        path = *current->photoOriginalPath;
    else if (auto own = current->photoURL())
        path = *own;
    if (path.isEmpty())
        return;
    // Only pictures are handed on: the recorded original path comes from outside and could name anything.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchContent);
    if (!type.name().startsWith(QStringLiteral("image/"))) {
        log(QStringLiteral("detail: not a picture, not opened ") + QFileInfo(path).fileName());
        return;
    }
    if (openFile)
        openFile(path);
    log(QStringLiteral("detail: opened original ") + QFileInfo(path).fileName());
}

void DetailWindow::ensureActive(const QString& reason) {
    // The check runs later on the main loop. The guarded pointer makes it do nothing if the window
    // was destroyed in the meantime, and the window is only raised while it is still visible and
    // the application is not already active.
    QPointer<DetailWindow> weak(this);
    Dispatch::onMain([weak, reason] {
        if (!weak || !weak->window || !weak->window->isVisible() || weak->appIsActive())
            return;
        weak->window->raise();
        weak->window->activateWindow();
        log(QStringLiteral("detail: activated app (") + reason + QStringLiteral(")"));
    });
}

void DetailWindow::windowDidBecomeKey() {
    // Becoming key both brings the application forward and, if an edit was handed off recently,
    // reads that note back.
    ensureActive(QStringLiteral("detail key"));
    refreshPendingNoteIfNeeded(QStringLiteral("detail key"));
}

void DetailWindow::showAlert(const QString& message, std::function<void()> then, const QString& info) {
    // Without a window the continuation runs at once, so a caller's then() runs in either case.
    if (!window) {
        if (then)
            then();
        return;
    }
    // The alert is window-modal, opens without blocking and deletes itself when closed. then runs
    // from finished, whichever way the alert was dismissed.
    auto* alert = Alert::make(message, info, window);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->addButton(T("확인", "OK"), QMessageBox::AcceptRole);
    QObject::connect(alert, &QMessageBox::finished, this, [then](int) {
        if (then)
            then();
    });
    sheet = alert;
    alert->open();
}

void DetailWindow::editNoteInNotes() {
    if (!current || !current->isNote() || !current->notesId)
        return;
    const QString dir = current->dir;
    const QString noteId = *current->notesId;
    if (!isDemo()) {
        // The hand-off time is recorded so that a key-window event within handOffWindow seconds
        // reads the note back.
        pendingNoteEdit = PendingNoteEdit{dir, noteId, now()};
        // The function is copied so that the background task does not reach into the window, which
        // may be gone by the time it runs.
        const auto show = notesSource.show;
        QPointer<DetailWindow> weak(this);
        // The script runs on the script queue, off the GUI thread; only the beep after a failure
        // comes back to the main thread.
        appleScriptQueue().async([show, noteId, weak] {
            const auto failure =
                show ? show(noteId) : std::optional<QString>(QStringLiteral("no notes source"));
            if (!failure) {
                log(QStringLiteral("notes: edit hand-off ") + noteId);
                return;
            }
            log(QStringLiteral("notes: edit hand-off failed ") + *failure);
            Dispatch::onMain([weak] {
                if (weak && weak->beep)
                    weak->beep();
            });
        });
        return;
    }
    // In the demo nothing leaves the application: once the alert is dismissed, the edit is
    // simulated and the read-back is started directly.
    QPointer<DetailWindow> weak(this);
    const auto simulate = notesSource.simulateEdit;
    auto simulated = [weak, simulate, dir, noteId] {
        // The window's own clock is used while the window exists, so the simulated time matches
        // the one the pending check compares against.
        const QDateTime at = weak ? weak->now() : QDateTime::currentDateTimeUtc();
        if (simulate)
            simulate(noteId, at);
        if (!weak)
            return;
        weak->pendingNoteEdit = PendingNoteEdit{dir, noteId, at};
        weak->refreshPendingNoteIfNeeded(QStringLiteral("demo"));
    };
    showAlert(demoNotesText(), simulated);
}

QString DetailWindow::demoNotesText() {
    return T("데모에서는 애플 메모를 열지 않아요", "The demo doesn't open Apple Notes");
}

// At most one read-back runs at a time. A record at least handOffWindow seconds old is dropped
// instead of read: if handOffWindow were 600 and the hand-off came at 10:00:00, a key event at
// 10:09:59 reads back, but one at 10:10:00 drops the record.
void DetailWindow::refreshPendingNoteIfNeeded(const QString& reason) {
    if (!pendingNoteEdit || refreshingNote)
        return;
    if (pendingNoteEdit->at.secsTo(now()) >= handOffWindow) {
        pendingNoteEdit.reset();
        return;
    }
    refreshingNote = true;
    const PendingNoteEdit record = *pendingNoteEdit;
    const auto refresh = notesSource.refresh;
    QPointer<DetailWindow> weak(this);
    // The round is captured so that a result arriving after forgetPending has advanced it is
    // ignored.
    const int round = handOffRound;
    appleScriptQueue().async([weak, record, refresh, reason, round] {
        const NoteRefresh result =
            refresh ? refresh(record.dir)
                    : NoteRefresh{NoteRefresh::Kind::failed, {}, QStringLiteral("no source")};
        Dispatch::onMain([weak, record, result, reason, round] {
            // A stale result returns without touching refreshingNote, because forgetPending has
            // already cleared it.
            if (!weak || weak->handOffRound != round)
                return;
            weak->refreshingNote = false;
            const QString head = QStringLiteral("notes refresh: ") + record.notesId;
            const QString tail = QStringLiteral(" (") + reason + QStringLiteral(")");
            switch (result.kind) {
            // updated: the list and, if the item is still shown, the view take the new item, and
            // listeners are told. unchanged and failed keep the pending record so a later key
            // event tries again; only missing drops it.
            case NoteRefresh::Kind::updated:
                log(head + QStringLiteral(" updated") + tail);
                weak->items.replaceID(result.item);
                if (weak->current && weak->current->id == result.item.id)
                    weak->display(result.item, std::nullopt);
                if (weak->onChanged)
                    weak->onChanged(result.item);
                break;
            case NoteRefresh::Kind::failed:
                log(head + QStringLiteral(" failed ") + result.message + tail);
                break;
            case NoteRefresh::Kind::unchanged:
                log(head + QStringLiteral(" unchanged") + tail);
                break;
            case NoteRefresh::Kind::missing:
                log(head + QStringLiteral(" missing") + tail);
                weak->pendingNoteEdit.reset();
                break;
            }
        });
    });
}

void DetailWindow::forgetPending() {
    // Every unsaved and kept edit is dropped without being saved, and any read-back under way is
    // cancelled.
    dirty.clear();
    keptEdits.clear();
    autosaveTimer.stop();
    deferredSaves = 0;
    saveFailureLogged = false;
    pendingNoteEdit.reset();
    // A read-back under way belongs to the note as it was.
    handOffRound += 1;
    refreshingNote = false;
}

void DetailWindow::openStickies() {
    // The count goes up even when nothing is opened.
    openedStickiesCount += 1;
    // Only a run that is neither demo nor tooling launches the application, and a missing launcher
    // or a failed launch beeps. In tooling there is only the log line; in the demo an alert is
    // added while the window is open.
    if (!isDemo() && !isTooling()) {
        if (!openApplication || !openApplication(QStringLiteral("com.apple.Stickies"))) {
            if (beep)
                beep();
            return;
        }
        log(QStringLiteral("detail: open Stickies"));
        return;
    }
    log(QStringLiteral("detail: open Stickies (demo — not opened)"));
    if (isDemo() && isOpen())
        showAlert(demoStickiesText(), nullptr);
}

QString DetailWindow::demoStickiesText() {
    return T("데모에서는 스티커 앱을 열지 않아요", TODO_COPY("The demo doesn't open Stickies"));
}

// ---- Pin

void DetailWindow::togglePin() {
    // Pending edits are saved first, so the pin is written onto the saved item and not onto an
    // older copy.
    flushPendingEdits();
    if (!current)
        return;
    const auto stored = Store::setPinned(*current, !current->isPinned(), now());
    // If the store refuses, nothing in the list or on screen changes.
    if (!stored)
        return;
    items.replaceID(*stored);
    display(*stored, std::nullopt);
    log(QStringLiteral("detail: ") + (stored->isPinned() ? "pinned " : "unpinned ") + stored->id);
    if (onChanged)
        onChanged(*stored);
}

// ---- Playback

bool DetailWindow::isPlaying() const {
    return player && player->isPlaying();
}

void DetailWindow::togglePlay() {
    if (!player)
        return;
    // Pausing stops the position timer and playing starts it, so the slider and clock advance only
    // while playback runs.
    if (player->isPlaying()) {
        player->pause();
        timer.stop();
    } else {
        player->play();
        startTimer();
    }
    updatePlayerUI();
}

void DetailWindow::startTimer() {
    timer.start();
}

void DetailWindow::scrub() {
    if (!player || !slider)
        return;
    // The slider counts milliseconds: a value of 12500 seeks to 12.5 seconds.
    player->setCurrentTime(slider->value() / 1000.0);
    updatePlayerUI();
}

void DetailWindow::stopPlayer() {
    if (player)
        player->stop();
    timer.stop();
    // The button is reset here directly rather than through updatePlayerUI.
    if (playButton)
        playButton->setPlaying(false);
}

void DetailWindow::updatePlayerUI() {
    double position = 0, length = 0;
    if (player) {
        position = player->currentTime();
        length = player->duration();
    }
    // Until the player has opened the file (or without one), the stored length; the file is never read
    // here.
    if (length <= 0 && current)
        length = Archive::knownVoiceSeconds(*current).value_or(0);
    // The button shows pause once the sound has begun.
    if (playButton)
        playButton->setPlaying(player && player->isSounding());
    if (slider) {
        // The blocker keeps setRange and setValue from emitting valueChanged; otherwise scrub
        // would run and seek the player to where it already is.
        const QSignalBlocker blocker(slider);
        // The range is in milliseconds, with a floor of 0.1 s. 83.2 s gives 83200, 0.04 s gives
        // 100, and an unknown length gives 1000, so the range is never empty.
        const int maximum = int(std::lround((length > 0 ? std::max(length, 0.1) : 1.0) * 1000));
        if (slider->maximum() != maximum)
            slider->setRange(0, maximum);
        // Never a knob the user holds.
        if (!slider->isSliderDown())
            slider->setValue(int(std::lround(position * 1000)));
    }
    if (clockLabel)
        clockLabel->setText(Archive::clock(position, false) + QStringLiteral(" / ") + Archive::clock(length));
}

// ---- Links, reveal, list

bool DetailWindow::clickedOnLink(const QUrl& link) {
    // A relative link is parsed again from its text in strict mode, and only valid http or https
    // addresses are passed on. The result is true in every case, so the click counts as handled
    // and the view does not follow the link itself.
    const QUrl url = link.isRelative() ? QUrl(link.toString(), QUrl::StrictMode) : link;
    if (url.isValid() &&
        (url.scheme() == QStringLiteral("http") || url.scheme() == QStringLiteral("https")) && openURL)
        openURL(url);
    return true;
}

// The reveal button acts by kind: a note goes to the edit hand-off, a sticky opens that
// application, and anything else shows its folder.
void DetailWindow::reveal() {
    if (!current)
        return;
    if (current->isNote())
        editNoteInNotes();
    else if (current->isSticky())
        openStickies();
    else if (revealFolder)
        revealFolder(current->dirURL());
}

void DetailWindow::showList() {
    if (!current)
        return;
    // The flush can replace current or clear it. The copy taken before it gives a value to hand on
    // if current is gone afterwards.
    const Item before = *current;
    flushPendingEdits();
    const Item shown = current.value_or(before);
    log(QStringLiteral("detail: show list for ") + shown.id);
    if (onShowList)
        onShowList(shown);
    performClose();
}

// ---- Delete

void DetailWindow::askDelete() {
    // Cancel is both the default and the escape button, so Return or Escape never deletes; only a
    // click on the delete button does.
    if (!window || !current)
        return;
    const auto [message, info] = deleteQuestion(*current);
    auto* alert = Alert::make(message, info, window);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    QPushButton* remove = alert->addButton(T("지우기", "Delete"), QMessageBox::DestructiveRole);
    QPushButton* cancel = alert->addButton(T("취소", "Cancel"), QMessageBox::RejectRole);
    alert->setEscapeButton(cancel);
    alert->setDefaultButton(cancel);
    QPointer<DetailWindow> weak(this);
    QPointer<QPushButton> weakRemove(remove);
    // The click is compared with the saved button, and the guarded pointers make it do nothing if
    // the window or the button is already gone.
    connect(alert, &QMessageBox::buttonClicked, this, [weak, weakRemove](QAbstractButton* clicked) {
        if (weak && weakRemove && clicked == weakRemove)
            weak->deleteCurrent();
    });
    sheet = alert;
    alert->open();
}

// Returns the message and its informative text. Notes and stickies are only removed from this
// application, while other items go to the trash.
std::pair<QString, QString> DetailWindow::deleteQuestion(const Item& item) {
    if (item.isNote())
        return {T("이 메모를 Orvalin에서 지울까요?", TODO_COPY("Remove this note from Orvalin?")),
                T("애플 메모에 있는 원본은 그대로 남아요.", TODO_COPY("The original stays in Apple Notes."))};
    if (item.isSticky())
        return {T("이 메모를 Orvalin에서 지울까요?", TODO_COPY("Remove this sticky from Orvalin?")),
                TODO_COPY(T("스티커 앱에 있는 원본은 그대로 남아요.", "The original stays in Stickies."))};
    return {T("이 오발린을 지울까요?", "Delete this memo?"),
            T("휴지통으로 옮겨져서 되살릴 수 있어요.", "It moves to the Trash, so you can restore it.")};
}

void DetailWindow::deleteCurrent() {
    if (!current)
        return;
    // Unsaved edits of the item are discarded, not saved, and stopping the autosave keeps it from
    // writing the item again after it has been trashed.
    dirty.clear();
    autosaveTimer.stop();
    const Item gone = *current;
    // The next item in list order is chosen, or else the previous one; with neither, the window
    // closes.
    std::optional<Item> next = Archive::neighbor(gone.id, items, 1);
    if (!next)
        next = Archive::neighbor(gone.id, items, -1);
    stopPlayer();
    // The player and its item id are dropped so that the next display does not keep this
    // recording's player.
    player.reset();
    playerItemID.reset();
    Store::trash(gone, now(), trashMover);
    // Removal is by id, so every entry carrying that id goes.
    items.removeIf([&gone](const Item& entry) { return entry.id == gone.id; });
    if (!next) {
        current.reset();
        performClose();
    } else {
        display(*next, std::nullopt);
    }
    if (onTrashed)
        onTrashed(gone);
}

void DetailWindow::windowWillClose() {
    stopPlayer();
    // The flag is raised only for the length of the flush, in the same way display wraps its own
    // flush.
    leaving = true;
    flushPendingEdits();
    leaving = false;
}
