/*
 * Reads the launch settings from the global settings document and starts one worker.
 * worker_launch_settings_from_json reads four keys leniently, and read_worker_launch_settings
 * fetches that document through crud_dbn. launch_worker stores the stall-detector settings in the
 * run state, exports verboseLogs to the environment, draws an id not already in the registry,
 * builds the shared worker state and starts a thread running the worker loop. It adds the registry
 * entry only once that thread has started.
 */
#include "node/node_management/launch_worker_module.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/config/random_names.h"
#include "core/env.h"
#include "core/plugin_runner_bridge/standby_runner.h"
#include "node/utils/crud_dbn.h"

namespace vornu {
namespace {

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// Only a present JSON boolean true counts; the string "true", 1 or null all give false.
bool flag(const Json& document, const char* key) {
    const auto found = document.find(key);
    return found != document.end() && found->is_boolean() && found->get<bool>();
}

// "+60" and "60" read; an empty text, any other character or an overflow do not.
std::optional<uint64_t> unsigned_decimal(const std::string& text) {
    // A lone "+" or an empty text leaves no digits and gives nullopt.
    size_t at = text.starts_with('+') ? 1 : 0;
    if (at == text.size()) return std::nullopt;
    uint64_t value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // value * 10 + digit fits exactly when value <= (MAX - digit) / 10. Example: for
        // "18446744073709551616", the last step has value 1844674407370955161 and digit 6, the
        // bound is 1844674407370955160, so the result is nullopt, while "...615" passes.
        if (value > (U64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

uint64_t stall_interval(const Json& document) {
    const auto found = document.find("workerStallDetectorInterval");
    // An absent key and an unreadable string give the default, but a negative or NaN number gives
    // 0.
    if (found == document.end()) return DEFAULT_STALL_CHECK_INTERVAL_S;
    const Json& value = *found;
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    // Unsigned values are handled above, so this branch only clamps negative integers to 0.
    if (value.is_number_integer()) return value.get<int64_t>() < 0 ? 0 : value.get<uint64_t>();
    if (value.is_number_float()) {
        // Truncation goes toward zero: 12.9 gives 12, and -0.5 gives -0, which the <= 0 test turns
        // into 0.
        const double number = std::trunc(value.get<double>());
        if (std::isnan(number) || number <= 0) return 0;
        // 2^64 is the first value beyond the range.
        if (number >= 18446744073709551616.0) return U64_MAX;
        return static_cast<uint64_t>(number);
    }
    // "+60" gives 60; "60s", "-5" or "" give the default.
    if (value.is_string())
        return unsigned_decimal(value.get<std::string>()).value_or(DEFAULT_STALL_CHECK_INTERVAL_S);
    return DEFAULT_STALL_CHECK_INTERVAL_S;
}

}  // namespace

WorkerLaunchSettings worker_launch_settings_from_json(const Json& document) {
    WorkerLaunchSettings settings;
    // A null, array or scalar document keeps every default.
    if (!document.is_object()) return settings;
    settings.workerStallDetectorInterval = stall_interval(document);
    settings.verboseLogs = flag(document, "verboseLogs");
    settings.logWorkerVerdictTranscodeNotRequired =
        flag(document, "logWorkerVerdictTranscodeNotRequired");
    settings.workerStallDetector = flag(document, "workerStallDetector");
    return settings;
}

WorkerLaunchSettings read_worker_launch_settings(const ServerConnection& connection,
                                                 const Logger& /*logger*/) {
    // The database request insists until the server answers, so there is no
    // failure to report here.
    return worker_launch_settings_from_json(
        crud_dbn(connection, "SettingsGlobalJSONDB", "getById", "globalsettings", Json::object()));
}

Status launch_worker(NodeRunState& state, const std::string& worker_type,
                     const WorkerLaunchRequest& request, const WorkerLaunchContext& context,
                     const WorkerLaunchSettings& settings) {
    const Logger& logger = context.logger;
    // Every launch overwrites these run-state fields, so the stall check follows the settings read
    // for the latest launch.
    state.stall_check_interval_s = settings.workerStallDetectorInterval;
    state.stall_detector_enabled = settings.workerStallDetector;
    env_set("verboseLogs", settings.verboseLogs ? "true" : "false");
    if (settings.verboseLogs) log_info(logger, "verbose:Launching worker");

    std::string id = random_node_name();
    // The caller holds the run-state lock, so no other launch can take this id between this check
    // and the insertion below.
    while (state.workers.contains(id))
        id = random_node_name();
    const std::string priority_file_id = request.priorityFileId.value_or("");
    // Bypass needs a priority file id; bypassWorkerLimits without an id is ignored.
    const bool bypass = !priority_file_id.empty() && request.bypassWorkerLimits;

    WorkerRuntimeState fresh = new_worker_runtime_state(
        id, worker_type, priority_file_id, bypass, settings.logWorkerVerdictTranscodeNotRequired);
    fresh.verboseLogs = settings.verboseLogs;
    WorkerStateHandle handle = share_worker_state(std::move(fresh));

    // The thread gets its own connection, configuration and paths, but the same handle that the
    // registry entry keeps, so both see one worker state.
    auto thread = context.start_thread([connection = clone_server_connection(context.connection),
                                        config = context.config,
                                        paths = clone_runtime_paths(state.runtime_paths), logger,
                                        handle, hooks = context.loop_hooks] {
        // Items come one after another here: each scan's runner starts
        // while the step before it runs.
        const StandbyRunnerScope standby;
        run_worker_loop(connection, config, paths, logger, handle, hooks);
    });
    // The handle is never inserted on this path, so the registry gains no entry for the failed
    // worker.
    if (!thread) {
        const std::string error =
            fmt::format("Unable to start the thread of worker {}: {}", id, thread.error());
        log_error(logger, error);
        return make_error(error);
    }
    if (settings.verboseLogs) log_info(logger, fmt::format("verbose:Worker {} launched", id));
    // The entry takes both the shared state and the thread handle.
    insert_worker_entry(state.workers, id, WorkerEntry{std::move(handle), std::move(*thread)});
    return {};
}

}  // namespace vornu
