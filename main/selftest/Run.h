#pragma once
// The state of one self-test run and the harness that every check goes through: the check line, the count
// of failures, the scratch folder, the reference time, the waits that keep the event loop turning, and the
// clean-up steps that put back what the run changed.

#include "foundation/Item.h"
#include "foundation/Text.h"
#include "platform/Dispatch.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class FixtureNotesSource;
class MemoryPrefs;
class PrefsStore;

namespace SelfTest {

// Where the check lines and the summary line go: standard output in the product, a list in tests.
using Printer = std::function<void(const QString& line)>;

class Run {
public:
    explicit Run(Printer print);
    // Runs the clean-up steps still registered, so an interrupted run puts everything back too.
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Records one check: "PASS name", or "FAIL name  → detail". The detail is worked out only when the
    // check failed. Answers whether it passed, so a guard can skip the checks that depend on it.
    bool check(const QString& name, bool passed, const std::function<QString()>& detail = {});
    int failures() const { return failures_; }

    // The scratch folder that the data folder and the log point into during the run.
    QString tmp;
    // A file or folder inside the scratch folder.
    QString file(const QString& name) const { return tmp + "/" + name; }
    // The reference time of the checks, cut to whole milliseconds; taken by the first stage.
    QDateTime now;
    // Names of the screenshots handed to the folder-watch callbacks of the screenshot stages.
    QStringList caught;

    // The first three memos the run stores, as stored; many later groups read them.
    Item safariMemo;
    Item voiceMemo;
    Item multiLineMemo;
    // The Safari memo as a photo-only memo "photo-only-1" without text, made by the mail group.
    Item photoOnlyCopy;
    // The memo the delete group removed, as held before its removal (it carries no mark), and the memo of
    // the old folder layout that group wrote by hand (nothing when it could not be read).
    Item deletedMemo;
    std::optional<Item> legacyItem;
    // The delete group's trash mover: moves a memo folder into the stand-in Trash in the scratch folder;
    // answers the error text of a move that failed.
    std::function<std::optional<QString>(const QString& dir)> fakeTrashMover;
    // The sample Notes source whose note the re-read checks import and edit; the run ends early when that
    // note cannot be imported (tests hand in a source without it).
    std::function<std::shared_ptr<FixtureNotesSource>(const QDateTime& now)> reReadSource;
    // The Stickies checks' reference time, taken when they begin, their fixture folder (the Stickies folder
    // while the run lasts), and the poster and phone stickies as the first import made them.
    QDateTime stickiesNow;
    QString stickiesFolder;
    std::optional<Item> poster;
    std::optional<Item> phone;
    // The phone sticky as the sync re-read it after its edit, and the sticky the sync found new.
    std::optional<Item> editedSticky;
    std::optional<Item> newSticky;

    // The updater's in-memory preference store, installed by the update-rule group for the rest of the run;
    // the store it replaced, as the updater answered it, and as installed (nullptr: the user defaults).
    std::shared_ptr<MemoryPrefs> updatePrefs;
    PrefsStore* savedUpdateDefaults = nullptr;
    std::shared_ptr<PrefsStore> savedUpdateStore;

    // Keeps the event loop turning, in slices of 0.05 seconds, for the given time.
    static void spinFor(double seconds);
    // Keeps the event loop turning until `caught` holds count names or the limit has passed.
    void waitCaught(int count, double limit = 2.5);

    // Starts an operation that reports once, on the GUI thread, through the completion it is handed; then
    // keeps the event loop turning in slices until it has reported or the limit has passed. Nothing when no
    // report came in time; a later report is dropped. The mail stages build runDigest on it (one summary
    // delivery through the installed mail overrides, 0.02-second slices up to 5 seconds), and http (a reply
    // of the mail service's "/emails" endpoint) goes beside it.
    template <typename T>
    static std::optional<T> awaitCompletion(const std::function<void(std::function<void(T)>)>& start,
                                            double limit, double slice) {
        auto slot = std::make_shared<std::optional<T>>();
        start([slot](T value) {
            if (!*slot)
                *slot = std::move(value);
        });
        const qint64 end = QDateTime::currentMSecsSinceEpoch() + qint64(limit * 1000.0);
        while (!*slot && QDateTime::currentMSecsSinceEpoch() < end)
            Dispatch::runLoopFor(slice);
        return *slot;
    }

    // Registers the step that undoes an override, right where the override is installed. The steps run in
    // the reverse order of their registration, once, however the run ends.
    void onCleanUp(std::function<void()> step);
    // Registers a step that runs after the last stage and before the summary line, on a run that was not
    // ended early.
    void beforeSummary(std::function<void()> step);
    // Ends the run after the current check: no later check or stage runs.
    void endEarly() { endedEarly_ = true; }
    bool endedEarly() const { return endedEarly_; }

    void print(const QString& line) const { print_(line); }
    void runBeforeSummary();
    void cleanUp();

private:
    Printer print_;
    int failures_ = 0;
    bool endedEarly_ = false;
    std::vector<std::function<void()>> cleanUps_;
    std::vector<std::function<void()>> beforeSummary_;
};

// A number in a failure detail: its shortest decimal form, with ".0" on a whole number (12.0, 4.6).
QString decimalText(double value);

} // namespace SelfTest
