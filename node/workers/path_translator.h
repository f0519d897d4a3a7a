// Server requests whose paths cross between the server's and the node's view.
//
// request_with_path_translation posts a body with the retry policy of
// post_json_parse; it is meant to turn node paths in the body into server
// paths before sending and server paths in the reply back into node paths.
// The translation itself is not built yet: for now both directions pass the
// value through unchanged, and callers that write paths to the server must
// not rely on it until then. Blocks the calling thread until the server has
// answered 200.
#pragma once

#include <string_view>

#include "core/json.h"
#include "node/utils/server_connection.h"

namespace vornu {

struct NodeConfig;

// `config` supplies the path translators; `skip_translation` sends the body
// and returns the reply as they are.
Json request_with_path_translation(const ServerConnection& connection, const NodeConfig& config,
                                   std::string_view path, Json body, bool skip_translation);

}  // namespace vornu
