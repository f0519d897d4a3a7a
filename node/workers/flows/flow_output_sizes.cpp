/*
 * Derives a finished flow's size figures from the source record's "file_size" and the output's
 * byte count. Both sizes are first brought to units of 2^30 bytes, and the ratio and the
 * difference are then computed from them.
 */
#include "node/workers/flows/flow_output_sizes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/json_access.h"

namespace vornu {

double size_ratio_percent(double old_size, double new_size) {
    if (old_size == 0) return 0;
    const double x = 100 * new_size / old_size;
    if (x == 0 || !std::isfinite(x)) return 0;
    // Example: x = 45.678 gives magnitude 1 and scale 10^(3-1) = 100, so the result is
    // round(4567.8)/100 = 45.68; x = 0.0123456 gives magnitude -2 and scale 10^5, so the result is
    // 0.01235.
    const double magnitude = std::floor(std::log10(std::fabs(x)));
    const auto digits = static_cast<int32_t>(
        std::clamp(magnitude, static_cast<double>(std::numeric_limits<int32_t>::min()),
                   static_cast<double>(std::numeric_limits<int32_t>::max())));
    const double scale = std::pow(10.0, static_cast<double>(3 - static_cast<int64_t>(digits)));
    return std::round(x * scale) / scale;
}

FlowOutputSizes flow_output_sizes(const Json& original_library_file, uint64_t output_bytes) {
    FlowOutputSizes sizes;
    // Dividing by 1024 turns 2^20-byte units into 2^30-byte units, the same unit newSize uses.
    sizes.oldSize = json_get_f64(original_library_file, "file_size").value_or(0) * (1.0 / 1024);
    sizes.newSize = static_cast<double>(output_bytes) * std::ldexp(1.0, -30);
    sizes.ratio = size_ratio_percent(sizes.oldSize, sizes.newSize);
    sizes.sizeDiff = sizes.oldSize - sizes.newSize;
    return sizes;
}

}  // namespace vornu
