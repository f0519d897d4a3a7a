/*
 * Tests how each tool's path is resolved. A configured value that is not empty comes back exactly
 * as written. Otherwise the shipped copy under assets/app/<tool>/linux_x64 wins over an executable
 * of the tool's name on PATH. With neither present, the shipped path is returned so that a later
 * error names it. The fixture points assetsDir at one temporary directory and PATH at another, so
 * each test decides what both search places hold.
 */
#include "core/tool_paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

class ToolPathsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        paths.assetsDir = assets.path();
        // PATH holds only the bin directory, so a tool can be found on PATH only after install()
        // puts it there.
        env.set("PATH", bin.str());
    }
    // A tool on PATH, or a shipped copy under assets.
    void install(const test::TempDir& where, const std::string& relative) {
        const auto p = where.write_file(relative, "#!/bin/sh\n");
        // owner_all gives the owner read, write and execute, so the stub counts as an executable
        // file and not just a name on PATH.
        fs::permissions(p, fs::perms::owner_all);
    }

    test::TempDir assets;
    test::TempDir bin;
    test::EnvGuard env;
    RuntimePaths paths;
};

TEST_F(ToolPathsTest, ConfiguredPathIsUsedAsWritten) {
    // A lone space and a trailing space still count as configured: no trimming or existence check
    // happens, and only the empty string starts the search.
    for (const std::string configured : {"C:\\tools\\ffmpeg.exe", "/opt/ffmpeg ", " "}) {
        EXPECT_EQ(resolve_ffmpeg_path(configured, paths), configured);
        EXPECT_EQ(resolve_handbrake_path(configured, paths), configured);
        EXPECT_EQ(resolve_mkvpropedit_path(configured, paths), configured);
    }
}

TEST_F(ToolPathsTest, ShippedCopyThenPathThenTheShippedName) {
    const std::string root = assets.str();
    // Nothing anywhere: the shipped path, so the error names it.
    EXPECT_EQ(resolve_ffmpeg_path("", paths), root + "/app/ffmpeg/linux_x64/ffmpeg");
    EXPECT_EQ(resolve_handbrake_path("", paths), root + "/app/HandBrakeCLI/linux_x64/HandBrakeCLI");
    EXPECT_EQ(resolve_mkvpropedit_path("", paths), root + "/app/mkvpropedit/linux_x64/mkvpropedit");

    // A PATH copy of two tools and nothing shipped: those two now resolve to bin, and the third
    // tool still falls back to its shipped path.
    install(bin, "ffmpeg");
    install(bin, "mkvpropedit");
    EXPECT_EQ(resolve_ffmpeg_path("", paths), bin.str() + "/ffmpeg");
    EXPECT_EQ(resolve_mkvpropedit_path("", paths), bin.str() + "/mkvpropedit");

    install(assets, "app/ffmpeg/linux_x64/ffmpeg");
    // Once a shipped copy exists, it is chosen over the copy on PATH.
    EXPECT_EQ(resolve_ffmpeg_path("", paths), root + "/app/ffmpeg/linux_x64/ffmpeg");

    // A folder of the tool's name on PATH is not the tool.
    fs::create_directories(bin.path() / "HandBrakeCLI");
    // There is no shipped copy and no file of that name on PATH, so the result falls back to the
    // shipped path again.
    EXPECT_EQ(resolve_handbrake_path("", paths), root + "/app/HandBrakeCLI/linux_x64/HandBrakeCLI");
}

}  // namespace
}  // namespace vornu
