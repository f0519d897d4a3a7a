/*
 * Lists one folder's entries with their kinds, and walks a tree of folders to collect file paths.
 * list_dir_entries reads the folder with readdir and takes each entry's kind from the listing's
 * type, reading the entry's metadata without following links only when that type is unknown.
 * get_all_files_in_dir calls it once per folder and recurses only into entries of kind Directory,
 * so a link to a folder is collected as a path and not descended. The path vector is passed by
 * value and moved through each level, so one vector grows across the whole walk.
 */
#include "core/get_all_files_in_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "core/os_error.h"

namespace vornu {
namespace {

ListedEntry::Kind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return ListedEntry::Kind::File;
    if (S_ISDIR(mode)) return ListedEntry::Kind::Directory;
    if (S_ISLNK(mode)) return ListedEntry::Kind::Symlink;
    return ListedEntry::Kind::Other;
}

// The listing's own type where it has one: no metadata read per entry.
std::optional<ListedEntry::Kind> kind_of_listing(unsigned char type) {
    switch (type) {
        case DT_REG:
            return ListedEntry::Kind::File;
        case DT_DIR:
            return ListedEntry::Kind::Directory;
        case DT_LNK:
            return ListedEntry::Kind::Symlink;
        case DT_UNKNOWN:
            // An unknown type gives no kind here, so list_dir_entries falls back to fstatat on the
            // entry.
            return std::nullopt;
        default:
            return ListedEntry::Kind::Other;
    }
}

// Closes the folder on every return from list_dir_entries, including the error return after the
// loop.
struct DirCloser {
    DIR* dir;
    ~DirCloser() { closedir(dir); }
};

}  // namespace

Result<std::vector<ListedEntry>> list_dir_entries(const std::string& dir, const Logger& logger) {
    DIR* opened = opendir(dir.c_str());
    if (!opened) return make_error(os_error_text(errno));
    const DirCloser closer{opened};
    std::vector<ListedEntry> entries;
    for (;;) {
        // A null readdir means either the end or an error, and only errno tells them apart, so it
        // is cleared before each call and read again after the loop.
        errno = 0;
        const dirent* entry = readdir(opened);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        auto kind = kind_of_listing(entry->d_type);
        if (!kind) {
            struct stat itself {};
            if (fstatat(dirfd(opened), entry->d_name, &itself, AT_SYMLINK_NOFOLLOW) != 0) {
                write_log(logger, "ERROR", os_error_text(errno));
                continue;
            }
            kind = kind_of_mode(itself.st_mode);
        }
        entries.push_back({std::string(name), *kind});
    }
    if (errno != 0) return make_error(os_error_text(errno));
    return entries;
}

std::vector<std::string> get_all_files_in_dir(const std::string& dir, const Logger& logger) {
    return get_all_files_in_dir(dir, {}, logger);
}

std::vector<std::string> get_all_files_in_dir(const std::string& dir,
                                              std::vector<std::string> files, const Logger& logger,
                                              const std::function<void()>& yield_step) {
    auto entries = list_dir_entries(dir, logger);
    // An unreadable folder adds nothing, and the paths gathered so far come back unchanged.
    if (!entries) return files;
    size_t n = 0;
    for (const auto& entry : *entries) {
        if (n++ % 100 == 0) yield_step();
        std::string path = dir + "/" + entry.name;
        if (entry.kind == ListedEntry::Kind::Directory) {
            files = get_all_files_in_dir(path, std::move(files), logger, yield_step);
        } else {
            files.push_back(std::move(path));
        }
    }
    return files;
}

}  // namespace vornu
