/*
 * Handles a failed flow plugin: the failure goes into the job log, then the error run is recorded
 * on the flow handler so the flow can go on, or the item ends as a transcode error.
 * handle_flow_plugin_error works out the variables in force, whether the failing plugin has an
 * "err1" edge and, unless flowFailed is already set, the flow's onFlowError plugin.
 * record_flow_error_run decides whether a run was recorded, and only then is the handler saved
 * back to the server. fail_flow_item is the shared failed ending used by flow completion.
 */
#include "node/workers/flows/flow_error_path.h"

#include "core/json_access.h"
#include "node/workers/flows/flow_run_context.h"
#include "node/workers/flows/flow_worker_status.h"
#include "node/workers/flows/worker_flow_helpers.h"
#include "node/workers/item_files/item_end.h"
#include "node/workers/records/log_worker_outcome.h"

namespace vornu {
namespace {

// Gives a static empty array for a non-object, a missing key or a non-array, so callers can loop
// without checks and the reference stays valid.
const Json& member_array(const Json& object, const char* key) {
    static const Json empty = Json::array();
    if (!object.is_object()) return empty;
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : empty;
}

// Only an edge that leaves the failing plugin's id from its "err1" handle counts.
bool has_error_edge(const Json& handler, const std::string& failing_id) {
    for (const Json& edge : member_array(handler, "flowEdges")) {
        if (json_get_string(edge, "source") == failing_id &&
            json_get_string(edge, "sourceHandle") == "err1")
            return true;
    }
    return false;
}

}  // namespace

Status fail_flow_item(const WorkerJobContext& context, const Json& library_file, const Json& job,
                      const Json& last_completed_cache_file, const std::string& job_log,
                      bool is_automation) {
    // Automation items skip the "tErr" outcome but still end as a transcode error.
    if (!is_automation) spawn_log_worker_outcome(context.connection, context.nodeConfig, "tErr");
    return end_item_processing(context.connection, context.nodeConfig, context.workerId,
                               library_file, job, "transcodeError", "", last_completed_cache_file,
                               job_log);
}

Result<FlowTurnOutcome> handle_flow_plugin_error(const WorkerJobContext& context,
                                                 const FlowErrorPathInput& input,
                                                 std::string& job_log) {
    append_flow_log_line(context, input.job, job_log, "[-error-]");
    append_flow_log_line(context, input.job, job_log, input.failure.message);

    // Variables the runner reported with the failure take precedence, then those of the previous
    // state's latest run, then an empty object.
    std::optional<Json> plugin_variables;
    if (input.failure.details && input.failure.details->is_object() &&
        input.failure.details->contains("flowPluginVariables"))
        plugin_variables = (*input.failure.details)["flowPluginVariables"];
    Json before = Json::object();
    if (plugin_variables) {
        before = *plugin_variables;
    } else if (auto run = latest_flow_run(input.previousState); run && run->contains("variables")) {
        before = (*run)["variables"];
    }

    const std::string failing_id = json_get_string(input.failingState, "id");
    const bool error_edge = has_error_edge(input.handler, failing_id);
    std::optional<Json> on_flow_error;
    // Once flowFailed is set, no On Flow Error plugin is sought; the search covers only plugins of
    // the failing plugin's flowId.
    if (!json_get_bool(before, "flowFailed")) {
        on_flow_error = find_flow_plugin_state_by_type(
            member_array(input.handler, "flowPluginStates"), "onFlowError",
            json_get_string(input.failingState, "flowId"));
    }

    // record_flow_error_run decides the path; error_edge and on_flow_error only pick the log
    // lines, and the edge's line wins when both are present.
    if (record_flow_error_run(input.handler, input.failingState, input.previousState,
                              input.inputFile, plugin_variables)) {
        if (error_edge) {
            append_flow_log_line(context, input.job, job_log,
                                 "Flow has failed and plugin " +
                                     json_get_string(input.failingState, "name") +
                                     " has error edge, running next plugin");
        } else if (on_flow_error) {
            append_flow_log_line(
                context, input.job, job_log,
                "Flow has failed and flow variable flowFailed !== true, running On Flow Fail "
                "plugin");
            append_flow_log_line(context, input.job, job_log,
                                 flow_plugin_step_line(*on_flow_error, input.turn));
        }
        // The updated handler must reach the server before the next turn; a failed save with no
        // stop pending becomes the turn's error.
        if (Status saved = save_flow_plugin_handler(context.connection, context.nodeConfig,
                                                    input.fileId, input.handler);
            !saved) {
            // A stop abandoned the save: the item ends cancelled, the flow
            // handed back as it stands.
            if (const auto stop = get_kill_request(context.workerState)) {
                if (Status ended = end_item_processing(
                        context.connection, context.nodeConfig, context.workerId, input.libraryFile,
                        input.job, "transcodeCancelled", "", input.lastCompletedCacheFile,
                        cancel_reason_text(*stop));
                    !ended)
                    return Error{ended.error()};
                // Ended as cancelled: no further turn, and the cache folder is kept.
                return FlowTurnOutcome{.continue_flow = false, .clean_cache_folder = false};
            }
            return Error{saved.error()};
        }
        // Another turn follows, so the cache folder stays for it.
        return FlowTurnOutcome{.continue_flow = true, .clean_cache_folder = false};
    }

    append_flow_log_line(context, input.job, job_log, "Flow has failed");
    // Nothing was recorded: the item ends as transcodeError with the log so far, and the caller
    // may clean the cache folder.
    if (Status ended = end_item_processing(context.connection, context.nodeConfig, context.workerId,
                                           input.libraryFile, input.job, "transcodeError", "",
                                           input.lastCompletedCacheFile, job_log);
        !ended)
        return Error{ended.error()};
    return FlowTurnOutcome{.continue_flow = false, .clean_cache_folder = true};
}

}  // namespace vornu
