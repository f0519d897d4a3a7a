// The small report steps around a job's real work: "[Step W01]" (the file
// received and the worker's configuration for it), "[Step W04]" (the command
// about to be prepared and its arguments), the frame-count report and the
// read/write test of a path.
//
// Each adds worker lines to the job's report and returns nothing; the
// read/write test opens the path without creating or emptying it and only
// reports what it found. Runs on the worker's thread; nothing is shared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "node/workers/state/worker_job_context.h"

namespace vornu {

struct CommandPreparation {
    const Json& job;
    std::string cacheFileStem;
    std::string cacheFilePath;
    std::vector<std::string> cliArgs;
    double sourceFileSize = 0;  // in the unit the caller computed
    uint32_t cycle = 1;
};

// "[Step W01] Received file, original: ..." and thirteen one-key objects.
void read_worker_job_config(const WorkerJobContext& context, const Json& args, const Json& out_obj,
                            const Json& job);

void prepare_command(const WorkerJobContext& context, const Json& job, uint32_t cycle,
                     const std::string& cache_file_stem, const std::string& cache_file_path);
void create_transcode_args(const WorkerJobContext& context, const CommandPreparation& preparation);
void prepare_command_and_args(const WorkerJobContext& context,
                              const CommandPreparation& preparation);
void log_safety_check_passed(const WorkerJobContext& context, const Json& job);

void check_file_frame_count(const WorkerJobContext& context, const Json& job, int64_t frames);

// Opens the path for reading and writing (never creating or emptying it) and
// reports the outcome; a failure is also logged at ERROR. The caller goes on
// either way.
void check_path_read_write(const WorkerJobContext& context, const Json& job,
                           const std::string& path);

}  // namespace vornu
