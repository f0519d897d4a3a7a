// Reading a whole file, and writing a whole buffer to a file descriptor.
//
// read(2) and write(2) may move fewer bytes than asked and may be interrupted;
// every whole-file read and every streamed write of the node goes through
// here. Safe from any thread on its own descriptor.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vornu {

// The file's bytes, opened close-on-exec; the error is the operating system's
// text. Small files only: the whole content is held in memory.
Result<std::string> read_whole_file(const std::string& path);

// Writes every byte; the error is the operating system's text.
Status write_all_to_fd(int fd, std::string_view data);

// Creates the file, or empties the one there, and writes `data` to it. A
// symbolic link at the path is refused, never followed, so a link planted in
// a cache folder cannot redirect the write onto another file.
Status write_file_no_follow(const std::string& path, std::string_view data);

}  // namespace vornu
