// A queue that is never destroyed (the log's) still runs its blocks while exit() runs the destructors of the
// process's globals, so what its worker touches (in Dispatch, and the log's own file name) must outlive it.
// Only the sanitizer builds catch a global that does not: ThreadSanitizer reports the race at exit (status
// 66), AddressSanitizer the use of a destroyed one; the plain build passes either way. A plain program rather
// than a QtTest one: the test library's own watchdog thread races with its teardown at exit, which is not
// what this checks.

#include "foundation/Log.h"
#include "platform/Dispatch.h"

#include <QDir>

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
    // The log writes each line on its own such queue, asking for the file's name every time.
    setLogURL(QDir::temp().filePath(QStringLiteral("exit.log")));
    for (int i = 0; i < 2000; ++i)
        log(QStringLiteral("line %1").arg(i));
    std::printf("PASS: queue and log still running at exit\n");
    return 0;
}
