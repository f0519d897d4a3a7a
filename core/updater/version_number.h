// A dotted version text as one number, for ordering versions.
//
// "2.81.01" becomes 28101: the dots are dropped and the leading digits read.
// This orders versions only when their parts have equal widths, which is how
// the server numbers its builds. Used to pick the newest build of the package
// index and by the socket client's minimum-server-version test. Pure, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vornu {

// Never fails: text without a leading number, or out of range, gives 0.
int64_t version_to_number(std::string_view version);

}  // namespace vornu
