// Posts that must pass the ThreadSanitizer run: a thread of no event loop of Qt's (as a sound server's or a
// bus library's) posts calls to the GUI thread through Dispatch while the GUI thread posts events of its own
// (an update, a deleteLater). Both grow Qt's list of the GUI thread's posted events under Qt's lock, which
// ThreadSanitizer does not see: that is the library's own state, and no report of the project's may come of
// it. Every call posted runs, in order, on the GUI thread.
#include "platform/Dispatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

constexpr int rounds = 2000;

// The GUI thread's own posts, as Qt makes them for an update or a deleteLater.
[[gnu::noinline]] void postOwnEvent(QObject* receiver) {
    QCoreApplication::postEvent(receiver, new QEvent(QEvent::User));
}

class Counter : public QObject {
public:
    int events = 0;
    bool event(QEvent* e) override {
        if (e->type() != QEvent::User)
            return QObject::event(e);
        ++events;
        return true;
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Counter counter;
    int calls = 0;
    bool inOrder = true;
    bool onGuiThread = true;
    std::atomic<bool> started{false};
    std::thread foreign([&] {
        started = true;
        for (int i = 0; i < rounds; ++i)
            Dispatch::onThreadOf(&counter, [&, i] {
                inOrder = inOrder && calls == i;
                onGuiThread = onGuiThread && QThread::currentThread() == app.thread();
                ++calls;
            });
    });
    while (!started)
        std::this_thread::yield();
    for (int i = 0; i < rounds; ++i)
        postOwnEvent(&counter);
    foreign.join();
    const bool delivered =
        Dispatch::runLoopUntil([&] { return calls == rounds && counter.events == rounds; }, 120);
    std::printf("%d calls of the foreign thread, %d events of the GUI thread's own\n", calls, counter.events);
    return delivered && inOrder && onGuiThread ? 0 : 1;
}
