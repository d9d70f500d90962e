#pragma once
// What the running application does with mail: the once-a-minute summary check, the retries of failed mail,
// the summary run itself (Notes and Stickies synced first, memos gathered, grouped, sent, recorded), each
// memo's own e-mail after it is saved, the per-memo switch and the summary-time window. The application
// delegate owns one and reaches it through its hooks. Everything here runs on the main thread, except the
// making of the summary mail and the writing of its record, and the making of each memo's own mail and of
// its retries, which run on the background pool.

#include "foundation/Item.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>

class DigestTimeWindow;
class NetworkWatch;

class MailActions : public QObject {
    Q_OBJECT
public:
    // `digestInFlight` is the delegate's flag: true while a summary run is under way.
    MailActions(bool& digestInFlight, QObject* parent = nullptr);

    NetworkWatch* net;
    DigestTimeWindow* settings = nullptr; // made on first use
    bool& digestInFlight;

    // A sync that calls its completion on the main thread when done; empty counts as done at once.
    using Sync = std::function<void(const QString& reason, std::function<void()> completion)>;
    Sync notesSync;
    Sync stickiesSync;
    // Rebuilds the status menu.
    std::function<void()> fillMenu;
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
    // The longest a summary waits for each sync before it goes on without it, in seconds.
    double syncTimeLimit = 180;

    void checkDigestDue();
    void retryMailIfDue(const QString& reason);
    void sendDigest(bool manual);
    void composeDigest(bool manual);
    void emailImmediate(const Item& memo);
    void toggleImmediateEmail();
    void sendDigestNow() { sendDigest(true); }
    void showSettings();
    void startNetworkWatch(std::function<void()> onBecameSatisfied);

private:
    void waitFor(const Sync& sync, const QString& name, std::function<void()> next);
    void retryImmediate();

    bool retryingImmediate = false;
    bool immediateAgain = false;
};
