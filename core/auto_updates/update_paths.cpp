/*
 * Derives an update's file locations from the runtime paths. It probes the disk only to choose the
 * source folder of the update script.
 */
#include "core/auto_updates/update_paths.h"

#include <sys/stat.h>

namespace vornu {
namespace fs = std::filesystem;

namespace {

// A folder whose metadata cannot be read counts as missing.
bool folder_exists(const fs::path& path) {
    // stat follows links, so a link to a folder counts as a folder.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string update_module_name(const RuntimePaths& paths) {
    return build_app_context(paths).moduleName;
}

fs::path auto_updates_module_dir(const fs::path& base, std::string_view src) {
    return base / src / "commonModules" / "autoUpdates";
}

UpdatePaths build_update_paths(const RuntimePaths& paths) {
    // Here the module name comes straight from isNode, not from update_module_name.
    const std::string module = paths.isNode ? "Vornu_Node" : "Vornu_Server";
    const std::string_view preferred = paths.isProduction ? "srcug" : "srcjs";
    const std::string_view fallback = paths.isProduction ? "srcjs" : "srcug";
    std::string_view src = preferred;
    // Example: in production, "srcug" is kept when its autoUpdates folder exists. When only
    // "srcjs/commonModules/autoUpdates" exists, the fallback wins, and when neither exists,
    // "srcug" stays.
    if (!folder_exists(auto_updates_module_dir(paths.appRootDir, preferred)) &&
        folder_exists(auto_updates_module_dir(paths.appRootDir, fallback))) {
        src = fallback;
    }

    UpdatePaths update;
    update.scriptName = std::string(UPDATE_SCRIPT_NAME);
    update.sourceScriptPath = auto_updates_module_dir(paths.appRootDir, src) / UPDATE_SCRIPT_NAME;
    update.stagingDir = paths.rootDataPath / ".staging";
    update.launcherDir = update.stagingDir / ("update_" + module);
    update.launcherScriptPath = update.launcherDir / UPDATE_SCRIPT_NAME;
    update.toDeleteDir = update.launcherDir / "toDelete";
    const fs::path runtimeDir =
        paths.isProduction ? paths.appRootDir / "runtime" : paths.appRootDir / "build" / "runtime";
    update.sourceRuntimeExePath = runtimeDir / (module + "_Runtime");
    update.updaterRuntimeName = module + "_Updater_Runtime";
    update.launcherExePath = update.launcherDir / update.updaterRuntimeName;
    return update;
}

fs::path new_version_dir_path(const RuntimePaths& paths) {
    return paths.executionDir / (update_module_name(paths) + "_New");
}

fs::path os_str_with_suffix(const fs::path& path, std::string_view suffix) {
    // Appending to the native string instead of using / keeps the suffix in the last component:
    // "/x/Vornu_Node_New" becomes "/x/Vornu_Node_New.partial".
    std::string text = path.native();
    text.append(suffix);
    return fs::path(std::move(text));
}

}  // namespace vornu
