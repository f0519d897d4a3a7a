// The worker verdict log: one short outcome code per item, inserted as a new
// document of "WorkerVerdictHistoryJSONDB" on a detached thread of its own,
// so the item's end never waits for it. A failed insert (or a thread that
// cannot start) is only logged, at WARN, or printed to standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "node/utils/server_connection.h"

namespace vornu {

struct NodeConfig;

inline constexpr const char* WORKER_VERDICT_COLLECTION = "WorkerVerdictHistoryJSONDB";

// {"_id": 7 random letters or digits, "c": seconds since 1970 rounded up, "t": code}.
Json build_worker_verdict_record(const std::string& code, uint64_t now_ms);

// WARN through the logger, else the text and a line break on standard error.
void log_warn_or_print(const std::optional<Logger>& logger, const std::string& text);

void spawn_log_worker_outcome(const ServerConnection& connection, const NodeConfig& config,
                              const std::string& code);

}  // namespace vornu
