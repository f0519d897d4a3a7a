// The record the node hands to the updater process, and its JSON text.
//
// The updater learns everything from one compact JSON object passed as its
// second argument: where the installation and its launcher are, where to
// log, what to delete, what to do ("update" or "restart"), the file to
// create once it has taken over, and whether a container or a service
// manager runs the node. Pure; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace vornu {

inline constexpr const char* INVALID_UTF8_PATH = "path contains invalid UTF-8 characters";

struct UpdateScriptConfig {
    std::filesystem::path launchExeDir;   // the application folder the node runs from
    std::filesystem::path launchExePath;  // launchExeDir / the last-run name
    std::filesystem::path logPathDir;
    std::filesystem::path appsDir;  // executionDir
    std::string moduleName;         // written as "config": {"name": ...}
    std::filesystem::path toDeletePath;
    std::string action;
    bool killAllProcessesDuringUpdate = false;
    std::filesystem::path signalFilePath;
    bool inDocker = false;
    bool underServiceManager = false;
};

// Appends the record as one compact JSON object, keys in the order above.
// A path that is not UTF-8 fails with INVALID_UTF8_PATH and appends nothing.
Status serialize_update_script_config(const UpdateScriptConfig& config, std::string& out);

}  // namespace vornu
