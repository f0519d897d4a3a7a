/*
 * Matches transcode preset text against a fixed table of GPU encoder families, each listed with
 * the substrings that mark it. The table is built once on first use and shared by both lookups.
 */
#include "node/workers/classic/gpu_encoder_family.h"

#include "core/ascii_lower.h"

namespace vornu {
namespace {

// True as soon as any keyword occurs anywhere in the text; an empty keyword list gives false.
bool contains_any(std::string_view text, const std::vector<std::string_view>& keywords) {
    for (const std::string_view keyword : keywords)
        if (text.find(keyword) != std::string_view::npos) return true;
    return false;
}

}  // namespace

const std::vector<GpuEncoderFamily>& GPU_ENCODER_KEYWORDS() {
    static const std::vector<GpuEncoderFamily> families = {
        {"nvenc", {"nvenc", "cuda", "cuvid"}},
        {"qsv", {"qsv"}},
        {"vaapi", {"vaapi"}},
        {"videotoolbox",
         {"vt_h265_10bit", "vt_h265", "vt_h264_10bit", "vt_h264", "hevc_videotoolbox",
          "h264_videotoolbox"}},
        {"amf", {"amf"}},
        {"rkmpp", {"rkmpp"}},
    };
    return families;
}

std::optional<std::string> find_gpu_encoder_family(std::string_view preset) {
    std::optional<std::string> found;
    // The loop keeps scanning after a match, so a preset holding keywords of two families reports
    // the later one in table order.
    for (const GpuEncoderFamily& family : GPU_ENCODER_KEYWORDS())
        if (contains_any(preset, family.keywords)) found = std::string(family.name);
    return found;
}

bool preset_matches_gpu_select(std::string_view preset, std::string_view gpu_select) {
    const std::string lowered = ascii_lower(preset);
    for (const GpuEncoderFamily& family : GPU_ENCODER_KEYWORDS()) {
        // "-" accepts every family; any other selection skips all but the family of exactly that
        // name, so an unknown name matches nothing.
        if (gpu_select != "-" && gpu_select != family.name) continue;
        if (contains_any(lowered, family.keywords)) return true;
    }
    return false;
}

}  // namespace vornu
