// Database requests: the node's reads and changes of the server's collections.
//
// The node keeps no database of its own; every document lives in a server
// collection reached through "api/v2/cruddb" with one body shape, the
// CrudRequest, posted with the retry policy of post_json_parse. crud_dbn sends
// paths untouched; crud_trans_dbn (node/workers) translates them. Each call
// blocks its calling thread until the server has answered 200.
#pragma once

#include <string>

#include "core/json.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr const char* CRUD_DB_PATH = "api/v2/cruddb";

struct CrudRequest {
    std::string collection;  // e.g. "SettingsGlobalJSONDB"
    std::string mode;        // "getById", "getAll", "insert", "update", "removeOne", "incdec"
    std::string docID;       // "" for "getAll"
    Json obj;                // the document, the change, the increment, or {}
};

// The request body: collection, mode, docID and obj, in this order.
Json crud_request_json(CrudRequest request);

// Posts the request to "api/v2/cruddb" and returns the parsed reply.
Json crud_dbn(const ServerConnection& connection, const std::string& collection,
              const std::string& mode, const std::string& docID, Json obj);

}  // namespace vornu
