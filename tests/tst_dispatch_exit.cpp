// A queue that is never destroyed (the log's) still runs its blocks while exit() runs the destructors of the
// process's globals, so what its worker touches in Dispatch must outlive it. Only the ThreadSanitizer build
// catches a global that does not: it reports the race at exit and the program ends with status 66; the plain
// build passes either way. A plain program rather than a QtTest one: the test library's own watchdog thread
// races with its teardown at exit, which is not what this checks.

#include "platform/Dispatch.h"

#include <atomic>
#include <cstdio>

int main() {
    static SerialQueue* const queue = new SerialQueue(QStringLiteral("exit"));
    static std::atomic<int> ran{0};
    queue->sync([] { ++ran; });
    if (ran.load() != 1) {
        std::fprintf(stderr, "FAIL: the queue did not run its block\n");
        return 1;
    }
    // Left running as main() returns.
    for (int i = 0; i < 2000; ++i)
        queue->async([] {
            for (int j = 0; j < 2000; ++j)
                ran.fetch_add(1, std::memory_order_relaxed);
        });
    std::printf("PASS: queue still running at exit\n");
    return 0;
}
