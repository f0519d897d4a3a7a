// One flow plugin run in a fresh plugin runner child, with the call protocol
// open while it runs.
//
// The session starts the plugin runner through the runner driver
// (runner_child.h) in its own process group with VORNU_VASK_STDIO_BRIDGE set,
// sends the one runnerRequest frame, and waits for the child's exit, asking
// at least every 100 ms whether the caller wants the run abandoned (then the
// child's whole tree is killed). Threads: the calling thread waits; the
// driver's writer sends the first frame; a stdout reader reads frames and
// starts one unnamed thread per runner call (handle_stdio_rpc_request,
// answers in the order the calls finish); a stderr reader keeps a bounded
// tail. Once the child has exited, the readers wait at most the child layer's
// grace for end of file. Calls still running when the session returns keep
// their own context copy; their server requests stop retrying and their
// answers are dropped. A working file's download ends within a moment at the
// worker's stop (`cancelled`) or the session's end, leaving nothing partial.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/config/runtime_paths.h"
#include "core/json.h"
#include "core/plugin_runner_bridge/plugin_runner_spec.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"
#include "node/workers/flows/flow_plugin_stdio_bridge/stdio_rpc_call_context.h"

namespace vornu {

inline constexpr const char* kStdioBridgeEnv = "VORNU_VASK_STDIO_BRIDGE";
inline constexpr const char* kStdioBridgeVersionEnv = "VORNU_VASK_STDIO_BRIDGE_VERSION";

struct PluginRunnerSession {
    const RuntimePaths* paths = nullptr;
    const NodeConfig* config = nullptr;
    const Json* request = nullptr;
    const Json* plugin_config = nullptr;
    const Json* original_library_file = nullptr;
    std::string library_folder;  // of the job, as the node really sees it
    const Json* job = nullptr;
    // The node's server; the session's runner calls use a copy with the
    // session's logger.
    const ServerConnection* connection = nullptr;
    std::string worker_id;
    std::shared_ptr<const WorkerUpdateHandler> worker_update;
    std::shared_ptr<const std::function<bool()>> cancelled;
};

// The runner reply's value, or the session's error.
using SessionResult = std::variant<Json, RunnerCallError>;

SessionResult run_plugin_runner_session(PluginRunnerSession session);

// The node configuration copy with the plugin configuration object's values
// laid over it (empty or non-text values count as not given).
NodeConfig overlay_plugin_config(const NodeConfig& config, const Json& plugin_config,
                                 const std::string& server_url, const std::string& api_key);

}  // namespace vornu
