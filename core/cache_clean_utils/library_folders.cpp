#include "core/cache_clean_utils/library_folders.h"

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

}  // namespace

std::string comparable_path(const std::string& path) {
    std::string text = norm_join_path({path});
    while (text.size() > 1 && text.ends_with('/') && text != "//")
        text.pop_back();
    return text;
}

bool path_inside_or_equal(const std::string& inner, const std::string& outer) {
    if (!inner.starts_with(outer)) return false;
    return inner.size() == outer.size() || outer.ends_with('/') || inner[outer.size()] == '/';
}

LibraryFolders::LibraryFolders(const std::vector<Json>& libraries) {
    for (const Json& library : libraries) {
        const auto folder = json_get_opt_string(library, "folder");
        if (!folder || folder->empty()) continue;
        folders_.push_back(comparable_path(*folder));
        if (auto real = real_path(*folder)) folders_.push_back(comparable_path(*real));
    }
}

bool LibraryFolders::guards(const std::string& path) {
    if (folders_.empty()) return false;
    const std::string listed = comparable_path(path);
    const size_t slash = listed.rfind('/');
    if (slash == std::string::npos || slash == 0) return related_to_a_folder(listed);
    return guards_entry(listed.substr(0, slash), std::string_view(listed).substr(slash + 1));
}

bool LibraryFolders::guards_entry(const std::string& comparable_dir, std::string_view name) {
    if (folders_.empty()) return false;
    std::string listed = comparable_dir;
    if (!listed.ends_with('/')) listed += '/';
    listed += name;
    if (related_to_a_folder(listed)) return true;
    const auto& parent = real_parent(comparable_dir);
    if (!parent) return false;
    std::string real = *parent;
    if (!real.ends_with('/')) real += '/';
    real += name;
    return related_to_a_folder(real);
}

bool LibraryFolders::related_to_a_folder(const std::string& path) const {
    for (const auto& folder : folders_)
        if (path_inside_or_equal(path, folder) || path_inside_or_equal(folder, path)) return true;
    return false;
}

const std::optional<std::string>& LibraryFolders::real_parent(const std::string& parent) {
    auto found = real_parents_.find(parent);
    if (found == real_parents_.end())
        found = real_parents_.emplace(parent, real_path(parent)).first;
    return found->second;
}

}  // namespace vornu
