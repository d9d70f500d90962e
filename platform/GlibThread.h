#pragma once

#include <chrono>
#include <functional>
#include <memory>

// A thread of its own running a GLib main loop, for the GIO objects that report from the thread they were
// made on (a settings store, a bus export): they keep doing so whatever loop the GUI thread runs, and no two
// threads ever touch them at once. Made on first use, it lasts as long as the process.
class GlibThread {
public:
    GlibThread() = default;
    GlibThread(const GlibThread&) = delete;
    GlibThread& operator=(const GlibThread&) = delete;

    // Runs fn on the thread; true once it has run, false when it has not within the time given (the thread
    // is stuck in a call that hangs). What fn touches must outlive a run that comes late.
    bool run(std::function<void()> fn, std::chrono::seconds limit);

    struct Queue;

private:
    std::shared_ptr<Queue> queue();
    std::shared_ptr<Queue> queue_;
};
