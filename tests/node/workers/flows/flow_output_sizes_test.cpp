/*
 * Checks how output sizes are reported for a flow. size_ratio_percent gives the new size as a
 * percent of the old one, rounded to four significant digits with halves going away from zero. It
 * gives zero when there is nothing to compare. flow_output_sizes reads the record's file_size as
 * mebibytes and the output as bytes, and reports both in gibibytes with their ratio and the amount
 * saved.
 */
#include "node/workers/flows/flow_output_sizes.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vornu {
namespace {

// An exact half shows the rounding rule: 400 to 401 is 100.25 percent, which rounds up to 100.3.
// With -400 the result is -100.25, which rounds to -100.3, away from zero rather than toward it.
TEST(SizeRatioPercent, FourSignificantDigitsHalvesAwayFromZero) {
    struct Case {
        double old_size;
        double new_size;
        double ratio;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {3, 1, 33.33},        // 33.333...
        {1, 1.23456, 123.5},  // 123.456
        {1, 0.000123456, 0.01235},
        {2, 3, 150},
        {7.25, 7.25, 100},
        {0, 5, 0},  // nothing to compare with
        {4, 0, 0},
        {400, 401, 100.3},  // 100.25, an exact half
        {-400, 401, -100.3},
        {1, nan, 0},
    };
    // EXPECT_DOUBLE_EQ allows a few units of slack, since rounded decimals such as 33.33 have no
    // exact binary form.
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(size_ratio_percent(c.old_size, c.new_size), c.ratio)
            << c.old_size << " " << c.new_size;
    }
}

TEST(FlowOutputSizes, SourceInMebibytesOutputInBytesBothReportedInGibibytes) {
    // A file_size of 2048 MiB is 2 GiB and 1 << 30 bytes is 1 GiB, so the ratio is 50 and sizeDiff
    // (old minus new) is 1.
    const FlowOutputSizes half = flow_output_sizes({{"file_size", 2048}}, 1ull << 30);
    EXPECT_EQ(half.oldSize, 2.0);
    EXPECT_EQ(half.newSize, 1.0);
    EXPECT_EQ(half.ratio, 50.0);
    EXPECT_EQ(half.sizeDiff, 1.0);

    // Unsigned, signed and floating sizes read alike; anything else is no size.
    for (const Json& size : {Json(512u), Json(512), Json(512.0)})
        EXPECT_EQ(flow_output_sizes({{"file_size", size}}, 0).oldSize, 0.5) << size;
    // With no readable source size the old size is 0 and the ratio falls to zero. The output of 3
    // << 29 bytes is 1.5 GiB, so sizeDiff is 0 minus 1.5.
    for (const Json& record : {Json::object(), Json{{"file_size", "512"}}, Json(nullptr)}) {
        const FlowOutputSizes none = flow_output_sizes(record, 3ull << 29);
        EXPECT_EQ(none.oldSize, 0) << record;
        EXPECT_EQ(none.ratio, 0);
        EXPECT_EQ(none.sizeDiff, -1.5);  // the whole output counts as grown
    }
}

}  // namespace
}  // namespace vornu
