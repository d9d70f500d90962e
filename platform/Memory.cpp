#include "platform/Memory.h"

#include <cstdlib>
#include <malloc.h>

namespace Memory {

// Above any one note or index buffer of the memo files, below every decoded picture worth keeping out of the
// arenas (a 1200 × 800 photo is 3.8 MB).
constexpr int mappedFrom = 1 << 20;
// The allocator's own ratio between the two while it still adjusts them.
constexpr int trimmedFrom = 2 * mappedFrom;

void keepHoldSmall() {
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_"))
        mallopt(M_MMAP_THRESHOLD, mappedFrom);
    if (!std::getenv("MALLOC_TRIM_THRESHOLD_"))
        mallopt(M_TRIM_THRESHOLD, trimmedFrom);
}

void giveBack() {
    malloc_trim(0);
}

} // namespace Memory
