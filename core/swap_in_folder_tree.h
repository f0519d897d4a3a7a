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
// own) stays. A live file being replaced is kept as a hard link aside until
// the whole tree is in: when a move fails part way, every file is put back
// and `live` is as it was. Links below `live` are never followed: a link
// where a file goes is replaced as a link, a link or file where a folder goes
// fails the swap. Both folders must lie on one file system; `staged` is left
// to the caller to remove. Concurrent changes to the same names are not
// coordinated; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace vornu {

// Error texts are the operating system's; `failed_entry` gets the relative
// path ("a/b.js") that failed, or stays empty when neither folder could be
// opened.
Status swap_in_folder_tree(const std::filesystem::path& staged, const std::filesystem::path& live,
                           std::string& failed_entry);

}  // namespace vornu
