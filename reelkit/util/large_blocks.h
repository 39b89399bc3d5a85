// The allocator's handling of large blocks, set once for the whole process by the agent's
// start-up: request bodies come and go in buffers of megabytes, each on whichever worker
// thread takes the request, and glibc keeps such a block in the thread's arena after it is
// freed (it raises its mapping threshold to the largest block freed, and malloc_trim leaves
// the top of a thread's arena alone): eight HTTP workers held some 100 MB after five 13 MB
// bodies. A fixed threshold maps every block of LARGE_BLOCK_BYTES or more on
// its own and gives it back to the system when freed.
//
// Blocks below it stay in the arenas, and freeing one at an arena's top no longer hands that
// memory back at once: with the fixed threshold, glibc's trim threshold stays at its 128 KiB,
// so every search answer (about 800 KB, with its thumbnails) was given back when sent and
// faulted in again, page by page, by the next answer on that thread. Up to KEPT_FREE_BYTES of
// free memory stay at each arena's top; more than that is still given back, and malloc_trim
// (after a large body) gives back all of it.
//
// Process-wide, so a library user (a test or a program that only builds a server) never gets
// it by constructing something; the agent's `serve` and the benchmarks that measure the agent
// call it themselves. Call it before other threads allocate.
#pragma once

#include <cstddef>

namespace reelkit::util {

inline constexpr size_t LARGE_BLOCK_BYTES = size_t(1) << 20;
inline constexpr size_t KEPT_FREE_BYTES = size_t(4) << 20;

void map_large_blocks_apart();

}  // namespace reelkit::util
