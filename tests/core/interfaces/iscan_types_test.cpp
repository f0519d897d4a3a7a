/*
 * Checks deserialize_scan_types and serialize_scan_types on the three scan flags and any further
 * flags. On bad input the reader must fail with only the first fault, worded as the reader words
 * it. The cases fix the order in which faults are found: a required key of the wrong kind, then an
 * absent required key, then a further key that is not a boolean. Further boolean flags are kept
 * and written after the fixed three.
 */
#include "core/interfaces/iscan_types.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

TEST(ScanTypesReader, FirstFaultGivesTheReaderText) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", "missing field `mediaInfoScan`"},
        {R"({"mediaInfoScan": true})", "missing field `exifToolScan`"},
        {R"({"mediaInfoScan": true, "exifToolScan": false})", "missing field `closedCaptionScan`"},
        {R"({"mediaInfoScan": "true", "exifToolScan": true, "closedCaptionScan": true})",
         "invalid type: string \"true\", expected a boolean"},
        // a wrong kind comes before an absent key
        {R"({"closedCaptionScan": 0})", "invalid type: integer `0`, expected a boolean"},
        // an absent key comes before a further flag that is not a boolean
        {R"({"extra": 1, "mediaInfoScan": true, "closedCaptionScan": true})",
         "missing field `exifToolScan`"},
        {R"({"mediaInfoScan": true, "exifToolScan": true, "closedCaptionScan": true, "extra": 1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"([true, true, true])", "invalid type: sequence, expected struct IscanTypes"},
        {R"(null)", "invalid type: null, expected struct IscanTypes"},
    };
    // Every case must fail, and the input text goes into each message so a failing row can be
    // found.
    for (const auto& [text, error] : cases) {
        auto read = deserialize_scan_types(Json::parse(text));
        ASSERT_FALSE(read) << text;
        // Only the first fault counts: the case with just "closedCaptionScan": 0 reports the
        // integer and not the two absent keys before it.
        EXPECT_EQ(read.error(), error) << text;
    }
}

TEST(ScanTypesReader, FurtherFlagsAreKeptAndWrittenAfterTheThree) {
    auto read = deserialize_scan_types(Json::parse(
        R"({"extra": true, "closedCaptionScan": true, "exifToolScan": false, "mediaInfoScan": true})"));
    // Printing read.error() on failure shows the reader's own reason if this valid input is
    // refused.
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->mediaInfoScan);
    EXPECT_FALSE(read->exifToolScan);
    EXPECT_TRUE(read->closedCaptionScan);
    // The input lists the flags in reverse order with "extra" first. The output puts the three
    // fixed keys first in their fixed order and the further flag after them.
    EXPECT_EQ(
        serialize_scan_types(*read).dump(),
        R"({"mediaInfoScan":true,"exifToolScan":false,"closedCaptionScan":true,"extra":true})");
}

}  // namespace
}  // namespace vornu
