/*
 * Builds one multipart upload request for a node file and hands it to upload_file_multipart, which
 * carries out the transfer, its retries and the stop checks. The server path is the caller's when
 * given, otherwise derived from the local path and configuration. The size comes from stat, so a
 * file that cannot be examined ends the call before any request is made.
 */
#include "node/workers/item_files/upload_file_to_server.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/multipart_upload.h"
#include "core/os_error.h"
#include "node/workers/paths/server_path_of_local_file.h"

namespace vornu {

Status upload_file_to_server(const ServerConnection& connection, const NodeConfig& config,
                             const std::string& local_path,
                             const std::optional<std::string>& server_path,
                             const std::string& node_id, const std::string& worker_id,
                             const std::string& req_id, uint64_t attempts, const Sleeper& sleep,
                             const std::function<bool()>& stop_requested) {
    UploadFileRequest request;
    request.filePath = server_path ? *server_path : server_path_of_local_file(config, local_path);
    struct stat info {};
    if (::stat(local_path.c_str(), &info) != 0) return make_error(os_error_text(errno));
    request.localPath = local_path;
    // The size sent is the one stat reports now; st_size is signed, so it is cast to the request's
    // unsigned field.
    request.fileSize = static_cast<uint64_t>(info.st_size);
    request.nodeID = node_id;
    request.workerID = worker_id;
    request.reqID = req_id;
    request.url = connection.url + "/api/v2/file/upload";
    request.apiKey = connection.apiKey;
    request.attempts = attempts;
    request.stopRequested = stop_requested;
    return upload_file_multipart(request, connection.logger, sleep);
}

}  // namespace vornu
