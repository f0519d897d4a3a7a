#include "node/node_management/check_binaries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// An application root made of the staged tree's runner scripts, runtime and
// test clip, with the installer's stand-in pnpm (no registry), a plugins
// folder of its own, the build date in the environment and a ccextractor
// stand-in that finds the clip's captions.
class StartupSelfTests : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory_symlink(fs::path(VORNU_APP_DIR) / "srcug", app.path() / "srcug");
        fs::create_directory_symlink(fs::path(VORNU_APP_DIR) / "assets", app.path() / "assets");
        fs::create_directories(app.path() / "runtime");
        fs::create_symlink(fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime",
                           app.path() / "runtime" / "Vornu_Node_Runtime");
        fs::copy_file(fs::path(VORNU_SOURCE_DIR) / "tests/fixtures/fake-pnpm.js",
                      app.path() / "runtime" / "pnpm");
        paths.appRootDir = app.path();
        paths.runtimeExePath = app.path() / "runtime" / "Vornu_Node_Runtime";
        env.set("pluginsDir", (app.path() / "plugins").string());
        // BUILD_DATE comes from build_app_context for these same paths, so the later tests can
        // match the logged "config.buildDate" line exactly.
        env.set("BUILD_DATE", build_app_context(paths).buildDate);
        for (const char* name : {"inContainer", "runDockerTests", "rootDataPath"})
            env.unset(name);
        const std::string ccextractor =
            tools.write("CCExtractor 0.96\n",
                        "[ -f \"$5\" ] || { printf 'Failed to open input\\n' >&2; exit 5; }\n"
                        "pause 0.1; printf 'Caption block\\n' >&2; pause 5");
        // ccextractorPath is supplied only through the vornuConfig JSON in the environment, while
        // the other three tool paths are set on the NodeConfig directly.
        env.set("vornuConfig", json_dump_compact(Json{{"ccextractorPath", ccextractor}}));
        config.handbrakePath = "/usr/bin/HandBrakeCLI";
        config.ffmpegPath = "/usr/bin/ffmpeg";
        config.mkvpropeditPath = "/usr/bin/mkvpropedit";
    }

    // Runs the self-tests; the exit code asked for, if any.
    std::optional<int> run() {
        // This stays empty unless check_binaries calls the exit callback, which is how the tests
        // tell "go on" from "exit".
        std::optional<int> code;
        check_binaries(
            config, paths, log.logger(), [&](int c) { code = c; },
            [&](std::chrono::milliseconds pause) { pauses.push_back(pause); });
        return code;
    }
    bool has_line(const std::string& line) const { return log.count(line) > 0; }

    test::EnvGuard env;
    test::TempDir app;
    test::StandInTools tools;
    test::LogCapture log;
    RuntimePaths paths;
    NodeConfig config;
    std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(StartupSelfTests, TestModeWithWorkingToolsExitsZeroWithTheTraceLineLast) {
    env.set("runTests", "true");
    EXPECT_EQ(run(), 0);
    // In test mode the run asks for exactly one one-second wait before it exits.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "TRACE Tests success. Exiting 0.");
    EXPECT_TRUE(has_line("INFO Running binary tests"));
    EXPECT_TRUE(has_line("INFO Binary test 2: ffmpegPath working"));
    EXPECT_TRUE(has_line("INFO Running scanner tests"));
    EXPECT_TRUE(has_line("INFO Scanner test 4: CCExtractor working"));
    EXPECT_EQ(log.count("ERROR Tests fail. Exiting 1."), 0u);
}

TEST_F(StartupSelfTests, BrokenFfmpegFailsTheRunAfterEveryOtherTestRan) {
    env.set("runTests", "true");
    config.ffmpegPath = tools.write_tool("ffmpeg", "exit 1");
    // Outside a container a missing HandBrakeCLI is only reported.
    config.handbrakePath = (app.path() / "no-HandBrakeCLI").string();
    // Both binary tests fail, yet the scanner tests and build-date line still appear, so every
    // test runs before the single exit with code 1.
    EXPECT_EQ(run(), 1);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERROR Tests fail. Exiting 1.");
    EXPECT_TRUE(has_line("ERROR Binary test 1: handbrakePath not working"));
    EXPECT_TRUE(has_line("ERROR Binary test 2: ffmpegPath not working"));
    EXPECT_TRUE(has_line("INFO Running scanner tests"));
    EXPECT_TRUE(has_line("INFO config.buildDate: \"" + build_app_context(paths).buildDate + "\""));
    // The package self-test ran too.
    EXPECT_TRUE(fs::exists(app.path() / "plugins" / "node_modules" / "dotenv"));
}

TEST_F(StartupSelfTests, WithoutTheExactRunTestsTheNodeGoesOnAfterTwoTests) {
    // Only the exact lowercase "true" turns on the full run; these other values each leave the
    // node going on without an exit.
    for (const char* value : {"TRUE", "1", ""}) {
        test::LogCapture capture;
        env.set("runTests", value);
        config.ffmpegPath = tools.write_tool("ffmpeg", "exit 1");
        std::optional<int> code;
        check_binaries(
            config, paths, capture.logger(), [&](int c) { code = c; },
            [](std::chrono::milliseconds) {});
        EXPECT_FALSE(code) << value;
        EXPECT_EQ(capture.count("INFO Running scanner tests"), 1u) << value;
        EXPECT_EQ(
            capture.count("INFO config.buildDate: \"" + build_app_context(paths).buildDate + "\""),
            0u)
            << value;
        // With no plugins/package.json, the package self-test did not run, unlike in the full run
        // above where dotenv got installed.
        EXPECT_FALSE(fs::exists(app.path() / "plugins" / "package.json")) << value;
    }
}

}  // namespace
}  // namespace vornu
