/*
 * Builds the scanner runner's request and spec, then sends the request through the bridge between
 * taking and leaving the calling thread's standby runner.
 */
#include "core/file_scanner/scanner_tool_runner.h"

#include <utility>

#include "core/env_flags.h"
#include "core/plugin_runner_bridge/plugin_runner_bridge.h"
#include "core/plugin_runner_bridge/standby_runner.h"

namespace vornu {

std::string serialize_scanner_tool_request(const ScannerToolRequest& request) {
    Json json = Json::object();
    json["mode"] = "scannerTool.read";
    json["file"] = request.file;
    json["exifToolScan"] = request.exifToolScan;
    json["mediaInfoScan"] = request.mediaInfoScan;
    json["runningInFlatpak"] = request.runningInFlatpak;
    return json_dump_compact(json);
}

BridgeRunnerSpec scanner_tool_runner_spec(const ScanContext& context,
                                          std::chrono::milliseconds time_limit,
                                          bool exiftool_ahead) {
    BridgeRunnerSpec spec;
    // The timeout comes with each call, so the scan plan's scanner_tool_limit reaches the runner
    // here.
    spec.timeout = time_limit;
    spec.runner_folder = "scanner-tool-runner";
    spec.script = "run-scanner-tool.js";
    spec.working_folder = context.paths.appRootDir;
    spec.executable = context.paths.runtimeExePath;
    spec.extra_env = {{"VORNU_MODULE", context.paths.isNode ? "Vornu_Node" : "Vornu_Server"}};
    // run_scanner_tool passes its exiftool flag here, so combined exiftool and mediainfo calls
    // also get VORNU_EXIFTOOL_AHEAD.
    if (exiftool_ahead) spec.extra_env.emplace_back("VORNU_EXIFTOOL_AHEAD", "1");
    spec.label = "Scanner tool runner";
    spec.logger = context.logger;
    spec.reply_error = true;
    return spec;
}

Result<Json> run_bridge_process_async(const BridgeRunnerSpec& spec, std::string request_bytes) {
    BridgeProcessOptions options;
    options.new_process_group = false;
    Result<Json> reply = run_runner_request(spec, std::move(request_bytes), options,
                                            take_standby_runner(spec, false));
    leave_standby_runner(spec, false);
    return reply;
}

Result<Json> run_scanner_tool(const std::string& file_path, const ScanContext& context,
                              bool exif_tool_scan, bool media_info_scan,
                              std::chrono::milliseconds time_limit) {
    ScannerToolRequest request;
    request.file = file_path;
    request.exifToolScan = exif_tool_scan;
    request.mediaInfoScan = media_info_scan;
    // The Flatpak state is read again on each call and sent to the runner inside the request.
    request.runningInFlatpak = is_flatpak();
    return run_bridge_process_async(scanner_tool_runner_spec(context, time_limit, exif_tool_scan),
                                    serialize_scanner_tool_request(request));
}

}  // namespace vornu
