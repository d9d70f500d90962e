#pragma once
// The Notes source that reads the Notes application through AppleScript. Every operation blocks until
// Notes has answered: callers run it on appleScriptQueue(). Where no script runner exists every exchange
// fails with the runner's reason ("AppleScript unavailable").

#include "imports/AppleScriptReply.h"
#include "imports/NotesSource.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

class AppleScriptNotesSource : public NotesSource {
public:
    static inline const QString bundleID = QStringLiteral("com.apple.Notes");

    QList<NoteFolder> folders() override;
    QList<NoteRecord> notes(const QString& folderId, const QString& folderName,
                            const std::optional<QDateTime>& modifiedAfter) override;
    void show(const QString& noteId) override;
    std::optional<NoteRecord> note(const QString& id,
                                   const std::optional<QDateTime>& ifModifiedAfter) override;

    // Whether Notes runs now (never where scripts cannot run).
    static bool isRunning();
    // Asks Notes to quit when it was not running before the caller's exchange, which then started it.
    static void quitIfWeLaunched(bool wasRunning);

    // The scripts, as sent.
    static QString foldersScript();
    // "(every note of folder id "…" whose modification date > ((current date) - N))"; N whole seconds.
    static QString notesReference(const QString& folderId, const std::optional<QDateTime>& modifiedAfter,
                                  const QDateTime& now);
    static QString metadataScript(const QString& reference);
    static QString bodiesScript(const QString& reference);
    static QString noteScript(const QString& id);
    static QString noteBodyScript(const QString& id);
    static QString showScript(const QString& id);

    // The clock of the filter clause; tests set it.
    static inline std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };

private:
    // Runs one script; its reply, or NotesError thrown.
    static AppleEventDescriptor run(const QString& script);
};
