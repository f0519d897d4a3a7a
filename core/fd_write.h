// Writing a whole buffer to a file descriptor.
//
// write(2) may take fewer bytes than asked and may be interrupted; callers that
// stream data into files they opened themselves (close-on-exec, no links
// followed) write through here. Safe from any thread on its own descriptor.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vornu {

// Writes every byte; the error is the operating system's text.
Status write_all_to_fd(int fd, std::string_view data);

// Creates the file, or empties the one there, and writes `data` to it. A
// symbolic link at the path is refused, never followed, so a link planted in
// a cache folder cannot redirect the write onto another file.
Status write_file_no_follow(const std::string& path, std::string_view data);

}  // namespace vornu
