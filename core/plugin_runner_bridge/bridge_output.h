// What one runner call needs and what a finished run yields, and how the
// output becomes the call's result.
//
// Shared by both drivers of the one-shot request protocol (the threaded one
// of the plugin calls and the one of the scanner tool). Every failure is a
// text naming the runner by its label ("Plugin runner", "Scanner tool
// runner") with the output tails as the node words them. Pure functions apart
// from the stderr log line; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/logger.h"
#include "core/result.h"

namespace vornu {

struct BridgeRunnerSpec {
    std::optional<std::chrono::milliseconds> timeout;
    std::string runner_folder;             // "plugin-runner", "scanner-tool-runner"
    std::string script;                    // "run-plugin.js", "run-scanner-tool.js"
    std::filesystem::path working_folder;  // the application root
    std::filesystem::path executable;      // the script runtime; "node" when missing
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::string label;             // "Plugin runner", "Scanner tool runner"
    std::optional<Logger> logger;  // logs a non-empty stderr tail
    bool reply_error = false;      // an ok:false reply fails with its error whatever the exit
};

struct BridgeRunOutput {
    std::string stdout_tail;
    std::string stderr_tail;
    uint32_t exit_code = 0;
    int signal = 0;  // set when the runner died by a signal
    std::string reply_text;
};

inline constexpr size_t STDERR_LOG_MAX_CHARS = 16384;

// "{label} timed out after {seconds} seconds".
std::string bridge_timeout_error(const std::string& label, uint64_t seconds);

// "exit code: N" (N in hex with 0x when its highest bit is set), or
// "signal: N (SIGNAME)" for a runner killed by a signal.
std::string bridge_exit_status_text(const BridgeRunOutput& output);

// The reply's value, or the error text of the first rule that applies.
// With `read_details` the reply is read with its "details" (parse_bridge_response).
Result<Json> interpret_bridge_output(const BridgeRunOutput& output, const std::string& reply_text,
                                     const std::string& label, bool reply_error,
                                     bool read_details = false);

// Logs "{label} stderr: {text}" at INFO when the runner settings have a logger and the
// stderr tail is not blank (cut to 16384 characters and "... [truncated]").
void log_bridge_stderr_tail(const BridgeRunnerSpec& spec, const BridgeRunOutput& output);

}  // namespace vornu
