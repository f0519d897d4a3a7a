/*
 * Wraps POSIX file calls in Result and Status values that carry the system's error text. Metadata
 * comes from one statx call, and the existence, directory and size helpers all build on it.
 * Removal trims the path, refuses the root and dot names, then chooses remove_all or unlink by the
 * entry's own type. The two directory listings differ in their input, text conversion and sorting.
 */
#include "core/fs_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/os_error.h"
#include "core/utf8.h"

namespace vornu {
namespace {

std::chrono::system_clock::time_point to_time_point(const statx_timestamp& t) {
    using namespace std::chrono;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(t.tv_sec) + nanoseconds(t.tv_nsec)));
}

Result<FileMetadata> metadata(const std::string& path, bool follow) {
    struct statx sx {};
    // Flag 0 follows a final symlink to its target, so the Symlink kind only ever comes from
    // fs_symlink_metadata.
    const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    if (statx(AT_FDCWD, path.c_str(), flags, mask, &sx) != 0)
        return make_error(os_error_text(errno));
    FileMetadata m;
    switch (sx.stx_mode & S_IFMT) {
        case S_IFREG:
            m.kind = FileMetadata::Kind::File;
            break;
        case S_IFDIR:
            m.kind = FileMetadata::Kind::Directory;
            break;
        case S_IFLNK:
            m.kind = FileMetadata::Kind::Symlink;
            break;
        default:
            m.kind = FileMetadata::Kind::Other;
            break;
    }
    m.size = sx.stx_size;
    m.mode = sx.stx_mode;
    m.modified = to_time_point(sx.stx_mtime);
    m.accessed = to_time_point(sx.stx_atime);
    m.changed = to_time_point(sx.stx_ctime);
    // The birth time is asked for, but not every filesystem reports it; created is set only when
    // statx marks it as filled.
    if (sx.stx_mask & STATX_BTIME) m.created = to_time_point(sx.stx_btime);
    return m;
}

}  // namespace

Result<FileMetadata> fs_metadata(const std::string& path) {
    return metadata(path, true);
}

Result<FileMetadata> fs_symlink_metadata(const std::string& path) {
    return metadata(path, false);
}

bool fs_path_exists(const std::string& path) {
    // Follows links, so a dangling symlink counts as not existing.
    return fs_metadata(path).ok();
}

bool delete_target_exists(const std::string& path) {
    return fs_metadata(path).ok();
}

bool fs_is_dir(const std::string& path) {
    auto m = fs_metadata(path);
    return m.ok() && m->is_dir();
}

uint64_t file_size_or_zero(const std::string& path) {
    auto m = fs_metadata(path);
    // A missing file and an empty file both give zero.
    return m.ok() ? m->size : 0;
}

Status fs_remove_any(const std::string& path_text) {
    // A trailing "/" or "/." makes the system follow a last link; the entry
    // itself is what goes.
    std::string path = path_text;
    // Trims repeatedly: "a/b//." becomes "a/b/" and then "a/b"; a lone "/" stops at size 1.
    for (;;) {
        if (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        } else if (path.size() > 2 && path.ends_with("/.")) {
            path.resize(path.size() - 2);
        } else {
            break;
        }
    }
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    // The root ("/" or "//") leaves an empty last name and is refused. An empty path passes this
    // test, and because lstat fails with ENOENT on it, the call returns success.
    if (!path.empty() && (name.empty() || name == "." || name == ".."))
        return make_error("Refusing a path that ends in \".\" or \"..\" or is the root");
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        // An entry that is already gone counts as removed, so repeated removal succeeds.
        if (errno == ENOENT) return {};
        return make_error(os_error_text(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        // remove_all removes links met inside the tree as links.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) return make_error(ec.message());
        return {};
    }
    // The type came from lstat, so a symlink to a directory reaches here and unlink removes the
    // link, not its target.
    if (unlink(path.c_str()) == 0) return {};
    const int unlink_error = errno;
    if (S_ISLNK(st.st_mode)) {
        if (rmdir(path.c_str()) == 0) return {};
        return make_error(os_error_text(errno));
    }
    return make_error(os_error_text(unlink_error));
}

Result<std::vector<std::string>> fs_read_dir_names(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return make_error(os_error_text(errno));
    std::vector<std::string> names;
    for (;;) {
        // errno is cleared before each readdir because a null entry means either the end or an
        // error, and only errno tells them apart.
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Names are converted to valid UTF-8 (lossy) and left in readdir order.
        names.push_back(to_utf8_lossy(name));
    }
    const int read_error = errno;
    closedir(dir);
    if (read_error != 0) return make_error(os_error_text(read_error));
    return names;
}

Result<std::vector<std::string>> folder_entry_names(int folder) {
    // The descriptor is duplicated because closedir closes the descriptor that fdopendir took, so
    // the caller's folder descriptor stays open.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return make_error(os_error_text(errno));
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        const int err = errno;
        ::close(copy);
        return make_error(os_error_text(err));
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int read_error = errno;
    ::closedir(dir);
    if (read_error != 0) return make_error(os_error_text(read_error));
    // Unlike fs_read_dir_names, these names keep their raw bytes and are sorted bytewise.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vornu
