// Worker-limit seeds: worker limits the machine's owner sets in the
// environment before the server has sent any.
//
// One variable per worker type, named after the type followed by "Workers"
// ("transcodecpuWorkers"). The seeds travel to the server in the registration
// payload and in `vornuConfig`; the node's own limits stay the server's.
// Read once at start-up on the main thread; the functions are pure apart from
// reading the environment and writing the log.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/logger.h"

namespace vornu {

// The worker types in the order the node keeps one value per type.
inline constexpr std::array<const char*, 4> WORKER_TYPES = {"healthcheckcpu", "healthcheckgpu",
                                                            "transcodecpu", "transcodegpu"};

// Worker type to seeded limit, only for types whose variable gave a number.
using SeededWorkerLimits = std::map<std::string, int64_t>;

// White space around the text is ignored; an optional sign, then the digits
// up to the first other character. Nothing when no digit follows or the
// number is out of the signed 64-bit range.
std::optional<int64_t> parse_worker_limit_seed(std::string_view text);

// Reads the four variables; logs "Setting {variable} to {n}" for each seed.
SeededWorkerLimits seed_worker_limits_from_env(const Logger& logger);

// The seeds as a JSON object in ascending key order ({} when none).
Json seeded_worker_limits_json(const SeededWorkerLimits& seeds);

// Reads the seeds and records them in `vornuConfig` as `seededWorkerLimits`,
// with `nodeRegisteredCount` 0.
SeededWorkerLimits seed_and_record_worker_limits(const Logger& logger);

}  // namespace vornu
