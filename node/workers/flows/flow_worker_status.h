// How a flow turn reports: its log lines go to the turn's local job log and,
// as "Worker[{id}]:{text}", to the job report; the worker status follows the
// turn and the "updateWorker" messages that running plugins send; the plugin
// runner's job-log lines are merged in after a run, each reaching the report
// once (the ones the plugin already sent live are not sent again).
// Log calls run on the worker's thread; the runner's messages arrive on the
// threads that serve the runner's calls and take the worker's lock once each.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "node/workers/state/worker_job_context.h"
#include "node/workers/state/worker_runtime_state.h"

namespace vornu {

inline constexpr size_t kLiveLogTailBytes = 65536;

void append_flow_log_line(const WorkerJobContext& context, const Json& job, std::string& jobLog,
                          const std::string& text);
void append_flow_log_str(const WorkerJobContext& context, const Json& job, std::string& jobLog,
                         std::string_view text);

// The text when it fits in 64 KiB, else a marker and its last ~65500 bytes
// from a character start.
std::string live_log_tail(std::string_view text);

// The reply's "jobLogs" texts into the job log; those not listed in
// "liveJobLogIndexes" also to the job report.
void merge_plugin_job_logs(const WorkerJobContext& context, const Json& job, std::string& jobLog,
                           const Json& reply);

// Applies the payload of an {"type": "updateWorker", "payload": ...} message;
// any other message is ignored.
void handle_runner_worker_message(const WorkerStateHandle& handle, const Json& message);
// The same as the message callback of a plugin run, holding its own reference.
std::shared_ptr<const std::function<void(const Json&)>> runner_worker_message_handler(
    WorkerStateHandle handle);

// Reads the known keys of a plugin's status object; values of a wrong kind
// are ignored, and an object without any usable value changes nothing.
void apply_worker_update_json(const WorkerStateHandle& handle, const Json& update);
// Only the parsing part of apply_worker_update_json.
WorkerStatusUpdate worker_update_from_json(const Json& update);

// A text as it is, a number as its JSON text, anything else nothing.
std::optional<std::string> json_status_text(const std::optional<Json>& value);

WorkerStatusUpdate flow_plugin_start_status(const Json& state, const std::string& nodeInputPath,
                                            const std::string& jobLog, bool enabled);

void set_worker_progress_complete(const WorkerStateHandle& handle);

}  // namespace vornu
