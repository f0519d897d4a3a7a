/*
 * Wraps the system folder-swap calls. Each wrapped call first resolves both descriptor-relative
 * paths and then picks its answer in order: the test's refuse callback, a fixed error for that
 * call, EXDEV across the otherMount border, or else the real call. Every answer goes into a
 * SwapCallLog that the copies share, behind a mutex.
 */
#include "tests/support/refusing_swap_calls.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vornu::test {
namespace {

namespace fs = std::filesystem;

bool at_or_below(const fs::path& path, const fs::path& folder) {
    if (folder.empty()) return false;
    const fs::path relative = path.lexically_relative(folder);
    // lexically_relative gives an empty path or one starting with ".." when path lies outside
    // folder; folder itself gives ".", which counts as at or below.
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

void SwapCallLog::add(SwapCallRecord record) {
    std::lock_guard guard(lock_);
    records_.push_back(std::move(record));
}

std::vector<SwapCallRecord> SwapCallLog::records() const {
    std::lock_guard guard(lock_);
    return records_;
}

size_t SwapCallLog::count(const std::string& call, int answer) const {
    std::lock_guard guard(lock_);
    size_t found = 0;
    for (const SwapCallRecord& record : records_)
        found += record.call == call && record.answer == answer;
    return found;
}

fs::path folder_of(int fd) {
    std::error_code ec;
    // On failure ec is set and the path is empty, so the joined paths end up as the bare names.
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

FolderSwapCalls RefusingSwapCalls::calls() const {
    // The lambdas hold a copy of this object; the log stays shared through its shared_ptr, so
    // records reach the caller's log.
    const RefusingSwapCalls self = *this;
    const auto wrap = [self](std::string name, int refused_with, FolderSwapCall real) {
        return [self, name, refused_with, real](int from_dir, const char* from, int to_dir,
                                                const char* to) {
            const fs::path from_path = folder_of(from_dir) / from;
            const fs::path to_path = folder_of(to_dir) / to;
            const auto answer = [&]() {
                if (self.refuse) {
                    if (const int err = self.refuse(name, from_path, to_path); err != 0) return err;
                }
                if (refused_with != 0) return refused_with;
                if (at_or_below(from_path, self.otherMount) !=
                    at_or_below(to_path, self.otherMount))
                    return EXDEV;
                return real(from_dir, from, to_dir, to);
            }();
            self.log->add({name, from_path, to_path, answer});
            return answer;
        };
    };
    const FolderSwapCalls& real = system_folder_swap_calls();
    return {wrap("link", linkError, real.link),
            wrap("rename_no_replace", noReplaceError, real.rename_no_replace),
            wrap("rename", 0, real.rename)};
}

}  // namespace vornu::test
