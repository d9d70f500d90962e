/*
 * Probes whether the session bus answers by connecting to it and greeting it on a detached thread
 * while the caller waits, polling `stop`, on a shared Probe until an answer arrives or the limit
 * passes. The thread writes its outcome under the Probe's mutex and notifies; the caller reads it
 * under the same lock, and anything still unset when waiting ends counts as silent.
 */
#include "platform/SessionBus.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

namespace SessionBus {

std::optional<Answer> answers(std::chrono::milliseconds limit, const std::function<bool()>& stop) {
    QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // An address in the environment is taken as given; only the fallback socket is checked, and it
    // must exist and be a socket.
    if (address.isEmpty()) {
        // Where the address is not given, the bus of the user's session sits in the runtime folder.
        const QByteArray socket = QFile::encodeName(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/bus");
        struct stat info {};
        if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") || ::stat(socket.constData(), &info) != 0 ||
            !S_ISSOCK(info.st_mode))
            return std::nullopt;
        address = "unix:path=" + socket;
    }
    struct Probe {
        std::mutex lock;
        std::condition_variable done;
        std::optional<Answer> answer;
    };
    // Shared ownership lets the detached thread keep the Probe alive after this call has returned
    // on a silent bus.
    const auto probe = std::make_shared<Probe>();
    // A thread of its own, which may wait as long as the bus does: nothing waits for it past the limit.
    std::thread([probe, address] {
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.constData(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection) {
            // Closing must not end the process, so exit-on-close is turned off before the close.
            g_dbus_connection_set_exit_on_close(connection, FALSE);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        } else {
            // The error's details are dropped: a failed connection is only reported as a refusal.
            g_error_free(error);
        }
        {
            std::lock_guard guard(probe->lock);
            probe->answer = connection ? Answer::answers : Answer::refuses;
        }
        probe->done.notify_all();
    }).detach();
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + limit;
    std::unique_lock guard(probe->lock);
    // Waits in slices of at most 50 ms, so `stop` is asked that often and the last slice ends
    // exactly at the limit.
    while (!probe->answer && Clock::now() < until && !(stop && stop()))
        probe->done.wait_for(guard,
                             std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
    // Neither an answer nor a refusal by the limit, or a stop asked for first, reads as silent.
    return probe->answer.value_or(Answer::silent);
}

} // namespace SessionBus
