// The Apple Notes import as the application uses it: one sync for the life of the process, the import
// window made on first use, and the detail window's way to Notes (show a note, re-read it afterwards)
// through the same source as the sync.

#include "shell/AppDelegate.h"
#include "shell/NotesWiring.h"

#include "browser/ArchiveWindow.h"
#include "browser/DetailWindow.h"
#include "foundation/Settings.h"
#include "imports/NotesFixtureSource.h"
#include "imports/NotesImportWindow.h"
#include "imports/NotesImporter.h"
#include "imports/NotesSync.h"

namespace {

// What the detail window needs of a Notes source. Every call runs on the AppleScript queue.
NotesHandOff handOff(const std::shared_ptr<NotesSource>& source) {
    NotesHandOff out;
    out.show = [source](const QString& noteId) -> std::optional<QString> {
        try {
            source->show(noteId);
            return std::nullopt;
        } catch (const NotesError& error) {
            return error.isDenied() ? QStringLiteral("denied") : error.description();
        }
    };
    out.refresh = [source](const QString& dir) {
        const NotesImporter::Refresh result = NotesImporter::refresh(*source, dir);
        switch (result.kind) {
        case NotesImporter::Refresh::Kind::updated:
            return NoteRefresh{NoteRefresh::Kind::updated, result.item, {}};
        case NotesImporter::Refresh::Kind::failed:
            return NoteRefresh{NoteRefresh::Kind::failed, {}, result.message};
        case NotesImporter::Refresh::Kind::missing:
            return NoteRefresh{NoteRefresh::Kind::missing, {}, {}};
        case NotesImporter::Refresh::Kind::unchanged:
            break;
        }
        return NoteRefresh{NoteRefresh::Kind::unchanged, {}, {}};
    };
    if (auto fixture = std::dynamic_pointer_cast<FixtureNotesSource>(source))
        out.simulateEdit = [fixture](const QString& noteId, const QDateTime& now) {
            fixture->simulateEdit(noteId, now);
        };
    return out;
}

} // namespace

NotesHandOff notesHandOff(const std::shared_ptr<NotesSource>& source) {
    return handOff(source);
}

void AppDelegate::wireNotes() {
    notesSync = std::make_shared<NotesSync>();
    detail->notesSource = handOff(notesSync->source);
    QPointer<AppDelegate> self(this);
    const std::weak_ptr<NotesSync> sync = notesSync;
    services.notesSyncIfEnabled = [sync](const QString& reason, std::function<void()> completion) {
        if (auto live = sync.lock())
            live->syncIfEnabled(reason, std::move(completion));
        else if (completion)
            completion();
    };
    services.showNotesImportWindow = [self] {
        if (self)
            self->openNotesImportWindow();
    };
    services.useSampleNotesSource = [self](const QDateTime& now) {
        if (!self)
            return;
        // The sync and the detail window share one sample, so a demo edit shows in both.
        const std::shared_ptr<FixtureNotesSource> sample = FixtureNotesSource::sample(now);
        self->notesSync->source = sample;
        self->detail->notesSource = handOff(sample);
    };
}

void AppDelegate::openNotesImportWindow() {
    if (!notesWindow) {
        auto* window = new NotesImportWindow(this);
        if (isDemo())
            window->source = FixtureNotesSource::sample(now());
        QPointer<AppDelegate> self(this);
        window->onImported = [self] {
            if (self)
                self->reloadViews();
        };
        notesWindow = window;
    }
    notesWindow->show();
}
