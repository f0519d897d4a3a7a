/*
 * Tests build_runtime_paths, which takes an executable path, a working folder, an optional first
 * argument and the environment, then picks the app root, the execution folder and the data root,
 * and derives and creates config, log and data folders from them. It also tests build_app_context
 * and the platform text. The fixture clears every variable the layout reads and points HOME into a
 * temporary folder; EnvGuard restores the environment afterwards. Table-driven tests give each row
 * its own "caseN/" subfolder, so that development-root markers from one row cannot change another.
 */
#include "core/config/runtime_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/env.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDir;

// Every variable the layout reads starts cleared, and NODE_ENV holds a stale value
// that the build must overwrite.
class RuntimePathsTest : public ::testing::Test {
  protected:
    // tmp and env are constructed before this body runs, so the variables can be changed here and
    // are restored when env is destroyed.
    RuntimePathsTest() {
        for (const char* name : {"rootDataPath", "DATA", "pluginsDir", "VORNU_FLATPAK",
                                 "XDG_DATA_HOME", "inContainer"})
            env.unset(name);
        // HOME lies inside the temporary folder, so the Flatpak fallback to HOME/.local/share
        // never touches the real home.
        env.set("HOME", (tmp.path() / "home").string());
        // The builds set NODE_ENV. Starting from "stale" proves that the build wrote "production"
        // or "development" rather than finding it already there.
        env.set("NODE_ENV", "stale");
    }

    // at() gives a path under the temporary folder. text() gives its string form, for comparisons
    // with fields such as configsDir.
    fs::path at(const std::string& relative) const { return tmp.path() / relative; }
    std::string text(const std::string& relative) const { return at(relative).string(); }

    // A development root: both markers present.
    void make_dev_root(const std::string& relative) const {
        // A development root needs both package.json and an entry named srcts. The
        // DevRootNeedsBothMarkersOfAnyKind test shows that srcts may be a plain file.
        tmp.write_file(relative + "/package.json", "{}");
        fs::create_directories(at(relative + "/srcts"));
    }

    // Only the working folder is created; the executable path is used as given and need not exist.
    // ProcessLocation takes the place of the running process's own location.
    Result<RuntimePaths> build(const std::string& exe, const std::string& cwd,
                               std::optional<std::string> firstArg = std::nullopt) const {
        fs::create_directories(at(cwd));
        return build_runtime_paths(true, ProcessLocation{at(exe), at(cwd), std::move(firstArg)});
    }

    // A failed build is recorded with its error text and a default RuntimePaths is returned, so
    // the test goes on instead of calling value() on an error.
    RuntimePaths build_ok(const std::string& exe, const std::string& cwd,
                          std::optional<std::string> firstArg = std::nullopt) const {
        auto result = build(exe, cwd, std::move(firstArg));
        EXPECT_TRUE(result.ok()) << result.error();
        return result.ok() ? result.value() : RuntimePaths{};
    }

    // tmp is declared before env, so env is destroyed first and restores the variables while the
    // folder still exists.
    TempDir tmp;
    EnvGuard env;
};

// The executable sits in a folder named after the module, so that folder is the app root and its
// parent X is both the execution folder and the data root.
TEST_F(RuntimePathsTest, ModuleFolderGivesProductionTreeWithDataBesideTheApp) {
    const RuntimePaths p = build_ok("X/Vornu_Node/Vornu_Node", "elsewhere");
    const std::string x = text("X");

    EXPECT_EQ(p.exePath, at("X/Vornu_Node/Vornu_Node"));
    EXPECT_EQ(p.exeDir, at("X/Vornu_Node"));
    EXPECT_EQ(p.appRootDir, at("X/Vornu_Node"));
    EXPECT_EQ(p.executionDir, at("X"));
    EXPECT_EQ(p.rootDataPath, at("X"));
    EXPECT_EQ(p.configsDir, x + "/configs");
    EXPECT_EQ(p.logsDir, x + "/logs");
    EXPECT_EQ(p.configFile, x + "/configs/Vornu_Node_Config.json");
    EXPECT_EQ(p.logFile, x + "/logs/Vornu_Node_Log.txt");
    EXPECT_EQ(p.executionSourceDir, at("X/Vornu_Node/public"));
    EXPECT_EQ(p.assetsDir, at("X/Vornu_Node/assets"));
    EXPECT_EQ(p.runtimeExePath, at("X/Vornu_Node/runtime/Vornu_Node_Runtime"));
    // With DATA unset, the data folder is "server" under the data root.
    EXPECT_EQ(p.dataDir, x + "/server");
    EXPECT_TRUE(p.isNode);
    EXPECT_TRUE(p.isProduction);
    EXPECT_EQ(env_raw("NODE_ENV"), "production");

    // The configs, logs and server folders under the data root are created, but assets under the
    // app root is not.
    EXPECT_TRUE(fs::is_directory(at("X/configs")));
    EXPECT_TRUE(fs::is_directory(at("X/logs")));
    EXPECT_TRUE(fs::is_directory(at("X/server")));
    EXPECT_FALSE(fs::exists(at("X/Vornu_Node/assets")));
}

// The first matching rule wins: srcug ancestor, then a "vask" executable folder, then a
// module-named executable folder, then a development root (working folder first), then a
// module-named ancestor, then the executable's own folder.
TEST_F(RuntimePathsTest, LayoutRulesInTheirOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> devRoots;
        const char* exe;
        const char* cwd;
        const char* appRoot;
        const char* executionDir;
        bool production;
    };
    // Worked example for "nearest srcug": for X/srcug/App/srcug/vask/tool the srcug closest to the
    // executable is used, so the app root is its parent X/srcug/App and the execution folder is
    // X/srcug.
    const Case cases[] = {
        {"srcug ancestor", {}, "X/App/srcug/bin/tool", "w", "X/App", "X", true},
        {"nearest srcug", {}, "X/srcug/App/srcug/vask/tool", "w", "X/srcug/App", "X/srcug", true},
        {"staged tree", {}, "X/Vornu_Node/srcug/vask/Vornu_Node", "w", "X/Vornu_Node", "X", true},
        {"vask", {}, "X/App/vask/tool", "w", "X/App", "X", true},
        {"VASK upper case", {}, "X/App/VASK/tool", "w", "X/App", "X", true},
        {"vAsK mixed case", {}, "X/App/vAsK/tool", "w", "X/App", "X", true},
        {"module folder any case", {}, "X/VORNU_NODE/node", "w", "X/VORNU_NODE", "X", true},
        {"srcug beats dev root", {"D"}, "X/App/srcug/tool", "D/sub", "X/App", "X", true},
        {"vask beats dev root", {"D"}, "X/App/vask/tool", "D/sub", "X/App", "X", true},
        {"module folder beats dev root",
         {"D"},
         "X/Vornu_Node/node",
         "D/sub",
         "X/Vornu_Node",
         "X",
         true},
        {"dev root from cwd", {"D"}, "E/bin/node", "D/sub", "D", "D", false},
        {"dev root before module ancestor",
         {"D"},
         "Y/Vornu_Node/bin/node",
         "D/sub",
         "D",
         "D",
         false},
        {"dev root from exe folder", {"E"}, "E/build/node", "w", "E", "E", false},
        {"cwd dev root before exe one", {"D", "D2"}, "D2/bin/node", "D/sub", "D", "D", false},
        {"module ancestor", {}, "Y/Vornu_Node/bin/node", "w", "Y/Vornu_Node", "Y", true},
        {"fallback exe folder", {}, "Z/bin/node", "w", "Z/bin", "Z", true},
    };
    // n numbers the case folders, so the markers written for one row stay out of every other row's
    // tree.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = "case" + std::to_string(n++) + "/";
        for (const auto& root : c.devRoots)
            make_dev_root(base + root);
        // NODE_ENV is reset before each row, so the check below sees only this row's write.
        env.set("NODE_ENV", "stale");

        const RuntimePaths p = build_ok(base + c.exe, base + c.cwd);
        EXPECT_EQ(p.appRootDir, at(base + c.appRoot));
        EXPECT_EQ(p.executionDir, at(base + c.executionDir));
        EXPECT_EQ(p.executionSourceDir, at(base + c.appRoot + "/public"));
        // With no rootDataPath in the environment and no Flatpak, the data root is the execution
        // folder.
        EXPECT_EQ(p.rootDataPath, at(base + c.executionDir));
        EXPECT_EQ(p.isProduction, c.production);
        EXPECT_EQ(env_raw("NODE_ENV"), c.production ? "production" : "development");
    }
}

// With only package.json present, "half" is not a development root, and the layout falls through
// to the executable's own folder half/bin.
TEST_F(RuntimePathsTest, DevRootNeedsBothMarkersOfAnyKind) {
    tmp.write_file("half/package.json", "{}");
    RuntimePaths p = build_ok("half/bin/node", "half");
    EXPECT_EQ(p.appRootDir, at("half/bin"));
    EXPECT_TRUE(p.isProduction);

    tmp.write_file("files/package.json", "{}");
    tmp.write_file("files/srcts", "not a folder");
    // The working folder files/sub is searched upward, and files holds both markers, so it becomes
    // the development root.
    p = build_ok("files/bin/node", "files/sub");
    EXPECT_EQ(p.appRootDir, at("files"));
    EXPECT_FALSE(p.isProduction);
}

TEST_F(RuntimePathsTest, ExecutableWithoutParentIsAnError) {
    // Both the root path and an empty path yield the same error text.
    for (const fs::path& exe : {fs::path("/"), fs::path("")}) {
        auto result = build_runtime_paths(true, ProcessLocation{exe, tmp.path(), std::nullopt});
        ASSERT_FALSE(result.ok()) << exe;
        EXPECT_EQ(result.error(), "Unable to determine Vask executable directory");
    }
}

TEST_F(RuntimePathsTest, EnvRootDataPathIsUsedUnchangedEvenInFlatpakAndCreated) {
    // An empty rootDataPath counts as unset, so the layout default X is used.
    env.set("rootDataPath", "");
    EXPECT_EQ(build_ok("X/Vornu_Node/node", "w").rootDataPath, at("X"));

    env.set("VORNU_FLATPAK", "true");
    env.set("XDG_DATA_HOME", text("xdg"));
    const std::string root = text("data/root") + "/";
    env.set("rootDataPath", root);
    const RuntimePaths p = build_ok("X/Vornu_Node/node", "w");
    // The value, trailing slash included, is kept as given. The Flatpak rule is skipped, so the
    // XDG folder is never created.
    EXPECT_EQ(p.rootDataPath.native(), root);
    EXPECT_EQ(p.configFile, text("data/root") + "/configs/Vornu_Node_Config.json");
    EXPECT_EQ(p.dataDir, text("data/root") + "/server");
    EXPECT_TRUE(fs::is_directory(at("data/root/logs")));
    EXPECT_FALSE(fs::exists(at("xdg")));
}

TEST_F(RuntimePathsTest, EnvDataReplacesTheServerFolder) {
    // DATA replaces the data folder. The server folder under the data root is then neither used
    // nor created.
    env.set("DATA", text("q/data"));
    const RuntimePaths p = build_ok("X/Vornu_Node/node", "w");
    EXPECT_EQ(p.dataDir, text("q/data"));
    EXPECT_TRUE(fs::is_directory(at("q/data")));
    EXPECT_FALSE(fs::exists(at("X/server")));
}

// A file where a folder is expected: the OS error text ends the build.
TEST_F(RuntimePathsTest, FolderCreationFailuresReturnTheSystemErrorText) {
    tmp.write_file("file", "x");
    // Only the message text is compared, since the build reports errors as strings.
    const std::string notDir = std::error_code(ENOTDIR, std::generic_category()).message();
    struct Case {
        const char* what;
        const char* rootDataPath;  // relative to tmp, "" for unset
        const char* data;
    };
    // Each row makes folder creation meet a plain file. "file/root" cannot be made below a file;
    // "file" itself is the file, so configs below it fails; and DATA asks for a folder below the
    // file.
    const Case cases[] = {
        {"root data path below a file", "file/root", ""},
        {"root data path is a file: configs below it", "file", ""},
        {"data folder below a file", "", "file/data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty string in the table means unset, which is tested by looking at its first
        // character.
        if (*c.rootDataPath) {
            env.set("rootDataPath", text(c.rootDataPath));
        } else {
            env.unset("rootDataPath");
        }
        if (*c.data) {
            env.set("DATA", text(c.data));
        } else {
            env.unset("DATA");
        }
        auto result = build("X/Vornu_Node/node", "w");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), notDir);
    }
}

// In a Flatpak the data goes under the user's data home, in vornu/node when the node's
// install marker is seen and in vornu otherwise.
TEST_F(RuntimePathsTest, FlatpakDataRootFollowsDataHomeAndInstallMarker) {
    // kNone leaves both variables unset, so the data root falls back to the case's execution
    // folder.
    enum DataHome { kXdg, kHome, kNone };  // XDG_DATA_HOME = <tmp>/xdg, HOME = <tmp>/home
    struct Case {
        const char* what;
        DataHome dataHome;
        const char* exe;
        const char* cwd;
        const char* firstArg;  // nullptr: no argument
        const char* expected;  // relative to tmp; "{E}" is the case's execution folder
    };
    // For App/srcug/bin/tool the srcug rule makes App the app root and the case folder the
    // execution folder, and no node marker appears anywhere in the path.
    const char* plain = "App/srcug/bin/tool";  // no marker; execution folder is the case folder
    const Case cases[] = {
        {"exe marker, XDG", kXdg, "Vornu_Node/node.bin", "w", nullptr, "xdg/vornu/node"},
        {"no marker, XDG", kXdg, plain, "w", nullptr, "xdg/vornu"},
        {"no marker, HOME", kHome, plain, "w", nullptr, "home/.local/share/vornu"},
        {"no marker, no data home", kNone, plain, "w", nullptr, "{E}/vornu"},
        {"exe marker, no data home", kNone, "Vornu_Node/node.bin", "w", nullptr, "{E}/vornu/node"},
        {"arg Vornu_Node", kXdg, plain, "w", "/opt/Vornu_Node", "xdg/vornu/node"},
        {"arg /vornu/node/", kXdg, plain, "w", "/opt/vornu/node/x", "xdg/vornu/node"},
        {"arg /node/srcjs/", kXdg, plain, "w", "/opt/node/srcjs/x", "xdg/vornu/node"},
        {"arg /node/srcug/", kXdg, plain, "w", "/opt/node/srcug/x", "xdg/vornu/node"},
        {"arg /srcjs/node/", kXdg, plain, "w", "/opt/srcjs/node/x", "xdg/vornu/node"},
        {"arg backslashes", kXdg, plain, "w", R"(C:\opt\srcug\node\x)", "xdg/vornu/node"},
        {"arg without trailing part", kXdg, plain, "w", "/opt/vornu/node", "xdg/vornu"},
        {"arg other case", kXdg, plain, "w", "/opt/VORNU/NODE/x", "xdg/vornu"},
        {"arg not UTF-8", kXdg, plain, "w", "/opt/\xFF/Vornu_Node", "xdg/vornu"},
        {"arg empty", kXdg, plain, "w", "", "xdg/vornu"},
        {"cwd ends vornu/node", kXdg, plain, "w/vornu/node", nullptr, "xdg/vornu/node"},
        {"cwd below vornu/node", kXdg, plain, "w/vornu/node/sub", nullptr, "xdg/vornu"},
        {"execution folder ends /node", kXdg, "node/App/srcug/bin/tool", "w", nullptr,
         "xdg/vornu/node"},
    };
    // The upper-case value still turns Flatpak mode on.
    env.set("VORNU_FLATPAK", "TRUE");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = "case" + std::to_string(n++) + "/";
        // Both data-home variables are cleared on every row, so a value from the previous row
        // cannot leak in.
        env.unset("XDG_DATA_HOME");
        env.unset("HOME");
        if (c.dataHome == kXdg) env.set("XDG_DATA_HOME", text("xdg"));
        if (c.dataHome == kHome) env.set("HOME", text("home"));
        std::optional<std::string> firstArg;
        if (c.firstArg) firstArg = c.firstArg;

        const RuntimePaths p = build_ok(base + c.exe, base + c.cwd, firstArg);
        std::string expected = c.expected;
        // Worked example: for the row "no marker, no data home" in case3, "{E}/vornu" becomes
        // <tmp>/case3/vornu, because the execution folder of the plain executable is the case
        // folder.
        if (expected.rfind("{E}", 0) == 0) {
            expected = p.executionDir.string() + expected.substr(3);
        } else {
            expected = text(expected);
        }
        EXPECT_EQ(p.rootDataPath.native(), expected);
        // The chosen Flatpak data root is created, and the config file path is built under it.
        EXPECT_TRUE(fs::is_directory(expected));
        EXPECT_EQ(p.configFile, expected + "/configs/Vornu_Node_Config.json");
    }
}

TEST_F(RuntimePathsTest, FlatpakFlagValues) {
    env.set("XDG_DATA_HOME", text("xdg"));
    // "TRUE" and "1" turn Flatpak mode on; "yes" and "0" do not.
    for (const auto& [value, flatpak] : std::vector<std::pair<std::string, bool>>{
             {"TRUE", true}, {"1", true}, {"yes", false}, {"0", false}}) {
        env.set("VORNU_FLATPAK", value);
        const RuntimePaths p = build_ok("App/srcug/tool", "w");
        // Outside Flatpak, App/srcug/tool gives an execution folder that is the temporary folder
        // itself, which becomes the data root.
        EXPECT_EQ(p.rootDataPath, flatpak ? at("xdg/vornu") : tmp.path()) << value;
    }
}

TEST_F(RuntimePathsTest, PluginsDirFromEnvThenEnvRootDataPathThenAppFolder) {
    struct Case {
        const char* what;
        const char* pluginsDir;    // relative to tmp; nullptr unset, "" empty
        const char* rootDataPath;  // relative to tmp; nullptr unset
        bool flatpak;
        const char* expected;  // relative to tmp
    };
    // An empty pluginsDir falls through to the next source, and a Flatpak data root is never used
    // for plugins.
    const Case cases[] = {
        {"env pluginsDir", "P", "R", false, "P"},
        {"empty pluginsDir ignored", "", "R", false, "R/assets/app/plugins"},
        {"env rootDataPath", nullptr, "R", false, "R/assets/app/plugins"},
        {"app folder", nullptr, nullptr, false, "X/Vornu_Node/assets/app/plugins"},
        {"flatpak root not used", nullptr, nullptr, true, "X/Vornu_Node/assets/app/plugins"},
    };
    env.set("XDG_DATA_HOME", text("xdg"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env.unset("pluginsDir");
        env.unset("rootDataPath");
        env.set("VORNU_FLATPAK", c.flatpak ? "1" : "0");
        if (c.rootDataPath) env.set("rootDataPath", text(c.rootDataPath));
        const RuntimePaths p = build_ok("X/Vornu_Node/node", "w");
        // pluginsDir is set after the paths are built, so it is read by build_app_context and not
        // by the layout.
        if (c.pluginsDir) env.set("pluginsDir", *c.pluginsDir ? text(c.pluginsDir) : "");
        EXPECT_EQ(build_app_context(p).pluginsDir, at(c.expected));
    }
}

// For this build the context carries the module name, a fixed version equal to app_version(),
// empty serviceUrl and plugins zip path, the platform text and a fixed build date.
TEST_F(RuntimePathsTest, AppContextOfTheNode) {
    const RuntimePaths p = build_ok("X/Vornu_Node/node", "w");
    const AppContext context = build_app_context(p);
    EXPECT_EQ(context.moduleName, "Vornu_Node");
    EXPECT_EQ(context.version, "2.81.01");
    EXPECT_EQ(context.version, app_version());
    EXPECT_EQ(context.serviceUrl, "");
    EXPECT_EQ(context.platform, "linux_x64_docker_false");
    EXPECT_TRUE(context.nodePluginsZipPath.empty());
    EXPECT_EQ(context.buildDate, "2026_06_26T06_35_40z");
}

// Only the exact lower-case "true" in inContainer changes the docker part of the text.
TEST_F(RuntimePathsTest, PlatformTextNeedsInContainerExactlyTrue) {
    EXPECT_EQ(get_platform_arch_isdocker(), "linux_x64_docker_false");
    for (const auto& [value, expected] :
         std::vector<std::pair<std::string, std::string>>{{"true", "linux_x64_docker_true"},
                                                          {"TRUE", "linux_x64_docker_false"},
                                                          {"1", "linux_x64_docker_false"}}) {
        env.set("inContainer", value);
        EXPECT_EQ(get_platform_arch_isdocker(), expected) << value;
    }
}

TEST_F(RuntimePathsTest, PlainFormReadsTheRunningExecutable) {
    // With rootDataPath set, the folders are created under the temporary folder and not beside the
    // test binary.
    env.set("rootDataPath", text("root"));
    auto result = build_runtime_paths(true);
    ASSERT_TRUE(result.ok()) << result.error();
    // The plain form takes the executable path from the /proc/self/exe link.
    EXPECT_EQ(result->exePath, fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(result->exeDir, result->exePath.parent_path());
    EXPECT_EQ(result->rootDataPath, at("root"));
    EXPECT_TRUE(fs::is_directory(at("root/configs")));
}

}  // namespace
}  // namespace vornu
