/*
 * Scans one file for a worker job and returns the record in the server's view. The server's record
 * is merged into the template and given both _id and file, and is optionally tagged by mkvpropedit
 * for transcodes. Its scan settings are then fetched from the global and library settings
 * documents. With a scan cache, a key of node path, file stamp, scan types, settings, DB and
 * footprint is built; a reused record skips the scan, and a fresh scan result is kept under that
 * key.
 */
#include "node/workers/records/scan_file_and_update_record.h"

#include "core/env.h"
#include "core/file_scanner/scan_individual_file.h"
#include "core/file_scanner/scan_settings.h"
#include "core/json_access.h"
#include "core/run_external_command.h"
#include "core/trim_unicode.h"
#include "node/workers/paths/job_path_translators.h"
#include "node/workers/records/file_record_helpers.h"
#include "node/workers/records/scan_individual_file_command.h"
#include "node/workers/state/append_worker_log_line.h"

namespace vornu {
namespace {

Result<ScanSettings> settings_for_scan(const WorkerJobContext& context, const Json& record) {
    // When the runTests environment value is "true", the self-test settings are used and no server
    // request is made.
    if (env_equals("runTests", "true")) return scan_settings_for_self_test();
    // The database requests repeat until the server answers, so a document
    // always comes back (null when the server has none), unless the job was
    // stopped: then there is nothing to scan for.
    const Result<Json> global = get_by_id_or_none(context.connection, context.nodeConfig,
                                                  "SettingsGlobalJSONDB", "globalsettings");
    // The requests run in order, and the first error is returned without sending the library
    // request.
    if (!global) return Error{global.error()};
    const Result<Json> library =
        get_by_id_or_none(context.connection, context.nodeConfig, "LibrarySettingsJSONDB",
                          json_get_string(record, "DB"));
    if (!library) return Error{library.error()};
    return scan_settings_from_json(*global, *library);
}

void write_statistics_tags(const WorkerJobContext& context, const FileScanRequest& request,
                           const Json& record) {
    const auto report = [&](const std::string& text) {
        append_worker_log_line(context.connection, context.workerId, request.job, text);
    };
    std::string path = json_get_string(record, "file");
    // A file that is blank after trimming Unicode spaces falls back to _id, so mkvpropedit still
    // gets a path.
    if (trim_unicode_space(path).empty()) path = json_get_string(record, "_id");
    const std::string node_path =
        translate_job_path_to_node(context.nodeConfig, request.librarySettings, path);

    update_worker_status(context.workerState, {.status = "Running mkvpropedit"});
    report(
        "Updating file properties using mkvpropedit. This may take a long time for large "
        "files.");
    // The result is only reported; a failure does not stop the scan that follows.
    const auto ran =
        run_external_command(request.mkvpropeditPath, {"--add-track-statistics-tags", node_path});
    if (ran) {
        report("Updated file properties using mkvpropedit");
    } else {
        report("Failed to update file properties using mkvpropedit. A remux may fix the issue");
        report(ran.error());
    }
}

}  // namespace

Result<Json> scan_file_and_update_record(const WorkerJobContext& context,
                                         const FileScanRequest& request) {
    const auto report = [&](const std::string& text) {
        append_worker_log_line(context.connection, context.workerId, request.job, text);
    };
    // The template merge comes first so every template key is present; fill_file_and_id then
    // completes _id or file from the other.
    Json record = merge_into_default_file_record(request.fileRecord);
    fill_file_and_id(record);

    // Only worker types containing "transcode" with runMkvpropedit set tag the file. This runs
    // before the stamp is taken below, so the stamp matches the file as edited.
    if (request.workerType.find("transcode") != std::string::npos && request.runMkvpropedit)
        write_statistics_tags(context, request, record);

    update_worker_status(context.workerState, {.status = "Scanning"});
    report("Node scanning file");
    if (request.extraMessage) report(*request.extraMessage);

    const std::string server_path = json_get_string(record, "file");
    // The check comes after the status and report lines, so an empty path still shows "Scanning"
    // before the error.
    if (server_path.empty()) return make_error("scan task file.file is required");
    const std::string node_path =
        translate_job_path_to_node(context.nodeConfig, request.librarySettings, server_path);
    Result<ScanSettings> read_settings = settings_for_scan(context, record);
    if (!read_settings) return Error{read_settings.error()};
    ScanSettings& settings = *read_settings;

    std::optional<JobScanKey> key;
    // DB and footprintId become empty text when file_field_text finds none, so two records both
    // lacking them match each other.
    if (request.scanCache != nullptr) {
        const auto db = file_field_text(record, "DB");
        const auto footprint = file_field_text(record, "footprintId");
        key.emplace(JobScanKey{node_path, file_stamp(node_path), request.scanTypes, settings,
                               db ? *db : std::string(), footprint ? *footprint : std::string()});
        // A reused record is already in the server's view; only _id and file are reset to this
        // request's server path.
        if (std::optional<Json> kept = reuse_job_scan(*request.scanCache, *key)) {
            set_file_id_and_path(*kept, server_path);
            report("Scan complete");
            return std::move(*kept);
        }
    }
    // The record is moved into the scan, so only the key and server_path are used after this
    // point.
    Result<Json> scanned = scan_file_blocking(
        context.runtimePaths, context.logger,
        {std::move(record), settings, request.scanTypes, server_path, node_path});
    if (!scanned) return scanned;
    // Only a successful scan is kept; a failed one leaves the earlier cache contents as they were.
    if (key) keep_job_scan(*request.scanCache, *scanned, *key);
    report("Scan complete");
    return scanned;
}

}  // namespace vornu
