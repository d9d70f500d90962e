#pragma once
// An in-memory Notes source: the demo edition, the window renders, the demo seeding and the self-test use
// it where Notes itself must not or cannot be asked. It can play a refused permission, records the notes it
// was asked to show, and can play an edit made in Notes.

#include "imports/NotesSource.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class FixtureNotesSource : public NotesSource {
public:
    FixtureNotesSource(const QList<NoteFolder>& folders, const QMap<QString, QList<NoteRecord>>& records);

    QList<NoteFolder> folderList;             // trash folders included
    QMap<QString, QList<NoteRecord>> records; // by folder id, in listing order
    bool denied = false;                      // reading operations throw NotesError::denied()
    QStringList shown;                        // ids passed to show(), oldest first

    QList<NoteFolder> folders() override;
    QList<NoteRecord> notes(const QString& folderId, const QString& folderName,
                            const std::optional<QDateTime>& modifiedAfter) override;
    void show(const QString& noteId) override;
    std::optional<NoteRecord> note(const QString& id,
                                   const std::optional<QDateTime>& ifModifiedAfter) override;

    // Appends the demo's edit line to the note's body (its title when it has none) and marks it modified now.
    void simulateEdit(const QString& id, const QDateTime& now = QDateTime::currentDateTimeUtc());

    // The sample folders and notes, dated back from now.
    static std::shared_ptr<FixtureNotesSource> sample(const QDateTime& now);
};
