/*
 * Sends database CRUD requests through path translation and builds two readers on the "getAll"
 * mode. crud_trans_dbn and its checked form pack collection, mode, document id and payload with
 * crud_request_json and post them to CRUD_DB_PATH. The body is translated node-to-server on the
 * way out and the reply server-to-node on the way back. crud_get_all and read_library_variables
 * use the unchecked form and turn any reply that is not a JSON array into an error.
 */
#include "node/workers/records/crud_trans_dbn.h"

#include <utility>

#include <fmt/format.h>

#include "core/json_access.h"
#include "core/trim_unicode.h"
#include "node/utils/crud_dbn.h"
#include "node/workers/paths/path_translator.h"

namespace vornu {
namespace {

// Asks for getAll with an empty document id and an empty object payload.
Json get_all(const ServerConnection& connection, const NodeConfig& config,
             const std::string& collection) {
    return crud_trans_dbn(connection, config, collection, "getAll", "", Json::object());
}

}  // namespace

Json crud_trans_dbn(const ServerConnection& connection, const NodeConfig& config,
                    const std::string& collection, const std::string& mode,
                    const std::string& docID, Json obj) {
    Json body = crud_request_json({collection, mode, docID, std::move(obj)});
    return request_with_path_translation(connection, config, CRUD_DB_PATH, std::move(body), false);
}

Result<Json> crud_trans_dbn_checked(const ServerConnection& connection, const NodeConfig& config,
                                    const std::string& collection, const std::string& mode,
                                    const std::string& docID, Json obj) {
    Json body = crud_request_json({collection, mode, docID, std::move(obj)});
    return request_with_path_translation_checked(connection, config, CRUD_DB_PATH, std::move(body),
                                                 false);
}

Result<std::vector<Json>> crud_get_all(const ServerConnection& connection, const NodeConfig& config,
                                       const std::string& collection) {
    Json reply = get_all(connection, config, collection);
    // The error carries the whole reply, dumped compactly, so a reply of any other shape is never
    // read as an empty list.
    if (!reply.is_array()) {
        return make_error(fmt::format("Unexpected CRUD getAll response for {}: {}", collection,
                                      json_dump_compact(reply)));
    }
    return std::vector<Json>(reply.begin(), reply.end());
}

Result<Json> read_library_variables(const ServerConnection& connection, const NodeConfig& config,
                                    const std::string& libraryId) {
    Json reply = get_all(connection, config, "VariablesJSONDB");
    if (!reply.is_array()) {
        return make_error(fmt::format("Unexpected VariablesJSONDB getAll response: {}",
                                      json_dump_compact(reply)));
    }
    Json global = Json::object();
    Json library = Json::object();
    for (const Json& row : reply) {
        // A row is named by "key", or by "_id" when "key" is empty. Rows whose name is empty or
        // only whitespace are skipped, and the name itself is used untrimmed.
        std::string name = json_get_string(row, "key");
        if (name.empty()) name = json_get_string(row, "_id");
        if (trim_unicode_space(name).empty()) continue;
        std::string type = json_get_string(row, "type");
        // A row without "value" gives null.
        Json value = row.is_object() && row.contains("value") ? row["value"] : Json(nullptr);
        if (type == "global") {
            // A later row with the same name overwrites an earlier one in either map.
            global[name] = std::move(value);
            continue;
        }
        auto colon = type.find(':');
        // A library row needs "library" somewhere in its type and the text after the first ":"
        // equal to libraryId. "library:abc" counts for "abc", but "library:abc:x" does not; rows
        // of any other type are dropped.
        if (type.find("library") != std::string::npos && colon != std::string::npos &&
            type.substr(colon + 1) == libraryId) {
            library[name] = std::move(value);
        }
    }
    Json result = Json::object();
    result["global"] = std::move(global);
    result["library"] = std::move(library);
    return result;
}

}  // namespace vornu
