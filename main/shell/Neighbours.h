#pragma once
// What the application delegate calls in the subsystems that come to it from elsewhere: mail and the daily
// summary, the Notes and Stickies syncs and import windows, updates and demo data. Each
// hook is empty until that subsystem is wired in; an empty hook does nothing and answers "no", so the shell
// runs the same with or without it.

#include "foundation/Item.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

struct Neighbours {
    // Mail and the daily summary.
    std::function<void()> checkDigestDue;
    std::function<void(const QString& reason)> retryMailIfDue;
    std::function<void()> sendDigestNow;
    std::function<void()> toggleImmediateEmail;
    std::function<bool()> immediateEmailIsOn;
    std::function<void(const Item&)> emailImmediate;
    std::function<void()> requeueFailedDigests;
    // Starts the network path watch with its "became usable" callback.
    std::function<void(std::function<void()> onBecameSatisfied)> startNetworkWatch;
    std::function<void()> showDigestTimeWindow;
    // A desktop notification from the application.
    std::function<void(const QString& body)> notify;

    // Notes and Stickies.
    std::function<void(const QString& reason, std::function<void()> completion)> notesSyncIfEnabled;
    std::function<void()> stickiesStartIfEnabled;
    // The completion runs on the main thread when the sync is done (the summary waits for it).
    std::function<void(const QString& reason, std::function<void()> completion)> stickiesSyncNow;
    std::function<void()> showNotesImportWindow;
    std::function<void()> showStickiesImportWindow;
    // Gives the Notes sync and the detail window the demo edition's sample Notes source.
    std::function<void(const QDateTime& now)> useSampleNotesSource;

    // Updates.
    std::function<bool()> updaterAutoCheckEnabled;
    std::function<void(bool manual)> updaterCheck;
    std::function<bool()> updaterHasFeed;

    // Demo data.
    std::function<void(const QDateTime& now)> demoSeedIfEmpty;
    std::function<void(const QDateTime& now)> demoEnsureFakeHome;
    std::function<std::optional<QString>()> demoSampleShot;
    std::function<void(const QDateTime& now)> demoReset;
    // Answers Ask questions from the demo's script: the question, the chosen memos and a completion that
    // takes the reply text (called once, on the GUI thread).
    std::function<void(const QString& question, const QList<Item>& picked,
                       std::function<void(std::optional<QString>)> completion)>
        demoAskResponder;
};
