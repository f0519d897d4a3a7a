// The longest name one file may have on Linux (NAME_MAX): 255 bytes, counted
// in bytes whatever the characters. Names the node derives from another name
// are kept within it. Pure, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vornu {

inline constexpr size_t FILE_NAME_MAX_BYTES = 255;

// What a download appends to its working file's name while it runs: the
// body goes to "{name}.temp", with that file's job-info file beside it.
inline constexpr std::string_view DOWNLOAD_TEMP_SUFFIX = ".temp";

// The text after the last "/" of a path (the whole text when it has none).
inline std::string_view file_name_of(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace vornu
