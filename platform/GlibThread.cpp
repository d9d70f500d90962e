/*
 * Runs jobs on one long-lived thread that owns a GLib main context. Callers queue a job under the
 * Queue's mutex and signal an eventfd. The thread's fd source wakes on that signal, drains the
 * queue and runs each job there. The first queue() call creates the queue, the eventfd and the
 * thread; the thread is detached and its loop never quits.
 */
#include "platform/GlibThread.h"

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

// The jobs for the thread, under a lock of ours, and a wake-up through an event file: the calling thread
// never calls into GLib, whose own locks the thread sanitizer does not see, and every GLib object lives on
// the thread.
struct GlibThread::Queue {
    std::mutex lock;
    std::deque<std::function<void()>> jobs;
    int wake = -1;
};

std::shared_ptr<GlibThread::Queue> GlibThread::queue() {
    // A function-local mutex serialises the first creation, so two first callers cannot start two
    // threads.
    static std::mutex lock;
    std::lock_guard guard(lock);
    if (!queue_) {
        auto made = std::make_shared<Queue>();
        // Writes add up in the eventfd counter. For example, three runs before the thread wakes
        // leave the count at 3, one read resets it, and the drain loop runs all three jobs.
        made->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::thread([made] {
            GMainContext* context = g_main_context_new();
            // Pushing the context as the thread default makes GIO objects created inside jobs
            // report through this loop.
            g_main_context_push_thread_default(context);
            GSource* source = g_unix_fd_source_new(made->wake, G_IO_IN);
            g_source_set_callback(source, G_SOURCE_FUNC(+[](gint fd, GIOCondition, gpointer data) {
                                      eventfd_t count = 0;
                                      ::eventfd_read(fd, &count);
                                      auto* queue = static_cast<Queue*>(data);
                                      for (;;) {
                                          std::function<void()> job;
                                          {
                                              std::lock_guard guard(queue->lock);
                                              if (queue->jobs.empty())
                                                  break;
                                              job = std::move(queue->jobs.front());
                                              queue->jobs.pop_front();
                                          }
                                          // Each job runs outside the lock, so callers on other
                                          // threads can keep queueing while it runs.
                                          job();
                                      }
                                      return gboolean(G_SOURCE_CONTINUE);
                                  }),
                                  made.get(), nullptr);
            g_source_attach(source, context);
            g_main_loop_run(g_main_loop_new(context, FALSE));
        }).detach();
        queue_ = made;
    }
    return queue_;
}

bool GlibThread::run(std::function<void()> fn, std::chrono::seconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    const std::shared_ptr<Queue> jobs = queue();
    {
        std::lock_guard guard(jobs->lock);
        jobs->jobs.push_back([fn = std::move(fn), done] {
            fn();
            done->set_value();
        });
    }
    ::eventfd_write(jobs->wake, 1);
    // On timeout the job stays queued and may still run later. The shared promise keeps set_value
    // valid even after this caller has returned.
    return finished.wait_for(limit) == std::future_status::ready;
}
