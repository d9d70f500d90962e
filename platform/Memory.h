#pragma once
// The C library allocator's hold on memory the program has freed.

namespace Memory {

// Sets how the allocator holds what the program frees. Large blocks go back to the system as soon as they are
// freed: by default the allocator raises its threshold for mapping a block on its own each time such a block
// is freed, up to 32 MB, and from then on the photos decoded at full size on the pool's threads (16–20 MB
// each) come from the threads' arenas and stay held there for the rest of the day. The number of arenas is
// left to the allocator: fewer make the pool's threads wait on one another (two for all doubled the index's
// build), and with large blocks mapped on their own the arenas hold no pictures. Called once at the start,
// before any thread; a setting made in the environment (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_) is
// left as it is.
void keepHoldSmall();
// Hands the allocator's free memory back to the system, after work that allocated much for a while.
void giveBack();

} // namespace Memory
