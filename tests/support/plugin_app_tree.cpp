#include "tests/support/plugin_app_tree.h"

namespace vornu::test {

namespace fs = std::filesystem;

RuntimePaths make_plugin_app_tree(const fs::path& root, EnvGuard& env) {
    const fs::path app = root / "app";
    fs::create_directories(app / "runtime");
    // Symlinks let the tree use the built scripts and runtime without copying them.
    fs::create_directory_symlink(fs::path(VORNU_APP_DIR) / "srcug", app / "srcug");
    fs::create_symlink(fs::path(VORNU_APP_DIR) / "runtime" / "Vornu_Node_Runtime",
                       app / "runtime" / "Vornu_Node_Runtime");
    fs::copy_file(fs::path(VORNU_SOURCE_DIR) / "tests/fixtures/fake-pnpm.js",
                  app / "runtime" / "pnpm");
    // owner_all makes the copied script executable so it can be run as pnpm.
    fs::permissions(app / "runtime" / "pnpm", fs::perms::owner_all);
    fs::copy(fs::path(VORNU_SOURCE_DIR) / "tests/fixtures/plugins", root / "plugins",
             fs::copy_options::recursive);
    env.set("pluginsDir", (root / "plugins").string());
    fs::create_directories(root / "logs");

    RuntimePaths paths;
    paths.appRootDir = app;
    paths.runtimeExePath = app / "runtime" / "Vornu_Node_Runtime";
    paths.dataDir = (root / "data").string();
    paths.logFile = (root / "logs" / "Vornu_Node_Log.txt").string();
    paths.configFile = (root / "configs" / "Vornu_Node_Config.json").string();
    return paths;
}

}  // namespace vornu::test
