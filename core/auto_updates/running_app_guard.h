// Whether a path that an update or its clean-up would remove, unpack over or
// rename reaches the application folder the node runs from.
//
// A path reaches it when it is that folder or a folder holding it, whatever
// either is called. It is compared by its components ("." and ".." resolved,
// trailing separators ignored) and on disk: the path itself (a link is not
// followed, since links are removed as themselves) against the real
// application folder and every folder above it, by device and inode, so
// neither another spelling nor a linked data root hides it. Pure apart from
// the metadata reads; any thread.
#pragma once

#include <filesystem>

#include "core/config/runtime_paths.h"

namespace vornu {

// True when `path` is `inner` or holds it. An empty `inner` is held by nothing.
bool path_holds(const std::filesystem::path& path, const std::filesystem::path& inner);

// path_holds(path, the application folder of `paths`).
bool holds_running_app(const std::filesystem::path& path, const RuntimePaths& paths);

}  // namespace vornu
