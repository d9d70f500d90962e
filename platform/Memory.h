#pragma once
// The C library allocator's hold on memory the program has freed.

namespace Memory {

// Keeps the allocator's arenas few. By default each thread that allocates while others do gets an arena of
// its own (up to eight per core) and keeps there what it freed: the background pool's threads, each decoding
// photos at full size in turn, would each hold tens of megabytes for the rest of the day. Called once at the
// start, before any thread; an arena count set in the environment (MALLOC_ARENA_MAX) is left as it is.
void keepArenasFew();
// Hands the allocator's free memory back to the system, after work that allocated much for a while.
void giveBack();

} // namespace Memory
