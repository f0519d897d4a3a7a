/*
 * Sends an "incdec" request for one key to the library's settings document and then to the shared
 * statistics document, collecting a text for each reply that carries an error.
 * update_statistics_lines returns those texts. update_statistics writes each text at ERROR when
 * the connection has a logger and drops it otherwise.
 */
#include "node/workers/records/update_statistics.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/logger.h"
#include "node/workers/records/crud_trans_dbn.h"

namespace vornu {
namespace {

// A reply that is not an object, or has no "error", counts as success; an error that is not a
// string is shown as compact JSON.
std::optional<std::string> reply_error_text(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto it = reply.find("error");
    if (it == reply.end()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : json_dump_compact(*it);
}

}  // namespace

std::vector<std::string> update_statistics_lines(const ServerConnection& connection,
                                                 const NodeConfig& config,
                                                 const std::string& library_id,
                                                 const std::string& key, double inc) {
    std::vector<std::string> lines;
    const std::pair<const char*, std::string> targets[] = {{"LibrarySettingsJSONDB", library_id},
                                                           {"StatisticsJSONDB", "statistics"}};
    for (const auto& [collection, doc_id] : targets) {
        Json obj = Json::object();
        obj["key"] = key;
        obj["inc"] = inc;  // a floating-point number, whatever its value
        const Json reply =
            crud_trans_dbn(connection, config, collection, "incdec", doc_id, std::move(obj));
        // Example: a library reply {"error":"x"} for key "k" adds "Error updating stats
        // LibrarySettingsJSONDB/<library_id>/k: x".
        if (auto error = reply_error_text(reply)) {
            lines.push_back(
                fmt::format("Error updating stats {}/{}/{}: {}", collection, doc_id, key, *error));
        }
    }
    return lines;
}

void update_statistics(const ServerConnection& connection, const NodeConfig& config,
                       const std::string& library_id, const std::string& key, double inc) {
    for (const std::string& line :
         update_statistics_lines(connection, config, library_id, key, inc)) {
        if (connection.logger) log_error(*connection.logger, line);
    }
}

}  // namespace vornu
