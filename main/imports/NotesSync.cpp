/*
 * Runs the background Notes sync. syncIfEnabled checks the stored choices and takes the folders,
 * their names and the start of the window on the calling thread, then imports on the AppleScript
 * queue and stores the new last-sync time only when the import finished. The shared running flag
 * is set before the work is queued and is cleared on the main thread just before the completion
 * runs, so a request that comes while a sync is under way returns at once.
 */
#include "imports/NotesSync.h"

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Store.h"
#include "imports/NotesAppleScriptSource.h"
#include "imports/NotesImporter.h"
#include "platform/Dispatch.h"

namespace {

// A sync needs the toggle on (absent counts as on), at least one chosen folder and a stored
// last-sync time; without that time no sync starts at all.
bool enabledIn(const Store::State& state) {
    return state.notesSync.value_or(true) && state.notesFolderIds && !state.notesFolderIds->isEmpty() &&
           state.notesLastSync;
}

} // namespace

NotesSync::NotesSync() : source(std::make_shared<AppleScriptNotesSource>()) {}

bool NotesSync::isEnabled() const {
    return enabledIn(Store::loadState());
}

void NotesSync::syncIfEnabled(const QString& reason, std::function<void()> completion) {
    if (!enabledIn(Store::loadState()) || *running) {
        if (completion)
            completion();
        return;
    }
    *running = true;
    const Store::State state = Store::loadState();
    const QStringList ids = state.notesFolderIds.value_or(QStringList());
    const QMap<QString, QString> names = state.notesFolderNames.value_or(QMap<QString, QString>());
    // The window starts overlap seconds before the last sync: a last sync at 10:00:00 gives since
    // 09:58:00. An unreadable stored time leaves since empty, so the importer gets no
    // modified-after bound.
    std::optional<QDateTime> since;
    if (state.notesLastSync)
        if (auto last = parseISO(*state.notesLastSync))
            since = last->addSecs(-overlap);
    // Taken at the request, not when the work runs; this same instant is stored as the last sync,
    // so the next window starts two minutes before it.
    const QDateTime now = this->now();
    // The queued work holds its own copies of the shared pointers, so a later change of source
    // does not affect a sync already queued, and the flag outlives this object.
    std::shared_ptr<NotesSource> from = source;
    std::shared_ptr<bool> flag = running;

    appleScriptQueue().async([=] {
        // Notes' state before this sync touched it, so it is quit afterwards only when this sync
        // launched it.
        const bool wasRunning = AppleScriptNotesSource::isRunning();
        QList<NoteFolder> folders;
        // Folder note counts are unknown here and given as 0; a folder with no stored name gets an
        // empty one.
        for (const QString& id : ids)
            folders.append(NoteFolder{id, names.value(id), 0});
        const QString head = QStringLiteral("notes sync (") + reason + QStringLiteral("): ");
        try {
            const NotesImportResult result = NotesImporter::run(*from, folders, {}, since, now);
            if (result.cancelled) {
                // Stopped for quitting: the last sync time stays, so the next sync looks at these notes
                // again.
                log(head + QStringLiteral("stopped for quitting after ") + QString::number(result.seen) +
                    QStringLiteral(" notes"));
            } else {
                // Reached only when the import finished; after a thrown error the previous
                // last-sync time also stays.
                Store::updateState([&](Store::State& s) { s.notesLastSync = isoString(now); });
                log(head + QStringLiteral("+") + QString::number(result.new_) + QStringLiteral(" new, ") +
                    QString::number(result.updated) + QStringLiteral(" updated, ") +
                    QString::number(result.locked) + QStringLiteral(" locked skipped"));
            }
        } catch (const NotesError& error) {
            if (error.isDenied())
                log(head + QStringLiteral("Notes access denied (Automation)"));
            else
                log(head + QStringLiteral("failed ") + error.description());
        }
        Dispatch::onMain([flag, completion] {
            *flag = false;
            if (completion)
                completion();
        });
        // Only the AppleScript source may have launched Notes; other sources skip the quit.
        if (dynamic_cast<AppleScriptNotesSource*>(from.get()))
            AppleScriptNotesSource::quitIfWeLaunched(wasRunning);
    });
}
