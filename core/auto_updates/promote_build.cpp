#include "core/auto_updates/promote_build.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/auto_updates/auto_update_helpers.h"
#include "core/auto_updates/update_paths.h"
#include "core/file_copy.h"
#include "core/fs_utils.h"
#include "core/os_error.h"

namespace vornu {
namespace fs = std::filesystem;

Status promote_build_folder(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    // Any failure other than a cross-file-system rename is returned as it is, without copying.
    if (errno != EXDEV) return make_error(os_error_text(errno));

    const fs::path partial = os_str_with_suffix(to, PARTIAL_BUILD_SUFFIX);
    if (auto cleared = fs_remove_any(partial.native()); !cleared) return cleared;
    std::string unsupported;
    Status copied = copy_folder_tree_at(AT_FDCWD, from, AT_FDCWD, partial, unsupported);
    // An unsupported entry replaces the copy's result even when the copy itself reported success,
    // so the half-built partial folder is removed.
    if (!unsupported.empty()) {
        copied = make_error(
            fmt::format("Unsupported entry in the new build: {}", shown_path(from / unsupported)));
    }
    // `to` is renamed into place only after the whole copy succeeded.
    if (copied && ::rename(partial.c_str(), to.c_str()) != 0)
        copied = make_error(os_error_text(errno));
    if (!copied) {
        (void)fs_remove_any(partial.native());
        return copied;
    }
    // `from` is removed last. If this fails, `to` is already complete and the error is returned.
    return fs_remove_any(from.native());
}

}  // namespace vornu
