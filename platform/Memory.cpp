#include "platform/Memory.h"

#include <cstdlib>
#include <malloc.h>

namespace Memory {

// The main thread's arena and one that every other thread shares. Their small blocks come from caches of
// their own, so the sharing does not slow the work spread over eight threads (the index of 10,000 memos warms
// up as fast as with an arena each), and a summary of 600 screenshots leaves one arena's free space to give
// back instead of one per pool thread.
constexpr int arenas = 2;

void keepArenasFew() {
    if (!std::getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, arenas);
}

void giveBack() {
    malloc_trim(0);
}

} // namespace Memory
