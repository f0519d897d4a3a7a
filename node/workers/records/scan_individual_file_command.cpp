/*
 * Runs a file scan synchronously and switches the record between the node's and the server's path.
 * scan_file_blocking points _id and file at the node path, runs scan_individual_file on a fresh
 * runtime that it blocks on, and on success points them back at the server path. The server
 * command wraps it with path extraction, settings building and translation of every path in the
 * result back to the server's view.
 */
#include "node/workers/records/scan_individual_file_command.h"

#include <utility>

#include "core/block_on_fresh_runtime.h"
#include "core/file_scanner/scan_individual_file.h"
#include "node/workers/paths/job_path_translators.h"

namespace vornu {

Result<Json> scan_file_blocking(const RuntimePaths& paths, const Logger& logger,
                                WorkerScanRequest request) {
    // The scanner gets the file through the record, so the record must name the node path before
    // the scan starts.
    set_file_id_and_path(request.record, request.node_path);
    const ScanContext context{paths, logger};
    Result<Json> scanned = block_on_fresh_runtime([&] {
        return scan_individual_file(std::move(request.record), request.settings, request.scan_types,
                                    context);
    });
    // A failed scan returns its error unchanged, and no record is rewritten.
    if (!scanned) return scanned;
    set_file_id_and_path(*scanned, request.server_path);
    return scanned;
}

Result<Json> scan_individual_file_command(const NodeConfig& config, const RuntimePaths& paths,
                                          const Logger& logger, const Json& file,
                                          const IscanTypes& scan_types,
                                          const Json& library_settings, const Json& res_boundaries,
                                          bool verbose_logs) {
    std::string server_path;
    if (file.is_object()) {
        const auto found = file.find("file");
        // A file that is not an object, has no file member, or whose file is not a string leaves
        // the path empty, which gives the error below.
        if (found != file.end() && found->is_string()) server_path = found->get<std::string>();
    }
    if (server_path.empty()) return make_error("scan command file.file is required");

    const std::string node_path = translate_job_path_to_node(config, library_settings, server_path);
    WorkerScanRequest request{
        file, scan_settings_with_verbose(res_boundaries, verbose_logs, library_settings),
        scan_types, server_path, node_path};
    Result<Json> scanned = scan_file_blocking(paths, logger, std::move(request));
    if (!scanned) return scanned;
    // All paths in the result go back to the server's view first. _id and file are then set to the
    // exact path the server sent, overriding whatever translation made of them.
    Json record = translate_json_paths_for_job(*scanned, "nodeToServer", config, library_settings);
    set_file_id_and_path(record, server_path);
    return record;
}

}  // namespace vornu
