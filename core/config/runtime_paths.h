// Runtime paths and application context: where the node's files live.
//
// At start the node works out its folders from its own executable path, the
// working folder and a few environment variables, once, in `RuntimePaths`
// (which also sets NODE_ENV and creates the data, configuration and log
// folders). Components get copies and never change them. `AppContext` is
// derived on demand and reflects the environment at the time of the call.
// Nothing here keeps state; every function may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace vornu {

// Platform paths are std::filesystem::path; texts built by norm_join_path ("/"
// separated, invalid UTF-8 replaced) are std::string.
struct RuntimePaths {
    std::filesystem::path exePath;
    std::filesystem::path exeDir;
    std::filesystem::path appRootDir;    // holds "assets", "runtime" and "public"
    std::filesystem::path executionDir;  // holds appRootDir (production) or equals it (development)
    std::filesystem::path rootDataPath;  // exists once built
    std::string configsDir;              // exists once built
    std::string logsDir;                 // exists once built
    std::string configFile;
    std::string logFile;
    std::filesystem::path executionSourceDir;
    std::filesystem::path assetsDir;
    std::filesystem::path runtimeExePath;  // the script runtime the plugin runner uses
    std::string dataDir;                   // exists once built
    bool isNode = true;
    bool isProduction = true;
};

struct ConfigLogPaths {
    std::string configsDir;
    std::string configFile;
    std::string logsDir;
    std::string logFile;
};

struct AppContext {
    std::string moduleName;
    std::string version;
    std::string serviceUrl;
    std::string platform;
    std::filesystem::path pluginsDir;
    std::filesystem::path nodePluginsZipPath;
    std::string buildDate;
};

// What the operating system tells about how the process was started.
struct ProcessLocation {
    std::filesystem::path exePath;
    std::filesystem::path workingDir;
    std::optional<std::string> firstArg;  // the first command-line argument after the program
};

// Reads the location from /proc/self/exe, the working folder and /proc/self/cmdline.
Result<RuntimePaths> build_runtime_paths(bool isNode);
Result<RuntimePaths> build_runtime_paths(bool isNode, const ProcessLocation& location);

RuntimePaths clone_runtime_paths(const RuntimePaths& paths);

// Config and log paths of one module under `root`; creates the configs and logs folders.
Result<ConfigLogPaths> build_config_log_paths(const std::string& moduleName,
                                              const std::filesystem::path& root);

AppContext build_app_context(const RuntimePaths& paths);

// The plugins folder: env `pluginsDir`, else under the application's data.
std::filesystem::path plugins_dir(const RuntimePaths& paths);

std::string app_version();

// "linux_x64_docker_true" when env `inContainer` is exactly "true", else "linux_x64_docker_false".
std::string get_platform_arch_isdocker();

}  // namespace vornu
