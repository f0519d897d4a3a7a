/*
 * Computes the retry pauses and sends retry lines to a logger or to standard error.
 */
#include "core/retry_with_backoff.h"

#include <algorithm>

#include "core/console.h"

namespace vornu {

std::chrono::milliseconds backoff_pause(uint32_t attempt) {
    // Attempt 1 pauses 1000 ms and attempt 3 shifts twice to 4000 ms; attempt 0 is treated like
    // attempt 1.
    const uint32_t doublings = std::min<uint32_t>(attempt == 0 ? 0 : attempt - 1, 30);
    return std::chrono::milliseconds(int64_t{1000} << doublings);
}

void retry_log(const Logger* logger, std::string_view level, const std::string& message) {
    if (logger) {
        write_log(*logger, level, message);
    } else {
        console_write_err(message + "\n");
    }
}

}  // namespace vornu
