#pragma once
// The C library allocator's hold on memory the program has freed.

namespace Memory {

// Makes large blocks go back to the system as soon as they are freed. By default the allocator raises its
// threshold for mapping a block on its own each time such a block is freed, up to 32 MB: after the first few,
// the photos decoded at full size on the pool's threads (16–20 MB each) come from the threads' arenas and
// stay held there for the rest of the day. A fixed threshold keeps them mapped on their own, whatever the
// number of arenas, so the threads keep an arena each and the work spread over them does not wait on a shared
// one. Called once at the start, before any thread; a threshold set in the environment is left as it is.
void returnLargeBlocks();
// Hands the allocator's free memory back to the system, after work that allocated much for a while.
void giveBack();

} // namespace Memory
