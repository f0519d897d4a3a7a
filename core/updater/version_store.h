// Addresses of build archives on the version store.
//
// Release builds live under "<base><version>/<platform>/<module>.zip";
// development builds under the development path of the same store with the
// build date in the file name. The platform text is "linux_x64" for this
// build; only the updater module may take another from the environment
// configuration. Pure apart from that one read; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/auto_updates/dev_version_utils.h"
#include "core/result.h"

namespace vornu {

inline constexpr std::string_view DEFAULT_DEV_VERSIONS_URL =
    "https://storage.vornu.io/dev/versions/";
// The update service that names the package index and the version store;
// it serves "/api/v2/updater-config". A fixed setting of the program.
inline constexpr std::string_view UPDATE_SERVICE_URL = "https://api.vornu.io";

struct VersionStoreTarget {
    std::string base_url;  // base of release archives; set by the update check
    std::string platform_arch;
};

// "linux_x64"; for the module "Vornu_Updater" the environment configuration's
// `platform_arch` text when it is set and not "default".
std::string get_platform_arch(const std::string& moduleName);

VersionStoreTarget new_version_store_target(const std::string& moduleName);

// Fails only for a development version without a build date:
// "Dev builds must include a build date".
Result<std::string> build_version_download_url(const ParsedVersion& parsed,
                                               const VersionStoreTarget& target,
                                               const std::string& moduleName);

}  // namespace vornu
