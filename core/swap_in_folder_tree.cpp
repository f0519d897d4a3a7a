#include "core/swap_in_folder_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/os_error.h"
#include "core/unique_fd.h"

namespace vornu {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in a folder, in byte order, raw: they are renamed, not shown.
Result<std::vector<std::string>> entry_names(int folder) {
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
    std::sort(names.begin(), names.end());
    return names;
}

// The folder at `relative` ("a/b", or "" for the root itself), links refused.
UniqueFd open_below(int root, std::string_view relative) {
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    size_t start = 0;
    while (current.valid() && start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string segment(relative.substr(start, end - start));
        current = UniqueFd(::openat(current.get(), segment.c_str(), kFolderFlags));
        start = end + 1;
    }
    return current;
}

// Where the file system cannot refuse an existing target (NFS), the check
// just made has to do.
bool rename_no_replace(int from, int to, const std::string& name) {
    if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    return ::renameat(from, name.c_str(), to, name.c_str()) == 0;
}

std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

class TreeSwap {
  public:
    TreeSwap(int staged, int live, int backups, std::string backups_name)
        : staged_(staged), live_(live), backups_(backups), backups_name_(std::move(backups_name)) {}

    // Moves everything of one staged folder into its live twin.
    Status move_folder(int staged, int live, const std::string& relative) {
        auto names = entry_names(staged);
        if (!names) return fail(relative, names.error());
        for (const std::string& name : *names) {
            if (relative.empty() && name == backups_name_) continue;
            if (Status moved = move_entry(staged, live, name, join(relative, name)); !moved)
                return moved;
        }
        return {};
    }

    // Puts back what was moved, last first. False when something could not be.
    bool undo() {
        bool complete = true;
        for (auto move = moves_.rbegin(); move != moves_.rend(); ++move) {
            const size_t slash = move->relative.rfind('/');
            const std::string folder =
                slash == std::string::npos ? std::string() : move->relative.substr(0, slash);
            const std::string name =
                slash == std::string::npos ? move->relative : move->relative.substr(slash + 1);
            const UniqueFd live = open_below(live_, folder);
            bool done = false;
            if (live.valid() && !move->backup.empty()) {
                done = ::renameat(backups_, move->backup.c_str(), live.get(), name.c_str()) == 0;
            } else if (live.valid()) {
                const UniqueFd staged = open_below(staged_, folder);
                done = staged.valid() &&
                       ::renameat(live.get(), name.c_str(), staged.get(), name.c_str()) == 0;
            }
            complete = complete && done;
        }
        return complete;
    }

    const std::string& failed_entry() const { return failed_entry_; }

  private:
    struct Move {
        std::string relative;
        std::string backup;  // the replaced live file's link name; empty: nothing was there
    };

    Status fail(const std::string& relative, std::string text) {
        failed_entry_ = relative;
        return make_error(std::move(text));
    }
    Status fail_errno(const std::string& relative, int err) {
        return fail(relative, os_error_text(err));
    }

    Status move_entry(int staged, int live, const std::string& name, const std::string& relative) {
        struct stat staged_st {};
        if (::fstatat(staged, name.c_str(), &staged_st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail_errno(relative, errno);
        struct stat live_st {};
        const bool present = ::fstatat(live, name.c_str(), &live_st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!present && errno != ENOENT) return fail_errno(relative, errno);

        if (S_ISDIR(staged_st.st_mode) && present) {
            if (!S_ISDIR(live_st.st_mode)) return fail_errno(relative, ENOTDIR);
            const UniqueFd staged_sub(::openat(staged, name.c_str(), kFolderFlags));
            if (!staged_sub.valid()) return fail_errno(relative, errno);
            const UniqueFd live_sub(::openat(live, name.c_str(), kFolderFlags));
            if (!live_sub.valid()) return fail_errno(relative, errno);
            return move_folder(staged_sub.get(), live_sub.get(), relative);
        }
        if (!S_ISDIR(staged_st.st_mode) && !S_ISREG(staged_st.st_mode))
            return fail_errno(relative, EINVAL);
        if (!present) {
            // A whole new folder appears at once.
            if (!rename_no_replace(staged, live, name)) return fail_errno(relative, errno);
            moves_.push_back({relative, {}});
            return {};
        }
        if (S_ISDIR(live_st.st_mode)) return fail_errno(relative, EISDIR);
        // The old file (or link) stays reachable for an undo; the rename then
        // swaps the name over to the new file in one step.
        std::string backup = std::to_string(moves_.size());
        if (::linkat(live, name.c_str(), backups_, backup.c_str(), 0) != 0)
            return fail_errno(relative, errno);
        if (::renameat(staged, name.c_str(), live, name.c_str()) != 0) {
            const int err = errno;
            ::unlinkat(backups_, backup.c_str(), 0);
            return fail_errno(relative, err);
        }
        moves_.push_back({relative, std::move(backup)});
        return {};
    }

    int staged_;
    int live_;
    int backups_;
    std::string backups_name_;
    std::vector<Move> moves_;
    std::string failed_entry_;
};

}  // namespace

Status swap_in_folder_tree(const std::filesystem::path& staged, const std::filesystem::path& live,
                           std::string& failed_entry) {
    failed_entry.clear();
    const UniqueFd staged_root(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!staged_root.valid()) return make_error(os_error_text(errno));
    const UniqueFd live_root(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!live_root.valid()) return make_error(os_error_text(errno));
    // The replaced files wait inside the staged tree, on the live folder's file system.
    std::string backups_path = (staged / ".replaced-XXXXXX").string();
    if (::mkdtemp(backups_path.data()) == nullptr) return make_error(os_error_text(errno));
    const std::string backups_name = std::filesystem::path(backups_path).filename().string();
    const UniqueFd backups(::openat(staged_root.get(), backups_name.c_str(), kFolderFlags));
    if (!backups.valid()) return make_error(os_error_text(errno));

    TreeSwap swap(staged_root.get(), live_root.get(), backups.get(), backups_name);
    Status status = swap.move_folder(staged_root.get(), live_root.get(), "");
    if (!status) {
        failed_entry = swap.failed_entry();
        if (!swap.undo()) {
            return make_error(status.error() + "; some replaced files could not be put back");
        }
    }
    return status;
}

}  // namespace vornu
