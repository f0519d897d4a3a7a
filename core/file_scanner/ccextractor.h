// ccextractor, the closed-caption detector of a scan: its flag style and one
// blocking detection run.
//
// Releases before 0.96 take single-dash flags, later ones double-dash flags;
// the style is asked of the tool once ("--version") and kept for the life of
// the process once a probe has answered with output (a probe that failed or
// printed nothing gives "-" for that call only). Any thread may ask; while the
// style is unknown, concurrent scans may probe at the same time and the first
// stored answer wins.
//
// A detection run starts the tool on the first minute of the file, registered
// with the process tracker, and reads its standard output (thrown away) and
// standard error (searched for markers) on two threads of its own while the
// calling thread waits on the tool's exit, looking at the markers at least
// every 20 ms. A caption or error marker ends the tool's tree at once; so
// does the one-second budget. Blocks the calling thread for
// about a second at most; runs on different threads are independent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "core/result.h"

namespace vornu {

inline constexpr std::chrono::milliseconds kCcextractorBudget{1000};
inline constexpr std::chrono::milliseconds kCcextractorPollInterval{20};
inline constexpr std::chrono::milliseconds kCcextractorVersionProbeLimit{5000};

inline constexpr const char* kCcextractorStartError = "Unable to run CCExtractor exit code 1";

// True when the first word after "ccextractor" (ASCII case ignored) starts
// with a version number of at least 0.96.
bool is_double_dash_flag_style(std::string_view version_output);

// The style kept for this process, when a probe has answered.
std::optional<std::string> stored_ccextractor_flag_style();

// The kept style, or a probe of the tool: "-" or "--". Logs the answer of a
// probe at INFO.
std::string detect_ccextractor_flag_style(const std::string& ccextractor_path,
                                          const Logger& logger);

// debug, stdout and endat with the style's dashes, "01:00", the file path as given.
std::vector<std::string> ccextractor_arguments(const std::string& flag_style,
                                               const std::string& file_path);

// Whether the tool saw captions, or the error: the standard-error text when
// it shows an error marker, "Unable to run CCExtractor exit code N" when the
// tool could not start (N is 1) or exited with N != 0 within the budget.
Result<bool> run_ccextractor_process(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds budget = kCcextractorBudget);

}  // namespace vornu
