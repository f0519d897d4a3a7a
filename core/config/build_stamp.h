// The version and build date this build carries.
//
// Set by the build (VORNU_APP_VERSION, VORNU_BUILD_DATE) in build_stamp.cpp,
// which is compiled on its own: the node program gets the production values,
// and a test build can link a second program with other values beside it.
// Constants; any thread.
#pragma once

#include <string_view>

namespace vornu {

extern const std::string_view kAppVersion;
extern const std::string_view kBuildDate;

}  // namespace vornu
