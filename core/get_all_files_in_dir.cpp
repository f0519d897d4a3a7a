#include "core/get_all_files_in_dir.h"

#include "core/fs_utils.h"
#include "core/norm_join_path.h"

namespace vornu {

std::vector<std::string> get_all_files_in_dir(const std::string& dir, const Logger& logger) {
    return get_all_files_in_dir(dir, {}, logger);
}

std::vector<std::string> get_all_files_in_dir(const std::string& dir,
                                              std::vector<std::string> files, const Logger& logger,
                                              const std::function<void()>& yield_step) {
    auto names = fs_read_dir_names(dir);
    if (!names) return files;
    size_t n = 0;
    for (const auto& name : *names) {
        if (n++ % 100 == 0) yield_step();
        const std::string path = dir + "/" + name;
        auto meta = fs_metadata(path);
        if (!meta) {
            write_log(logger, "ERROR", meta.error());
            continue;
        }
        // A link to a folder is listed, not followed: it may lead out of the
        // tree (and whatever removes the listed files must not reach there) or
        // back up into it.
        const auto itself = fs_symlink_metadata(path);
        if (meta->is_dir() && itself.ok() && !itself->is_symlink()) {
            files = get_all_files_in_dir(path, std::move(files), logger, yield_step);
        } else {
            files.push_back(norm_join_path({path}));
        }
    }
    return files;
}

}  // namespace vornu
