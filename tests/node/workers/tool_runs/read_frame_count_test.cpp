/*
 * Checks that read_frame_count turns a stream's nb_frames value under ffProbeData into a whole
 * int64 count for each JSON kind, and gives 0 when the record has no ffProbeData or no streams.
 */
#include "node/workers/tool_runs/read_frame_count.h"

#include <gtest/gtest.h>

#include <limits>

namespace vornu {
namespace {

TEST(ReadFrameCount, EveryKindOfValueBecomesAWholeNumber) {
    struct Case {
        const char* name;
        Json value;
        int64_t frames;
    };
    // Fractions truncate toward zero (-2.5 gives -2) and 1e30 clamps to the int64 maximum. Text
    // counts only when it is wholly a number in range, and booleans and null give 0.
    const Case cases[] = {
        {"integer", 250, 250},
        {"fraction", 24.9, 24},
        {"negative fraction", -2.5, -2},
        {"huge", 1e30, std::numeric_limits<int64_t>::max()},
        {"text", "1200", 1200},
        {"signed text", "-3", -3},
        {"text with junk", "12 frames", 0},
        {"text beyond range", "99999999999999999999", 0},
        {"boolean", true, 0},
        {"null", nullptr, 0},
    };
    for (const Case& c : cases) {
        const Json record = {
            {"ffProbeData", {{"streams", Json::array({{{"nb_frames", c.value}}})}}}};
        EXPECT_EQ(read_frame_count(record), c.frames) << c.name;
    }
    EXPECT_EQ(read_frame_count(Json::object()), 0);
    EXPECT_EQ(read_frame_count({{"ffProbeData", {{"streams", Json::array()}}}}), 0);
}

}  // namespace
}  // namespace vornu
