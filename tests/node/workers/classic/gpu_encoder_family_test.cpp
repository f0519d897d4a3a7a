/*
 * Table-driven checks of two GPU-encoder helpers. find_gpu_encoder_family maps a preset to the
 * family whose keyword it contains. The match is case-sensitive, and when two families match, the
 * later one in the table wins. A CPU codec or an empty preset gives no family.
 * preset_matches_gpu_select ignores the preset's case and tests it against a selection, where "-"
 * accepts any GPU family and "cpu" or an empty selection rejects the nvenc preset.
 */
#include "node/workers/classic/gpu_encoder_family.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vornu {
namespace {

TEST(FindGpuEncoderFamily, LastMatchingFamilyCaseSensitive) {
    // The keyword need not be an encoder name: -hwaccel cuda alone yields nvenc.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"-c:v hevc_nvenc", "nvenc"},
        {"-hwaccel cuda -c:v libx265", "nvenc"},
        {"-c:v hevc_nvenc -c:v h264_qsv", "qsv"},  // later family in the table wins
        {"-c:v h264_vaapi", "vaapi"},
        {"-c:v hevc_videotoolbox", "videotoolbox"},
        {"-c:v h264_amf", "amf"},
        {"-c:v hevc_rkmpp", "rkmpp"},
        {"-c:v HEVC_NVENC", std::nullopt},
        {"-c:v libx265", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [preset, family] : cases)
        EXPECT_EQ(find_gpu_encoder_family(preset), family) << preset;
}

TEST(PresetMatchesGpuSelect, SelectionChoosesTheKeywords) {
    struct Case {
        const char* preset;
        const char* select;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"-c:v hevc_nvenc", "-", true},
        {"-c:v HEVC_NVENC", "nvenc", true},  // lower-cased before the test
        {"-c:v hevc_nvenc", "qsv", false},
        {"-c:v h264_qsv", "qsv", true},
        {"-c:v vt_h264", "videotoolbox", true},
        {"-c:v hevc_nvenc", "cpu", false},
        {"-c:v hevc_nvenc", "", false},
        {"-c:v libx265", "-", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(preset_matches_gpu_select(c.preset, c.select), c.matches)
            << c.preset << " / " << c.select;
}

}  // namespace
}  // namespace vornu
