#pragma once
// Work on the GUI thread, on serial worker queues and in the background pool.

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class QObject;

namespace Dispatch {

// Runs fn on the GUI thread's event loop, after the current event (always queued, also from the GUI thread).
void onMain(std::function<void()> fn);
// Runs fn on the thread of context's event loop, queued; nothing runs when context is gone by then.
void onThreadOf(QObject* context, std::function<void()> fn);
// Runs fn on the GUI thread after the given number of seconds.
void onMainAfter(double seconds, std::function<void()> fn);
// Runs fn on the shared background pool.
void inBackground(std::function<void()> fn);
// Runs the calling thread's event loop for the given number of seconds, handling events as they come.
void runLoopFor(double seconds);
// Runs the event loop until done() answers true or the time is up; answers done().
bool runLoopUntil(const std::function<bool()>& done, double seconds);
// True on the GUI thread.
bool isMainThread();
// Runs work(begin, end) over 0 ..< count in slices of `slice`, on up to eight threads when there is enough
// to share (the calling thread among them); returns when every slice is done.
void inSlices(qsizetype count, qsizetype slice, const std::function<void(qsizetype, qsizetype)>& work);
// How many threads inSlices uses for that much work.
int sliceWorkers(qsizetype count, qsizetype slice);

// Quitting never waits on background work: once a stop is asked for, long jobs (imports, syncs) end at their
// next safe point between two steps, leaving nothing half-done that their next run would not finish.
void requestStop();
bool stopRequested();
// Seconds since the stop was first asked for; negative while it is not.
double secondsSinceStop();
// Clears the request (tests that stop a job and run it again in the same process).
void clearStop();
// Waits until no job of inBackground and no block of any SerialQueue is queued or running, for at most the
// given number of seconds; answers whether everything has ended.
bool waitForBackground(double seconds);

// A record: the rest of a change whose first half is already on disk (a delivered summary's marks on its
// memos). It runs on the pool like any job and counts as background work, but a stop does not end it: a quit
// waits for it however long it takes, where the bounded wait for other work is for work that can be done
// again. `then` runs on the GUI thread once the record is written, through its event loop or, when the quit
// has ended that, through waitForRecords.
void recordInBackground(std::function<void()> fn, std::function<void()> then = {});
// Runs fn on the GUI thread as onMain does, and also when a quit has ended the event loop before it ran: the
// quit's wait for records runs it then. For news a record follows (a mail the service took).
void deliverOnMain(std::function<void()> fn);
// Waits until no record is queued or running, for at most the given number of seconds; on the GUI thread it
// then runs what records written so far and deliverOnMain left for it. Answers whether no record is left
// after that.
bool waitForRecords(double seconds);

// A request out whose effect outside cannot be taken back (a mail handed to the service): a quit waits a
// bounded time for its answer, which comes through deliverOnMain, where work that can be done again gets no
// such wait. `what` names it in the quit's log; `unanswered` runs on the GUI thread when the quit stops
// waiting first. Answers the id that answered() takes.
quint64 awaitAnswer(const QString& what, std::function<void()> unanswered);
// The answer is in and handled: the quit no longer waits for it. From any thread; an id given up is ignored.
void answered(quint64 id);
// What is awaited now, by the names given.
QStringList answersAwaited();
// Waits until no answer is awaited, for at most the given number of seconds; on the GUI thread it runs
// meanwhile what deliverOnMain brings (the answers' news). Answers whether none is awaited.
bool waitForAnswers(double seconds);
// The quit stops waiting: each answer still awaited is given up and its `unanswered` runs (call on the GUI
// thread). Answers their names.
QStringList giveUpAnswers();

} // namespace Dispatch

// A queue that runs its blocks one at a time, in the order queued, on its own worker thread.
class SerialQueue {
public:
    explicit SerialQueue(QString label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return label_; }
    void async(std::function<void()> fn);
    // Queues fn in place of the one an earlier call queued that has not started yet: of a burst of writes of
    // the latest state a few run, the last one always, however many came between.
    void asyncLatest(std::function<void()> fn);
    // Runs fn on the queue and waits for it; every block queued before has run when it returns.
    // Called from the queue's own thread it runs fn at once.
    void sync(const std::function<void()>& fn);
    // Waits at most `seconds` for every block queued before to have run; false when they had not by then
    // (they still run later). True at once on the queue's own thread.
    bool drain(double seconds);
    bool isCurrent() const;

private:
    void loop();

    QString label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> blocks_;
    std::optional<std::function<void()>> latest_; // queued by asyncLatest, not started yet
    bool stopping_ = false;
    std::thread worker_;
};
