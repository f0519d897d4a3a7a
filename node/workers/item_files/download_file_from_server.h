// Fetching a job's working file from the server ("/api/v2/file/download").
//
// The body streams into "{P}.temp" beside the working path P, next to its
// job-info file "{P}.temp.vornu"; only a body of exactly the announced
// Content-Length becomes P (renamed over it), with "{P}.vornu" naming the
// job. Any failure removes the two temporary files and leaves P and
// "{P}.vornu" as they were. One reused 64 KiB buffer: memory does not grow
// with the file. Blocks the calling thread for the whole transfer, or until
// the request's stop predicate answers true (asked between pieces and at
// least every HTTP_STOP_POLL while waiting): a stopped download is a failure
// like any other, so nothing partial is left. Progress goes to the caller's
// sink on that thread. Nothing is shared or locked.
//
// When "{P}.temp.vornu" would pass the 255-byte limit of a file name, the
// temporary pair is named after the start of P's name and a digest of all
// of it instead ("{start}-{digest}.temp" and its ".vornu"); the cache cleaner
// still finds its job by its own job-info file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "core/result.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr const char* FILE_DOWNLOAD_PATH = "/api/v2/file/download";
inline constexpr uint32_t DOWNLOAD_ATTEMPTS = 5;
inline constexpr size_t DOWNLOAD_READ_CHUNK = 65536;
inline constexpr std::chrono::seconds DOWNLOAD_REQUEST_TIMEOUT{3600};
inline constexpr std::chrono::seconds DOWNLOAD_IDLE_LIMIT{300};
inline constexpr size_t ERROR_BODY_LIMIT = 65536;

struct DownloadTempPaths {
    std::string tempPath;      // P + ".temp": the file the body is written into
    std::string infoPath;      // P + ".vornu": the job-info file of P
    std::string tempInfoPath;  // tempPath + ".vornu": the job-info file of the download
};

// The names above; a long name of P gets the shorter temporary pair.
DownloadTempPaths download_temp_paths(const std::string& path);

// Receives {"status": "Downloading file", "percentage": p} after every chunk.
using DownloadProgressSink = std::function<void(const Json&)>;

// The waits of one download; tests shorten them.
struct DownloadLimits {
    std::chrono::milliseconds request = DOWNLOAD_REQUEST_TIMEOUT;  // each phase up to the head
    std::chrono::milliseconds idle = DOWNLOAD_IDLE_LIMIT;          // each wait for body data
};

struct FileDownloadRequest {
    const ServerConnection& connection;
    std::string localPath;
    std::string serverPath;
    std::string nodeID;
    std::string workerId;
    const Json& job;  // source of "jobId"; its report gets the worker lines
    DownloadProgressSink progressSink;
    DownloadLimits limits = {};
    // The worker's stop request (kill or cancel); none: the download runs to its end.
    std::function<bool()> stopRequested;
};

inline constexpr const char* DOWNLOAD_STOPPED = "Download stopped: the worker was asked to stop";

Status download_file_from_server(const FileDownloadRequest& request);

// Removes the download's temporary pair of P when present, each as one file or
// link (never a folder's contents); logs each removal or failure and never
// fails. P and "{P}.vornu" are not touched.
void clean_up_download_temp_files(const std::string& path, const Logger& logger);

}  // namespace vornu
