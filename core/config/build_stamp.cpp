/*
 * Binds the build's version and date macros to string views.
 */
#include "core/config/build_stamp.h"

namespace vornu {

const std::string_view kAppVersion = VORNU_APP_VERSION;
const std::string_view kBuildDate = VORNU_BUILD_DATE;

}  // namespace vornu
