#include "platform/Memory.h"

#include <cstdlib>
#include <malloc.h>

namespace Memory {

// Each arena keeps what its threads freed for reuse: with one for each of the pool's threads the index of
// 100,000 memos held 390-430 MB at its peak, with four about 330 MB. Fewer make the pool's threads wait
// longer on one another (two for all doubled the index's build).
constexpr int arenas = 4;
// Above any one note or index buffer of the memo files, below every decoded picture worth keeping out of the
// arenas (a 1200 × 800 photo is 3.8 MB).
constexpr int mappedFrom = 1 << 20;
// The allocator's own ratio between the two while it still adjusts them.
constexpr int trimmedFrom = 2 * mappedFrom;

void keepHoldSmall() {
    if (!std::getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, arenas);
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_"))
        mallopt(M_MMAP_THRESHOLD, mappedFrom);
    if (!std::getenv("MALLOC_TRIM_THRESHOLD_"))
        mallopt(M_TRIM_THRESHOLD, trimmedFrom);
}

void giveBack() {
    malloc_trim(0);
}

} // namespace Memory
