#include "platform/GlibThread.h"

#include <future>
#include <mutex>
#include <thread>

#include <glib.h>

GMainContext* GlibThread::context() {
    static std::mutex lock;
    std::lock_guard guard(lock);
    if (!context_) {
        GMainContext* made = g_main_context_new();
        std::thread([made] {
            g_main_context_push_thread_default(made);
            g_main_loop_run(g_main_loop_new(made, FALSE));
        }).detach();
        context_ = made;
    }
    return context_;
}

bool GlibThread::run(std::function<void()> fn, std::chrono::seconds limit) {
    struct Job {
        std::function<void()> fn;
        std::promise<void> done;
    };
    auto* job = new Job{std::move(fn), {}};
    const std::future<void> done = job->done.get_future();
    g_main_context_invoke(
        context(),
        [](gpointer data) {
            auto* job = static_cast<Job*>(data);
            job->fn();
            job->done.set_value();
            delete job;
            return gboolean(G_SOURCE_REMOVE);
        },
        job);
    return done.wait_for(limit) == std::future_status::ready;
}
