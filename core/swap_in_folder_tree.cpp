#include "core/swap_in_folder_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd_write.h"
#include "core/file_copy.h"
#include "core/fs_utils.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view kBackupsPrefix = ".vornu-replaced-";
// In a backups folder kept after a failed undo: the paths below `live` of the
// old copies kept beside their own files, each ended by a NUL.
constexpr const char* kKeptBesideList = "kept-beside";

int system_link(int from_dir, const char* from, int to_dir, const char* to) {
    return ::linkat(from_dir, from, to_dir, to, 0) == 0 ? 0 : errno;
}
int system_rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}
int system_rename(int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

// FAT, exFAT and some network shares refuse hard links; EXDEV: another file system.
bool link_refused(int err) {
    return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK || err == EXDEV;
}

// Older kernels, sandboxes and some file systems cannot refuse to replace.
bool no_replace_refused(int err) {
    return err == EINVAL || err == ENOSYS || err == EPERM || err == ENOTSUP || err == EOPNOTSUPP;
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

// "a/b/c.js" as its folder "a/b" and name "c.js".
std::pair<std::string, std::string> split_relative(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    if (slash == std::string::npos) return {std::string(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// Removes what an earlier swap kept after a failed undo: the copies it kept
// beside their files, then its backups folder. Best effort: what stays is
// tried again by the next swap.
void remove_kept_backups(int live, const fs::path& live_path, const std::string& name) {
    const std::string list = fs::path(live_path / name / kKeptBesideList).string();
    int list_fd = ::open(list.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (list_fd >= 0) {
        std::string paths;
        char buffer[4096];
        for (ssize_t got; (got = ::read(list_fd, buffer, sizeof buffer)) > 0;)
            paths.append(buffer, static_cast<size_t>(got));
        ::close(list_fd);
        for (size_t start = 0, end; (end = paths.find('\0', start)) != std::string::npos;
             start = end + 1) {
            const auto [folder, copy] = split_relative(paths.substr(start, end - start));
            // Only a copy this swap named can be listed; anything else stays.
            if (copy.rfind(name + "-", 0) != 0) continue;
            const UniqueFd holder = open_below(live, folder);
            if (holder.valid()) ::unlinkat(holder.get(), copy.c_str(), 0);
        }
    }
    (void)fs_remove_any((live_path / name).string());
}

class TreeSwap {
  public:
    TreeSwap(const FolderSwapCalls& calls, int staged, int live, fs::path live_path, int backups,
             std::string backups_name)
        : calls_(calls),
          staged_(staged),
          live_(live),
          live_path_(std::move(live_path)),
          backups_(backups),
          backups_name_(std::move(backups_name)) {}

    // Moves everything of one staged folder into its live twin.
    Status move_folder(int staged, int live, const std::string& relative) {
        auto names = folder_entry_names(staged);
        if (!names) return fail(relative, names.error());
        for (const std::string& name : *names) {
            if (Status moved = move_entry(staged, live, name, join(relative, name)); !moved)
                return moved;
        }
        return {};
    }

    // Puts back what was moved, last first. The folders that still hold old
    // copies afterwards go to `kept`; false when anything could not be undone.
    bool undo(std::vector<fs::path>& kept) {
        bool complete = true;
        for (auto move = moves_.rbegin(); move != moves_.rend(); ++move) {
            if (!undo_move(*move)) {
                complete = false;
                if (move->old != Old::None) keep(*move, kept);
            }
        }
        if (!kept_beside_.empty()) {
            const UniqueFd list(::openat(backups_, kKeptBesideList,
                                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                         0600));
            if (list.valid()) (void)write_all_to_fd(list.get(), kept_beside_);
        }
        return complete;
    }

    // After a swap that succeeded: the old copies kept beside their files go.
    void drop_old_copies_beside() {
        for (const Move& move : moves_) {
            if (move.old != Old::Beside) continue;
            const UniqueFd folder = open_below(live_, split_relative(move.relative).first);
            if (folder.valid()) ::unlinkat(folder.get(), move.backup.c_str(), 0);
        }
    }

    // Old copies are kept in the backups folder itself or beside their files.
    bool keeps_copies() const { return kept_in_backups_ || !kept_beside_.empty(); }

    const std::string& failed_entry() const { return failed_entry_; }

  private:
    enum class Old { None, InBackups, Beside };

    struct Move {
        std::string relative;
        Old old = Old::None;         // where the replaced live file waits; None: nothing was there
        std::string backup;          // its name there
        bool backup_linked = false;  // a second link: the old file may also still be in place
        bool new_in = true;          // the new entry stands at its name
        bool copied = false;         // the new entry is a copy; its staged original stays
    };

    Status fail(const std::string& relative, std::string text) {
        failed_entry_ = relative;
        return make_error(std::move(text));
    }
    Status fail_errno(const std::string& relative, int err) {
        return fail(relative, os_error_text(err));
    }

    std::string fresh_name() { return backups_name_ + "-" + std::to_string(names_made_++); }

    // Moves `from` to the free name `to`; where the system cannot refuse an
    // existing target, the check just before has to do.
    int rename_no_replace(int from_dir, const std::string& from, int to_dir,
                          const std::string& to) {
        const int err = calls_.rename_no_replace(from_dir, from.c_str(), to_dir, to.c_str());
        if (!no_replace_refused(err)) return err;
        struct stat st {};
        if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
        if (errno != ENOENT) return errno;
        return calls_.rename(from_dir, from.c_str(), to_dir, to.c_str());
    }

    // Keeps the live file reachable for an undo: a hard link in the backups
    // folder, else (no links) the file itself moved there, else (its folder is
    // another file system) the same beside it in its own folder.
    int keep_old_copy(int live, const std::string& name, Move& move) {
        move.backup = fresh_name();
        for (const auto& [holder, where] :
             {std::pair{backups_, Old::InBackups}, std::pair{live, Old::Beside}}) {
            int err = calls_.link(live, name.c_str(), holder, move.backup.c_str());
            if (err == 0) {
                move.old = where;
                move.backup_linked = true;
                return 0;
            }
            if (!link_refused(err)) return err;
            err = calls_.rename(live, name.c_str(), holder, move.backup.c_str());
            if (err == 0) {
                move.old = where;
                return 0;
            }
            if (err != EXDEV) return err;
        }
        return EXDEV;
    }

    // Puts the staged entry at its live name, over the old file when
    // `replace`. Across file systems a copy under a temporary name beside the
    // target is renamed in, so no partial copy ever stands at the name.
    int put_in(int staged, int live, const std::string& name, const std::string& relative,
               bool replace, Move& move) {
        int err = replace ? calls_.rename(staged, name.c_str(), live, name.c_str())
                          : rename_no_replace(staged, name, live, name);
        if (err != EXDEV) return err;
        const std::string copy = fresh_name();
        struct stat st {};
        // A name someone else holds (what a killed node left) is not ours to
        // fill, nor to remove when the copy fails.
        if (::fstatat(live, copy.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
        if (::fstatat(staged, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        std::string unsupported;
        Status copied = S_ISDIR(st.st_mode)
                            ? copy_folder_tree_at(staged, name, live, copy, unsupported)
                            : copy_regular_file_at(staged, name, live, copy);
        err = copied ? 0 : EIO;
        if (copied) {
            err = replace ? calls_.rename(live, copy.c_str(), live, name.c_str())
                          : rename_no_replace(live, copy, live, name);
        }
        if (err != 0) {
            (void)fs_remove_any(
                (live_path_ / split_relative(relative).first / copy).lexically_normal().string());
            if (!copied) return failed_copy(copied.error());
            return err;
        }
        move.copied = true;
        return 0;
    }

    // A copy's error text is kept for the report; the caller gets EIO.
    int failed_copy(std::string text) {
        copy_error_ = std::move(text);
        return EIO;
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
        Move move{relative};
        if (!present) {
            // A whole new folder appears at once.
            if (const int err = put_in(staged, live, name, relative, false, move); err != 0)
                return fail_entry(relative, err);
            moves_.push_back(std::move(move));
            return {};
        }
        if (S_ISDIR(live_st.st_mode)) return fail_errno(relative, EISDIR);
        if (const int err = keep_old_copy(live, name, move); err != 0)
            return fail_errno(relative, err);
        // From here the undo puts the old file back, whatever happens next.
        move.new_in = false;
        moves_.push_back(std::move(move));
        if (const int err = put_in(staged, live, name, relative, true, moves_.back()); err != 0)
            return fail_entry(relative, err);
        moves_.back().new_in = true;
        return {};
    }

    Status fail_entry(const std::string& relative, int err) {
        if (!copy_error_.empty()) return fail(relative, std::exchange(copy_error_, {}));
        return fail_errno(relative, err);
    }

    bool undo_move(const Move& move) {
        const auto [folder, name] = split_relative(move.relative);
        const UniqueFd live = open_below(live_, folder);
        if (!live.valid()) return false;
        if (move.old == Old::None) {
            // A new entry: back into the staged tree, or, when it is a copy, gone.
            if (move.copied) return fs_remove_any((live_path_ / move.relative).string()).ok();
            const UniqueFd staged = open_below(staged_, folder);
            return staged.valid() &&
                   calls_.rename(live.get(), name.c_str(), staged.get(), name.c_str()) == 0;
        }
        const int holder = move.old == Old::InBackups ? backups_ : live.get();
        // A link whose file never left its place is only a spare.
        if (!move.new_in && move.backup_linked)
            return ::unlinkat(holder, move.backup.c_str(), 0) == 0;
        return calls_.rename(holder, move.backup.c_str(), live.get(), name.c_str()) == 0;
    }

    void keep(const Move& move, std::vector<fs::path>& kept) {
        fs::path folder = live_path_ / split_relative(move.relative).first;
        if (move.old == Old::InBackups) {
            kept_in_backups_ = true;
            folder = live_path_ / backups_name_;
        } else {
            kept_beside_ += join(split_relative(move.relative).first, move.backup);
            kept_beside_ += '\0';
        }
        folder = folder.lexically_normal();
        if (std::find(kept.begin(), kept.end(), folder) == kept.end()) kept.push_back(folder);
    }

    const FolderSwapCalls& calls_;
    int staged_;
    int live_;
    fs::path live_path_;
    int backups_;
    std::string backups_name_;
    std::vector<Move> moves_;
    size_t names_made_ = 0;
    std::string failed_entry_;
    std::string copy_error_;
    bool kept_in_backups_ = false;
    std::string kept_beside_;
};

std::string shown_folders(const std::vector<fs::path>& folders) {
    std::string text;
    for (const fs::path& folder : folders) {
        if (!text.empty()) text += ", ";
        text += to_utf8_lossy(folder.native());
    }
    return text;
}

}  // namespace

const FolderSwapCalls& system_folder_swap_calls() {
    static const FolderSwapCalls calls{system_link, system_rename_no_replace, system_rename};
    return calls;
}

Status swap_in_folder_tree(const fs::path& staged, const fs::path& live, std::string& failed_entry,
                           const FolderSwapCalls& calls) {
    failed_entry.clear();
    const UniqueFd staged_root(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!staged_root.valid()) return make_error(os_error_text(errno));
    const UniqueFd live_root(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!live_root.valid()) return make_error(os_error_text(errno));
    // The replaced files wait in the live folder, on its file system.
    std::string backups_path = (live / (std::string(kBackupsPrefix) + "XXXXXX")).string();
    if (::mkdtemp(backups_path.data()) == nullptr) return make_error(os_error_text(errno));
    const std::string backups_name = fs::path(backups_path).filename().string();
    const UniqueFd backups(::openat(live_root.get(), backups_name.c_str(), kFolderFlags));
    if (!backups.valid()) {
        const int err = errno;
        (void)fs_remove_any(backups_path);
        return make_error(os_error_text(err));
    }

    TreeSwap swap(calls, staged_root.get(), live_root.get(), live, backups.get(), backups_name);
    const Status status = swap.move_folder(staged_root.get(), live_root.get(), "");
    if (status) {
        swap.drop_old_copies_beside();
        (void)fs_remove_any(backups_path);
        // Old copies an earlier failed undo kept are no longer needed.
        if (auto names = folder_entry_names(live_root.get())) {
            for (const std::string& name : *names) {
                struct stat st {};
                if (name.rfind(kBackupsPrefix, 0) == 0 &&
                    ::fstatat(live_root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(st.st_mode)) {
                    remove_kept_backups(live_root.get(), live, name);
                }
            }
        }
        return status;
    }
    failed_entry = swap.failed_entry();
    std::vector<fs::path> kept;
    const bool complete = swap.undo(kept);
    if (!swap.keeps_copies()) (void)fs_remove_any(backups_path);
    if (complete) return status;
    if (kept.empty())
        return make_error(status.error() + "; some new files could not be taken back");
    return make_error(status.error() +
                      "; some replaced files could not be put back: their old copies are kept in " +
                      shown_folders(kept));
}

}  // namespace vornu
