#include "platform/Dispatch.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <pthread.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace {

std::atomic<bool> stopping{false};
// When the stop was first asked for, on the steady clock (nanoseconds), for work that is given a moment.
std::atomic<long long> stoppedAt{0};

// Background jobs and serial-queue blocks queued or running. Never destroyed: worker threads that outlive
// main() (the log's queue, the pool) still count their blocks while exit() runs the destructors.
struct Busy {
    std::mutex mutex;
    std::condition_variable idle;
    int count = 0;
    // Records among them, and what the GUI thread runs after each or is delivered through deliverOnMain.
    std::condition_variable recorded;
    int records = 0;
    std::deque<std::function<void()>> forMain;
    // Answers a quit waits for, by id, with their names and what runs when they are given up; and news for
    // that wait (an answer in, something left for the GUI thread).
    struct Awaited {
        quint64 id;
        QString what;
        std::function<void()> unanswered;
    };
    std::vector<Awaited> awaited;
    quint64 lastAwaited = 0;
    std::condition_variable news;
};

Busy& busy() {
    static Busy* const state = new Busy;
    return *state;
}

void began() {
    Busy& state = busy();
    std::lock_guard lock(state.mutex);
    ++state.count;
}

void ended() {
    Busy& state = busy();
    std::lock_guard lock(state.mutex);
    if (--state.count == 0)
        state.idle.notify_all();
}

// Qt's own locks are out of ThreadSanitizer's sight (the library is not built for it), so a hand-over through
// Qt's pool or through an event queue is told to it here, as the lock inside Qt makes it: what a thread did
// before handing work over happened before the work runs. The receiving side takes over before it reads any
// of the work it was handed, so the channels are addresses it knows without it: the pool's one, and for an
// event queue its thread (Qt posts under the receiving thread's own lock, so a post to one thread orders
// nothing on another).
char poolChannel;

// No channel: an object whose thread is gone, where no call will run.
void handOver([[maybe_unused]] const void* channel) {
#if defined(__SANITIZE_THREAD__)
    if (channel)
        __tsan_release(const_cast<void*>(channel));
#endif
}

void takeOver([[maybe_unused]] const void* channel) {
#if defined(__SANITIZE_THREAD__)
    if (channel)
        __tsan_acquire(const_cast<void*>(channel));
#endif
}

// Runs work handed over so. ThreadSanitizer's reports show this frame under such work, and
// tests/sanitizer/tsan-reports.awk finds it there by its name.
[[gnu::noinline]] void runHandedOver(const std::function<void()>& fn) {
    fn();
}

// A job of the pool. Its threads take jobs and come back for the next under the pool's one lock.
class PoolJob : public QRunnable {
public:
    explicit PoolJob(std::function<void()> fn) : fn_(std::move(fn)) {}
    void run() override {
        takeOver(&poolChannel);
        runHandedOver(fn_);
        handOver(&poolChannel);
        ended();
    }

private:
    std::function<void()> fn_;
};

// A call queued on a thread's event loop. Qt moves it into its event; the move is the last write on the
// sending side, so it hands over there, to the receiving thread.
class QueuedCall {
public:
    QueuedCall(QThread* receiver, std::function<void()> fn) : receiver_(receiver), fn_(std::move(fn)) {
        handOver(receiver_);
        handOver(this);
    }
    QueuedCall(QueuedCall&& other) noexcept : receiver_(other.receiver_), fn_(std::move(other.fn_)) {
        handOver(receiver_);
        handOver(this);
    }
    QueuedCall(const QueuedCall&) = delete;
    QueuedCall& operator=(const QueuedCall&) = delete;
    QueuedCall& operator=(QueuedCall&&) = delete;
    // Qt counts the references to the queued call itself, so the sender may be the one that drops it, after
    // the call ran, or a thread that never ran it: its making and its run, and nothing else, come before.
    ~QueuedCall() { takeOver(this); }
    void operator()() const {
        takeOver(QThread::currentThread());
        runHandedOver(fn_);
        handOver(this);
    }

private:
    QThread* receiver_;
    std::function<void()> fn_;
};

// The post of a queued call, in a frame of its own. ThreadSanitizer's reports name only the places the
// functions built for it were called from, and Qt's posting is not built for it: without this frame what Qt
// does inside the post (its list of the thread's posted events) would show under no frame of
// Dispatch::onThreadOf, where tsan.supp and tsan-reports.awk know a post by.
[[gnu::noinline]] void post(QObject* context, QueuedCall call) {
    QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
}

} // namespace

namespace Dispatch {

void requestStop() {
    long long none = 0;
    stoppedAt.compare_exchange_strong(none, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
    stopping = true;
}

bool stopRequested() {
    return stopping;
}

double secondsSinceStop() {
    if (!stopping)
        return -1;
    const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    return double(now - stoppedAt.load()) / 1e9;
}

void clearStop() {
    stopping = false;
    stoppedAt = 0;
}

bool waitForBackground(double seconds) {
    Busy& state = busy();
    std::unique_lock lock(state.mutex);
    return state.idle.wait_for(lock, std::chrono::duration<double>(seconds),
                               [&] { return state.count == 0; });
}

namespace {

// On the GUI thread: what was left for it so far, each once, whichever way it comes here.
void runForMain() {
    Busy& state = busy();
    std::deque<std::function<void()>> due;
    {
        std::lock_guard lock(state.mutex);
        due.swap(state.forMain);
    }
    for (const std::function<void()>& fn : due)
        fn();
}

} // namespace

void recordInBackground(std::function<void()> fn, std::function<void()> then) {
    Busy& state = busy();
    {
        std::lock_guard lock(state.mutex);
        ++state.records;
    }
    inBackground([fn = std::move(fn), then = std::move(then)]() mutable {
        fn();
        Busy& state = busy();
        {
            std::lock_guard lock(state.mutex);
            if (then)
                state.forMain.push_back(std::move(then));
            if (--state.records == 0)
                state.recorded.notify_all();
        }
        onMain(runForMain);
    });
}

void deliverOnMain(std::function<void()> fn) {
    Busy& state = busy();
    {
        std::lock_guard lock(state.mutex);
        state.forMain.push_back(std::move(fn));
    }
    state.news.notify_all();
    onMain(runForMain);
}

quint64 awaitAnswer(const QString& what, std::function<void()> unanswered) {
    Busy& state = busy();
    std::lock_guard lock(state.mutex);
    state.awaited.push_back({++state.lastAwaited, what, std::move(unanswered)});
    return state.lastAwaited;
}

void answered(quint64 id) {
    Busy& state = busy();
    {
        std::lock_guard lock(state.mutex);
        std::erase_if(state.awaited, [id](const Busy::Awaited& a) { return a.id == id; });
    }
    state.news.notify_all();
}

QStringList answersAwaited() {
    Busy& state = busy();
    std::lock_guard lock(state.mutex);
    QStringList names;
    for (const Busy::Awaited& a : state.awaited)
        names << a.what;
    return names;
}

bool waitForAnswers(double seconds) {
    Busy& state = busy();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const bool onMainThread = isMainThread();
    for (;;) {
        {
            std::unique_lock lock(state.mutex);
            state.news.wait_until(lock, deadline, [&] {
                return state.awaited.empty() || (onMainThread && !state.forMain.empty());
            });
            if (state.awaited.empty() && (!onMainThread || state.forMain.empty()))
                return true;
        }
        // The answer's news, and what it starts (a record), are handled here, as the event loop would.
        if (onMainThread)
            runForMain();
        if (std::chrono::steady_clock::now() >= deadline) {
            std::lock_guard lock(state.mutex);
            return state.awaited.empty();
        }
    }
}

QStringList giveUpAnswers() {
    Busy& state = busy();
    std::vector<Busy::Awaited> given;
    {
        std::lock_guard lock(state.mutex);
        given.swap(state.awaited);
    }
    QStringList names;
    for (Busy::Awaited& a : given) {
        names << a.what;
        if (a.unanswered)
            a.unanswered();
    }
    return names;
}

bool waitForRecords(double seconds) {
    Busy& state = busy();
    {
        std::unique_lock lock(state.mutex);
        state.recorded.wait_for(lock, std::chrono::duration<double>(seconds),
                                [&] { return state.records == 0; });
    }
    // What it runs may start a record of its own (a delivered mail's).
    if (isMainThread())
        runForMain();
    std::lock_guard lock(state.mutex);
    return state.records == 0;
}

int sliceWorkers(qsizetype count, qsizetype slice) {
    return count < 4 * slice ? 1 : std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
}

void inSlices(qsizetype count, qsizetype slice, const std::function<void(qsizetype, qsizetype)>& work) {
    std::atomic<qsizetype> next{0};
    const auto run = [&] {
        for (;;) {
            const qsizetype begin = next.fetch_add(slice);
            if (begin >= count)
                return;
            work(begin, std::min(count, begin + slice));
        }
    };
    const int workers = sliceWorkers(count, slice);
    std::vector<std::thread> helpers;
    for (int i = 1; i < workers; ++i)
        helpers.emplace_back(run);
    run();
    for (std::thread& helper : helpers)
        helper.join();
}

void onMain(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return; // no event loop will ever run it
    onThreadOf(app, std::move(fn));
}

void onThreadOf(QObject* context, std::function<void()> fn) {
    post(context, QueuedCall(context->thread(), std::move(fn)));
}

void onMainAfter(double seconds, std::function<void()> fn) {
    const int ms = seconds <= 0 ? 0 : int(seconds * 1000.0 + 0.5);
    onMain([ms, fn = std::move(fn)]() mutable {
        QTimer::singleShot(ms, QCoreApplication::instance(), std::move(fn));
    });
}

void inBackground(std::function<void()> fn) {
    began();
    auto* job = new PoolJob(std::move(fn));
    handOver(&poolChannel);
    QThreadPool::globalInstance()->start(job); // the pool deletes it once run
}

void runLoopFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000.0), &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::AllEvents);
}

bool runLoopUntil(const std::function<bool()>& done, double seconds) {
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    if (done())
        return true;
    deadline.start(int(seconds * 1000.0));
    poll.start(5);
    loop.exec(QEventLoop::AllEvents);
    return done();
}

bool isMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace Dispatch

SerialQueue::SerialQueue(QString label) : label_(std::move(label)) {
    worker_ = std::thread([this] { loop(); });
    pthread_setname_np(worker_.native_handle(), label_.left(15).toUtf8().constData());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        if (isCurrent())
            worker_.detach();
        else
            worker_.join();
    }
}

void SerialQueue::async(std::function<void()> fn) {
    began();
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(fn));
    }
    wake_.notify_one();
}

void SerialQueue::asyncLatest(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        const bool queued = latest_.has_value();
        latest_ = std::move(fn);
        if (queued)
            return;
    }
    async([this] {
        std::optional<std::function<void()>> next;
        {
            std::lock_guard lock(mutex_);
            next = std::exchange(latest_, std::nullopt);
        }
        if (next)
            (*next)();
    });
}

void SerialQueue::sync(const std::function<void()>& fn) {
    if (isCurrent()) {
        fn();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    async([&] {
        fn();
        std::lock_guard lock(doneMutex);
        done = true;
        doneCv.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
}

bool SerialQueue::drain(double seconds) {
    if (isCurrent())
        return true;
    // Shared with the block, which may run long after a wait that gave up.
    struct Drained {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    const auto drained = std::make_shared<Drained>();
    async([drained] {
        std::lock_guard lock(drained->mutex);
        drained->done = true;
        drained->cv.notify_all();
    });
    std::unique_lock lock(drained->mutex);
    return drained->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return drained->done; });
}

bool SerialQueue::isCurrent() const {
    return std::this_thread::get_id() == worker_.get_id();
}

void SerialQueue::loop() {
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
            if (blocks_.empty())
                return; // stopping and drained
            fn = std::move(blocks_.front());
            blocks_.pop_front();
        }
        fn();
        ended();
    }
}
