/*
 * Starts from the configuration's JSON form and adds facts it does not hold: platform, process id,
 * version, engine, protocol and container flag. It then adds the caller's plugin flag, the
 * worker-limit seeds and the registration count. Keys are assigned one by one onto that object.
 */
#include "node/utils/node_payload.h"

#include <unistd.h>

#include <cmath>

#include "core/config/runtime_paths.h"
#include "core/env_flags.h"
#include "node/configs/node_config_json.h"

namespace vornu {

Json build_node_payload(const NodeConfig& config, bool initPluginDownload,
                        const std::map<std::string, int64_t>& seededWorkerLimits,
                        uint64_t nodeRegisteredCount) {
    Json payload = serialize_node_config(config);
    // A non-object serialisation is replaced by an empty object, so the key assignments below
    // cannot act on an array or scalar.
    if (!payload.is_object()) payload = Json::object();
    const auto pid = static_cast<uint32_t>(::getpid());

    payload["platform_arch_isdocker"] = get_platform_arch_isdocker();
    payload["processPid"] = pid;

    payload["nodeID"] = config.nodeID;
    payload["nodeName"] = config.nodeName;
    payload["nodeType"] = config.nodeType;
    payload["nodeVersion"] = app_version();
    payload["nodeEngine"] = NODE_ENGINE;
    payload["protocolVersion"] = NODE_PROTOCOL_VERSION;
    payload["inDocker"] = in_container();
    payload["initPluginDownload"] = initPluginDownload;
    payload["processPid"] = pid;
    // JSON has no NaN or infinity, so a non-finite priority is sent as null.
    payload["priority"] = std::isfinite(config.priority) ? Json(config.priority) : Json(nullptr);
    payload["pollInterval"] = config.pollInterval;
    payload["startPaused"] = config.startPaused;

    Json seeds = Json::object();
    // std::map iterates in key order, so seeds appear sorted by worker type.
    for (const auto& [type, limit] : seededWorkerLimits)
        seeds[type] = limit;
    payload["seededWorkerLimits"] = std::move(seeds);
    payload["nodeRegisteredCount"] = nodeRegisteredCount;
    return payload;
}

}  // namespace vornu
