/*
 * Makes sure a job's working file is on the node before a tool uses it. For a mapped node whose
 * working path is the library file, nothing is done. Otherwise, whenever the file's job-info file
 * will be read or a download will write one, its name must fit first. On an unmapped node outside
 * a work folder, the job-info file must name the job's "jobId"; a file that does not is passed to
 * drop_file_of_another_job. A file still present after that is used as it is, and a missing one
 * goes to download_with_retries, while Reporter sends each step to the job's report as a worker
 * line.
 */
#include "node/workers/item_files/ensure_local_job_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/cache_clean_utils/job_marker.h"
#include "core/cache_clean_utils/library_folders.h"
#include "core/json_access.h"
#include "core/os_error.h"
#include "core/path_containment.h"
#include "core/retry_with_backoff.h"
#include "node/workers/item_files/job_prechecks.h"
#include "node/workers/item_files/upload_file_to_server.h"
#include "node/workers/paths/path_translator.h"
#include "node/workers/paths/server_path_of_local_file.h"
#include "node/workers/state/append_worker_log_line.h"

namespace vornu {
namespace {

// Matched anywhere in the working path: a path holding it is taken as a work-folder file and skips
// the job-info check.
constexpr std::string_view kWorkDirName = "vornu-workDir2";

bool path_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Holds a reference to the request, so it lives only within the ensure_local_job_file call that
// builds it.
class Reporter {
  public:
    explicit Reporter(const LocalJobFileRequest& request) : request_(request) {}
    void operator()(const std::string& text) const {
        append_worker_log_line(request_.connection, request_.workerId, request_.job, text);
    }

  private:
    const LocalJobFileRequest& request_;
};

// An unmapped node's file that names another job (or none). Only a file of
// the node's own cache outside the job's library folder is deleted: a file
// of a library folder that lies under the cache is the user's.
Status drop_file_of_another_job(const LocalJobFileRequest& request, const std::string& job_id,
                                const Reporter& report) {
    // A file outside the cache is kept first; a file inside it is kept only when it lies in the
    // job's library folder, and only then is it deleted.
    const std::string& path = request.localPath;
    const std::string& cache = request.nodeConfig.unmappedNodeCache;
    std::optional<std::string> kept;
    if (!resolved_inside_cache(path, cache)) {
        kept = fmt::format(
            "File \"{}\" does not belong to job {} but lies outside the node cache \"{}\"; "
            "keeping it",
            path, job_id, cache);
    } else if (LibraryFolders(std::vector<Json>{Json{{"folder", request.libraryFolder}}})
                   .guards(path)) {
        kept = fmt::format(
            "File \"{}\" does not belong to job {} but lies in the library folder \"{}\"; "
            "keeping it",
            path, job_id, request.libraryFolder);
    }
    if (kept) {
        log_warn(request.logger, *kept);
        report(*kept);
        // Keeping is not an error: the caller then finds the file present and uses it as found.
        return {};
    }
    report("File found locally but does not belong to current job. Deleting");
    const std::string text =
        fmt::format("File \"{}\" does not belong to job {}, deleting", path, job_id);
    report(text);
    // The report always gets both lines; the node's own log gets the error line only when verbose
    // logs are on.
    if (verbose_logs_enabled()) log_error(request.logger, text);
    // One file or link; a folder here fails instead of being emptied.
    if (::unlink(path.c_str()) != 0) return make_error(os_error_text(errno));
    return {};
}

Status download_with_retries(const LocalJobFileRequest& request, const Reporter& report) {
    const std::string& path = request.localPath;
    report(fmt::format("File \"{}\" not found. Downloading from server", path));
    // An explicit server path wins; otherwise the server's name is derived from the node path.
    const std::string server_path = request.serverPath
                                        ? *request.serverPath
                                        : server_path_of_local_file(request.nodeConfig, path);

    // Parent folders are created first because the download's open creates only the file. A path
    // with no folder part skips this.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) return make_error(error.message());
    }

    const FileDownloadRequest download{.connection = request.connection,
                                       .localPath = path,
                                       .serverPath = server_path,
                                       .nodeID = request.nodeID,
                                       .workerId = request.workerId,
                                       .job = request.job,
                                       .progressSink = request.progressSink,
                                       .limits = request.limits,
                                       .stopRequested = request.stopRequested};
    Status done = retry_with_backoff(
        [&] {
            // Each attempt starts by removing a temporary pair left by an earlier attempt or an
            // earlier run.
            clean_up_download_temp_files(path, request.logger);
            return download_file_from_server(download);
        },
        DOWNLOAD_ATTEMPTS, fmt::format("Download file \"{}\"", path), &request.logger,
        request.sleep, request.stopRequested);
    if (done) return done;

    // Also removes what the last attempt left before the stop check, so a stopped download leaves
    // no temporaries either.
    clean_up_download_temp_files(path, request.logger);
    // A stop is the worker's own doing, not a failed download.
    if (request.stopRequested && request.stopRequested()) return done;
    const std::string text =
        fmt::format("Download failed after {} retries: {}", DOWNLOAD_ATTEMPTS, done.error());
    log_error(request.logger, text);
    report("[-error-] " + text);
    return done;
}

}  // namespace

Status ensure_local_job_file(const LocalJobFileRequest& request) {
    const Reporter report(request);
    const std::string& path = request.localPath;
    const std::string& node_type = request.nodeConfig.nodeType;

    // Only the exact path of the library file counts here; any other path on a mapped node goes
    // through the checks below.
    if (node_type == "mapped" && path == request.originalPath) {
        report("mapped node, file is original, no need to download");
        return {};
    }
    // The file's job-info file is read below (a file of an unmapped node
    // outside a work folder) or written (a download): its name must fit.
    const bool reads_marker =
        node_type == "unmapped" && path.find(kWorkDirName) == std::string::npos;
    // A file that exists and will not have its job-info file read, such as one in a work folder or
    // on a mapped node, skips the name check.
    if (reads_marker || !path_exists(path)) {
        if (Status fits = check_job_info_name_fits(path); !fits) {
            log_error(request.logger, fits.error());
            report("[-error-] " + fits.error());
            return fits;
        }
    }
    // Same condition as reads_marker plus the file being present. If the mismatching file was
    // deleted, the present-file check below fails and the file is downloaded.
    if (node_type == "unmapped" && path_exists(path) &&
        path.find(kWorkDirName) == std::string::npos) {
        const std::string job_id = json_get_string(request.job, "jobId");
        // If the job-info file names job "A" while the job is "B", the file goes to
        // drop_file_of_another_job; a match is reported and the file is used.
        if (read_job_id_marker(path, request.logger) == job_id) {
            report("File found locally and belongs to current job");
        } else if (Status dropped = drop_file_of_another_job(request, job_id, report); !dropped) {
            return dropped;
        }
    }
    if (path_exists(path)) {
        report("File found locally");
        return {};
    }
    return download_with_retries(request, report);
}

// An empty "folder" returns empty without running the translators.
std::string library_folder_on_node(const NodeConfig& config, const Json& library_settings) {
    const std::string folder = json_get_string(library_settings, "folder");
    if (folder.empty()) return {};
    return translate_path_server_to_node(folder, config.pathTranslators);
}

}  // namespace vornu
