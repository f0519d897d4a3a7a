// The update service's package index and the choice of the version to install.
//
// The index lists, per version, the platforms and per platform the modules
// that the version store holds a build of. The update check reads the index
// address from the updater configuration (read_pkg_index), reads the index,
// and resolves the version to install (resolve_target_version): a requested
// version as it is, or for "latest" the highest-numbered version that has a
// build for this platform and module. Pure functions, any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace vornu {

// version -> platform -> module -> text; each level ordered by the bytes of its keys.
using PackageIndex =
    std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>;

inline constexpr std::string_view LATEST_VERSION = "latest";

// Fails with the JSON reader's text when a level is not an object or a
// module's value is not a text.
Result<PackageIndex> package_index_from_json(const Json& document);

// The configuration's `pkgIndex` text, untrimmed, when it holds more than
// white space; else "Updater config did not include pkgIndex".
Result<std::string> read_pkg_index(const Json& updaterConfig);

// Nothing for an empty request; a request other than "latest" as it is;
// for "latest" the candidate with the highest version_to_number (the last in
// key order among equals), or nothing without a candidate.
std::optional<std::string> resolve_target_version(PackageIndex index, const std::string& platform,
                                                  const std::string& module,
                                                  const std::string& requested);

}  // namespace vornu
