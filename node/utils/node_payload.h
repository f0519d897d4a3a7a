// The registration payload: how the node introduces itself when it opens its
// socket link (compact JSON in the `config` opening header).
//
// The whole node configuration in its JSON form (API key included, unmasked),
// followed by facts the configuration does not hold: platform, process id,
// version, engine and protocol, container flag, the plugin-download flag, the
// worker-limit seeds and the registration count the socket client supplies.
// A pure function of its arguments and the process environment.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/json.h"
#include "node/configs/config_handler.h"

namespace vornu {

inline constexpr const char* NODE_ENGINE = "vask";
inline constexpr const char* NODE_PROTOCOL_VERSION = "vask-bootstrap-1";

// Keys: the configuration's in its order, then platform_arch_isdocker,
// processPid, nodeVersion, nodeEngine, protocolVersion, inDocker,
// initPluginDownload, seededWorkerLimits (by worker type), nodeRegisteredCount.
Json build_node_payload(const NodeConfig& config, bool initPluginDownload,
                        const std::map<std::string, int64_t>& seededWorkerLimits,
                        uint64_t nodeRegisteredCount);

}  // namespace vornu
