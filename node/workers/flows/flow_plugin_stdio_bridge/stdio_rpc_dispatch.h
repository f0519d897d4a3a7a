// The runner's calls into the node: the allow-list of nine methods, the
// rules for reading their parameters, and the four methods that stay inside
// the node (job log, worker verdict, statistics, worker updates).
//
// handle_stdio_rpc_request runs on the request's own thread with that
// thread's copy of the call context; it never writes the answer frame. Every
// error the node raises itself starts "Vask plugin bridge " (the one
// exception, "worker.update payload must be an object", is the protocol's
// own text); errors of the services a method uses are passed on unchanged.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "node/workers/flows/flow_plugin_stdio_bridge/stdio_rpc_call_context.h"

namespace vornu {

inline constexpr std::array<std::string_view, 9> STDIO_RPC_METHODS = {
    "job.log",
    "log.outcome",
    "stats.update",
    "worker.update",
    "db.crudTransDBN",
    "plugin.installDeps",
    "scan.individualFile",
    "server.axiosMiddleware",
    "file.shouldDownloadWorkingFile"};

Result<Json> handle_stdio_rpc_request(const StdioRpcCallContext& context, const std::string& method,
                                      Json params);

// Parameter readers: the value, or the rule's error text naming the key.
Result<std::string> rpc_param_string(const Json& params, const char* name);
Result<double> rpc_param_number(const Json& params, const char* name);
Result<bool> rpc_param_bool_optional(const Json& params, const char* name);
Result<std::vector<std::string>> rpc_param_string_array(const Json& params, const char* name);
Json rpc_param_any(const Json& params, const char* name);

// The methods that reach beyond the session (their parameters unread yet).
Result<Json> rpc_db_crud_trans_dbn(const StdioRpcCallContext& context, const Json& params);
Result<Json> rpc_plugin_install_deps(const StdioRpcCallContext& context, const Json& params);
Result<Json> rpc_scan_individual_file(const StdioRpcCallContext& context, const Json& params);
Result<Json> rpc_server_axios_middleware(const StdioRpcCallContext& context, const Json& params);
Result<Json> rpc_should_download_working_file(const StdioRpcCallContext& context,
                                              const Json& params);

}  // namespace vornu
