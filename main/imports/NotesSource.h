#pragma once
// What every reader of Apple Notes shares: a Notes folder, a note, the error of Notes access and the
// source they come from (Notes itself through AppleScript, or an in-memory stand-in). Every exchange with
// Notes runs on appleScriptQueue(), one at a time.

#include "foundation/NoteFolder.h"
#include "platform/ScriptRunner.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

struct NoteRecord {
    QString id;
    QString name; // "" when the source gave none
    std::optional<QDateTime> created;
    std::optional<QDateTime> modified;
    bool locked = false;
    std::optional<QString> plaintext; // absent when the body was not read
    QString folderId;                 // "" when the note was read by its id alone
    QString folder;

    bool operator==(const NoteRecord& other) const = default;
};

// Thrown by a source: reading failed (with a short reason), or the user did not allow control of Notes.
struct NotesError {
    enum class Kind { failed, denied };
    Kind kind = Kind::failed;
    QString reason; // failed only

    static NotesError failed(const QString& reason) { return {Kind::failed, reason}; }
    static NotesError denied() { return {Kind::denied, {}}; }
    bool isDenied() const { return kind == Kind::denied; }
    // failed("reason") or denied, as the log writes it.
    QString description() const;

    bool operator==(const NotesError& other) const {
        return kind == other.kind && (kind == Kind::denied || reason == other.reason);
    }
};

// A source of Notes data. Each operation may throw NotesError; a source is used by one queue at a time.
class NotesSource {
public:
    virtual ~NotesSource() = default;
    // The folders, in the source's order, without Notes' trash folders.
    virtual QList<NoteFolder> folders() = 0;
    // The notes of one folder; only those modified after the date when one is given.
    virtual QList<NoteRecord> notes(const QString& folderId, const QString& folderName,
                                    const std::optional<QDateTime>& modifiedAfter) = 0;
    // Brings one note in front of the user.
    virtual void show(const QString& noteId) = 0;
    // One note by id; none when no note has it. The body comes only when the note changed after the date.
    virtual std::optional<NoteRecord> note(const QString& id,
                                           const std::optional<QDateTime>& ifModifiedAfter) = 0;
};
