/*
 * Keeps each library folder in up to four deduplicated forms and answers whether a path lies
 * inside one of them or holds one. A bare path is tried byte for byte and in normalised form. A
 * listed entry is tried under its folder's text and again under that folder's real path, which is
 * resolved once per folder and cached.
 */
#include "core/cache_clean_utils/library_folders.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "core/json_access.h"
#include "core/norm_join_path.h"

namespace vornu {
namespace {

std::optional<std::string> real_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

// The text as it is, only its trailing "/" dropped (a root keeps its own).
std::string without_trailing_slashes(std::string text) {
    // For example, "/a/b//" gives "/a/b", while "/" stays "/".
    while (text.size() > 1 && text.ends_with('/'))
        text.pop_back();
    return text;
}

std::string joined(const std::string& dir, std::string_view name) {
    std::string path = without_trailing_slashes(dir);
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

}  // namespace

std::string comparable_path(const std::string& path) {
    std::string text = norm_join_path({path});
    while (text.size() > 1 && text.ends_with('/') && text != "//")
        text.pop_back();
    return text;
}

bool path_inside_or_equal(const std::string& inner, const std::string& outer) {
    if (!inner.starts_with(outer)) return false;
    // Compares whole components. "/lib/a" is inside "/lib", but "/library" is not, because the
    // byte after the prefix is 'r'. An outer path ending in "/", such as the root, holds
    // everything below it.
    return inner.size() == outer.size() || outer.ends_with('/') || inner[outer.size()] == '/';
}

LibraryFolders::LibraryFolders(const std::vector<Json>& libraries) {
    for (const Json& library : libraries) {
        const auto folder = json_get_opt_string(library, "folder");
        if (!folder || folder->empty()) continue;
        const std::string as_named = without_trailing_slashes(*folder);
        const std::string normalised = comparable_path(*folder);
        // Each library adds its as-named form, its normalised form, and the real path of each form
        // that resolves.
        for (const std::string* form : {&as_named, &normalised}) {
            add_folder(*form);
            if (auto real = real_path(*form)) add_folder(std::move(*real));
        }
    }
}

void LibraryFolders::add_folder(std::string form) {
    if (std::find(folders_.begin(), folders_.end(), form) == folders_.end())
        folders_.push_back(std::move(form));
}

bool LibraryFolders::guards(const std::string& path) {
    if (folders_.empty()) return false;
    return guards_path(without_trailing_slashes(path)) || guards_path(comparable_path(path));
}

bool LibraryFolders::guards_path(const std::string& path) {
    const size_t slash = path.rfind('/');
    // A path with no "/", or one directly under the root, has no parent folder to resolve, so it
    // is compared as it is.
    if (slash == std::string::npos || slash == 0) return related_to_a_folder(path);
    return guards_entry(path.substr(0, slash), std::string_view(path).substr(slash + 1));
}

bool LibraryFolders::guards_entry(const std::string& dir, std::string_view name) {
    if (folders_.empty()) return false;
    if (related_to_a_folder(joined(dir, name))) return true;
    const auto& parent = real_parent(dir);
    return parent && related_to_a_folder(joined(*parent, name));
}

bool LibraryFolders::related_to_a_folder(const std::string& path) const {
    for (const auto& folder : folders_)
        if (path_inside_or_equal(path, folder) || path_inside_or_equal(folder, path)) return true;
    return false;
}

const std::optional<std::string>& LibraryFolders::real_parent(const std::string& parent) {
    auto found = real_parents_.find(parent);
    // Failures are cached as nullopt too, so each folder is resolved at most once per pass.
    if (found == real_parents_.end())
        found = real_parents_.emplace(parent, real_path(parent)).first;
    return found->second;
}

}  // namespace vornu
