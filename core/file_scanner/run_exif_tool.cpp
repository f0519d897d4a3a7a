/*
 * Reads exiftool through the shared scanner tool runner and records the outcome. run_exif_tool
 * passes straight to run_exif_tool_sub, which asks the runner for exiftool alone and hands the
 * reply to read_exiftool_reply. record_exiftool_result then stores either the data or an empty
 * object under error status.
 */
#include "core/file_scanner/run_exif_tool.h"

#include <utility>

#include "core/file_scanner/scanner_tool_reply.h"
#include "core/file_scanner/scanner_tool_runner.h"

namespace vornu {

std::string exiftool_error_text(const Json* error) {
    return scanner_tool_error_text(error, kExiftoolDefaultError);
}

Result<Json> read_exiftool_reply(const Json& reply) {
    return read_scanner_tool_reply(reply, "exifTool", kExiftoolDefaultError);
}

Result<Json> run_exif_tool_sub(const std::string& file_path, const ScanContext& context,
                               std::chrono::milliseconds time_limit) {
    // The flags turn exiftool on and mediainfo off. A runner failure is passed on with its message
    // unchanged, without reading any reply.
    auto reply = run_scanner_tool(file_path, context, true, false, time_limit);
    if (!reply) return make_error(reply.error());
    return read_exiftool_reply(*reply);
}

Result<Json> run_exif_tool(const std::string& file_path, const ScanContext& context,
                           std::chrono::milliseconds time_limit) {
    return run_exif_tool_sub(file_path, context, time_limit);
}

void record_exiftool_result(Json& record, ScanToolResults& results, Result<Json> result,
                            const Logger& logger) {
    if (result) {
        results.exiftool = ToolResult{std::string(kToolStatusSuccess), std::move(*result)};
        set_scanner_read_str(record, "exiftoolRead", kReadSuccess);
        return;
    }
    log_error(logger, result.error());
    // Even on failure the tool result is set, with an empty object and the error status.
    results.exiftool = ToolResult{std::string(kToolStatusError), Json::object()};
    set_scanner_read(record, "exiftoolRead", scanner_read_failure_text(result.error()));
}

}  // namespace vornu
