/*
 * A shared flag links the two calls: note_large_buffer raises it, and return_freed_memory clears
 * it and trims.
 */
#include "core/memory_return.h"

#include <malloc.h>

#include <atomic>

namespace vornu {
namespace {

std::atomic<bool> trim_due{false};

}  // namespace

void set_up_allocator() {
    mallopt(M_ARENA_MAX, ALLOCATOR_POOLS);
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BUFFER_BYTES));
}

void note_large_buffer(std::size_t bytes) {
    if (bytes >= LARGE_BUFFER_BYTES) trim_due.store(true, std::memory_order_relaxed);
}

bool return_freed_memory() {
    if (!trim_due.load(std::memory_order_relaxed)) return false;
    // The exchange lets only one of several racing callers clear the flag and trim.
    if (!trim_due.exchange(false)) return false;
    malloc_trim(0);
    return true;
}

}  // namespace vornu
