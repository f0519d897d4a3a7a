// What the two job bodies share around their tool run: the launch report of
// step W05, the exit report after the run, and a job-report line writer.
//
// The "subworker" is the tool run itself, on the worker's own thread; the job
// report still shows a subworker's stages. Every line is a worker line of the
// job report ("Worker[{id}]:" and the text), queued without waiting for the
// server. Worker thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "node/utils/server_connection.h"
#include "node/workers/state/worker_job_context.h"
#include "node/workers/tool_runs/run_cli_command.h"

namespace vornu {

struct SubworkerLaunch {
    std::optional<double> percentage;  // none for a health check, 0 for a transcode
    std::string workerLog;             // shown as the worker's workerLog
    Json job;
    CliCommand command;
    int cycle = 1;  // shown after "C"
};

// Sets the worker's state for the run, writes the launch lines and returns
// the command line as logged.
std::string launch_subworker(const WorkerJobContext& context, const SubworkerLaunch& launch);

// Writes the exit report of a run that returned an outcome: the subworker's
// closing lines when the tool ended by itself, its code, and without full
// output the last lines of the tool.
void handle_subworker_exit(const ServerConnection& connection, const std::string& worker_id,
                           const Json& job, const CliRunOutcome& outcome, bool log_full_cli_output);

using JobReportWriter = std::function<void(const std::string&)>;

// Reports each text it is called with as a worker line of this job.
JobReportWriter job_report_writer(const ServerConnection& connection, const std::string& worker_id,
                                  const Json& job);

}  // namespace vornu
