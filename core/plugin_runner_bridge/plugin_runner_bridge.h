// The one-shot request protocol of the plugin runner: one request, one reply.
//
// For each call the node starts a runner child through the runner driver
// (runner_child.h), or takes one the caller started early; the driver writes
// one compact JSON request to the child's standard input and closes it; the
// reply is found in the child's standard output as it is read
// (runner_stdout.h) and interpreted once the child has exited
// (bridge_output.h). The driver's threads (request writer, stdout and
// stderr readers) are all joined before a call returns; the calling thread
// waits for the exit, checking the cancellation and the time-out at least
// every 100 ms. Calls share nothing.
#pragma once

#include <string>

#include "core/json.h"
#include "core/plugin_runner_bridge/bridge_events.h"
#include "core/plugin_runner_bridge/bridge_output.h"
#include "core/plugin_runner_bridge/runner_child.h"
#include "core/result.h"

namespace vornu {

inline constexpr const char* kBridgeEventEnv = "VORNU_BRIDGE_EVENT_STDOUT";

struct BridgeProcessOptions {
    BridgeEventHandler on_event;  // when set, the runner may print event lines
    BridgeCancelCheck cancelled;  // asked between two waits on the child
    // The plugin calls start their runner in a process group of its own; the
    // scanner tool's runner stays in the node's (its tree is killed either way).
    bool new_process_group = true;
};

// Runs one request and returns the reply's value or the error text.
Result<Json> call_plugin_runner_bridge(const BridgeRunnerSpec& spec, const Json& request,
                                       const BridgeEventHandler& on_event = {},
                                       const BridgeCancelCheck& cancelled = {});

// The same with the request already written as compact JSON bytes, on a
// runner started early when one is given (with this spec and process group
// setting, and no event handler).
Result<Json> run_runner_request(const BridgeRunnerSpec& spec, std::string request_bytes,
                                const BridgeProcessOptions& options,
                                PrestartedRunner prestarted = {});

}  // namespace vornu
