// The scanner tool call: a file's exiftool and mediainfo data, read by the
// runner script "run-scanner-tool.js" (the node never starts those tools
// itself).
//
// One call starts one scanner tool runner over the one-shot request protocol
// (plugin_runner_bridge.h). The runner stays in the node's process group; a
// runner that has not answered within kScannerToolTimeLimit is killed with
// its descendants and the read fails with the bridge's time-out text. A reply
// with ok false fails the call with its own error whatever the exit code.
// Asked for both tools, the runner runs them at the same time, so one
// runtime start serves both reads. On a thread that keeps standby runners
// (standby_runner.h) the call takes its runner from there and leaves the next
// one starting. Blocks the calling thread; calls share nothing else.
#pragma once

#include <chrono>
#include <string>

#include "core/file_scanner/scan_context.h"
#include "core/json.h"
#include "core/plugin_runner_bridge/bridge_output.h"
#include "core/result.h"

namespace vornu {

// A hung tool must not hold a scan, and with it a worker, for hours.
inline constexpr std::chrono::milliseconds kScannerToolTimeLimit = std::chrono::minutes(10);

struct ScannerToolRequest {
    std::string file;  // exactly as the caller gives it
    bool exifToolScan = false;
    bool mediaInfoScan = false;
    bool runningInFlatpak = false;
};

// {"mode":"scannerTool.read","file":...,"exifToolScan":...,"mediaInfoScan":...,
// "runningInFlatpak":...}, compact, no line break.
std::string serialize_scanner_tool_request(const ScannerToolRequest& request);

// The runner spec: "scanner-tool-runner/run-scanner-tool.js" under the
// application root, label "Scanner tool runner", VORNU_MODULE for the child,
// the scan's logger for the stderr tail, the reply-error flag set. With
// `exiftool_ahead` (the call reads exiftool) the runner also gets
// VORNU_EXIFTOOL_AHEAD=1 and starts exiftool before its request comes, so a
// standby left for the next such call has it loaded; a call without exiftool
// is another launch and never leaves one idle.
BridgeRunnerSpec scanner_tool_runner_spec(const ScanContext& context,
                                          std::chrono::milliseconds time_limit,
                                          bool exiftool_ahead = false);

// The same protocol as the plugin calls, for the scanner's task: the runner
// stays in the node's process group and no cancellation is asked for. Takes
// and leaves the thread's standby runner.
Result<Json> run_bridge_process_async(const BridgeRunnerSpec& spec, std::string request_bytes);

// The runner reply's value ({"exifTool": ...} and/or {"mediaInfo": ...}) or the error.
Result<Json> run_scanner_tool(const std::string& file_path, const ScanContext& context,
                              bool exif_tool_scan, bool media_info_scan,
                              std::chrono::milliseconds time_limit = kScannerToolTimeLimit);

}  // namespace vornu
