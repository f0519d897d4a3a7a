/*
 * Copies files and folder trees through descriptors, resolving each name relative to an open
 * folder so no link below the start is followed. copy_tree recurses by opening each subfolder,
 * creating its twin, and copying regular files through copy_open_file with sendfile; the public
 * functions turn each helper's errno into a Status. New entries start private and get their
 * source's mode only once full.
 */
#include "core/file_copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs_utils.h"
#include "core/os_error.h"
#include "core/unique_fd.h"

namespace vornu {
namespace {

// O_NOFOLLOW and O_DIRECTORY make the open fail on a link or on anything that is not a folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Copies the open source into the new file `to`; 0 or the errno value.
int copy_open_file(int in, int to_dir, const char* to) {
    struct stat st {};
    if (::fstat(in, &st) != 0) return errno;
    // Only regular files are copied; a device or pipe gives EINVAL.
    if (!S_ISREG(st.st_mode)) return EINVAL;
    const int out =
        ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return errno;
    int err = 0;
    for (off_t left = st.st_size; left > 0 && err == 0;) {
        const ssize_t n = ::sendfile(out, in, nullptr, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n == 0) break;  // the source shrank meanwhile
        if (n > 0) left -= n;
    }
    // Mode bits, setuid and sticky included, are applied only after the bytes are in.
    if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
    // A write the file system deferred may fail only here.
    if (::close(out) != 0 && err == 0) err = errno;
    return err;
}

int copy_tree(int from_dir, const std::string& from, int to_dir, const std::string& to,
              const std::string& relative, std::string& unsupported) {
    const UniqueFd source(::openat(from_dir, from.c_str(), kFolderFlags));
    if (!source.valid()) return errno;
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return errno;
    // The target folder starts as 0700 so it can be filled even when the source is read-only; its
    // own mode is set at the end.
    if (::mkdirat(to_dir, to.c_str(), 0700) != 0) return errno;
    const UniqueFd target(::openat(to_dir, to.c_str(), kFolderFlags));
    if (!target.valid()) return errno;
    auto names = folder_entry_names(source.get());
    // A failed listing is reported as EIO.
    if (!names) return EIO;
    for (const std::string& name : *names) {
        const std::string below = relative.empty() ? name : relative + "/" + name;
        struct stat entry {};
        // AT_SYMLINK_NOFOLLOW reports a link as a link, so it falls into the unsupported branch
        // rather than being copied.
        if (::fstatat(source.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        int err = 0;
        if (S_ISDIR(entry.st_mode)) {
            err = copy_tree(source.get(), name, target.get(), name, below, unsupported);
        } else if (S_ISREG(entry.st_mode)) {
            const UniqueFd in(
                ::openat(source.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            err = in.valid() ? copy_open_file(in.get(), target.get(), name.c_str()) : errno;
        } else {
            // below is the path from the top of the copy, e.g. "a/b" for entry b in subfolder a.
            unsupported = below;
            err = EINVAL;
        }
        if (err != 0) return err;
    }
    if (::fchmod(target.get(), st.st_mode & 07777) != 0) return errno;
    return 0;
}

Status from_errno(int err) {
    if (err != 0) return make_error(os_error_text(err));
    return {};
}

}  // namespace

Status copy_regular_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return make_error(os_error_text(errno));
    return from_errno(copy_open_file(in.get(), AT_FDCWD, target.c_str()));
}

Status copy_regular_file_at(int from_dir, const std::string& from, int to_dir,
                            const std::string& to) {
    const UniqueFd in(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return make_error(os_error_text(errno));
    return from_errno(copy_open_file(in.get(), to_dir, to.c_str()));
}

Status copy_folder_tree_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                           std::string& unsupported) {
    unsupported.clear();
    return from_errno(copy_tree(from_dir, from, to_dir, to, "", unsupported));
}

}  // namespace vornu
