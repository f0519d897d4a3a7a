// The size figures of a completed flow: the source's and the output's size in
// units of 2^30 bytes, the output as a percentage of the source rounded to
// four significant digits, and the space saved. Pure functions.
#pragma once

#include <cstdint>

#include "core/json.h"

namespace vornu {

struct FlowOutputSizes {
    double oldSize = 0;
    double newSize = 0;
    double ratio = 0;
    double sizeDiff = 0;  // positive when space was saved
};

// 100 * new / old to four significant digits, halves away from zero; 0 when
// the old size is 0 or the quotient is 0, infinite or not a number.
double size_ratio_percent(double old_size, double new_size);

// The source's "file_size" is in units of 2^20 bytes (0 when missing or not a
// number); the output's size is given in bytes.
FlowOutputSizes flow_output_sizes(const Json& original_library_file, uint64_t output_bytes);

}  // namespace vornu
