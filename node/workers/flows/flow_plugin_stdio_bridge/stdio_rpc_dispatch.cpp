/*
 * Checks each runner call against the allow-list, requires an object for its parameters, and
 * routes it to a handler. Four of the handlers act inside the node; the rest are only declared
 * here. The parameter readers give each handler either a value or an error text naming the key,
 * and the dispatcher passes that result back unchanged. call_stop_requested and
 * forward_worker_update use only the shared parts of the call context, so any request thread may
 * call them.
 */
#include "node/workers/flows/flow_plugin_stdio_bridge/stdio_rpc_dispatch.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "node/workers/records/crud_trans_dbn.h"
#include "node/workers/records/log_worker_outcome.h"
#include "node/workers/records/update_statistics.h"
#include "node/workers/state/append_worker_log_line.h"

namespace vornu {
namespace {

// params must be an object; handle_stdio_rpc_request checks this before any handler runs.
const Json* find_param(const Json& params, const char* name) {
    const auto it = params.find(name);
    return it == params.end() ? nullptr : &*it;
}

// Appends the message to the job's worker log and answers null; a missing or non-text message is
// an error.
Result<Json> job_log(const StdioRpcCallContext& context, const Json& params) {
    auto message = rpc_param_string(params, "message");
    if (!message) return Error{message.error()};
    append_worker_log_line(context.connection, context.worker_id, context.job, *message);
    return Json(nullptr);
}

Result<Json> log_outcome(const StdioRpcCallContext& context, const Json& params) {
    // A null or missing outcome gives empty text, and a string passes as it is. Any other value is
    // sent as compact JSON, so {"a": 1} becomes the text {"a":1}.
    const Json outcome = rpc_param_any(params, "outcome");
    std::string text;
    if (outcome.is_string())
        text = outcome.get<std::string>();
    else if (!outcome.is_null())
        text = json_dump_compact(outcome);
    spawn_log_worker_outcome(context.connection, context.config, text);
    return Json(nullptr);
}

// All three parameters must be present and valid before any statistic changes. The lines the
// update produces are answered as jobLogs.
Result<Json> stats_update(const StdioRpcCallContext& context, const Json& params) {
    auto db = rpc_param_string(params, "db");
    if (!db) return Error{db.error()};
    auto key = rpc_param_string(params, "key");
    if (!key) return Error{key.error()};
    auto inc = rpc_param_number(params, "inc");
    if (!inc) return Error{inc.error()};

    Json logs = Json::array();
    for (std::string& line : update_statistics_lines(context.connection, context.config, *db, *key,
                                                     static_cast<double>(*inc)))
        logs.push_back(std::move(line));
    Json result = Json::object();
    result["jobLogs"] = std::move(logs);
    return result;
}

Result<Json> worker_update(const StdioRpcCallContext& context, const Json& params) {
    // The whole params object becomes the update payload.
    forward_worker_update(context, params);
    return Json(nullptr);
}

}  // namespace

Json worker_update_message(const Json& payload) {
    Json message = Json::object();
    message["type"] = "updateWorker";
    message["payload"] = payload;
    return message;
}

void forward_worker_update(const StdioRpcCallContext& context, const Json& payload) {
    // Does nothing when no handler, or an empty one, was given.
    if (context.worker_update && *context.worker_update)
        (*context.worker_update)(worker_update_message(payload));
}

std::function<bool()> call_stop_requested(const StdioRpcCallContext& context) {
    // Captures the shared pointers by value, so the check stays usable after the context copy is
    // gone. A null end flag, or a null or empty stop function, counts as no stop.
    return [ended = context.session_ended, stop = context.worker_stop] {
        return (ended && ended->load()) || (stop && *stop && (*stop)());
    };
}

Result<std::string> rpc_param_string(const Json& params, const char* name) {
    const Json* value = find_param(params, name);
    if (!value || !value->is_string())
        return make_error(fmt::format("Vask plugin bridge param {} must be a string", name));
    return value->get<std::string>();
}

Result<double> rpc_param_number(const Json& params, const char* name) {
    const Json* value = find_param(params, name);
    // Any JSON number is read as a double; NaN or infinity is refused like a non-number.
    if (value && value->is_number()) {
        const double number = value->get<double>();
        if (std::isfinite(number)) return number;
    }
    return make_error(fmt::format("Vask plugin bridge param {} must be a number", name));
}

Result<bool> rpc_param_bool_optional(const Json& params, const char* name) {
    const Json* value = find_param(params, name);
    // A missing key reads as false; a present non-boolean, even null, is an error.
    if (!value) return false;
    if (!value->is_boolean())
        return make_error(fmt::format("Vask plugin bridge param {} must be a boolean", name));
    return value->get<bool>();
}

Result<std::vector<std::string>> rpc_param_string_array(const Json& params, const char* name) {
    const Json* value = find_param(params, name);
    // All or nothing: a single non-text element rejects the whole array.
    if (!value || !value->is_array() ||
        !std::all_of(value->begin(), value->end(), [](const Json& v) { return v.is_string(); })) {
        return make_error(
            fmt::format("Vask plugin bridge param {} must be an array of strings", name));
    }
    std::vector<std::string> texts;
    for (const Json& v : *value)
        texts.push_back(v.get<std::string>());
    return texts;
}

Json rpc_param_any(const Json& params, const char* name) {
    const Json* value = find_param(params, name);
    // A missing key reads as JSON null, so callers cannot tell it from an explicit null.
    return value ? *value : Json(nullptr);
}

Result<Json> handle_stdio_rpc_request(const StdioRpcCallContext& context, const std::string& method,
                                      Json params) {
    // Unknown methods are refused before the parameters are looked at.
    if (std::find(STDIO_RPC_METHODS.begin(), STDIO_RPC_METHODS.end(), method) ==
        STDIO_RPC_METHODS.end()) {
        return make_error("Vask plugin bridge method is not allowlisted: " + method);
    }
    if (!params.is_object()) {
        // worker.update keeps the protocol's own error text.
        if (method == "worker.update") return make_error("worker.update payload must be an object");
        return make_error("Vask plugin bridge params must be an object");
    }
    if (method == "job.log") return job_log(context, params);
    if (method == "log.outcome") return log_outcome(context, params);
    if (method == "stats.update") return stats_update(context, params);
    if (method == "worker.update") return worker_update(context, params);
    if (method == "db.crudTransDBN") return rpc_db_crud_trans_dbn(context, params);
    if (method == "plugin.installDeps") return rpc_plugin_install_deps(context, params);
    if (method == "scan.individualFile") return rpc_scan_individual_file(context, params);
    if (method == "server.axiosMiddleware") return rpc_server_axios_middleware(context, params);
    // Only file.shouldDownloadWorkingFile is left of the nine allowlisted methods, so it needs no
    // name check.
    return rpc_should_download_working_file(context, params);
}

}  // namespace vornu
