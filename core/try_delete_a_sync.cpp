/*
 * Tries fs_remove_any first and only logs its failure; a path gone afterwards is success. If the
 * path is still there, it pauses kDeleteRetryPause and retries with unlink, which cannot remove a
 * folder; that failure is logged and returned.
 */
#include "core/try_delete_a_sync.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/os_error.h"

namespace vornu {

Status try_delete_a_sync(const std::string& path, const Logger& logger, const Sleeper& sleep) {
    if (delete_target_exists(path)) {
        if (auto removed = fs_remove_any(path); !removed) {
            write_log(logger, "ERROR", fmt::format("Unable to delete file:{}", removed.error()));
        }
    }
    if (!delete_target_exists(path)) return {};
    sleep(kDeleteRetryPause);
    if (unlink(path.c_str()) == 0) return {};
    const std::string error = os_error_text(errno);
    write_log(logger, "ERROR", fmt::format("Unable to delete file: {}", error));
    return make_error(error);
}

}  // namespace vornu
