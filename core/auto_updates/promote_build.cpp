#include "core/auto_updates/promote_build.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/auto_updates/auto_update_helpers.h"
#include "core/auto_updates/update_paths.h"
#include "core/fs_utils.h"
#include "core/os_error.h"

namespace vornu {
namespace fs = std::filesystem;

namespace {

// Copies the folder tree below `from` into the new folder `to`.
Status copy_tree(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return make_error(os_error_text(errno));
    if (::mkdir(to.c_str(), 0700) != 0) return make_error(os_error_text(errno));
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path source = it->path();
        const fs::path target = to / source.filename();
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(status)) {
            if (auto copied = copy_tree(source, target); !copied) return copied;
        } else if (fs::is_regular_file(status)) {
            if (auto copied = copy_regular_file(source, target); !copied) return copied;
        } else {
            return make_error(
                fmt::format("Unsupported entry in the new build: {}", shown_path(source)));
        }
    }
    if (ec) return make_error(ec.message());
    // The folder's own mode last, so a read-only folder is still filled.
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return make_error(os_error_text(errno));
    return {};
}

}  // namespace

Status promote_build_folder(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    if (errno != EXDEV) return make_error(os_error_text(errno));

    const fs::path partial = os_str_with_suffix(to, PARTIAL_BUILD_SUFFIX);
    if (auto cleared = fs_remove_any(partial.native()); !cleared) return cleared;
    Status copied = copy_tree(from, partial);
    if (copied && ::rename(partial.c_str(), to.c_str()) != 0)
        copied = make_error(os_error_text(errno));
    if (!copied) {
        (void)fs_remove_any(partial.native());
        return copied;
    }
    return fs_remove_any(from.native());
}

}  // namespace vornu
