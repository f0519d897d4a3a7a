// The node's start-up sequence, run by main on the main thread.
//
// Sets VORNU_MODULE, finds the runtime paths, opens the logger, loads the node
// configuration (which also fills `vornuConfig`) and logs it with its secrets
// masked. Returns the error that ends the start, which main prints.
#pragma once

#include "core/result.h"

namespace vornu {

Status run_node_startup();

}  // namespace vornu
