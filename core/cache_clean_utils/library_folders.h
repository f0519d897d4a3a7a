// The library folders the cache cleaner must never touch.
//
// A library's `folder` may lie below the node's cache. Every path the cleaner
// would check is compared with the folders by path components, the folders
// and the listed folder's own path normalised, the entry's name read from the
// disk taken byte for byte (a "\" or ".." in it separates nothing): a path that is a library
// folder, lies inside one, or holds one (a folder whose removal would take the library with it) is
// guarded. The comparison is made once more with the path's parent folder resolved through its
// links, so a cache reached through a link guards the same files. Owned by one pass of the
// cleaner's thread; not shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"

namespace vornu {

// Normalised, without trailing separators (a root keeps its own).
std::string comparable_path(const std::string& path);
// True when `inner` equals `outer` or lies below it, by whole components.
bool path_inside_or_equal(const std::string& inner, const std::string& outer);

class LibraryFolders {
  public:
    // The "folder" texts of the libraries (missing, empty or not a text: none).
    explicit LibraryFolders(const std::vector<Json>& libraries);

    // `path` is normalised whole: for paths that do not come from a listing.
    bool guards(const std::string& path);
    // The entry `name` of the folder `comparable_dir` (a text made by
    // comparable_path, then extended by raw names of the same walk).
    bool guards_entry(const std::string& comparable_dir, std::string_view name);

    bool empty() const { return folders_.empty(); }

  private:
    bool related_to_a_folder(const std::string& path) const;
    const std::optional<std::string>& real_parent(const std::string& parent);

    std::vector<std::string> folders_;
    std::unordered_map<std::string, std::optional<std::string>> real_parents_;
};

}  // namespace vornu
