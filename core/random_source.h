// The calling thread's uniform random source.
//
// Temporary file names, node identities and random names draw from it. Each
// thread gets its own generator, seeded once from the operating system, so
// draws need no lock and names are not reproducible between runs.
#pragma once

#include <cstddef>
#include <random>

namespace vornu {

std::mt19937_64& thread_random();

// A uniform index in [0, count); count must be above 0.
size_t random_index(size_t count);

}  // namespace vornu
