/*
 * Runs each media tool once with its version argument under a time limit, stores its captured
 * output in the node's environment, and turns the outcome into a log message and two flags.
 * run_binary_tests runs the three tests in order, writes the whole log block only after all have
 * run, and reports whether any failure that counts occurred.
 */
#include "core/binary_tests.h"

#include <fmt/format.h>

#include "core/env.h"
#include "core/process/child_process.h"
#include "core/utf8.h"

namespace vornu {
namespace {

// The environment of a child is a list of C strings: a NUL would cut the
// value there anyway, so the node keeps the same cut text.
std::string env_safe(std::string text) {
    // For example "abc\0def" becomes "abc".
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

}  // namespace

VersionTestResult run_version_test(const VersionTest& test, std::chrono::milliseconds limit) {
    // The failure result is built up front; its counted flag is the test's failure_counts.
    VersionTestResult failed{test.not_working_message, true, test.failure_counts};
    SpawnOptions options;
    options.program = test.path;
    options.args = {test.argument};
    auto run = run_captured(options, limit);
    // When the tool cannot be run at all, the environment variable is not set.
    if (!run) return failed;
    // Standard output (when kept) comes first, then standard error, both converted lossily to
    // UTF-8.
    const std::string text =
        (test.keep_stdout ? to_utf8_lossy(run->out) : std::string()) + to_utf8_lossy(run->err);
    // Set before the verdict, so a tool that timed out or exited with an error still leaves its
    // captured text behind.
    env_set(test.env_name, env_safe(text));
    if (run->timed_out || !run->status.success()) return failed;
    // A working tool never counts, whatever failure_counts says.
    return {test.working_message, false, false};
}

bool is_docker_test_mode() {
    return env_equals("inContainer", "true") && env_equals("runDockerTests", "true");
}

bool run_binary_tests(const std::string& handbrake_path, const std::string& ffmpeg_path,
                      const std::string& mkvpropedit_path, const Logger& logger,
                      std::chrono::milliseconds limit) {
    // Failures of HandBrake and mkvpropedit count only in Docker test mode; a failing ffmpeg
    // always counts.
    const auto test1 =
        run_version_test({handbrake_path, "--version", true, "handbrakeVersion",
                          "Binary test 1: handbrakePath working",
                          "Binary test 1: handbrakePath not working", is_docker_test_mode()},
                         limit);
    const auto test2 = run_version_test(
        {ffmpeg_path, "-version", true, "ffmpegVersion", "Binary test 2: ffmpegPath working",
         "Binary test 2: ffmpegPath not working", true},
        limit);
    // mkvpropedit prints its version on standard output, so that is kept too.
    const auto test3 =
        run_version_test({mkvpropedit_path, "--version", true, "mkvpropeditVersion",
                          "Binary test 3: mkvpropeditPath working",
                          "Binary test 3: mkvpropeditPath not working", is_docker_test_mode()},
                         limit);

    write_log(logger, "INFO", "---------------Binary tests start----------------");
    write_log(logger, "INFO", fmt::format("handbrakePath:\"{}\"", handbrake_path));
    write_log(logger, "INFO", fmt::format("ffmpegPath:\"{}\"", ffmpeg_path));
    write_log(logger, "INFO", fmt::format("mkvpropedit:\"{}\"", mkvpropedit_path));
    // Failed tests are logged at ERROR, working ones at INFO, always in the order 1, 2, 3.
    for (const auto* result : {&test1, &test2, &test3}) {
        write_log(logger, result->failed ? "ERROR" : "INFO", result->message);
    }
    write_log(logger, "INFO", "---------------Binary tests end-------------------");
    return test1.counted || test2.counted || test3.counted;
}

}  // namespace vornu
