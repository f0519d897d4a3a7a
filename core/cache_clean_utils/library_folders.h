// The library folders the cache cleaner must never touch.
//
// A library's `folder` may lie below the node's cache. Every path the cleaner
// would check is compared with the folders by path components, after
// normalising both: a path that is a library folder, lies inside one, or holds
// one (a folder whose removal would take the library with it) is guarded. The
// comparison is made once more with the path's parent folder resolved through
// its links, so a cache reached through a link guards the same files. Owned
// by one pass of the cleaner's thread; not shared.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.h"

namespace vornu {

class LibraryFolders {
  public:
    // The "folder" texts of the libraries (missing, empty or not a text: none).
    explicit LibraryFolders(const std::vector<Json>& libraries);

    bool guards(const std::string& path);

  private:
    bool related_to_a_folder(const std::string& path) const;
    const std::optional<std::string>& real_parent(const std::string& parent);

    std::vector<std::string> folders_;
    std::unordered_map<std::string, std::optional<std::string>> real_parents_;
};

}  // namespace vornu
