/*
 * Reads one environment variable per worker type, parses each one into a signed 64-bit seed, and
 * records the resulting map as JSON in the environment configuration.
 * seed_and_record_worker_limits chains the other three functions. The environment reader calls the
 * parser for each set variable, the map goes to the JSON converter, and both configuration values
 * are then written.
 */
#include "node/node_management/worker_limit_seeds.h"

#include <fmt/format.h>

#include <limits>

#include "core/config/env_config.h"
#include "core/env.h"
#include "core/trim_unicode.h"

namespace vornu {

std::optional<int64_t> parse_worker_limit_seed(std::string_view text) {
    text = trim_unicode_space(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The magnitude may reach 2^63 for a negative number.
    const uint64_t limit =
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    uint64_t magnitude = 0;
    size_t digits = 0;
    for (const char c : text) {
        // Parsing stops at the first non-digit, so "12abc" gives 12 and any trailing text is
        // ignored.
        if (c < '0' || c > '9') break;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Overflow is checked before multiplying. With limit 2^63-1 and digit 8, a magnitude of
        // 922337203685477580 exceeds (limit-8)/10 = 922337203685477579, so "9223372036854775808"
        // fails. With a leading minus the limit is 2^63, and the same digits are accepted.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
        ++digits;
    }
    // A sign on its own, or text starting with a non-digit, has no digits and gives no seed.
    if (digits == 0) return std::nullopt;
    if (!negative) return static_cast<int64_t>(magnitude);
    // Negating magnitude-1 and then subtracting 1 keeps a magnitude of 2^63 from overflowing int64
    // before the sign is applied; "-0" gives 0.
    return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
}

SeededWorkerLimits seed_worker_limits_from_env(const Logger& logger) {
    SeededWorkerLimits seeds;
    for (const char* type : WORKER_TYPES) {
        const std::string variable = std::string(type) + "Workers";
        const auto value = env_nonempty(variable);
        // Unset, empty or unparsable variables leave the type out of the map and write no log
        // line.
        if (!value) continue;
        const auto seed = parse_worker_limit_seed(*value);
        if (!seed) continue;
        log_info(logger, fmt::format("Setting {} to {}", variable, *seed));
        seeds[type] = *seed;
    }
    return seeds;
}

Json seeded_worker_limits_json(const SeededWorkerLimits& seeds) {
    Json object = Json::object();
    for (const auto& [type, limit] : seeds)
        object[type] = limit;
    return object;
}

SeededWorkerLimits seed_and_record_worker_limits(const Logger& logger) {
    SeededWorkerLimits seeds = seed_worker_limits_from_env(logger);
    set_env_config_value("seededWorkerLimits", seeded_worker_limits_json(seeds));
    set_env_config_value("nodeRegisteredCount", Json(0));
    return seeds;
}

}  // namespace vornu
