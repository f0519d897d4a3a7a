// The extension swap of output paths: a cache or output file takes the
// container the transcode decision chose.
//
// Pure function of its arguments, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vornu {

// The path with the text after its last "." replaced by the container, whose
// own dots are dropped (".mkv" and "mkv" give the same path). When the last
// segment holds no "." (a "." in a folder name does not count), "." and the
// container are appended instead, so the path is never cut at a folder.
std::string replace_container(std::string_view path, std::string_view container);

}  // namespace vornu
