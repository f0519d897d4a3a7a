// Database requests whose paths are translated between the server's and the
// node's view, and the two readers built on them.
//
// crud_trans_dbn sends the CrudRequest through request_with_path_translation;
// crud_get_all insists on a list (a failed reply must never read as "no
// records"); read_library_variables folds the "VariablesJSONDB" rows into a
// global and a per-library map. Each call blocks its calling thread until the
// server has answered 200; calls share nothing.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "node/utils/server_connection.h"

namespace vornu {

struct NodeConfig;

Json crud_trans_dbn(const ServerConnection& connection, const NodeConfig& config,
                    const std::string& collection, const std::string& mode,
                    const std::string& docID, Json obj);
// The same request; a failed request (the retry loop gave up) is the error,
// and every reply of the server, whatever fields the document has, the value.
Result<Json> crud_trans_dbn_checked(const ServerConnection& connection, const NodeConfig& config,
                                    const std::string& collection, const std::string& mode,
                                    const std::string& docID, Json obj);

// Every document of the collection, in the server's order.
Result<std::vector<Json>> crud_get_all(const ServerConnection& connection, const NodeConfig& config,
                                       const std::string& collection);

// {"global": {name: value, ...}, "library": {name: value, ...}} for the library.
Result<Json> read_library_variables(const ServerConnection& connection, const NodeConfig& config,
                                    const std::string& libraryId);

}  // namespace vornu
