/*
 * Tests run_binary_tests and run_version_test. Each tool is run with a version argument under a
 * time bound, and its output is stored in an environment variable. The result is logged inside a
 * fixed start and end block. ffmpeg failing always makes the run fail, while HandBrakeCLI and
 * mkvpropedit count only in Docker test mode. The hanging cases become subreapers so they can
 * check that the killed tools left no descendants.
 */
#include "core/binary_tests.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/env.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/subreaper.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds an EnvGuard, a temporary folder and a log capture for each test.
class BinaryTestsTest : public ::testing::Test {
  protected:
    // Clears the version variables and the Docker mode variables, so values from the machine or an
    // earlier test cannot satisfy a check.
    void SetUp() override {
        for (const char* name : {"handbrakeVersion", "ffmpegVersion", "mkvpropeditVersion",
                                 "inContainer", "runDockerTests"}) {
            env.unset(name);
        }
    }
    // Writes a shell script and sets owner read, write and execute, replacing any other
    // permissions.
    std::string script(const std::string& name, const std::string& body) {
        const auto p = dir.write_file(name, "#!/bin/sh\n" + body + "\n");
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }
    // Builds the expected log: the start line, the three paths in quotes, the given results, then
    // the end line.
    std::vector<std::string> block(const std::string& hb, const std::string& ff,
                                   const std::string& mkv,
                                   const std::vector<std::string>& results) {
        std::vector<std::string> lines = {"INFO ---------------Binary tests start----------------",
                                          "INFO handbrakePath:\"" + hb + "\"",
                                          "INFO ffmpegPath:\"" + ff + "\"",
                                          "INFO mkvpropedit:\"" + mkv + "\""};
        lines.insert(lines.end(), results.begin(), results.end());
        lines.push_back("INFO ---------------Binary tests end-------------------");
        return lines;
    }

    test::EnvGuard env;
    test::TempDir dir;
    test::LogCapture log;
};

TEST_F(BinaryTestsTest, DebianToolsWorkAndSetTheirVersions) {
    const std::string hb = "/usr/bin/HandBrakeCLI", ff = "/usr/bin/ffmpeg",
                      mkv = "/usr/bin/mkvpropedit";
    // The return value means "failed", so false here is the success case.
    EXPECT_FALSE(run_binary_tests(hb, ff, mkv, log.logger()));
    EXPECT_EQ(log.lines(), block(hb, ff, mkv,
                                 {"INFO Binary test 1: handbrakePath working",
                                  "INFO Binary test 2: ffmpegPath working",
                                  "INFO Binary test 3: mkvpropeditPath working"}));
    // Each version variable must start with the tool's usual banner.
    EXPECT_EQ(env_raw("ffmpegVersion").value_or("").rfind("ffmpeg version ", 0), 0u);
    // mkvpropedit writes its version on standard output: it is kept.
    EXPECT_EQ(env_raw("mkvpropeditVersion").value_or("").rfind("mkvpropedit v", 0), 0u);
    EXPECT_EQ(env_raw("handbrakeVersion").value_or("").rfind("HandBrake ", 0), 0u);
}

TEST_F(BinaryTestsTest, MissingToolsCountOnlyAsThePartSays) {
    const std::string hb = dir.str() + "/HandBrakeCLI", ff = dir.str() + "/ffmpeg",
                      mkv = dir.str() + "/mkvpropedit";
    const std::string good = "/usr/bin/ffmpeg";
    struct Case {
        bool docker;
        std::string ffmpeg;
        bool failed;
    };
    const Case cases[] = {
        {false, ff, true},     // ffmpeg always counts
        {false, good, false},  // HandBrakeCLI and mkvpropedit do not, outside Docker tests
        {true, good, true},    // in Docker test mode they do
    };
    for (const auto& c : cases) {
        test::LogCapture case_log;
        // Docker test mode needs both variables set to "true"; an empty value turns it off.
        env.set("inContainer", c.docker ? "true" : "");
        env.set("runDockerTests", c.docker ? "true" : "");
        EXPECT_EQ(run_binary_tests(hb, c.ffmpeg, mkv, case_log.logger()), c.failed);
        EXPECT_EQ(case_log.lines(),
                  block(hb, c.ffmpeg, mkv,
                        {"ERROR Binary test 1: handbrakePath not working",
                         c.ffmpeg == good ? "INFO Binary test 2: ffmpegPath working"
                                          : "ERROR Binary test 2: ffmpegPath not working",
                         "ERROR Binary test 3: mkvpropeditPath not working"}));
        // Tools that never started set no version.
        EXPECT_FALSE(env_raw("handbrakeVersion"));
        EXPECT_FALSE(env_raw("mkvpropeditVersion"));
    }
    // Upper-case "True" is not accepted, which shows the match is exact.
    env.set("inContainer", "True");
    env.set("runDockerTests", "true");
    EXPECT_FALSE(is_docker_test_mode());
}

TEST_F(BinaryTestsTest, VersionTextOutputsExitCodesAndTheBound) {
    // The script writes to stdout and, with a 0xff byte, to stderr. The stored text replaces that
    // byte with U+FFFD, whose UTF-8 bytes are EF BF BD.
    const auto both = script("both", "printf out; printf 'e\\377' >&2");
    const auto fails = script("fails", "echo broken; exit 2");
    // The backgrounded sleep keeps the output open, so only the time bound ends the read.
    const auto hangs = script("hangs", "echo v1; sleep 300 & sleep 300");
    struct Case {
        std::string path;
        bool keep_stdout;
        bool failed;
        std::string text;
    };
    // keep_stdout false stores only the stderr part. A failing or killed tool still stores what it
    // printed, for example "broken\n" or "v1\n".
    const Case cases[] = {
        {both, true, false, "oute\xEF\xBF\xBD"},
        {both, false, false, "e\xEF\xBF\xBD"},
        {fails, true, true, "broken\n"},  // set even though the tool failed
        {hangs, true, true, "v1\n"},      // killed at the bound
    };
    // As a subreaper this process inherits the orphaned background sleeps, so
    // wait_until_no_descendants can confirm they were killed.
    test::become_subreaper();
    for (const auto& c : cases) {
        const auto result = run_version_test(
            {c.path, "--version", c.keep_stdout, "toolVersion", "works", "broken", false}, 300ms);
        EXPECT_EQ(result.failed, c.failed) << c.path;
        EXPECT_FALSE(result.counted);
        EXPECT_EQ(result.message, c.failed ? "broken" : "works");
        EXPECT_EQ(env_raw("toolVersion"), c.text) << c.path;
    }
    EXPECT_TRUE(test::wait_until_no_descendants(5s));
    // The default bound for a version test is 30s.
    EXPECT_EQ(kVersionTestLimit, 30s);
}

TEST_F(BinaryTestsTest, HangingToolIsKilledAtTheBoundAndCountsAsNotWorking) {
    test::become_subreaper();
    // Quick stand-ins for the other two, so only the hanging one meets the bound.
    const auto hb = script("HandBrakeCLI", "echo 'HandBrake 1.6.1'");
    const auto hangs = script("ffmpeg", "echo 'ffmpeg version hung'; sleep 300 & sleep 300");
    const auto mkv = script("mkvpropedit", "echo 'mkvpropedit v74.0.0'");
    const auto start = std::chrono::steady_clock::now();
    // A 1s bound replaces the default, and the run fails because ffmpeg always counts.
    EXPECT_TRUE(run_binary_tests(hb, hangs, mkv, log.logger(), 1s));
    // Finishing well under the 300s sleeps shows the bound ended the tool.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(log.lines(), block(hb, hangs, mkv,
                                 {"INFO Binary test 1: handbrakePath working",
                                  "ERROR Binary test 2: ffmpegPath not working",
                                  "INFO Binary test 3: mkvpropeditPath working"}));
    // The hung tool's partial output is still stored as its version.
    EXPECT_EQ(env_raw("ffmpegVersion"), "ffmpeg version hung\n");
    // The tool and the child it started are gone.
    EXPECT_TRUE(test::wait_until_no_descendants(5s));
}

}  // namespace
}  // namespace vornu
