// Folder-swap calls that play a file system refusing some of them, made
// otherwise as the system makes them: hard links refused, renameat2 missing,
// one folder on another file system (EXDEV between it and the rest), and any
// single call refused as a test chooses.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/swap_in_folder_tree.h"

namespace vornu::test {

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

    FolderSwapCalls calls() const;
};

// The path an open folder descriptor stands for.
std::filesystem::path folder_of(int fd);

}  // namespace vornu::test
