#pragma once
// What waits for room outside the data folder: texts that could not be written into their memos (a full
// disk at quit, a card let go without room), and screenshots that arrived and are not memos yet. One small
// file per edition, where one can be written: under the state folder, else under the runtime folder. The
// next start writes each into its memo and takes each screenshot in, then forgets it here.

#include "foundation/Item.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace Recovery {

struct Text {
    Item memo;             // the memo as it was when the text began to wait
    QString field;         // "card" (the card's words), "voice" (the card's recording), "memo", "transcript"
    QString text;          // the words; for "voice" the recording's file
    bool wasSaved = false; // a card on a memo that was saved before it (the hot key attached to it)
    bool operator==(const Text& other) const {
        return memo.id == other.memo.id && field == other.field && text == other.text;
    }
};

struct Screenshot {
    QString file;
    QDateTime seen;        // when the watcher first saw it
    QDateTime at;          // when it arrived: the memo's time
    SourceContext context; // the window in front when it arrived
};

struct Contents {
    QList<Text> texts;
    QList<Screenshot> screenshots;
    // Places whose file could not be read for a passing reason (an I/O error, too many open files): what it
    // holds is unknown, so it is neither written over nor removed until it has been read.
    QStringList unread;
    bool isEmpty() const { return texts.isEmpty() && screenshots.isEmpty(); }
};

// Tests put the places elsewhere.
inline std::optional<QStringList> placesOverride;
// The file under $XDG_STATE_HOME, then the one under $XDG_RUNTIME_DIR, named after the edition.
QStringList places();
// Everything kept in any place (or in the places given); a file that cannot be read as such is kept aside
// and logged, one that cannot be read now is listed in `unread`.
Contents load(const std::optional<QStringList>& only = std::nullopt);
// Keeps the whole of contents in the first place that takes it and removes the file from the other places;
// nothing kept removes them all. The places in contents.unread are left as they are. Empty on success, else
// why no place took it.
QString save(const Contents& contents);

// Keeps what waits as it changes, off the calling thread: each change replaces what is still to be written,
// so a burst of screenshots is a few writes of the latest contents rather than one whole file per change.
class Keeper {
public:
    Keeper();
    // Writes what is still to be written.
    ~Keeper();
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // Queues contents to be kept (the keeper takes a copy of its own); a failure is logged.
    void keepSoon(const Contents& contents);
    // Keeps contents now, in place of anything still to be written; empty on success, else why.
    QString keepNow(const Contents& contents);
    // Waits until what was queued before is written.
    void settle();

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
};

} // namespace Recovery
