/*
 * Builds a fake production installation in a TempDir, with an auto-updater context over it. The
 * constructor lays out the application folder, scripts and config files, fills RuntimePaths,
 * creates the context and swaps its sleeper for one that records pauses. installation_digests and
 * paths_outside_update_folders then let a test compare the tree before and after an update.
 */
#include "tests/support/update_rig.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/sha256.h"

namespace vornu::test {
namespace fs = std::filesystem;

UpdateRig::UpdateRig(const fs::path& dataParent, const std::string& appName) {
    const fs::path exec = dir.path() / "exec";
    const fs::path app = exec / appName;
    if (dataParent.empty()) {
        dataRoot = dir.path() / "data";
    } else {
        // The process id and the temp folder's name keep two rigs, even in concurrent test
        // processes, from sharing a data root outside the temp folder; the destructor removes that
        // root itself.
        dataRoot = dataParent / ("vornu-update-rig-" + std::to_string(::getpid()) + "-" +
                                 fs::path(dir.path()).filename().string());
        ownDataRoot_ = true;
    }
    fs::create_directories(dataRoot / "configs");
    // Must be set before the first write_app_file call, which resolves paths against it.
    paths.appRootDir = app;
    const fs::path runtime =
        write_app_file("runtime/Vornu_Node_Runtime", "#!/bin/sh\nexec node \"$@\"\n");
    fs::permissions(runtime, fs::perms(0755));
    const fs::path launcher = write_app_file("Vornu_Node", "#!/bin/sh\nexit 0\n");
    fs::permissions(launcher, fs::perms(0755));
    write_app_file("srcug/commonModules/autoUpdates/updateModuleScript.js", "// the updater\n");
    write_app_file("srcug/vask/Vornu_Node", "the running build");
    std::ofstream(dataRoot / "configs" / "Vornu_Node_Config.json") << "{\"nodeName\":\"rig\"}";
    std::ofstream(dataRoot / "configs" / "Last_Run_Vornu_Node.txt") << "Vornu_Node\n";

    paths.executionDir = exec;
    paths.exeDir = app / "srcug" / "vask";
    paths.exePath = paths.exeDir / "Vornu_Node";
    paths.rootDataPath = dataRoot;
    paths.configsDir = (dataRoot / "configs").string();
    paths.isNode = true;
    paths.isProduction = true;
    context = new_auto_updater(paths, log.logger(), ServerConnection{});
    // Replaces the context's sleeper, so retries do not really wait; the lambda keeps this, tying
    // the context to the rig's lifetime.
    context.sleeper = [this](std::chrono::milliseconds pause) {
        if (on_pause) on_pause(pause);
        pauses.push_back(pause);
    };
}

UpdateRig::~UpdateRig() {
    if (ownDataRoot_) {
        std::error_code ignored;
        fs::remove_all(dataRoot, ignored);
    }
}

fs::path UpdateRig::write_app_file(const std::string& relative, const std::string& content) const {
    // TempDir::write_file takes a path relative to the temp folder: for example, "runtime/X"
    // becomes "exec/Vornu_Node/runtime/X".
    return dir.write_file(fs::relative(paths.appRootDir / relative, dir.path()).string(), content);
}

std::map<std::string, std::string> UpdateRig::installation_digests() const {
    std::map<std::string, std::string> digests;
    const auto add = [&](const fs::path& file) {
        auto digest = sha256_file_hex(file);
        // A file that cannot be read records its error instead of throwing, so the comparison
        // still shows it.
        digests[file.string()] = digest ? digest.value() : "unreadable: " + digest.error();
    };
    for (const auto& entry : fs::recursive_directory_iterator(paths.appRootDir)) {
        if (entry.is_regular_file()) add(entry.path());
    }
    add(dataRoot / "configs" / "Vornu_Node_Config.json");
    add(dataRoot / "configs" / "Last_Run_Vornu_Node.txt");
    return digests;
}

std::vector<std::string> UpdateRig::paths_outside_update_folders() const {
    const fs::path staging = dataRoot / ".staging";
    const fs::path staged = paths.executionDir / "Vornu_Node_New";
    const fs::path partial = paths.executionDir / "Vornu_Node_New.partial";
    std::vector<std::string> found;
    for (const fs::path& top : {dir.path(), dataRoot}) {
        for (auto it = fs::recursive_directory_iterator(top);
             it != fs::recursive_directory_iterator(); ++it) {
            const fs::path& path = it->path();
            if (path == staging || path == staged || path == partial) {
                // An update folder and everything inside it are left out.
                it.disable_recursion_pending();
                continue;
            }
            found.push_back(path.string());
        }
    }
    // With the default data root inside the temp folder, both walks see its paths, so duplicates
    // are dropped after sorting.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace vornu::test
