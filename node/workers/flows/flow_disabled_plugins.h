// Disabled flow plugins: which plugin counts as enabled, and the cycle a
// disabled plugin would lead into. A disabled plugin passes its input on
// through output 1; when output 1 leads only through disabled plugins back to
// one already passed, the item could never leave them while each turn adds a
// run to its stored state, so the run loop ends it instead. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vornu {

// The state's "fpEnabled" is the boolean true, or the key is missing.
bool is_flow_plugin_enabled(const Json& state);

// The plugins of the cycle that output 1 from `disabled` reaches through
// disabled plugins only (in walking order, starting where the cycle closes);
// none when the walk reaches an enabled plugin or an output without edge.
std::optional<std::vector<Json>> disabled_flow_cycle(const Json& disabled, const Json& states,
                                                     const Json& edges);

// "Disabled plugins form a cycle through output 1, the flow cannot leave it:
// A (id) -> B (id) -> A (id)".
std::string disabled_flow_cycle_text(const std::vector<Json>& cycle);

}  // namespace vornu
