// A flow plugin's input file and its result: the scan of the input before a
// plugin runs, kept for the next turn of the same job so that a plugin that
// left the file unchanged costs no second scan; the tolerance of a source
// that a "deleteFile" plugin removed; the check of the output file object a
// plugin returns; and the decision text written when the flow completes.
// Worker thread only; the cache belongs to one job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/interfaces/iscan_types.h"
#include "core/json.h"
#include "core/result.h"
#include "node/workers/records/job_scan_cache.h"
#include "node/workers/state/worker_job_context.h"

namespace vornu {

// The previous turn's scan of the same job.
using FlowScanCache = JobScanCache;

struct FlowScanInput {
    std::string inputFile;  // as recorded in the flow's runs
    std::string nodePath;   // the same file on this node
    std::string mkvpropeditPath;
    uint64_t turn = 1;
    Json libraryFile;
    Json job;
    Json librarySettings;
    Json taskArgs;
    IscanTypes scanTypes;
};

// The cached record when the same file is asked again unchanged with the same
// scan types; else a fresh scan, which replaces the cache only when it works.
Result<Json> scan_flow_source_file(const WorkerJobContext& context, const FlowScanInput& input,
                                   FlowScanCache& cache, std::string& jobLog);

// After a "deleteFile" plugin the missing source is logged and let go (ok);
// otherwise the failure comes back.
Status skip_missing_deleted_source(const Json& previousState, const WorkerJobContext& context,
                                   const Json& job, std::string& jobLog,
                                   const std::string& inputFile, const Status& failure);

// The result's "outputFileObj" when it is an object naming a file.
Result<Json> check_output_file_obj(const Json& result);

// "Not required" when both records name the same file with the same size,
// else "Transcode success".
std::string flow_decision_text(const Json& a, const Json& b);

}  // namespace vornu
