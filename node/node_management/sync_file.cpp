#include "node/node_management/sync_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "core/json_access.h"
#include "node/workers/job_path_translators.h"
#include "node/workers/path_translator.h"
#include "node/workers/upload_file_to_server.h"

namespace fs = std::filesystem;

namespace vornu {
namespace {

// Whether `inner` is `outer` or below it, component by component (a
// trailing separator of either side adds no component).
bool path_within(const fs::path& inner, const fs::path& outer) {
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out) {
        if (out->empty()) continue;  // a trailing separator
        if (in == inner.end() || *in != *out) return false;
        ++in;
    }
    return true;
}

std::optional<fs::path> canonical_or_none(const std::string& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    return resolved;
}

}  // namespace

bool lexically_inside_cache(const std::string& local_path, const std::string& cache_dir) {
    if (cache_dir.empty()) return false;
    return path_within(fs::path(local_path).lexically_normal(),
                       fs::path(cache_dir).lexically_normal());
}

bool resolved_inside_cache(const std::string& local_path, const std::string& cache_dir) {
    if (!lexically_inside_cache(local_path, cache_dir)) return false;
    const auto cache = canonical_or_none(cache_dir);
    const auto file = canonical_or_none(local_path);
    return cache && file && path_within(*file, *cache);
}

void emit_sync_file_response(const SocketHandle& socket, const std::string& req_id, bool response,
                             const Logger& logger) {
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

    const std::string local_path =
        translate_path_server_to_node(file_path, get_path_translators(config));
    // The server must not be able to read files outside the cache.
    if (!lexically_inside_cache(local_path, config.unmappedNodeCache)) {
        emit_sync_file_response(socket, req_id, false, logger);
        return;
    }
    struct stat info {};
    if (::stat(local_path.c_str(), &info) != 0) {
        log_info(logger, "File not found: \"" + local_path + "\"");
        emit_sync_file_response(socket, req_id, false, logger);
        return;
    }
    if (!resolved_inside_cache(local_path, config.unmappedNodeCache)) {
        emit_sync_file_response(socket, req_id, false, logger);
        return;
    }
    emit_sync_file_response(socket, req_id, true, logger);
    const Status uploaded = upload_file_to_server(context.connection, config, local_path,
                                                  std::nullopt, node_id, worker_id, req_id, 1);
    if (!uploaded) log_error(logger, uploaded.error());
}

}  // namespace vornu
