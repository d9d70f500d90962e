/*
 * Implements the Notes source: it builds AppleScript text, runs it through ScriptRunner and turns
 * replies into folders and note records with NotesParse. run maps runner failures onto NotesError
 * and keeps consent refusals apart as denied. Listing a folder's notes takes two exchanges over
 * the same note reference, metadata then bodies. When the bulk read fails, it falls back to one
 * body per note. isRunning and quitIfWeLaunched let a caller close Notes again when only its own
 * exchange started it.
 */
#include "imports/NotesAppleScriptSource.h"

#include "foundation/Log.h"
#include "imports/NotesParse.h"
#include "platform/ScriptRunner.h"

#include <QStringList>

#include <algorithm>

namespace {

const QString tellNotes = QStringLiteral("tell application id \"com.apple.Notes\"");

QString lines(const QStringList& list) {
    return list.join(QLatin1Char('\n'));
}

} // namespace

AppleEventDescriptor AppleScriptNotesSource::run(const QString& script) {
    const ScriptResult result = ScriptRunner::runForSourceForm(script);
    // A successful run without text parses as an empty string, which gives a null descriptor.
    if (!result.failed)
        return AppleEventDescriptor::fromSourceForm(result.text.value_or(QString()));
    // -1743: the user has not allowed control of Notes; -1744: the request awaits the user's consent.
    if (result.errorNumber == -1743 || result.errorNumber == -1744)
        throw NotesError::denied();
    // The runner's own failures (none installed, time-out) carry no script error number.
    if (result.errorNumber == 0)
        throw NotesError::failed(result.errorMessage);
    // Script errors read as the number, a space, then the runner's message.
    throw NotesError::failed(QString::number(result.errorNumber) + QLatin1Char(' ') + result.errorMessage);
}

// Each folder comes back as an {id, name, note count} triple inside the returned list.
QString AppleScriptNotesSource::foldersScript() {
    return lines(
        {tellNotes, QStringLiteral("  set out to {}"), QStringLiteral("  repeat with f in every folder"),
         QStringLiteral("    set end of out to {id of f, name of f, count of notes of f}"),
         QStringLiteral("  end repeat"), QStringLiteral("  return out"), QStringLiteral("end tell")});
}

QString AppleScriptNotesSource::notesReference(const QString& folderId,
                                               const std::optional<QDateTime>& modifiedAfter,
                                               const QDateTime& now) {
    QString clause;
    if (modifiedAfter) {
        // Whole seconds, truncated toward zero, never negative.
        const qint64 seconds = std::max<qint64>(0, modifiedAfter->msecsTo(now) / 1000);
        clause = QStringLiteral(" whose modification date > ((current date) - ") + QString::number(seconds) +
                 QStringLiteral(")");
    }
    // The folder id goes through NotesParse::quote before it is placed in the script text.
    return QStringLiteral("(every note of folder id ") + NotesParse::quote(folderId) + clause +
           QStringLiteral(")");
}

QString AppleScriptNotesSource::metadataScript(const QString& reference) {
    return lines(
        {tellNotes, QStringLiteral("  set ns to a reference to ") + reference,
         QStringLiteral("  return {id of ns, name of ns, creation date of ns, modification date of ns, "
                        "password protected of ns}"),
         QStringLiteral("end tell")});
}

QString AppleScriptNotesSource::bodiesScript(const QString& reference) {
    return tellNotes + QStringLiteral(" to return plaintext of ") + reference;
}

QString AppleScriptNotesSource::noteScript(const QString& id) {
    const QString q = NotesParse::quote(id);
    // A missing note answers {}. Otherwise each property is wrapped in a one-item list, the same
    // parallel-list shape metadataScript gives for many notes.
    return lines(
        {tellNotes, QStringLiteral("  if not (exists note id ") + q + QStringLiteral(") then return {}"),
         QStringLiteral("  set n to note id ") + q,
         QStringLiteral("  return {{id of n}, {name of n}, {creation date of n}, {modification date of "
                        "n}, {password protected of n}}"),
         QStringLiteral("end tell")});
}

QString AppleScriptNotesSource::noteBodyScript(const QString& id) {
    return tellNotes + QStringLiteral(" to return plaintext of note id ") + NotesParse::quote(id);
}

QString AppleScriptNotesSource::showScript(const QString& id) {
    // activate brings Notes to the front after the note is shown.
    return lines({tellNotes, QStringLiteral("  show note id ") + NotesParse::quote(id),
                  QStringLiteral("  activate"), QStringLiteral("end tell")});
}

QList<NoteFolder> AppleScriptNotesSource::folders() {
    return NotesParse::folders(run(foldersScript()));
}

QList<NoteRecord> AppleScriptNotesSource::notes(const QString& folderId, const QString& folderName,
                                                const std::optional<QDateTime>& modifiedAfter) {
    const QString reference = notesReference(folderId, modifiedAfter, now());
    // Failures here, denial included, reach the caller; only the bodies read below has a fallback.
    const AppleEventDescriptor metadata = run(metadataScript(reference));
    try {
        const AppleEventDescriptor bodies = run(bodiesScript(reference));
        return NotesParse::records(metadata, bodies, folderId, folderName);
    } catch (const NotesError& error) {
        // Denial is passed on unchanged; any other failure is logged and the per-note path below
        // is taken.
        if (error.isDenied())
            throw;
        log(QStringLiteral("notes: bulk plaintext failed in ") + folderName + QStringLiteral(" (") +
            error.description() + QStringLiteral("); reading unlocked notes one by one"));
    }
    AppleEventDescriptor bodies = AppleEventDescriptor::list();
    // Records parsed without bodies supply the order and lock state. One body string is appended
    // per record, empty for locked notes without asking Notes, so the bodies list lines up with
    // the metadata by position.
    for (const NoteRecord& record : NotesParse::records(metadata, std::nullopt, folderId, folderName)) {
        QString body;
        if (!record.locked) {
            try {
                body = run(noteBodyScript(record.id)).stringValue().value_or(QString());
            } catch (const NotesError&) {
                // One unreadable body does not cost the others: it reads as empty.
            }
        }
        bodies.insertDescriptor(AppleEventDescriptor::string(body), bodies.numberOfItems() + 1);
    }
    return NotesParse::records(metadata, bodies, folderId, folderName);
}

void AppleScriptNotesSource::show(const QString& noteId) {
    run(showScript(noteId));
}

std::optional<NoteRecord> AppleScriptNotesSource::note(const QString& id,
                                                       const std::optional<QDateTime>& ifModifiedAfter) {
    // An empty result means the note does not exist or the reply could not be read as a record.
    const QList<NoteRecord> found =
        NotesParse::records(run(noteScript(id)), std::nullopt, QString(), QString());
    if (found.isEmpty())
        return std::nullopt;
    NoteRecord record = found.first();
    // Locked notes, and notes not modified since ifModifiedAfter, are returned without asking for
    // the body. A record without a modification date always has its body read.
    if (record.locked)
        return record;
    if (ifModifiedAfter && record.modified && *record.modified <= *ifModifiedAfter)
        return record;
    // A failure reading the body throws NotesError to the caller instead of returning the record.
    record.plaintext = run(noteBodyScript(id)).stringValue();
    return record;
}

bool AppleScriptNotesSource::isRunning() {
    // Without a runner no script is tried and the answer is false.
    if (!ScriptRunner::runner())
        return false;
    const ScriptResult result =
        ScriptRunner::run(QStringLiteral("application id \"com.apple.Notes\" is running"));
    return !result.failed && result.text && result.text->trimmed() == u"true";
}

void AppleScriptNotesSource::quitIfWeLaunched(bool wasRunning) {
    if (wasRunning)
        return;
    if (ScriptRunner::runner())
        ScriptRunner::run(QStringLiteral("if application id \"com.apple.Notes\" is running then tell "
                                         "application id \"com.apple.Notes\" to quit"));
    // Logged whenever wasRunning is false, even if no runner existed to send the quit.
    log(QStringLiteral("notes: quit Notes (we launched it)"));
}
