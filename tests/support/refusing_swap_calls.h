// Folder-swap calls that play a file system refusing some of them, made
// otherwise as the system makes them: hard links refused, renameat2 missing,
// one folder on another file system (EXDEV between it and the rest), and any
// single call refused as a test chooses. Every call is logged with its
// answer, so a test can show which path the swap took.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/swap_in_folder_tree.h"

namespace vornu::test {

// One call made through the calls, with its answer (0 or an errno value).
struct SwapCallRecord {
    std::string call;
    std::filesystem::path from;
    std::filesystem::path to;
    int answer = 0;
};

// The calls made, in order; shared by the copies of a RefusingSwapCalls.
class SwapCallLog {
  public:
    void add(SwapCallRecord record);
    std::vector<SwapCallRecord> records() const;
    // How many calls named `call` were answered `answer`.
    size_t count(const std::string& call, int answer) const;

  private:
    mutable std::mutex lock_;
    std::vector<SwapCallRecord> records_;
};

struct RefusingSwapCalls {
    int linkError = 0;       // every link refused with it; 0: links work
    int noReplaceError = 0;  // every renameat2 refused with it; 0: it works
    // Entries at or below it lie on "another file system"; empty: one file system.
    std::filesystem::path otherMount;
    // Asked before each call with its name ("link", "rename_no_replace",
    // "rename") and both full paths; a non-zero answer is the call's refusal.
    std::function<int(const std::string& call, const std::filesystem::path& from,
                      const std::filesystem::path& to)>
        refuse;
    std::shared_ptr<SwapCallLog> log = std::make_shared<SwapCallLog>();

    FolderSwapCalls calls() const;
};

// The path an open folder descriptor stands for.
std::filesystem::path folder_of(int fd);

}  // namespace vornu::test
