// The server's "scanIndividualFile" command on the node's side, and the
// blocking scan that workers share with it.
//
// The server names the file by its own path; the node translates it with the
// job's translators (the command's library settings stand for the job's),
// scans it on the calling thread and hands back the record in the server's
// view. Blocks for the length of the scan; calls on different threads are
// independent.
#pragma once

#include <string>

#include "core/config/runtime_paths.h"
#include "core/file_scanner/scan_settings.h"
#include "core/interfaces/iscan_types.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/result.h"
#include "node/configs/config_handler.h"
#include "node/workers/records/file_record_helpers.h"

namespace vornu {

// What scan_file_blocking is given besides the paths and the logger.
struct WorkerScanRequest {
    Json record;
    ScanSettings settings;
    IscanTypes scan_types;
    std::string server_path;
    std::string node_path;
};

// Scans the record at its node path; the result carries the server path.
Result<Json> scan_file_blocking(const RuntimePaths& paths, const Logger& logger,
                                WorkerScanRequest request);

// The scanned record in the server's view, or "scan command file.file is
// required" when `file` names no path, or the scan's own error.
Result<Json> scan_individual_file_command(const NodeConfig& config, const RuntimePaths& paths,
                                          const Logger& logger, const Json& file,
                                          const IscanTypes& scan_types,
                                          const Json& library_settings, const Json& res_boundaries,
                                          bool verbose_logs);

}  // namespace vornu
