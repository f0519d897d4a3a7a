// Preparing a job before plugins or a health-check command run: the task
// split into its parts, the library settings shown as the node sees them,
// the library file scanned (on the node, or by the server when the node does
// not see the library), the working file announced, made present and checked
// with the job's cache folder ("[Step W02]"), and the sizes recorded in the
// worker's state; a stop pending when pre-processing starts ends the item.
// Also the "[Step W03]" announcement and the scans that follow it.
//
// A source that cannot be reached, or a cache folder that cannot be made,
// ends the item on the server with an explanatory staged log; the job then
// stops. Everything runs on the worker's thread and blocks it (downloads and
// scans included); the worker's state changes only through
// update_worker_status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/interfaces/iscan_types.h"
#include "core/json.h"
#include "core/result.h"
#include "core/sleeper.h"
#include "node/workers/item_files/download_file_from_server.h"
#include "node/workers/records/job_scan_cache.h"
#include "node/workers/state/worker_job_context.h"

namespace vornu {

// Added to both access failure texts. The documentation address and its two
// lines are left out, which leaves two empty lines before the last line.
extern const char* const PATH_ACCESS_HELP;

struct NewTaskParts {
    Json outObj;
    Json librarySettings;  // null when the task had none
    Json job;
    Json originalLibraryFile;
};

// "get-new-task newFile response is missing outObj" without `outObj`.
Result<NewTaskParts> split_new_task_args(const Json& args);

void report_library_settings(const WorkerJobContext& context, const Json& library_settings,
                             const Json& job);

// The scanned library record; on a failed scan the record as given. The
// scans of the functions below given the job's scan cache keep their records
// there and take an unchanged file's record from it.
Json scan_library_file(const WorkerJobContext& context, bool is_health_check, const Json& args,
                       const Json& library_settings, const Json& job, Json library_file,
                       JobScanCache* scan_cache = nullptr);

void announce_source_file(const WorkerJobContext& context, const Json& job,
                          const std::string& source_path, const std::string& work_dir);

struct PreProcessRequest {
    const Json& job;
    const Json& fileRecord;  // the scanned library record; its `file_size` is read
    const Json& lastCompletedCacheFile;
    std::string serverPath;
    std::string sourcePath;
    std::string libraryNodePath;
    std::string libraryFolder;             // library_folder_on_node of the job's settings
    std::optional<std::string> cachePath;  // none for health checks
    uint32_t cycle = 1;
    bool isHealthCheck = false;
    // The download's pauses and waits; tests shorten them.
    Sleeper sleep = real_sleep;
    DownloadLimits downloadLimits = {};
};

struct PreProcessOutcome {
    bool proceed = false;  // false: the item was ended on the server
    double sourceSizeGb = 0;
};

Result<PreProcessOutcome> pre_process_file(const WorkerJobContext& context,
                                           const PreProcessRequest& request);

// A kill or cancel pending for the worker ends the item before its tool
// starts, as one during the download does: true when the item was ended.
Result<bool> end_if_stop_requested(const WorkerJobContext& context,
                                   const PreProcessRequest& request);

void report_plugins_step(const WorkerJobContext& context, const Json& job, uint32_t cycle);

// The scanned input of a transcode, or the input record with its path when
// the scan fails.
Json scan_source_before_transcode(const WorkerJobContext& context, const Json& args,
                                  const Json& job, const Json& input_record,
                                  const std::string& node_input_path,
                                  const std::optional<IscanTypes>& scan_types,
                                  JobScanCache* scan_cache = nullptr);

// The health check's record: rescanned only for an ffmpeg health check.
Json choose_healthcheck_scan(const WorkerJobContext& context, const Json& args,
                             const Json& library_settings, const Json& job,
                             const Json& current_record, const std::string& node_path,
                             JobScanCache* scan_cache = nullptr);

}  // namespace vornu
