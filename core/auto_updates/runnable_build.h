// Whether an unpacked build can be started, checked before it is promoted.
//
// The node is started through the launcher at the top of the build, which
// runs the node binary (srcug/vask/<module>), and the updater runs on the
// script runtime (runtime/<module>_Runtime). Each must be a regular file its
// owner may execute, reached through real folders of the build: a link,
// even one that leads to a working file elsewhere, does not count. Pure
// apart from the metadata reads; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace vornu {

// "The new build has no executable {launcher|node binary|script runtime}: {path}"
// for the first part that is missing, not executable or not the build's own.
Status check_build_can_run(const std::filesystem::path& tree, std::string_view module);

}  // namespace vornu
