// The node configuration: the record, its defaults and key lists, the rules
// applied while it loads, and load_node_config, which runs the configuration
// loader and fills the environment configuration (`vornuConfig`).
//
// Loaded once on the start-up thread before any other thread exists; every
// thread that needs the record later gets its own copy (clone_node_config).
// Nothing here holds state of its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/runtime_paths.h"
#include "core/interfaces/path_translator_record.h"
#include "core/json.h"
#include "core/result.h"

namespace vornu {

struct NodeConfig {
    std::string nodeID;  // this run's random identity once loaded
    std::string nodeName;
    std::string serverURL;
    std::string serverIP;
    std::string serverPort;
    std::string handbrakePath;
    std::string ffmpegPath;
    std::string mkvpropeditPath;
    std::string ccextractorPath;
    std::string ffprobePath;
    std::vector<IpathTranslators> pathTranslators;
    std::string nodeType;
    std::string unmappedNodeCache;
    std::string logLevel;
    double priority = -1.0;
    std::string cronPluginUpdate;
    std::string apiKey;
    uint64_t maxLogSizeMB = 10;
    uint64_t pollInterval = 2000;  // milliseconds
    bool startPaused = false;
};

inline constexpr std::array<std::string_view, 20> NODE_CONFIG_KEYS = {
    "nodeID",           "nodeName",   "serverURL",         "serverIP",        "serverPort",
    "handbrakePath",    "ffmpegPath", "mkvpropeditPath",   "ccextractorPath", "ffprobePath",
    "pathTranslators",  "nodeType",   "unmappedNodeCache", "logLevel",        "priority",
    "cronPluginUpdate", "apiKey",     "maxLogSizeMB",      "pollInterval",    "startPaused",
};

// Derived at run time; never taken from the file nor written to it.
inline constexpr std::array<std::string_view, 2> NODE_CONFIG_UNSAVED_KEYS = {
    "processPid", "platform_arch_isdocker"};

// The defaults under `rootDataPath`; each call draws a new random `nodeName`.
NodeConfig NODE_CONFIG_DEFAULTS(const std::string& rootDataPath);

// Turns texts from the file and the environment into the record's value kinds,
// handles the legacy `nodeID`, rebuilds `serverURL`. Never fails: a value it
// cannot convert stays and makes the record reader fail.
void normalise_node_config(Json& merged);

// Gives the record this run's `nodeID`, fills an empty `serverURL`, and for an
// unmapped node empties the translators and moves the cache under `nodeName`.
void finalize_node_config(NodeConfig& config);

NodeConfig clone_node_config(const NodeConfig& config);

// The `vornuConfig` start-up content: the finished record plus the file's
// further keys (`file`: the rewritten file as an object, or an empty object).
Json build_env_config(const NodeConfig& config, const Json& file);

// Defaults, file and environment into the record; rewrites the file and
// exports `vornuConfig`. Errors are the loader's or the reader's texts.
Result<NodeConfig> load_node_config(const RuntimePaths& paths);

}  // namespace vornu
