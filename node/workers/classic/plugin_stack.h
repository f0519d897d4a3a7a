// The classic plugin stack of a library, prepared before a transcode job
// scans its source: the checked entries in priority order, each with its
// source text fetched from the server ("api/v2/read-plugin"), and the
// optional scans those texts ask for.
//
// Blocks the calling worker thread while it reads the plugins one after the
// other; a read that fails leaves that plugin's text empty and is not
// reported (the plugin then fails when its details are read).
#pragma once

#include <optional>
#include <string>

#include "core/interfaces/iscan_types.h"
#include "core/json.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"

namespace vornu {

struct PluginStack {
    Json librarySettings;  // a copy whose `pluginIDs` is the prepared list
    IscanTypes scanTypes;
};

// Nothing unless the worker type is a transcode type and the library's
// decisionMaker has `settingsPlugin` true.
std::optional<PluginStack> get_plugin_stack(const ServerConnection& connection,
                                            const NodeConfig& config, const Json& library_settings,
                                            const std::string& worker_type);

}  // namespace vornu
