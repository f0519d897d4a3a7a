/*
 * Gives each thread its own OS-seeded Mersenne Twister and draws uniform indices from it.
 */
#include "core/random_source.h"

namespace vornu {

std::mt19937_64& thread_random() {
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return generator;
}

size_t random_index(size_t count) {
    // The bounds are inclusive, hence count - 1: count 3 yields 0, 1 or 2.
    std::uniform_int_distribution<size_t> pick(0, count - 1);
    return pick(thread_random());
}

}  // namespace vornu
