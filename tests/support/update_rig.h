// A running installation in a temporary folder, with an update context on it.
//
// The tree is a production layout: <root>/exec/Vornu_Node (or another name)
// is the application folder, holding the launcher (Vornu_Node, mode 0755),
// the script runtime wrapper (runtime/Vornu_Node_Runtime, mode 0755) and the
// update script (srcug/commonModules/autoUpdates/updateModuleScript.js); the
// data root holds the configuration file and a Last_Run record. The data root may lie elsewhere
// (another file system). The context's sleeper records every pause and calls `on_pause` first, so a
// test can change the world between attempts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "node/auto_updates/auto_updater_context.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu::test {

class UpdateRig {
  public:
    // The data root under `dataParent` when given, else beside the tree; the
    // application folder named `appName`.
    explicit UpdateRig(const std::filesystem::path& dataParent = {},
                       const std::string& appName = "Vornu_Node");
    ~UpdateRig();
    UpdateRig(const UpdateRig&) = delete;
    UpdateRig& operator=(const UpdateRig&) = delete;

    std::filesystem::path root() const { return dir.path(); }
    std::filesystem::path app() const { return paths.appRootDir; }
    // Writes a file below the application folder and returns its path.
    std::filesystem::path write_app_file(const std::string& relative,
                                         const std::string& content) const;

    // Every regular file below the application folder, the configuration
    // file and the Last_Run record, with their SHA-256.
    std::map<std::string, std::string> installation_digests() const;
    // Every path below the root and the data root, except those inside the
    // update folders (.staging, Vornu_Node_New and its ".partial" sibling).
    std::vector<std::string> paths_outside_update_folders() const;

    TempDir dir;
    std::filesystem::path dataRoot;
    LogCapture log;
    RuntimePaths paths;
    AutoUpdaterContext context;
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void(std::chrono::milliseconds)> on_pause;

  private:
    bool ownDataRoot_ = false;
};

}  // namespace vornu::test
