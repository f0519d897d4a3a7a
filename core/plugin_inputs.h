// A plugin's input values: the defaults of its input definitions overlaid
// with the values the user saved for it, as one insertion-ordered object.
//
// Flow plugins carry both sources in their own object ("inputs" or "Inputs",
// and "inputsDB"); classic plugins get the definitions from the details the
// runner reported ("Inputs") and the saved values from their library entry
// ("InputsDB"). Missing or ill-typed sources just give fewer values; nothing
// here fails. Pure functions; any thread.
#pragma once

#include <optional>
#include <vector>

#include "core/json.h"

namespace vornu {

// Defaults first (definitions with a text "name" and a "defaultValue"
// member), then every saved value; a name already present keeps its place.
Json build_plugin_input_values(const std::optional<std::vector<Json>>& definitions,
                               const std::optional<Json>& saved);

Json read_plugin_inputs(const Json& flow_plugin);

Json read_classic_plugin_inputs(const Json& details, const Json& plugin);

}  // namespace vornu
