/*
 * Carries out the stdio runner's calls that leave the session: a database change, a plugin
 * dependency install, a single-file scan, a general server request, and preparing the job's
 * working file. Each handler reads its parameters with the rpc_param_* helpers and returns the
 * first parameter error before any outside call is made. Paths are translated from node form to
 * server form before they are sent, and replies are translated back. The scan and working-file
 * handlers each return a one-entry "jobLogs" array that records what was sent or decided.
 */
#include "node/workers/flows/flow_plugin_stdio_bridge/stdio_rpc_server_methods.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/cache_clean_utils/job_marker.h"
#include "core/install_plugin_deps_utils.h"
#include "core/json_access.h"
#include "core/trim_unicode.h"
#include "node/configs/config_handler.h"
#include "node/workers/flows/flow_plugin_stdio_bridge/stdio_rpc_dispatch.h"
#include "node/workers/item_files/ensure_local_job_file.h"
#include "node/workers/paths/path_translator.h"
#include "node/workers/records/crud_trans_dbn.h"

namespace vornu {
namespace {

// Already in the form that axios_middleware_path produces, so it is used as is.
constexpr const char* kScanIndividualFilePath = "api/v2/scan-individual-file";
// On an unmapped node, a path that contains this name counts as inside the work folder and needs
// no job marker check.
constexpr std::string_view kWorkDirName = "vornu-workDir2";

// A blank jobId returns false without reading the marker. Otherwise the marker read from the file
// must equal the untrimmed jobId exactly.
bool job_info_names_job(const std::string& file_path, const Json& job, const Logger& logger) {
    const std::string job_id = json_get_string(job, "jobId");
    if (trim_unicode_space(job_id).empty()) return false;
    return read_job_id_marker(file_path, logger) == job_id;
}

}  // namespace

// Example: "/v2/v2/files" loses its "/" and then both "v2/" prefixes, giving "api/v2/files".
// "/api/x" gives "api/x", and an empty endpoint gives "api/v2/".
std::string axios_middleware_path(std::string_view endpoint) {
    while (endpoint.starts_with('/'))
        endpoint.remove_prefix(1);
    if (endpoint.starts_with("api/")) return std::string(endpoint);
    while (endpoint.starts_with("v2/"))
        endpoint.remove_prefix(3);
    return "api/v2/" + std::string(endpoint);
}

// An empty `_id` falls through to `file`.
std::string original_file_id(const Json& original_library_file) {
    std::string id = json_get_string(original_library_file, "_id");
    if (!id.empty()) return id;
    return json_get_string(original_library_file, "file");
}

// On a mapped node, a path equal to the original id is accepted without a stat call. Every other
// path must exist. On an unmapped node, a file outside the work folder must also carry a marker
// naming this job. Example: "/media/a.mkv" with no marker gives false.
bool working_file_usable(const NodeConfig& config, const std::string& file_path,
                         const std::string& original_id, const Json& job, const Logger& logger) {
    if (config.nodeType == "mapped" && file_path == original_id) return true;
    struct stat metadata {};
    if (::stat(file_path.c_str(), &metadata) != 0) return false;
    if (config.nodeType == "unmapped" && file_path.find(kWorkDirName) == std::string::npos)
        return job_info_names_job(file_path, job, logger);
    return true;
}

// The parameters are checked in the order collection, mode, docID, and only the first error is
// returned. The result of crud_trans_dbn is passed back unchanged.
Result<Json> rpc_db_crud_trans_dbn(const StdioRpcCallContext& context, const Json& params) {
    auto collection = rpc_param_string(params, "collection");
    if (!collection) return Error{collection.error()};
    auto mode = rpc_param_string(params, "mode");
    if (!mode) return Error{mode.error()};
    auto doc_id = rpc_param_string(params, "docID");
    if (!doc_id) return Error{doc_id.error()};
    Json obj = rpc_param_any(params, "obj");
    return crud_trans_dbn(context.connection, context.config, *collection, *mode, *doc_id,
                          std::move(obj));
}

Result<Json> rpc_plugin_install_deps(const StdioRpcCallContext& context, const Json& params) {
    auto deps = rpc_param_string_array(params, "deps");
    if (!deps) return Error{deps.error()};
    Status installed =
        install_plugin_deps(context.app_root, context.plugins_dir, *deps, context.logger);
    if (!installed) return Error{installed.error()};
    // On success the runner gets JSON null.
    return Json(nullptr);
}

// The file is translated by hand before sending, so the request is made with true in the slot that
// rpc_server_axios_middleware fills from "skipTranslation". The reply is translated back to node
// paths. The log line shows the file in its server form.
Result<Json> rpc_scan_individual_file(const StdioRpcCallContext& context, const Json& params) {
    const Json file = rpc_param_any(params, "file");
    Json scan_types = rpc_param_any(params, "scanTypes");
    const Json sent_file = translate_json_paths(file, kNodeToServer, context.config.pathTranslators,
                                                nullptr, verbose_logs_enabled());
    Json body = Json::object();
    body["file"] = sent_file;
    body["scanTypes"] = std::move(scan_types);
    Json reply = request_with_path_translation(context.connection, context.config,
                                               kScanIndividualFilePath, std::move(body), true);
    Json result = Json::object();
    result["file"] =
        translate_json_paths_env_verbose(reply, kServerToNode, context.config.pathTranslators);
    result["jobLogs"] = Json::array({"scanIndividualFile:" + json_dump_compact(sent_file)});
    return result;
}

Result<Json> rpc_server_axios_middleware(const StdioRpcCallContext& context, const Json& params) {
    auto endpoint = rpc_param_string(params, "endpoint");
    if (!endpoint) return Error{endpoint.error()};
    // The endpoint is normalised first, so "files" and "/v2/files" both reach "api/v2/files".
    const std::string path = axios_middleware_path(*endpoint);
    Json data = rpc_param_any(params, "data");
    auto skip = rpc_param_bool_optional(params, "skipTranslation");
    if (!skip) return Error{skip.error()};
    return request_with_path_translation(context.connection, context.config, path, std::move(data),
                                         *skip);
}

Result<Json> rpc_should_download_working_file(const StdioRpcCallContext& context,
                                              const Json& params) {
    auto file_path = rpc_param_string(params, "filePath");
    if (!file_path) return Error{file_path.error()};
    Json wrapped = Json::object();
    wrapped["filePath"] = *file_path;
    const Json translated =
        translate_json_paths_env_verbose(wrapped, kNodeToServer, context.config.pathTranslators);
    // If translation does not give back a string under "filePath", the node path is used unchanged
    // as the server path.
    const std::string server_path = translated.is_object() && translated.contains("filePath") &&
                                            translated["filePath"].is_string()
                                        ? translated["filePath"].get<std::string>()
                                        : *file_path;
    const std::string original_id = original_file_id(context.original_library_file);
    // This is checked before ensure_local_job_file runs, because that call may create or replace
    // the file and would change the answer.
    const bool usable =
        working_file_usable(context.config, *file_path, original_id, context.job, context.logger);

    Status ensured = ensure_local_job_file(
        {.connection = context.connection,
         .nodeConfig = context.config,
         .logger = context.logger,
         .localPath = *file_path,
         .originalPath = original_id,
         .libraryFolder = context.library_folder,
         .nodeID = context.config.nodeID,
         .workerId = context.worker_id,
         .job = context.job,
         .serverPath = server_path,
         .progressSink = [context](const Json& status) { forward_worker_update(context, status); },
         .stopRequested = call_stop_requested(context)});
    if (!ensured) return Error{ensured.error()};

    // A usable file is logged as [localPath, "local"]. Otherwise the pair is [serverPath,
    // localPath], the source and destination of a download.
    const Json pair =
        usable ? Json::array({*file_path, "local"}) : Json::array({server_path, *file_path});
    Json result = Json::object();
    result["jobLogs"] = Json::array({"shouldDownloadWorkingFile:" + json_dump_compact(pair)});
    return result;
}

}  // namespace vornu
