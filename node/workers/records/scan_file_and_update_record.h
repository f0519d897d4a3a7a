// A worker's scan of one file: the record the server sent, completed with the
// template's defaults, optionally given track statistics tags by mkvpropedit
// (transcodes only), then scanned on the node and handed back with the
// server's path in `_id` and `file`.
//
// Every step is announced in the job's report; the worker's status shows
// "Running mkvpropedit" and then "Scanning". A failed mkvpropedit is
// reported and the scan goes on. Runs on the worker's thread and blocks it
// until the scan has ended; mkvpropedit has no time limit (it edits the file
// in place and must not be stopped half-way).
//
// Given the job's scan cache, an unchanged file scanned earlier in the job is
// not scanned again: its kept record comes back after the same report lines,
// worker status and settings requests; every scan that runs is kept there.
#pragma once

#include <optional>
#include <string>

#include "core/interfaces/iscan_types.h"
#include "core/json.h"
#include "core/result.h"
#include "node/workers/records/job_scan_cache.h"
#include "node/workers/state/worker_job_context.h"

namespace vornu {

struct FileScanRequest {
    Json fileRecord;
    IscanTypes scanTypes;
    std::string workerType;
    const Json& job;  // receives the report lines
    std::string mkvpropeditPath;
    const Json& librarySettings;              // null when the task had none
    std::optional<std::string> extraMessage;  // reported after "Node scanning file"
    bool runMkvpropedit = false;
    JobScanCache* scanCache = nullptr;  // none: always scan, keep nothing
};

Result<Json> scan_file_and_update_record(const WorkerJobContext& context,
                                         const FileScanRequest& request);

}  // namespace vornu
