/*
 * Decides whether removing or replacing a path would touch the running application folder. It
 * first compares normalised path components. Only if that fails does it walk from the real
 * application folder up to the root, comparing each level's device and inode with those of the
 * path itself.
 */
#include "core/auto_updates/running_app_guard.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace vornu {
namespace fs = std::filesystem;

namespace {

// The components of the normalised path, without the empty one a trailing
// separator leaves.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> parts;
    for (const fs::path& part : path.lexically_normal()) {
        // lexically_normal keeps an empty last component for "/a/b/", so without this filter
        // "/a/b/" would not hold "/a/b/c".
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

bool holds_by_name(const fs::path& path, const fs::path& inner) {
    const std::vector<fs::path> outer = components(path);
    const std::vector<fs::path> held = components(inner);
    // Example: "/data/app" gives three components and "/data/app/bin" gives four, and all three
    // match, so it holds. An empty outer path holds nothing.
    if (outer.empty() || outer.size() > held.size()) return false;
    for (size_t i = 0; i < outer.size(); ++i) {
        if (outer[i] != held[i]) return false;
    }
    return true;
}

bool holds_on_disk(const fs::path& path, const fs::path& inner) {
    struct stat outer {};
    if (::lstat(path.c_str(), &outer) != 0 || !S_ISDIR(outer.st_mode)) return false;
    char resolved[PATH_MAX];
    fs::path folder = ::realpath(inner.c_str(), resolved) != nullptr ? fs::path(resolved)
                                                                     : inner.lexically_normal();
    for (;;) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && st.st_dev == outer.st_dev &&
            st.st_ino == outer.st_ino)
            return true;
        const fs::path parent = folder.parent_path();
        // The root is its own parent, and a relative fallback path ends on an empty parent; either
        // one ends the walk.
        if (parent == folder || parent.empty()) return false;
        folder = parent;
    }
}

}  // namespace

bool path_holds(const fs::path& path, const fs::path& inner) {
    if (inner.empty() || path.empty()) return false;
    return holds_by_name(path, inner) || holds_on_disk(path, inner);
}

bool holds_running_app(const fs::path& path, const RuntimePaths& paths) {
    return path_holds(path, paths.appRootDir);
}

}  // namespace vornu
