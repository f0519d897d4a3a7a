/*
 * Checks build_update_paths, new_version_dir_path and os_str_with_suffix. Each table case creates
 * the given source folders, each holding commonModules/autoUpdates, and expects the chosen source
 * folder. Production prefers srcug and development prefers srcjs. Either takes the other folder
 * when only that one exists, and keeps its own preference when neither exists. The runtime gains a
 * build/ prefix in development, and isNode picks the module name. Staging paths come from
 * rootDataPath, not from the app root.
 */
#include "core/auto_updates/update_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// The server case has isNode false, which switches both the runtime and the module name to
// Vornu_Server.
TEST(UpdatePaths, LayoutFollowsTheModuleTheLayoutAndTheSourceFoldersPresent) {
    struct Case {
        std::string name;
        bool isNode;
        bool isProduction;
        std::vector<std::string> srcFolders;  // source folders with commonModules/autoUpdates
        std::string src;                      // expected choice
        std::string runtime;                  // expected, relative to the app root
        std::string module;
    };
    const std::vector<Case> cases{
        {"production, both present",
         true,
         true,
         {"srcug", "srcjs"},
         "srcug",
         "runtime/Vornu_Node_Runtime",
         "Vornu_Node"},
        {"production, only srcjs",
         true,
         true,
         {"srcjs"},
         "srcjs",
         "runtime/Vornu_Node_Runtime",
         "Vornu_Node"},
        {"production, neither",
         true,
         true,
         {},
         "srcug",
         "runtime/Vornu_Node_Runtime",
         "Vornu_Node"},
        {"development, both present",
         true,
         false,
         {"srcug", "srcjs"},
         "srcjs",
         "build/runtime/Vornu_Node_Runtime",
         "Vornu_Node"},
        {"development, only srcug",
         true,
         false,
         {"srcug"},
         "srcug",
         "build/runtime/Vornu_Node_Runtime",
         "Vornu_Node"},
        {"development, neither",
         true,
         false,
         {},
         "srcjs",
         "build/runtime/Vornu_Node_Runtime",
         "Vornu_Node"},
        {"server module", false, true, {}, "srcug", "runtime/Vornu_Server_Runtime", "Vornu_Server"},
    };
    // A fresh TempDir for each case keeps one case's source folders out of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path app = dir.path() / "exec" / "Vornu_Node";
        for (const std::string& src : c.srcFolders)
            fs::create_directories(app / src / "commonModules" / "autoUpdates");
        RuntimePaths paths;
        paths.appRootDir = app;
        paths.executionDir = dir.path() / "exec";
        paths.rootDataPath = dir.path() / "data";
        paths.isNode = c.isNode;
        paths.isProduction = c.isProduction;

        const UpdatePaths update = build_update_paths(paths);
        // The launcher folder is <rootDataPath>/.staging/update_<module>, for example
        // data/.staging/update_Vornu_Server for the server case.
        const fs::path launcher = dir.path() / "data" / ".staging" / ("update_" + c.module);
        EXPECT_EQ(update.scriptName, "updateModuleScript.js");
        EXPECT_EQ(update.sourceScriptPath,
                  app / c.src / "commonModules" / "autoUpdates" / "updateModuleScript.js");
        EXPECT_EQ(update.stagingDir, dir.path() / "data" / ".staging");
        EXPECT_EQ(update.launcherDir, launcher);
        EXPECT_EQ(update.launcherScriptPath, launcher / "updateModuleScript.js");
        EXPECT_EQ(update.toDeleteDir, launcher / "toDelete");
        EXPECT_EQ(update.sourceRuntimeExePath, app / c.runtime);
        // The updater runtime name is the module plus "_Updater_Runtime", for example
        // Vornu_Node_Updater_Runtime.
        EXPECT_EQ(update.updaterRuntimeName, c.module + "_Updater_Runtime");
        EXPECT_EQ(update.launcherExePath, launcher / (c.module + "_Updater_Runtime"));
        // The staged build lies beside the installation, not in the staging folder.
        EXPECT_EQ(new_version_dir_path(paths), dir.path() / "exec" / "Vornu_Node_New");
    }
}

// The suffix is added as text to the last component. The .zip stays and .downloading follows it,
// instead of the extension being replaced.
TEST(UpdatePaths, SuffixLengthensTheLastComponentOnly) {
    const fs::path archive =
        "/data/.staging/update_Vornu_Node/Vornu_Node_2.82.00_1767225600000.zip";
    // native() compares the raw path strings, so any normalisation of the path would show up.
    EXPECT_EQ(os_str_with_suffix(archive, ".downloading").native(),
              "/data/.staging/update_Vornu_Node/Vornu_Node_2.82.00_1767225600000.zip.downloading");
    EXPECT_EQ(os_str_with_suffix("/exec/Vornu_Node_New", ".partial").native(),
              "/exec/Vornu_Node_New.partial");
}

}  // namespace
}  // namespace vornu
