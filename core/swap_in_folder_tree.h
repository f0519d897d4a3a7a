// Moving a finished tree of files into a live folder, each file by one rename.
//
// The plugins archive is unpacked aside and moved in only once every entry
// was written whole, so that readers of the live folder (plugin runs started
// meanwhile) see each file whole, old or new, and never a set that a failed
// unpack left half written.
//
// Every file of `staged` replaces the file of the same relative path below
// `live`; a staged folder missing there moves over at once, one present is
// merged into; whatever else `live` holds (installed packages, files of its
// own) stays. A live file being replaced is kept for an undo until the whole
// tree is in: as a hard link in a backups folder the swap makes in `live`
// (".vornu-replaced-XXXXXX"), or, where the file system refuses links, moved
// there, or, where its folder is another file system, beside it in its own
// folder. When a move fails part way, every file is put back and `live` is as
// it was. Should a put-back fail too, the old copies that could not be put
// back are kept, the error names where, and the next swap that succeeds
// removes them. Where `renameat2` cannot refuse to replace, a checked plain
// rename stands in; where a rename crosses file systems, the entry is copied
// to a temporary name beside its target and renamed over it, so a partial
// copy never becomes live (a temporary name already taken fails the swap and
// is left as it is). Links below `live` are never followed: a link
// where a file goes is replaced as a link, a link or file where a folder goes
// fails the swap. `staged` is left to the caller to remove. Concurrent
// changes to the same names are not coordinated; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"

namespace vornu {

// One of the few calls that decide whether the swap works on a file system,
// made as the system makes it: 0, or the errno value of its refusal. Tests
// put in their own to play file systems that refuse links or renameat2.
using FolderSwapCall =
    std::function<int(int from_dir, const char* from, int to_dir, const char* to)>;

struct FolderSwapCalls {
    FolderSwapCall link;               // linkat without flags
    FolderSwapCall rename_no_replace;  // renameat2 with RENAME_NOREPLACE
    FolderSwapCall rename;             // renameat
};

const FolderSwapCalls& system_folder_swap_calls();

// Error texts are the operating system's; `failed_entry` gets the relative
// path ("a/b.js") that failed, or stays empty when neither folder could be
// opened.
Status swap_in_folder_tree(const std::filesystem::path& staged, const std::filesystem::path& live,
                           std::string& failed_entry,
                           const FolderSwapCalls& calls = system_folder_swap_calls());

}  // namespace vornu
