// The frame count a job step reports: "/ffProbeData/streams/0/nb_frames" of
// a file record as a whole number. Pure function; any thread.
#pragma once

#include <cstdint>

#include "core/json.h"

namespace vornu {

// An integer as it is; a fractional number cut towards zero (NaN 0, beyond
// the 64-bit range saturated); a text parsed as a signed decimal (0 when it
// is not one or does not fit); 0 for anything else.
int64_t read_frame_count(const Json& file_record);

}  // namespace vornu
