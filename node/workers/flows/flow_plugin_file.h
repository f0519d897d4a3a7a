// Where the run loop finds a flow plugin's script: under
// <plugins>/FlowPlugins/<LocalFlowPlugins|CommunityFlowPlugins>, in the
// stored category when the file is there, else in the first category that
// has it, else directly under the repository folder. Names come from the
// server and only plain folder names are joined, so no stored value can
// reach a file outside the plugins folder. The path found is the one the
// runner is told to load. Reads the file system on the calling thread.
#pragma once

#include <filesystem>

#include "core/json.h"
#include "core/result.h"

namespace vornu {

Result<std::filesystem::path> resolve_flow_run_plugin_file(
    const std::filesystem::path& plugins_folder, const Json& state);

}  // namespace vornu
