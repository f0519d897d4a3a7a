// The JSON form of the node configuration: the object the loader merges the
// file and the environment into, and the start of the registration payload.
//
// serialize_node_config writes the 20 keys in the record's order (leaving out
// an empty `ccextractorPath` and `ffprobePath`). It is the configuration's one
// writer: the environment configuration, the plugin configuration object and
// the registration payload are built from its output, so a new key is written
// here only. node_config_from_value reads an object or the 20-element array
// form and gives the record or the first fault's error text. Pure functions,
// safe from any thread.
#pragma once

#include "core/json.h"
#include "core/result.h"
#include "node/configs/config_handler.h"

namespace vornu {

Json serialize_node_config(const NodeConfig& config);
Result<NodeConfig> node_config_from_value(const Json& value);

}  // namespace vornu
