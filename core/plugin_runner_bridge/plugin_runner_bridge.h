// The one-shot request protocol of the plugin runner: one request, one reply.
//
// For each call the node starts a runner child (the script runtime running a
// runner script of the application tree), writes one compact JSON request to
// its standard input, closes it, and reads standard output and error until
// the child ends; the reply is found in the output (runner_stdout.h) and
// interpreted (bridge_output.h). While it runs the child is listed in the
// process tracker. The calling thread checks the child every 100 ms, and on a
// time-out or cancellation kills the runner with all its descendants. Each
// call uses three threads of its own (request writer, stdout and stderr
// readers), all joined before it returns; calls share nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/json.h"
#include "core/plugin_runner_bridge/bridge_events.h"
#include "core/plugin_runner_bridge/bridge_output.h"
#include "core/result.h"

namespace vornu {

inline constexpr std::chrono::milliseconds RUNNER_POLL_INTERVAL{100};
inline constexpr const char* kBridgeEventEnv = "VORNU_BRIDGE_EVENT_STDOUT";

using BridgeCancelCheck = std::function<bool()>;

struct BridgeProcessOptions {
    BridgeEventHandler on_event;  // when set, the runner may print event lines
    BridgeCancelCheck cancelled;  // asked between two checks of the child
    // The plugin calls start their runner in a process group of its own; the
    // scanner tool's runner stays in the node's (its tree is killed either way).
    bool new_process_group = true;
};

// <working folder>/<"srcjs" when it holds "package.json", else "srcug">/vask/
// <runner folder>/<script>, or "{label} script not found: {path}".
Result<std::filesystem::path> resolve_runner_script_path(const BridgeRunnerSpec& spec);

// Runs one request and returns the reply's value or the error text.
Result<Json> call_plugin_runner_bridge(const BridgeRunnerSpec& spec, const Json& request,
                                       const BridgeEventHandler& on_event = {},
                                       const BridgeCancelCheck& cancelled = {});

// The same with the request already written as compact JSON bytes.
Result<Json> run_runner_request(const BridgeRunnerSpec& spec, std::string request_bytes,
                                const BridgeProcessOptions& options);

}  // namespace vornu
