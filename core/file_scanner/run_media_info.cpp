/*
 * Reads mediainfo through the shared scanner tool runner and records the outcome. run_media_info
 * passes straight to media_info, which rejects an empty path, asks the runner for mediainfo alone
 * and reads the reply under the name "mediaInfo". record_mediainfo_result stores the data or an
 * empty object under error status.
 */
#include "core/file_scanner/run_media_info.h"

#include <utility>

#include "core/file_scanner/scanner_tool_reply.h"
#include "core/file_scanner/scanner_tool_runner.h"

namespace vornu {

std::string mediainfo_error_text(const Json* error) {
    return scanner_tool_error_text(error, kMediainfoDefaultError);
}

Result<Json> read_mediainfo_reply(const Json& reply) {
    return read_scanner_tool_reply(reply, "mediaInfo", kMediainfoDefaultError);
}

Result<Json> media_info(const std::string& file_path, const ScanContext& context,
                        std::chrono::milliseconds time_limit) {
    // The check runs before any runner starts; the exiftool read, by contrast, passes an empty
    // path on.
    if (file_path.empty()) return make_error(kMediainfoNoFileError);
    // The flags are the reverse of the exiftool read: exiftool off, mediainfo on.
    auto reply = run_scanner_tool(file_path, context, false, true, time_limit);
    if (!reply) return make_error(reply.error());
    return read_mediainfo_reply(*reply);
}

Result<Json> run_media_info(const std::string& file_path, const ScanContext& context,
                            std::chrono::milliseconds time_limit) {
    return media_info(file_path, context, time_limit);
}

void record_mediainfo_result(Json& record, ScanToolResults& results, Result<Json> result,
                             const Logger& logger) {
    if (result) {
        results.mediainfo = ToolResult{std::string(kToolStatusSuccess), std::move(*result)};
        set_scanner_read_str(record, "mediaInfoRead", kReadSuccess);
        return;
    }
    log_error(logger, kMediainfoFailedLine);
    log_error(logger, result.error());
    results.mediainfo = ToolResult{std::string(kToolStatusError), Json::object()};
    set_scanner_read(record, "mediaInfoRead", scanner_read_failure_text(result.error()));
}

}  // namespace vornu
