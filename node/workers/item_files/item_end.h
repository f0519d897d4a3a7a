// The end of an item: the one message that tells the server the verdict
// ("api/v2/item-proc-end", step W10), and the ends built on it: the error end
// of a transcode, the success end (which on an unmapped node first uploads
// the produced file), the flow's requeue-or-review end and the end of an
// item that produced no file.
//
// Each end adds its steps to the job's report as worker lines, then posts the
// verdict with the paths translated to the server's view. The post repeats
// until the server answers 200, so these calls block the worker's thread for
// as long as the server is away. Nothing is shared between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "core/sleeper.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"
#include "node/workers/state/worker_job_context.h"

namespace vornu {

inline constexpr const char* ITEM_PROC_END_PATH = "api/v2/item-proc-end";

// {"_id":"","file":"","DB":"","footprintId":"","file_size":0}: the
// lastCompletedCacheFile of an item that produced no file.
Json blank_file_record();

struct ItemEndRequest {
    std::string workerID;
    std::string status;
    std::string reason;
    std::string itemId;  // sent as `_id`
    Json lastCompletedCacheFile;
    std::string stagedLog;
    const Json& job;
    std::optional<std::string> extraReportText;  // reported after a successful post
    std::string nodeID;
    const ServerConnection& connection;
    const NodeConfig& config;
    bool verbose = false;  // the staged log goes to the log after the post
    bool skipPathTranslation = false;
};

Status post_item_proc_end(const ItemEndRequest& request);

// The item's id: "file" of the library record, else its "_id", else the
// job's "file".
std::string item_id_from_records(const Json& original_library_file, const Json& job);

Status end_item_processing(const ServerConnection& connection, const NodeConfig& config,
                           const std::string& worker_id, const Json& original_library_file,
                           const Json& job, const std::string& status, const std::string& reason,
                           const Json& last_completed_cache_file, const std::string& staged_log);

// For items without an output file: the blank record, no reason.
Status end_item_processing_with_file(const ServerConnection& connection, const NodeConfig& config,
                                     const std::string& worker_id,
                                     const Json& original_library_file, const Json& job,
                                     const std::string& status, const std::string& staged_log,
                                     const std::optional<std::string>& extra_report_text,
                                     bool skip_path_translation);

// "[Step W08] [-success-] Job end" and the "transcodeSuccess" verdict. An
// unmapped node first uploads the produced file (five attempts, `sleep`
// between them); a failed upload ends the item "transcodeError" (outcome
// "tErr") instead. The job's `transcodes` are counted (outcome "tSuc" and
// the library's totalTranscodeCount, each) only once the result is in place.
Status finish_job_success(const WorkerJobContext& context, const Json& original_library_file,
                          const Json& job, const Json& library_settings,
                          const Json& last_completed_cache_file, const std::string& staged_log,
                          uint32_t transcodes, const Sleeper& sleep = real_sleep);

// "[Step W09] [-error-] Job end", then the "transcodeError" verdict.
Status finish_job_with_error(const std::string& node_id, const std::string& worker_id,
                             const ServerConnection& connection, const NodeConfig& config,
                             const Json& original_library_file,
                             const Json& last_completed_cache_file, const Json& job, bool verbose,
                             bool skip_path_translation);

// A flow's outcome: one that begins with "tags" requeues the item with the
// flow's queue tags ("queued:{tags}"), any other sends it to review.
Status finish_item_requeue_or_review(const ServerConnection& connection, const NodeConfig& config,
                                     const std::string& node_id, const std::string& worker_id,
                                     const Json& original_library_file,
                                     const Json& last_completed_cache_file, const Json& job,
                                     const std::string& outcome, const Json& flow_result,
                                     bool verbose);

}  // namespace vornu
