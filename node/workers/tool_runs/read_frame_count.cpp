/*
 * Reads the first stream's nb_frames from a file record as a 64-bit whole number, saturating
 * rather than wrapping at the range ends.
 */
#include "node/workers/tool_runs/read_frame_count.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace vornu {

int64_t read_frame_count(const Json& file_record) {
    static const Json::json_pointer pointer("/ffProbeData/streams/0/nb_frames");
    if (!file_record.is_object() || !file_record.contains(pointer)) return 0;
    const Json& value = file_record.at(pointer);
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto number = value.get<uint64_t>();
            // Unsigned values above INT64_MAX, such as 2^64-1, return INT64_MAX.
            return number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                       ? std::numeric_limits<int64_t>::max()
                       : static_cast<int64_t>(number);
        }
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isnan(number)) return 0;
        // 9.2233720368547758e18 is 2^63, the first double past INT64_MAX, so the cast below only
        // sees values in range.
        if (number >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
        if (number <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(number);
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        const char* first = text.data();
        const char* last = first + text.size();
        // from_chars takes no plus sign, so one is skipped here. The rest must parse whole, so
        // "120 " gives 0.
        if (first != last && *first == '+') ++first;
        int64_t number = 0;
        const auto [end, error] = std::from_chars(first, last, number);
        if (error != std::errc() || end != last) return 0;
        return number;
    }
    return 0;
}

}  // namespace vornu
