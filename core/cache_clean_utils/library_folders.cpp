#include "core/cache_clean_utils/library_folders.h"

#include <climits>
#include <cstdlib>

#include "core/json_access.h"
#include "core/norm_join_path.h"

namespace vornu {
namespace {

// Normalised, without trailing separators (a root keeps its own).
std::string comparable(const std::string& path) {
    std::string text = norm_join_path({path});
    while (text.size() > 1 && text.ends_with('/') && text != "//")
        text.pop_back();
    return text;
}

// True when `inner` equals `outer` or lies below it, by whole components.
bool inside_or_equal(const std::string& inner, const std::string& outer) {
    if (!inner.starts_with(outer)) return false;
    return inner.size() == outer.size() || outer.ends_with('/') || inner[outer.size()] == '/';
}

std::optional<std::string> real_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

}  // namespace

LibraryFolders::LibraryFolders(const std::vector<Json>& libraries) {
    for (const Json& library : libraries) {
        const auto folder = json_get_opt_string(library, "folder");
        if (!folder || folder->empty()) continue;
        folders_.push_back(comparable(*folder));
        if (auto real = real_path(*folder)) folders_.push_back(comparable(*real));
    }
}

bool LibraryFolders::guards(const std::string& path) {
    if (folders_.empty()) return false;
    const std::string listed = comparable(path);
    if (related_to_a_folder(listed)) return true;
    const size_t slash = listed.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    const auto& parent = real_parent(listed.substr(0, slash));
    return parent && related_to_a_folder(comparable(*parent + "/" + listed.substr(slash + 1)));
}

bool LibraryFolders::related_to_a_folder(const std::string& path) const {
    for (const auto& folder : folders_)
        if (inside_or_equal(path, folder) || inside_or_equal(folder, path)) return true;
    return false;
}

const std::optional<std::string>& LibraryFolders::real_parent(const std::string& parent) {
    auto found = real_parents_.find(parent);
    if (found == real_parents_.end())
        found = real_parents_.emplace(parent, real_path(parent)).first;
    return found->second;
}

}  // namespace vornu
