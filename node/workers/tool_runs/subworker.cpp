/*
 * Writes the job-report lines and worker-status changes around a tool run: launch_subworker before
 * it and handle_subworker_exit after it, both through job_report_writer.
 */
#include "node/workers/tool_runs/subworker.h"

#include <fmt/format.h>

#include "core/cli_args.h"
#include "node/workers/state/append_worker_log_line.h"
#include "node/workers/state/worker_runtime_state.h"

namespace vornu {

std::string launch_subworker(const WorkerJobContext& context, const SubworkerLaunch& launch) {
    const JobReportWriter report =
        job_report_writer(context.connection, context.workerId, launch.job);

    WorkerStatusUpdate start;
    start.status = "Processing";
    start.percentage = launch.percentage;
    start.workerLog = launch.workerLog;
    start.CLIType = launch.command.cliType;
    start.preset = launch.command.preset;
    update_worker_status(context.workerState, start);

    report(fmt::format("[Step W05] [C{}] Launching subworker", launch.cycle));
    report("Preparing to launch subworker");
    // The launch percentage goes out with the status first; after the two launch lines, the
    // percentage is set to 0.
    WorkerStatusUpdate reset;
    reset.percentage = 0.0;
    update_worker_status(context.workerState, reset);

    // The command line is logged once, after "[2/3] ", and returned unchanged.
    const std::string line = join_cli_args_for_log(launch.command.cliPath, launch.command.args);
    for (const std::string& text :
         {std::string("Subworker launched"), std::string("[1/3] Sending command to subworker"),
          "[2/3] " + line, std::string("[3/3] Command sent"), std::string("Subworker:Online"),
          std::string("Subworker:Receiving transcode settings"),
          std::string("Subworker:Running CLI")}) {
        report(text);
    }
    return line;
}

void handle_subworker_exit(const ServerConnection& connection, const std::string& worker_id,
                           const Json& job, const CliRunOutcome& outcome,
                           bool log_full_cli_output) {
    const JobReportWriter report = job_report_writer(connection, worker_id, job);
    // exitNote exists only for a run that ended by itself, so stopped runs skip these lines. The
    // first "b." becomes "a.": "b.Thread closed, code: 0" is reported as "Subworker:a.Thread
    // closed, code: 0", then the note itself.
    if (outcome.exitNote) {
        std::string closed = *outcome.exitNote;
        if (const size_t at = closed.find("b."); at != std::string::npos)
            closed.replace(at, 2, "a.");
        report("Subworker:" + closed);
        report("Subworker exit approved, killing subworker");
        report("Subworker killed");
        report(*outcome.exitNote);
    }
    // A run with no exit code, such as a stop whose status was unknown, reports "null".
    report("CLI code: " + outcome.exitCode.value_or("null"));
    // With full output, every piece was already reported as it came, so the tail is written only
    // otherwise.
    if (!log_full_cli_output) {
        report("Last 200 lines of CLI log:");
        report(outcome.output);
    }
}

JobReportWriter job_report_writer(const ServerConnection& connection, const std::string& worker_id,
                                  const Json& job) {
    // The lambda holds copies of the connection, id and job, so the writer can outlive its
    // arguments.
    return [connection, worker_id, job](const std::string& text) {
        append_worker_log_line(connection, worker_id, job, text);
    };
}

}  // namespace vornu
