// The start-up version tests of the three media tools.
//
// Each tool runs once with its version argument, its output captured and its
// time bounded (30 s, then its tree is killed and the tool counts as not
// working). The captured text goes into the node's environment
// (handbrakeVersion, ffmpegVersion, mkvpropeditVersion), which every child
// started later inherits. The log block is written after all three ran.
// Runs on the calling thread (the self-test thread).
#pragma once

#include <chrono>
#include <string>

#include "core/logger.h"

namespace vornu {

inline constexpr std::chrono::milliseconds kVersionTestLimit{30000};

struct VersionTestResult {
    std::string message;
    bool failed = false;
    bool counted = false;  // failed, and this tool's failure counts
};

struct VersionTest {
    std::string path;
    std::string argument;
    bool keep_stdout = true;
    std::string env_name;
    std::string working_message;
    std::string not_working_message;
    bool failure_counts = true;
};

VersionTestResult run_version_test(const VersionTest& test,
                                   std::chrono::milliseconds limit = kVersionTestLimit);

// True when env `inContainer` and env `runDockerTests` are both exactly "true".
bool is_docker_test_mode();

// Runs the three tests; true when a counted failure occurred.
bool run_binary_tests(const std::string& handbrake_path, const std::string& ffmpeg_path,
                      const std::string& mkvpropedit_path, const Logger& logger,
                      std::chrono::milliseconds limit = kVersionTestLimit);

}  // namespace vornu
