// Running a fallible operation again with doubling pauses.
//
// Attempt n that fails (before the last) is followed by a pause of
// 1000 ms * 2^(n-1) and two WARN lines; the last failure writes
// "{} failed after {} attempts" at ERROR. Without a Logger the lines go to
// standard error. Runs and sleeps on the calling thread; the sleeper is
// injectable so tests see the pauses without waiting them out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "core/logger.h"
#include "core/result.h"
#include "core/sleeper.h"

namespace vornu {

// The pause after failed attempt n (from 1): 1000 ms doubled n-1 times,
// capped at 2^30 s so huge attempt limits cannot overflow.
std::chrono::milliseconds backoff_pause(uint32_t attempt);

// Writes one line at `level` through the logger, or to standard error without one.
void retry_log(const Logger* logger, std::string_view level, const std::string& message);

// `op` returns a Result<T> (or Status). `max_attempts` 0 means 5. When
// `stop` is set and answers true after a failed attempt, that failure is
// returned at once: no pause, no further attempt, no retry line. With a
// `stop` the pause is taken in slices (sleep_unless_stopped): a stop during
// it ends the pause within a slice and returns the failure before it.
template <class Op>
auto retry_with_backoff(Op&& op, uint32_t max_attempts, const std::string& label,
                        const Logger* logger, const Sleeper& sleep = real_sleep,
                        const std::function<bool()>& stop = {}) -> decltype(op()) {
    const uint32_t limit = max_attempts == 0 ? 5 : max_attempts;
    for (uint32_t attempt = 1;; ++attempt) {
        auto result = op();
        if (result.ok()) return result;
        if (stop && stop()) return result;
        if (attempt >= limit) {
            retry_log(logger, "ERROR", fmt::format("{} failed after {} attempts", label, limit));
            return result;
        }
        const auto pause = backoff_pause(attempt);
        retry_log(logger, "WARN",
                  fmt::format("{} failed (attempt {}/{}), retrying in {}ms...", label, attempt,
                              limit, pause.count()));
        retry_log(logger, "WARN", fmt::format("Error: {}", result.error()));
        if (sleep_unless_stopped(sleep, pause, stop)) return result;
    }
}

}  // namespace vornu
