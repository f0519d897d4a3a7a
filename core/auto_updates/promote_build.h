// Putting an unpacked build in its staged place.
//
// One rename where both folders lie on one file system. Across file systems
// (EXDEV) the build is copied, folders and regular files with their modes,
// into a fixed sibling "<to>.partial", which is removed before every copy
// and on failure, then renamed to `to`, and only then is `from` removed: `to`
// holds either nothing or the whole build. Any thread; the caller owns the
// three paths.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace vornu {

inline constexpr std::string_view PARTIAL_BUILD_SUFFIX = ".partial";

// Errors: the operating system's text, or "Unsupported entry in the new
// build: {}" for anything but folders and regular files.
Status promote_build_folder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vornu
