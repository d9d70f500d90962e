#pragma once
// Moves memo folders of the earlier layout ("items"/day/id, "items"/"notes"/id, "items"/"stickies"/id) into
// the readable layout, gives their files readable names and records every move in the move map. A journal,
// "storage-migration.json", lets a run that was cut short resume where it stopped.

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace StorageMigration {

// The journal format written by this release.
inline constexpr int version = 3;

// dataDir + "storage-migration.json", computed at each use.
QString journalURL();

// One planned folder move with its progress.
struct Entry {
    QString id;
    QString from;
    QString to;
    bool moved = false;
    bool filesDone = false;
    bool operator==(const Entry&) const = default;
};

struct Journal {
    qint64 version = StorageMigration::version;
    QString started;
    std::optional<QString> finished;
    QList<Entry> entries;
    bool operator==(const Journal&) const = default;
};

// What one run did.
struct Report {
    bool alreadyDone = false;
    int planned = 0;
    int moved = 0;
    int resumed = 0;
    int filesRenamed = 0;
    int skipped = 0;
    int failed = 0;
    bool interrupted = false; // stopped early, by the stop count or by stopWhen
    bool operator==(const Report&) const = default;
    // "Report(alreadyDone: false, planned: 5, …)": the record's name, then every field in order.
    QString description() const;
};

// Runs, resumes or (with a finished journal and nothing left to plan) skips the migration. With a stop
// count the run stops, unfinished, once it has moved that many folders (tests of resuming); it stops so
// too, between two entries, once stopWhen answers true (the application is ending). The next run resumes.
Report runIfNeeded(std::optional<int> stopAfter = std::nullopt, const std::function<bool()>& stopWhen = {});
// Every folder still in the earlier layout, with its target, none moved yet.
QList<Entry> plan();
// Gives a folder's files their readable names and updates its "meta.json"; the number of files renamed.
int renameFiles(const QString& folder);
// Rewrites every "meta.json" in the readable layout whose stored dir is not its folder; how many.
int fixStoredDirs();
// The journal, or nothing when it is missing or unreadable; readFailed tells a journal that is there but
// could not be read for a passing reason (an I/O error), of which nothing is known.
std::optional<Journal> loadJournal(bool* readFailed = nullptr);
// Writes the journal; a failure is ignored.
void save(const Journal& journal);

// The journal's bytes and their reading (compact, keys in field order).
QByteArray encode(const Journal& journal);
std::optional<Journal> decode(const QByteArray& bytes);

} // namespace StorageMigration
