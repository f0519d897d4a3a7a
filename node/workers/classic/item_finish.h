// The end of a job's tool run: the run's result turned into an outcome kind,
// the success finish of step W06 (the new file rescanned and judged: empty
// or without a stream ffprobe reads, it fails the cycle; the superseded cache
// file, the next cycle or the job's end, where its transcodes are counted),
// the error finish of step W07 (the failed output removed, the item
// ended by kind), and the error end of an item before any tool ran.
//
// Deletions here are judged first (finish_deletions.h): a failed run's
// output goes only when the run produced it; a superseded input only when it
// is this job's own cache file. The 2 s pauses before deleting are
// injectable. Everything runs on the worker's thread and blocks it while the
// server answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/interfaces/iscan_types.h"
#include "core/json.h"
#include "core/result.h"
#include "core/sleeper.h"
#include "node/workers/classic/transcode_decision.h"
#include "node/workers/item_files/finish_deletions.h"
#include "node/workers/records/job_scan_cache.h"
#include "node/workers/state/worker_job_context.h"
#include "node/workers/tool_runs/run_cli_command.h"

namespace vornu {

inline constexpr std::chrono::milliseconds FINISH_DELETE_PAUSE{2000};

struct SubworkerOutcome {
    std::string kind;
    std::string message;
};

SubworkerOutcome transcode_outcome_from_subworker(const WorkerJobContext& context, const Json& job,
                                                  const Result<CliRunOutcome>& run,
                                                  bool log_full_cli_output,
                                                  const std::string& output_node_path);
SubworkerOutcome healthcheck_outcome_from_subworker(const WorkerJobContext& context,
                                                    const Json& job,
                                                    const Result<CliRunOutcome>& run,
                                                    bool log_full_cli_output, bool error_flag);

struct ItemErrorFinish {
    Json job;
    Json libraryFileRecord;
    Json lastCompletedCacheFile;  // null for health checks
    std::string inputPath;
    std::string outputPath;
    std::string kind;
    std::string message;
    std::string lastCliCommand;
    std::optional<TranscodeDecision> decision;
    std::optional<std::string> extraReportText;
    uint32_t cycle = 1;
    bool isHealthCheck = false;
    // What the output may not be: the input, the library file, or a file that
    // stood there before the tool started.
    OutputDeletionGuard deletionGuard;
    Sleeper sleep = real_sleep;
};

Status finish_item_with_error(const WorkerJobContext& context, const ItemErrorFinish& finish);

// OutputUnusable: the tool exited 0 but its output is empty, or ffprobe
// reads no media in it; the cycle ended as a failed transcode.
enum class SuccessEnd { Ended, NextCycle, RescanFailed, OutputUnusable };

struct TranscodeSuccessFinish {
    bool usesPluginStack = false;
    uint32_t cycle = 1;
    Json task;
    Json job;
    Json libraryFileRecord;
    Json librarySettings;
    std::string inputNodePath;
    std::string libraryNodePath;
    std::string outputServerPath;
    std::string outputNodePath;
    // What stood at the output path before this cycle's tool started, and
    // its stamp: a file the tool left unchanged is not judged as its output.
    std::optional<FileIdentity> preexistingOutput;
    std::optional<FileStamp> outputStampBeforeTool;
    std::optional<IscanTypes> scanTypes;
    TranscodeDecision decision;
    std::string lastCliCommand;
    Json lastCompletedCacheFile;   // replaced by the rescanned output
    uint32_t completedCycles = 0;  // raised by one
    // Where a superseded input may lie: earlier outputs of this job, the
    // job's work folder and the library's cache folder (node views), never
    // the library folder.
    std::vector<CycleOutput> earlierOutputs;
    std::string workFolder;
    std::string libraryCacheFolder;
    std::string libraryFolder;
    Sleeper sleep = real_sleep;
};

struct HealthcheckSuccessFinish {
    uint32_t cycle = 1;
    std::optional<std::string> extraReportText;
    Json job;
    Json libraryFileRecord;
    std::string stagedLog;
};

Result<SuccessEnd> handle_worker_success(const WorkerJobContext& context,
                                         TranscodeSuccessFinish& finish);
Result<SuccessEnd> handle_worker_success(const WorkerJobContext& context,
                                         const HealthcheckSuccessFinish& finish);

// The item's error end before any tool ran, by the worker type; nothing is
// sent for a type that is neither a transcode nor a health check.
Status mark_job_error(const WorkerJobContext& context, const Json& original_library_file,
                      const Json& last_completed_cache_file, const Json& job,
                      bool skip_path_translation);

// {"nodeName","workerID","pluginCycle","outcome","workerLog","lastCliCommand"}.
Json plugin_cycle_log(const WorkerJobContext& context, uint32_t cycle, const std::string& outcome,
                      const TranscodeDecision& decision, const std::string& last_cli_command);
void log_plugin_cycle(const WorkerJobContext& context, const Json& job, uint32_t cycle,
                      const std::string& outcome, const TranscodeDecision& decision,
                      const std::string& last_cli_command);
// {"lastCliCommand","lastPluginId","sourceFile"}.
Json file_version_log(const std::string& last_cli_command, const std::string& last_plugin_id,
                      const Json& source_file);

IscanTypes read_file_caption_fields(const std::vector<std::string>& texts);

}  // namespace vornu
