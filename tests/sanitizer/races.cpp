// Races on purpose, for the ThreadSanitizer run: each is one of the project's own, made the way a library
// copy or a background job can make it, and must still be reported once the libraries' own reports are
// sorted out (expect-races.sh names the functions the reports must show).
#include "platform/Dispatch.h"

#include <QByteArray>

#include <chrono>
#include <thread>

namespace {

char buffer[4096];
int shared = 0;

[[gnu::noinline]] void projectWritesBuffer() {
    for (char& c : buffer)
        c = 'x';
}

[[gnu::noinline]] void jobWritesShared() {
    shared = 1;
}

} // namespace

int main() {
    // A buffer the project writes on one thread while Qt copies it on another.
    std::thread writer(projectWritesBuffer);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const QByteArray copy(buffer, sizeof buffer);
    writer.join();
    // A background job's write, read on the calling thread without waiting for the job.
    Dispatch::inBackground(jobWritesShared);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int seen = shared;
    Dispatch::waitForBackground(5);
    return copy.size() == qsizetype(sizeof buffer) && seen >= 0 ? 0 : 1;
}
