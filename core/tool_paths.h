// Which executable the node launches for each media tool it may ship.
//
// A configured path is used as written. Otherwise the tool's copy under
// assets/app/<folder>/linux_x64/<file> is meant; when that copy is missing and
// the tool is found on PATH (Debian installs /usr/bin/ffmpeg and friends),
// the PATH copy is used. Pure lookups, safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "core/config/runtime_paths.h"

namespace vornu {

inline constexpr const char* kPlatformArch = "linux_x64";

std::string resolve_handbrake_path(const std::string& configured, const RuntimePaths& paths);
std::string resolve_ffmpeg_path(const std::string& configured, const RuntimePaths& paths);
std::string resolve_mkvpropedit_path(const std::string& configured, const RuntimePaths& paths);

// The shipped copy: norm_join_path of assets, "app", folder, kPlatformArch, file.
std::string tool_asset_path(const RuntimePaths& paths, const std::string& folder,
                            const std::string& file);

// The first executable file called `name` in the node's PATH.
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace vornu
