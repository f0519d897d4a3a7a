// The most recent output of one tool run: at most 200 pieces, each exactly
// as one read delivered it, followed by "\n".
//
// Shared by the run's two reader threads and the worker's thread, behind a
// poisonable lock: once a holder failed, pieces are no longer stored and the
// collected text is empty.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "core/poisonable_mutex.h"

namespace vornu {

inline constexpr size_t CLI_OUTPUT_RING_LINES = 200;

using CliOutputLines = std::deque<std::string>;
using CliOutputRing = PoisonableMutex<CliOutputLines>;

// Appends the piece and "\n"; a full ring drops its oldest entry first. The
// caller holds the ring's lock.
void push_cli_output_line(CliOutputLines& lines, std::string_view piece);

// All entries, oldest first, with nothing between them; "" when poisoned.
std::string cli_output_text(CliOutputRing& ring);

}  // namespace vornu
