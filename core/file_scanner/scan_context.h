// What a scan reads besides its inputs: the node's paths and its log.
//
// Built by whoever asks for a scan (a worker, a server command, the start-up
// self-test) and lent to the scan until it returns. The `Logger` copy writes
// to the node's log file under the same lock as every other copy; the paths
// give the tools' default locations. Never changed by the scan.
#pragma once

#include "core/config/runtime_paths.h"
#include "core/logger.h"

namespace vornu {

struct ScanContext {
    RuntimePaths paths;
    Logger logger;
};

}  // namespace vornu
