// Sending a file of the node to the server: the finished file of an unmapped
// node's job, or a cache file the server asked for (sync-file).
//
// The server learns the file under its own path: the one given, or the local
// path as the server sees it (server_path_of_local_file). The
// file goes as multipart form data to "{serverURL}/api/v2/file/upload", the
// connection's serverURL and key.
// Blocks the calling thread for the whole transfer and its retries, or until
// the caller's stop predicate answers true.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/sleeper.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"

namespace vornu {

// The file system's error text when the file cannot be examined (nothing is
// sent); otherwise the upload's result after at most `attempts` tries.
// `stop_requested` (a worker's kill or cancel), once true, ends the transfer
// within HTTP_STOP_POLL and prevents further tries.
Status upload_file_to_server(const ServerConnection& connection, const NodeConfig& config,
                             const std::string& local_path,
                             const std::optional<std::string>& server_path,
                             const std::string& node_id, const std::string& worker_id,
                             const std::string& req_id, uint64_t attempts,
                             const Sleeper& sleep = real_sleep,
                             const std::function<bool()>& stop_requested = {});

}  // namespace vornu
