/*
 * Checks that the launcher, node binary and script runtime of an unpacked build are regular files
 * inside it that their owner may execute, and reports the first one that is not. Each path is
 * walked with lstat, so no link is ever followed.
 */
#include "core/auto_updates/runnable_build.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <string>

#include "core/auto_updates/auto_update_helpers.h"

namespace vornu {
namespace fs = std::filesystem;

namespace {

// Every folder on the way is a real folder and the file a regular file its
// owner may execute; nothing is followed.
bool is_own_executable(const fs::path& tree, const fs::path& relative) {
    fs::path at = tree;
    struct stat st {};
    // For "srcug/vask/X", the tree, srcug and vask are each checked as real folders before the
    // last lstat judges X itself.
    for (const fs::path& part : relative) {
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        at /= part;
    }
    return ::lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

}  // namespace

Status check_build_can_run(const fs::path& tree, std::string_view module) {
    const std::string name(module);
    const struct {
        const char* what;
        fs::path relative;
    } parts[] = {
        {"launcher", fs::path(name)},
        {"node binary", fs::path("srcug") / "vask" / name},
        {"script runtime", fs::path("runtime") / (name + "_Runtime")},
    };
    // This order decides which part is reported when several fail.
    for (const auto& part : parts) {
        if (!is_own_executable(tree, part.relative)) {
            return make_error(fmt::format("The new build has no executable {}: {}", part.what,
                                          shown_path(tree / part.relative)));
        }
    }
    return {};
}

}  // namespace vornu
