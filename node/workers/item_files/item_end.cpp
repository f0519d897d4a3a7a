/*
 * Builds the message that gives the server an item's verdict, and the item ends that lead to it.
 * Every end funnels into post_item_proc_end, which reports the W10 line, wraps the request's
 * fields under "obj" beside the node id, posts it through an insisting connection with path
 * translation, and only then reports the verdict. The success end may first upload the produced
 * file on an unmapped node, and it counts the job's transcodes. The error end and the
 * requeue-or-review end share post_end_by_library_file. The other ends pick the item id through
 * item_id_from_records.
 */
#include "node/workers/item_files/item_end.h"

#include <cstdio>

#include "core/json_access.h"
#include "node/workers/item_files/upload_file_to_server.h"
#include "node/workers/paths/job_path_translators.h"
#include "node/workers/paths/path_translator.h"
#include "node/workers/records/log_worker_outcome.h"
#include "node/workers/records/update_statistics.h"
#include "node/workers/state/append_worker_log_line.h"

namespace vornu {
namespace {

// Looks at the top-level "variables" first, then under "result"; the first pointer present wins.
// Example: {"result":{"variables":{"queueTags":"a,b"}}} gives "a,b". A result with neither pointer
// yields an empty text, so a "tags" outcome then becomes status "queued:".
std::string queue_tags(const Json& flow_result) {
    for (const char* pointer : {"/variables/queueTags", "/result/variables/queueTags"}) {
        const Json::json_pointer at(pointer);
        // The object check comes first, so a null or array flow result falls through to the empty
        // text.
        if (flow_result.is_object() && flow_result.contains(at))
            return json_get_string_at(flow_result, pointer);
    }
    return {};
}

// The error and flow ends: no reason, no staged log, and the item named by
// the library record's "file" alone.
Status post_end_by_library_file(const ServerConnection& connection, const NodeConfig& config,
                                const std::string& node_id, const std::string& worker_id,
                                const Json& original_library_file,
                                const Json& last_completed_cache_file, const Json& job,
                                const std::string& status, bool verbose,
                                bool skip_path_translation) {
    // The id comes from "file" alone, unlike item_id_from_records, so a record with an empty
    // "file" posts an empty _id. There is no extra report text, so only the verdict line follows
    // the post.
    return post_item_proc_end({.workerID = worker_id,
                               .status = status,
                               .reason = "",
                               .itemId = json_get_string(original_library_file, "file"),
                               .lastCompletedCacheFile = last_completed_cache_file,
                               .stagedLog = "",
                               .job = job,
                               .extraReportText = std::nullopt,
                               .nodeID = node_id,
                               .connection = connection,
                               .config = config,
                               .verbose = verbose,
                               .skipPathTranslation = skip_path_translation});
}

}  // namespace

Json blank_file_record() {
    Json record = Json::object();
    record["_id"] = "";
    record["file"] = "";
    record["DB"] = "";
    record["footprintId"] = "";
    // file_size is the number 0, while the other four fields are empty strings.
    record["file_size"] = 0;
    return record;
}

// Order matters for the job's report: the W10 line goes out before the post, and the extra text
// and the verdict line come only after the post returns, which by the insisting connection means
// after the server accepted it.
Status post_item_proc_end(const ItemEndRequest& request) {
    const auto report = [&](const std::string& text) {
        append_worker_log_line(request.connection, request.workerID, request.job, text);
    };
    report("[Step W10] Worker processing end");

    // The server receives {"nodeID":…, "obj":{workerID, status, reason, _id,
    // lastCompletedCacheFile, stagedLog, job}}, with itemId sent under "_id".
    Json obj = Json::object();
    obj["workerID"] = request.workerID;
    obj["status"] = request.status;
    obj["reason"] = request.reason;
    obj["_id"] = request.itemId;
    obj["lastCompletedCacheFile"] = request.lastCompletedCacheFile;
    obj["stagedLog"] = request.stagedLog;
    obj["job"] = request.job;
    Json body = Json::object();
    body["nodeID"] = request.nodeID;
    body["obj"] = std::move(obj);
    // Repeats until the server answers 200, even for an item that was asked
    // to stop: the verdict is what ends it. The reply carries nothing we use.
    (void)request_with_path_translation(insisting_connection(request.connection), request.config,
                                        ITEM_PROC_END_PATH, std::move(body),
                                        request.skipPathTranslation);

    // The extra text precedes the verdict line whenever both are written.
    if (request.extraReportText) report(*request.extraReportText);
    report("Successfully updated server with verdict: " + request.status);
    // The staged log goes to the connection's logger at info level when there is one, otherwise
    // straight to stdout with a line end. An empty staged log still prints "verbose: ".
    if (request.verbose) {
        const std::string line = "verbose: " + request.stagedLog;
        if (request.connection.logger) {
            log_info(*request.connection.logger, line);
        } else {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
        }
    }
    // This is the only return, so the call always reports success; the post's reply is discarded.
    return {};
}

// Example: a library record with an empty "file" and "_id" "abc" gives "abc". The job's "file" is
// used only when both are empty, and all three empty gives an empty id.
std::string item_id_from_records(const Json& original_library_file, const Json& job) {
    std::string id = json_get_string(original_library_file, "file");
    if (id.empty()) id = json_get_string(original_library_file, "_id");
    if (id.empty()) id = json_get_string(job, "file");
    return id;
}

// The node id is taken from config.nodeID. Verbose output and skipping path translation stay at
// their false defaults.
Status end_item_processing(const ServerConnection& connection, const NodeConfig& config,
                           const std::string& worker_id, const Json& original_library_file,
                           const Json& job, const std::string& status, const std::string& reason,
                           const Json& last_completed_cache_file, const std::string& staged_log) {
    return post_item_proc_end({.workerID = worker_id,
                               .status = status,
                               .reason = reason,
                               .itemId = item_id_from_records(original_library_file, job),
                               .lastCompletedCacheFile = last_completed_cache_file,
                               .stagedLog = staged_log,
                               .job = job,
                               .extraReportText = std::nullopt,
                               .nodeID = config.nodeID,
                               .connection = connection,
                               .config = config});
}

// The reason is empty and the last completed cache file is the blank record. Unlike
// end_item_processing, the caller decides whether path translation is skipped and may add a report
// line; verbose stays off.
Status end_item_processing_with_file(const ServerConnection& connection, const NodeConfig& config,
                                     const std::string& worker_id,
                                     const Json& original_library_file, const Json& job,
                                     const std::string& status, const std::string& staged_log,
                                     const std::optional<std::string>& extra_report_text,
                                     bool skip_path_translation) {
    return post_item_proc_end({.workerID = worker_id,
                               .status = status,
                               .reason = "",
                               .itemId = item_id_from_records(original_library_file, job),
                               .lastCompletedCacheFile = blank_file_record(),
                               .stagedLog = staged_log,
                               .job = job,
                               .extraReportText = extra_report_text,
                               .nodeID = config.nodeID,
                               .connection = connection,
                               .config = config,
                               .skipPathTranslation = skip_path_translation});
}

Status finish_job_success(const WorkerJobContext& context, const Json& original_library_file,
                          const Json& job, const Json& library_settings,
                          const Json& last_completed_cache_file, const std::string& staged_log,
                          uint32_t transcodes, const Sleeper& sleep) {
    const auto report = [&](const std::string& text) {
        append_worker_log_line(context.connection, context.workerId, job, text);
    };
    const NodeConfig& config = context.nodeConfig;
    // Only an "unmapped" node uploads. The produced file's name comes from the cache record's
    // "file", else its "_id", and is mapped to this node's path with the unmapped translators
    // built from the config and the library settings.
    if (config.nodeType == "unmapped") {
        std::string name = json_get_string(last_completed_cache_file, "file");
        if (name.empty()) name = json_get_string(last_completed_cache_file, "_id");
        const std::string local = translate_path_server_to_node(
            name, build_unmapped_job_translators(config, library_settings));
        report("Node uploading \"" + name + "\" to server");
        const WorkerStateHandle state = context.workerState;
        // The upload is given up to five attempts, and the stop check lets a kill request on the
        // worker's state cut it short.
        const Status uploaded =
            upload_file_to_server(context.connection, config, local, name, config.nodeID,
                                  context.workerId, "", 5, sleep, stop_requested_check(state));
        // Parsed as (uploaded || !state) ? none : kill request. A stop is therefore looked for
        // only after a failed upload with a worker state present, and a successful upload ignores
        // any pending stop. A failure with no kill request falls to the error branch below.
        if (const auto stop = uploaded || !state ? std::nullopt : get_kill_request(state)) {
            // Stopped mid-upload: the item ends as a stop during a tool run does.
            const std::string reason = cancel_reason_text(*stop);
            report(reason);
            // The cancelled end passes the library record as the last completed cache file and the
            // stop reason as the staged log; no transcodes are counted.
            return end_item_processing(context.connection, config, context.workerId,
                                       original_library_file, job, "transcodeCancelled", "",
                                       original_library_file, reason);
        }
        // A failed upload is logged, reported and counted as outcome "tErr". The item then ends
        // "transcodeError" with the library record and an empty staged log, skipping the transcode
        // statistics.
        if (!uploaded) {
            const std::string text = "Upload [-error-] " + uploaded.error();
            log_error(context.logger, text);
            report(text);
            spawn_log_worker_outcome(context.connection, config, "tErr");
            return end_item_processing(context.connection, config, context.workerId,
                                       original_library_file, job, "transcodeError", "",
                                       original_library_file, "");
        }
        report("Upload complete");
    }
    // Runs once per transcode and only after any upload succeeded; zero transcodes skips it.
    // Example: transcodes = 3 gives three report lines, three "tSuc" outcomes and three additions
    // of 1.0 to totalTranscodeCount of the library named by the record's "DB".
    for (uint32_t counted = 0; counted < transcodes; ++counted) {
        report("Updating transcode stats");
        spawn_log_worker_outcome(context.connection, config, "tSuc");
        update_statistics(context.connection, config, json_get_string(original_library_file, "DB"),
                          "totalTranscodeCount", 1.0);
    }
    report("[Step W08] [-success-] Job end");
    report("Transcoding successful. Finished job.");
    // Only the success verdict carries the real cache file record and the staged log.
    return end_item_processing(context.connection, config, context.workerId, original_library_file,
                               job, "transcodeSuccess", "", last_completed_cache_file, staged_log);
}

// Two report lines, then the "transcodeError" verdict. Here the node id comes from the caller, not
// from config.nodeID.
Status finish_job_with_error(const std::string& node_id, const std::string& worker_id,
                             const ServerConnection& connection, const NodeConfig& config,
                             const Json& original_library_file,
                             const Json& last_completed_cache_file, const Json& job, bool verbose,
                             bool skip_path_translation) {
    append_worker_log_line(connection, worker_id, job, "[Step W09] [-error-] Job end");
    append_worker_log_line(connection, worker_id, job,
                           "Transcoding error encountered. Check sections above.");
    return post_end_by_library_file(connection, config, node_id, worker_id, original_library_file,
                                    last_completed_cache_file, job, "transcodeError", verbose,
                                    skip_path_translation);
}

Status finish_item_requeue_or_review(const ServerConnection& connection, const NodeConfig& config,
                                     const std::string& node_id, const std::string& worker_id,
                                     const Json& original_library_file,
                                     const Json& last_completed_cache_file, const Json& job,
                                     const std::string& outcome, const Json& flow_result,
                                     bool verbose) {
    std::string message = "Review required";
    std::string status = "requireReview";
    // Only the prefix is checked, so "tagsAnything" requeues too. Example: outcome "tags" with
    // queue tags "a,b" gives status "queued:a,b" and the line "Requeued with tags: a,b"; any other
    // outcome, the empty one included, gives "requireReview".
    if (outcome.starts_with("tags")) {
        const std::string tags = queue_tags(flow_result);
        message = "Requeued with tags: " + tags;
        status = "queued:" + tags;
    }
    append_worker_log_line(connection, worker_id, job, "[Step W09] [-warning-] " + message);
    // Path translation is never skipped on this end.
    return post_end_by_library_file(connection, config, node_id, worker_id, original_library_file,
                                    last_completed_cache_file, job, status, verbose, false);
}

}  // namespace vornu
