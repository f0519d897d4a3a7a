// Making a job's working file present on the node before a tool opens it.
//
// A mapped node's library file needs nothing. On an unmapped node a file
// already in place must belong to the job: its job-info file ("{P}.vornu")
// must name the job's "jobId". A file that does not is deleted and fetched
// again, but only when it lies inside the node's cache (`unmappedNodeCache`,
// by path components once links are resolved) and is not the item's library
// file: any other path may be a library file the node happens to see, so it
// is kept with a WARN line. A
// missing file is downloaded with up to five attempts (pauses 1, 2, 4, 8 s).
// Runs and sleeps on the calling thread; every step is reported in the job's
// report as a worker line.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "core/result.h"
#include "core/sleeper.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"
#include "node/workers/download_file_from_server.h"

namespace vornu {

struct LocalJobFileRequest {
    const ServerConnection& connection;
    const NodeConfig& nodeConfig;
    const Logger& logger;
    std::string localPath;     // the working path P on the node
    std::string originalPath;  // the node's path of the item's library file
    std::string nodeID;
    std::string workerId;
    const Json& job;
    // The server's name for the file; derived from localPath when absent.
    std::optional<std::string> serverPath;
    DownloadProgressSink progressSink;
    // The pauses between attempts and the download's waits; tests shorten them.
    Sleeper sleep = real_sleep;
    DownloadLimits limits = {};
    // The worker's stop request: a download stops within a moment and is not retried.
    std::function<bool()> stopRequested;
};

Status ensure_local_job_file(const LocalJobFileRequest& request);

}  // namespace vornu
