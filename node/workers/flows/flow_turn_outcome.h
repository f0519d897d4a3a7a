// What one flow turn tells the transcode job body: whether to call again for
// the next turn, and whether the worker cache folder may be cleaned once the
// job ends. A plain value.
#pragma once

namespace vornu {

struct FlowTurnOutcome {
    bool continue_flow = false;
    bool clean_cache_folder = false;

    bool operator==(const FlowTurnOutcome&) const = default;
};

}  // namespace vornu
