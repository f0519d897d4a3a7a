// Where an update keeps its files, derived from the node's runtime paths.
//
// The staging folder ".staging" in the root data folder holds the launcher
// folder "update_<module>" with the archive, the partial download, the
// unpacking folder, the launcher copies of the script runtime and of the
// update script, and the toDelete folder; the new build is staged beside the
// running installation as "<module>_New". Built afresh for every use, so a
// change on disk shows in the next call. Pure apart from two folder probes;
// any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/config/runtime_paths.h"

namespace vornu {

inline constexpr std::string_view UPDATE_SCRIPT_NAME = "updateModuleScript.js";

struct UpdatePaths {
    std::string scriptName;
    std::filesystem::path sourceScriptPath;  // the installed update script
    std::filesystem::path stagingDir;
    std::filesystem::path launcherScriptPath;    // the update script's launcher copy
    std::filesystem::path sourceRuntimeExePath;  // the installed script runtime
    std::string updaterRuntimeName;
    std::filesystem::path launcherExePath;  // the script runtime's launcher copy
    std::filesystem::path launcherDir;
    std::filesystem::path toDeleteDir;
};

// "Vornu_Node" for the node, "Vornu_Server" otherwise.
std::string update_module_name(const RuntimePaths& paths);

// base / src / "commonModules" / "autoUpdates"
std::filesystem::path auto_updates_module_dir(const std::filesystem::path& base,
                                              std::string_view src);

// The source folder is "srcug" in a production layout and "srcjs" in a
// development tree, or the other one when only that one exists.
UpdatePaths build_update_paths(const RuntimePaths& paths);

// executionDir / "<module>_New"
std::filesystem::path new_version_dir_path(const RuntimePaths& paths);

// The path with `suffix` appended to its last component.
std::filesystem::path os_str_with_suffix(const std::filesystem::path& path,
                                         std::string_view suffix);

}  // namespace vornu
