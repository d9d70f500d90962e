#pragma once
// Whether the session bus answers, asked before anything else of the process speaks to it: Qt's own
// connection (its accessibility bridge, its tray and menus ask from the GUI thread) waits on a bus that
// accepts connections and never answers (its daemon stopped) for as long as it does not answer.

#include <chrono>
#include <functional>
#include <optional>

namespace SessionBus {

enum class Answer { answers, refuses, silent };

// How long the start waits for the bus's answer. A build under a sanitizer starts several times slower,
// under ThreadSanitizer most, and waits proportionally longer: a slow start is not a silent bus.
#if defined(__SANITIZE_THREAD__)
inline constexpr int startSlowdown = 10;
#elif defined(ORVALIN_SANITIZED)
inline constexpr int startSlowdown = 3;
#else
inline constexpr int startSlowdown = 1;
#endif
inline constexpr std::chrono::seconds startLimit{2 * startSlowdown};

// A connection to the bus is made and greeted off the calling thread, waited for at most `limit` and while
// `stop` (asked every 50 ms) says no. None when there is no bus to ask ($DBUS_SESSION_BUS_ADDRESS unset and
// no $XDG_RUNTIME_DIR/bus): nothing is started then. A bus that never answers leaves a thread waiting on it.
std::optional<Answer> answers(std::chrono::milliseconds limit, const std::function<bool()>& stop);

} // namespace SessionBus
