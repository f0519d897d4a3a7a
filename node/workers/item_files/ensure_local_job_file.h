// Making a job's working file present on the node before a tool opens it.
//
// A mapped node's library file needs nothing. On an unmapped node a file
// already in place must belong to the job: its job-info file ("{P}.vornu")
// must name the job's "jobId". A file that does not is a copy the node left
// for another job (its bytes may be stale, and the cleaner would take it
// away mid-job): it is deleted and fetched again when it lies inside the
// node's cache (`unmappedNodeCache`, by path components once links are
// resolved). It is kept, with a WARN line, when it lies outside the cache or
// inside the job's library folder as the node really sees it (a library
// folder under the cache, which the cache cleaner guards the same way). The
// item's own path is no reason to keep it: on an unmapped node that path is
// the node's translated download. A missing file is downloaded with up to
// five attempts (pauses 1, 2, 4, 8 s). Runs and sleeps on the calling
// thread; every step is reported in the job's report as a worker line.
//
// A file whose job-info file's name would pass the 255-byte limit of a file
// name is refused before anything is read, deleted or fetched.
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
#include "node/workers/item_files/download_file_from_server.h"

namespace vornu {

struct LocalJobFileRequest {
    const ServerConnection& connection;
    const NodeConfig& nodeConfig;
    const Logger& logger;
    std::string localPath;     // the working path P on the node
    std::string originalPath;  // the node's path of the item's library file
    // The job's library folder as the node really sees it (library_folder_on_node);
    // empty when the job names none.
    std::string libraryFolder;
    std::string nodeID;
    std::string workerId;
    const Json& job;
    // The server's name for the file; derived from localPath when absent.
    std::optional<std::string> serverPath;
    DownloadProgressSink progressSink;
    // The pauses between attempts and the download's waits; tests shorten them.
    Sleeper sleep = real_sleep;
    DownloadLimits limits = {};
    // The worker's stop request: a download, or the pause after a failed
    // attempt, stops within a moment and is not retried.
    std::function<bool()> stopRequested;
};

Status ensure_local_job_file(const LocalJobFileRequest& request);

// The library settings' "folder" (the server's text) through the node's
// configured translators only, the view the cache cleaner reads libraries in;
// an unmapped job's own translation into the cache is not a folder the node
// sees. Empty when the settings name none.
std::string library_folder_on_node(const NodeConfig& config, const Json& library_settings);

}  // namespace vornu
