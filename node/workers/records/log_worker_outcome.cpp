/*
 * Records one worker outcome code as a new document in the worker verdict collection without
 * making the caller wait. spawn_log_worker_outcome copies the connection and configuration into a
 * detached thread, which builds the record from the current time and inserts it through
 * crud_trans_dbn. log_warn_or_print reports either a refused insert or a thread that failed to
 * start.
 */
#include "node/workers/records/log_worker_outcome.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json_access.h"
#include "core/random_source.h"
#include "core/thread_handler.h"
#include "node/configs/config_handler.h"
#include "node/workers/records/crud_trans_dbn.h"

namespace vornu {
namespace {

constexpr std::string_view kIdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

Json build_worker_verdict_record(const std::string& code, uint64_t now_ms) {
    std::string id;
    // Each of the 7 characters is drawn independently from the 62 letters and digits through
    // random_index.
    for (int i = 0; i < 7; ++i)
        id.push_back(kIdAlphabet[random_index(kIdAlphabet.size())]);
    Json record = Json::object();
    record["_id"] = id;
    // Seconds are rounded up: 1500 ms gives 2, 2000 ms gives 2, and 0 ms gives 0.
    record["c"] = now_ms / 1000 + (now_ms % 1000 != 0 ? 1 : 0);
    record["t"] = code;
    return record;
}

void log_warn_or_print(const std::optional<Logger>& logger, const std::string& text) {
    if (logger) {
        log_warn(*logger, text);
        return;
    }
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void spawn_log_worker_outcome(const ServerConnection& connection, const NodeConfig& config,
                              const std::string& code) {
    // The lambda captures clones by value, because the detached thread can outlive the caller's
    // connection and configuration.
    auto thread = spawn_thread("", [connection = clone_server_connection(connection),
                                    config = clone_node_config(config), code] {
        Json record = build_worker_verdict_record(code, now_epoch_ms());
        // The id is read before the record is moved into the insert, which needs it as the
        // document id.
        const std::string id = record["_id"];
        Json reply = crud_trans_dbn(connection, config, WORKER_VERDICT_COLLECTION, "insert", id,
                                    std::move(record));
        // The database requests do not fail; a server-side refusal comes back as "error".
        if (reply.is_object() && reply.contains("error")) {
            const Json& error = reply["error"];
            log_warn_or_print(connection.logger,
                              fmt::format("Failed to log worker outcome {}: {}", code,
                                          error.is_string() ? error.get<std::string>()
                                                            : json_dump_compact(error)));
        }
    });
    // When spawn_thread cannot start a thread, no insert happens and only the warning remains.
    if (!thread) {
        log_warn_or_print(connection.logger,
                          fmt::format("Failed to log worker outcome {}: {}", code, thread.error()));
        return;
    }
    thread->detach();
}

}  // namespace vornu
