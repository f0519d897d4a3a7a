// How the node keeps its resident memory near what it actually uses.
//
// glibc gives each thread that meets a busy pool a pool of its own, raises
// its mmap threshold after each large block freed (so later large blocks stay
// in the pools) and keeps freed memory for reuse; after one large server
// reply or socket event the node would hold that memory for good.
// set_up_allocator (once, at start, before other threads exist) caps the
// pools and fixes the threshold, so a large buffer is mapped on its own and
// unmapped when freed. Whoever reads a large buffer notes it, and
// return_freed_memory, called where such buffers have been released again
// (after a socket event's handler, after a heartbeat), hands the pages freed
// inside the pools back to the system once per note. Thread-safe.
#pragma once

#include <cstddef>

namespace vornu {

// A buffer from this size on is mapped on its own and worth a trim once freed.
inline constexpr std::size_t LARGE_BUFFER_BYTES = std::size_t{1} << 20;
// Allocator pools of the whole process.
inline constexpr int ALLOCATOR_POOLS = 2;

void set_up_allocator();

// Records that a buffer of `bytes` was held; only large ones count.
void note_large_buffer(std::size_t bytes);

// Trims the allocator when a large buffer was noted since the last call;
// returns whether it did.
bool return_freed_memory();

}  // namespace vornu
