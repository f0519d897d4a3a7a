/*
 * Tests the resolution classes. default_res_boundaries gives eight classes, each with integer
 * width and height bounds. classify_video_resolution answers the first class whose bounds hold the
 * frame in either orientation, with both bounds inclusive, or "Other". Boundaries that are not an
 * object never match, nor does a class with a missing or non-numeric bound or in array form. A
 * class missing from the boundaries is skipped. res_class_matches rejects a null pointer or a JSON
 * null class.
 */
#include "core/file_scanner/resolution_classes.h"

#include <gtest/gtest.h>

#include <limits>

namespace vornu {
namespace {

// The compact dump fixes the class order and shows every bound as an integer.
TEST(DefaultResBoundaries, EightClassesWithIntegerBounds) {
    EXPECT_EQ(json_dump_compact(default_res_boundaries()),
              R"({"res480p":{"widthMin":100,"widthMax":792,"heightMin":100,"heightMax":528},)"
              R"("res576p":{"widthMin":100,"widthMax":792,"heightMin":100,"heightMax":634},)"
              R"("res720p":{"widthMin":100,"widthMax":1408,"heightMin":100,"heightMax":792},)"
              R"("res1080p":{"widthMin":100,"widthMax":2112,"heightMin":100,"heightMax":1188},)"
              R"("res1440p":{"widthMin":100,"widthMax":2816,"heightMin":100,"heightMax":1584},)"
              R"("res4KUHD":{"widthMin":100,"widthMax":4224,"heightMin":100,"heightMax":2376},)"
              R"("resDCI4K":{"widthMin":100,"widthMax":4506,"heightMin":100,"heightMax":2376},)"
              R"("res8KUHD":{"widthMin":100,"widthMax":8448,"heightMin":100,"heightMax":4752}})");
}

// Boundaries holding only the default 1080p class, to show that absent classes are skipped.
Json only_1080p() {
    Json b = Json::object();
    b["res1080p"] = default_res_boundaries()["res1080p"];
    return b;
}

TEST(ClassifyVideoResolution, FrameSizesAndBoundarySettings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double width;
        double height;
        Json boundaries;
        const char* expected;
    };
    const Json defaults = default_res_boundaries();
    const Case cases[] = {
        {1920, 1080, defaults, "1080p"},
        {1080, 1920, defaults, "1080p"},
        {3840, 2160, defaults, "4KUHD"},
        {2160, 3840, defaults, "4KUHD"},
        {4096, 2160, defaults, "4KUHD"},  // the earlier class holds it
        {4300, 2160, defaults, "DCI4K"},
        {4506, 2376, defaults, "DCI4K"},
        {4507, 2376, defaults, "8KUHD"},
        {7680, 4320, defaults, "8KUHD"},
        {2560, 1440, defaults, "1440p"},
        {720, 480, defaults, "480p"},
        {720, 576, defaults, "576p"},
        {640, 360, defaults, "480p"},
        {792, 528, defaults, "480p"},
        {793, 528, defaults, "720p"},
        {1280, 720, defaults, "720p"},
        {1440, 1080, defaults, "1080p"},
        {800, 600, defaults, "720p"},
        {100, 100, defaults, "480p"},
        {99, 99, defaults, "Other"},
        {0, 0, defaults, "Other"},
        {1920, 99, defaults, "Other"},
        {8449, 4000, defaults, "Other"},
        {nan, 1080, defaults, "Other"},
        {1920, 1080, Json(nullptr), "Other"},
        {1920, 1080, Json("res1080p"), "Other"},
        {1920, 1080, Json::object(), "Other"},
        {1920, 1080, Json::array({defaults}), "Other"},
        {1280, 720, only_1080p(), "1080p"},
        {3840, 2160, only_1080p(), "Other"},
        {1920, 1080,
         Json::parse(
             R"({"res1080p":{"widthMin":100,"widthMax":"2112","heightMin":100,"heightMax":1188}})"),
         "Other"},
        {1920, 1080,
         Json::parse(R"({"res1080p":{"widthMin":100,"heightMin":100,"heightMax":1188}})"), "Other"},
        {1920, 1080, Json::parse(R"({"res1080p":[100,2112,100,1188]})"), "Other"},
        {100.4, 100.4,
         Json::parse(
             R"({"res480p":{"widthMin":100.5,"widthMax":792,"heightMin":100,"heightMax":528}})"),
         "Other"},
        {100.5, 100.4,
         Json::parse(
             R"({"res480p":{"widthMin":100.5,"widthMax":792,"heightMin":-1,"heightMax":528}})"),
         "480p"},
        {1920, 1080,
         Json::parse(
             R"({"resOther":{"widthMin":0,"widthMax":9999,"heightMin":0,"heightMax":9999}})"),
         "Other"},
    };
    // Each failure prints the frame size and the boundaries used.
    for (const Case& c : cases) {
        EXPECT_EQ(classify_video_resolution(c.width, c.height, c.boundaries), c.expected)
            << c.width << "x" << c.height << " " << c.boundaries.dump();
    }
}

// Both a null pointer and a JSON null class count as a missing class and never match.
TEST(ResClassMatches, MissingClassNeverMatches) {
    EXPECT_FALSE(res_class_matches(1920, 1080, nullptr));
    const Json null_class(nullptr);
    EXPECT_FALSE(res_class_matches(1920, 1080, &null_class));
}

}  // namespace
}  // namespace vornu
