/*
 * Checks how the scanner finds an external tool. A non-empty string under the tool's own key, in
 * the JSON held by the vornuConfig environment variable, is returned as written. Otherwise the
 * resolver uses the shipped file under appRootDir/assets/app/<tool>/linux_x64, then a match on
 * PATH. When neither exists, the shipped path is still returned. The helpers build a context that
 * holds only appRootDir and put a small script where the shipped tool belongs.
 */
#include "core/file_scanner/scanner_tool_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

ScanContext context_with_root(const std::filesystem::path& root) {
    ScanContext context;
    context.paths.appRootDir = root;
    return context;
}

// Writes a shell script and sets its permission bits to owner read, write and execute only, so the
// shipped file exists and its owner can run it.
void make_executable(const test::TempDir& dir, const std::string& relative) {
    const auto path = dir.write_file(relative, "#!/bin/sh\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(ScannerToolPaths, ConfiguredTextWinsWhenItIsANonEmptyString) {
    test::TempDir dir;
    make_executable(dir, "app/assets/app/ffmpeg/linux_x64/ffprobe");
    const std::string shipped = dir.str() + "/app/assets/app/ffmpeg/linux_x64/ffprobe";
    struct Case {
        std::optional<std::string> config;
        std::string expected;
    };
    // Only a non-empty JSON string is taken, and it is taken as written: a lone space or a path
    // with ".." is kept. An empty string, a number, null, a missing key, text that is not JSON, a
    // top-level array or an unset variable each give the shipped path.
    const Case cases[] = {
        {R"({"ffprobePath":"D:\\tools\\ffprobe.exe"})", "D:\\tools\\ffprobe.exe"},
        {R"({"ffprobePath":" "})", " "},
        {R"({"ffprobePath":"/opt/x/../ffprobe"})", "/opt/x/../ffprobe"},
        {R"({"ffprobePath":""})", shipped},
        {R"({"ffprobePath":5})", shipped},
        {R"({"ffprobePath":null})", shipped},
        {R"({"other":"x"})", shipped},
        {R"(not json)", shipped},
        {R"(["ffprobePath"])", shipped},
        {std::nullopt, shipped},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh guard, so it sets or clears vornuConfig on its own.
        test::EnvGuard env;
        if (c.config) {
            env.set("vornuConfig", *c.config);
        } else {
            env.unset("vornuConfig");
        }
        EXPECT_EQ(resolve_ffprobe_path(context_with_root(dir.path() / "app")), c.expected)
            << c.config.value_or("(unset)");
    }
}

TEST(ScannerToolPaths, EachToolReadsItsOwnKey) {
    test::TempDir dir;
    make_executable(dir, "app/assets/app/ffmpeg/linux_x64/ffprobe");
    test::EnvGuard env;
    env.set("vornuConfig", R"({"ccextractorPath":"/opt/cc/ccextractor"})");
    const ScanContext context = context_with_root(dir.path() / "app");
    EXPECT_EQ(resolve_ccextractor_path(context), "/opt/cc/ccextractor");
    EXPECT_EQ(resolve_ffprobe_path(context),
              dir.str() + "/app/assets/app/ffmpeg/linux_x64/ffprobe");
    EXPECT_EQ(get_env_config_text("ccextractorPath"), "/opt/cc/ccextractor");
    // A key that is absent gives an empty string rather than a failure.
    EXPECT_EQ(get_env_config_text("ffprobePath"), "");
}

TEST(ScannerToolPaths, MissingAssetFallsBackToPathThenToTheAssetPath) {
    test::TempDir dir;
    make_executable(dir, "bin/ccextractor");
    test::EnvGuard env;
    env.unset("vornuConfig");
    // PATH lists a missing folder before the one that holds ccextractor, so the search moves past
    // entries that do not exist.
    env.set("PATH", dir.str() + "/empty:" + dir.str() + "/bin");
    const ScanContext context = context_with_root(dir.path() / "app");
    EXPECT_EQ(resolve_ccextractor_path(context), dir.str() + "/bin/ccextractor");
    // ffprobe is neither shipped here nor on PATH, yet its shipped path comes back as the last
    // resort.
    EXPECT_EQ(resolve_ffprobe_path(context),
              dir.str() + "/app/assets/app/ffmpeg/linux_x64/ffprobe");
}

TEST(ScannerToolPaths, RootWithBackslashesOrTrailingSeparatorGivesOneSlash) {
    test::EnvGuard env;
    env.unset("vornuConfig");
    env.set("PATH", "/nonexistent");
    // PATH names nothing usable, so both calls end at the shipped path. A trailing slash is not
    // doubled, and backslashes in the root become forward slashes: C:\Apps\Node becomes
    // C:/Apps/Node.
    EXPECT_EQ(resolve_ffprobe_path(context_with_root("/opt/Vornu_Node/")),
              "/opt/Vornu_Node/assets/app/ffmpeg/linux_x64/ffprobe");
    EXPECT_EQ(resolve_ccextractor_path(context_with_root("C:\\Apps\\Node")),
              "C:/Apps/Node/assets/app/ccextractor/linux_x64/ccextractor");
    EXPECT_EQ(platform_arch_folder(), "linux_x64");
}

}  // namespace
}  // namespace vornu
