// Where a plugin's script lies under the plugins folder.
//
// Classic plugins: <plugins>/<source>/<id>.js. Flow plugins:
// <plugins>/FlowPlugins/<repository>/<category>/<name>/<version>/index.js,
// the category searched for when the plugin object does not name it. Names
// come from the server, so only plain path segments (one ordinary file-name
// component, not "." or "..") are ever joined: a plugin object can never name
// a file outside its folder. The one resolver for classic plugins, flow
// loading and the flow run loop. Stateless; any thread (the category search
// reads the file system on the calling thread).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vornu {

inline constexpr const char* kLocalFlowPluginsFolder = "LocalFlowPlugins";
inline constexpr const char* kCommunityFlowPluginsFolder = "CommunityFlowPlugins";

// One ordinary file-name component: not empty, no "/" or "\", no drive
// prefix ("C:"), no NUL, not "." or "..".
bool is_plain_path_segment(std::string_view text);

// <plugins>/<source>/<id>.js; nothing when id or source is not a plain segment.
// The file is not checked for existence.
std::optional<std::filesystem::path> resolve_classic_plugin_path(
    const std::filesystem::path& plugins_folder, const Json& plugin);

// The flow plugin's index.js; nothing for an inline plugin ("pluginRaw"), a
// refused name, or when a search finds no file.
std::optional<std::filesystem::path> resolve_flow_plugin_path(
    const std::filesystem::path& plugins_folder, const Json& flow_plugin);

// The name of the first category whose <base>/<category>/<name>/<version>/index.js
// is a regular file (links followed), over the categories in the order the
// system lists them; entries that are not valid UTF-8 are skipped.
std::optional<std::string> find_flow_plugin_category(const std::filesystem::path& base,
                                                     const std::string& name,
                                                     const std::string& version);

// The first <base>/<category>/<name>/<version>/index.js found by
// find_flow_plugin_category.
std::optional<std::filesystem::path> find_flow_plugin_in_categories(
    const std::filesystem::path& base, const std::string& name, const std::string& version);

std::filesystem::path join_flow_plugin_file(const std::filesystem::path& base,
                                            const std::string& category, const std::string& name,
                                            const std::string& version);

// path_text of the path, or JSON null.
Json plugin_path_json(const std::optional<std::filesystem::path>& path);

}  // namespace vornu
