/*
 * Answers a server's sync-file request. The server path is mapped to a local path and checked
 * against the unmapped node cache. The node then replies on the socket and, only when it said yes,
 * uploads the file. Every branch emits exactly one response carrying the request's reqID. The
 * acceptance is sent before the upload starts, so a later upload failure reaches only the log,
 * never the server as a refusal.
 */
#include "node/node_management/sync_file.h"

#include <sys/stat.h>

#include "core/json_access.h"
#include "core/path_containment.h"
#include "node/workers/item_files/upload_file_to_server.h"
#include "node/workers/paths/job_path_translators.h"
#include "node/workers/paths/path_translator.h"

namespace vornu {

void emit_sync_file_response(const SocketHandle& socket, const std::string& req_id, bool response,
                             const Logger& logger) {
    // The reply object carries the reqID back, so the server can match the answer to its request.
    Json reply = Json::object();
    reply["reqID"] = req_id;
    reply["response"] = response;
    if (const Status sent = socket.emit("/api/v2/sync-file-response", reply); !sent)
        log_warn(logger, "Unable to emit node sync-file response: " + sent.error());
}

void handle_sync_file_request(const Json& request, const NodeContext& context,
                              const NodeConfig& config, const SocketHandle& socket,
                              const Logger& logger) {
    const std::string file_path = json_get_string(request, "filePath");
    const std::string node_id = json_get_string(request, "nodeID");
    const std::string worker_id = json_get_string(request, "workerID");
    const std::string req_id = json_get_string(request, "reqID");

    // The server's path is mapped with the node's configured path translators before any check.
    // All containment checks therefore apply to the node-side path.
    const std::string local_path =
        translate_path_server_to_node(file_path, get_path_translators(config));
    // The server must not be able to read files outside the cache.
    if (!lexically_inside_cache(local_path, config.unmappedNodeCache)) {
        emit_sync_file_response(socket, req_id, false, logger);
        return;
    }
    // stat only tests that the path exists and is reachable. A failure, whatever its cause, is
    // logged at INFO and answered with false.
    struct stat info {};
    if (::stat(local_path.c_str(), &info) != 0) {
        log_info(logger, "File not found: \"" + local_path + "\"");
        emit_sync_file_response(socket, req_id, false, logger);
        return;
    }
    // This second check runs only after stat found the path. It refuses a path whose symbolic
    // links lead outside the cache, even though its plain spelling lay inside.
    if (!resolved_inside_cache(local_path, config.unmappedNodeCache)) {
        emit_sync_file_response(socket, req_id, false, logger);
        return;
    }
    // Sent before uploading. The server hears true even when the upload below then fails.
    emit_sync_file_response(socket, req_id, true, logger);
    const Status uploaded = upload_file_to_server(context.connection, config, local_path,
                                                  std::nullopt, node_id, worker_id, req_id, 1);
    // An upload failure is logged at ERROR only; no second response is emitted.
    if (!uploaded) log_error(logger, uploaded.error());
}

}  // namespace vornu
