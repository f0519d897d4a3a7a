// The library folders the cache cleaner must never touch.
//
// A library's `folder` may lie below the node's cache. Each folder is kept in
// several forms: its text taken byte for byte (trailing "/" aside), its
// normalised form (the node's reading of a server path, where "\" separates
// and "." and ".." resolve), and the real path of each where it exists. A path
// that one of them holds, equals, or that holds one (a folder whose removal
// would take the library with it) is guarded, compared by whole components.
// An entry read from the disk is its folder's text, "/", and its name byte for
// byte (a "\" or ".." in the name separates nothing), and is compared once
// more under its folder's real path, so a cache reached through a link guards
// the same files. Owned by one pass of the cleaner's thread; not shared.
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

    // For paths that do not come from a listing: guarded when the path taken
    // byte for byte or its normalised form is.
    bool guards(const std::string& path);
    // The entry `name`, read from the disk, of the folder `dir` (the text the
    // folder was listed by).
    bool guards_entry(const std::string& dir, std::string_view name);

    bool empty() const { return folders_.empty(); }

  private:
    void add_folder(std::string form);
    bool guards_path(const std::string& path);
    bool related_to_a_folder(const std::string& path) const;
    const std::optional<std::string>& real_parent(const std::string& parent);

    std::vector<std::string> folders_;
    std::unordered_map<std::string, std::optional<std::string>> real_parents_;
};

}  // namespace vornu
