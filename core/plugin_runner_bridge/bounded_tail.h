// Bounded output tails of runner children and their text form.
//
// A runner may print without end; the node keeps only the last bytes of each
// stream (RUNNER_OUTPUT_TAIL_MAX) for its error texts. Pure functions on
// caller-owned buffers, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornu {

inline constexpr size_t RUNNER_OUTPUT_TAIL_MAX = 65536;

// Appends `bytes`, then drops the oldest bytes beyond `max` (max 0 keeps the
// tail unchanged).
void append_bounded_tail(std::string& tail, std::string_view bytes, size_t max);

// The bytes as text (invalid UTF-8, a character cut at the start among it,
// becomes U+FFFD); more than `max` bytes become "[truncated to last {max}
// bytes] " and the last `max` of them.
std::string bounded_tail_text(std::string_view bytes, size_t max);

}  // namespace vornu
