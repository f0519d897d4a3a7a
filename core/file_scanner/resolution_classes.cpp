/*
 * Sorts a frame size into the named classes, in kClasses order. classify_video_resolution splits
 * the sides into long and short, looks up each class's key in the settings JSON and asks
 * res_class_matches. That function reads the four bounds through bound. default_res_boundaries
 * builds the same JSON from the same table.
 */
#include "core/file_scanner/resolution_classes.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace vornu {
namespace {

struct ResClass {
    std::string_view key;
    std::string_view name;
    int widthMax;
    int heightMax;
};

// Every default class starts at 100 on both sides.
constexpr int kDefaultMin = 100;

// With the defaults, 720x480 fits res480p (720 ≤ 792, 480 ≤ 528), while 720x576 misses it (576 >
// 528) and falls to res576p. 4096x2160 already fits res4KUHD (4096 ≤ 4224), so resDCI4K only
// catches long sides from 4225 to 4506.
constexpr std::array<ResClass, 8> kClasses{{
    {"res480p", "480p", 792, 528},
    {"res576p", "576p", 792, 634},
    {"res720p", "720p", 1408, 792},
    {"res1080p", "1080p", 2112, 1188},
    {"res1440p", "1440p", 2816, 1584},
    {"res4KUHD", "4KUHD", 4224, 2376},
    {"resDCI4K", "DCI4K", 4506, 2376},
    {"res8KUHD", "8KUHD", 8448, 4752},
}};

std::optional<double> bound(const Json& res_class, std::string_view key) {
    auto it = res_class.find(key);
    // An absent or non-numeric bound is not defaulted; it makes the whole class fail to match.
    if (it == res_class.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

}  // namespace

Json default_res_boundaries() {
    Json boundaries = Json::object();
    for (const ResClass& c : kClasses) {
        Json bounds = Json::object();
        bounds["widthMin"] = kDefaultMin;
        bounds["widthMax"] = c.widthMax;
        bounds["heightMin"] = kDefaultMin;
        bounds["heightMax"] = c.heightMax;
        boundaries[std::string(c.key)] = std::move(bounds);
    }
    return boundaries;
}

bool res_class_matches(double long_side, double short_side, const Json* res_class) {
    if (res_class == nullptr || !res_class->is_object()) return false;
    const auto width_min = bound(*res_class, "widthMin");
    const auto width_max = bound(*res_class, "widthMax");
    const auto height_min = bound(*res_class, "heightMin");
    const auto height_max = bound(*res_class, "heightMax");
    if (!width_min || !width_max || !height_min || !height_max) return false;
    return *width_min <= long_side && long_side <= *width_max && *height_min <= short_side &&
           short_side <= *height_max;
}

// A res_boundaries that is not an object, or lacks a class's key, leaves res_class null, so that
// class is skipped. When none match, the result is "Other".
std::string classify_video_resolution(double width, double height, const Json& res_boundaries) {
    const double long_side = std::max(width, height);
    const double short_side = std::min(width, height);
    for (const ResClass& c : kClasses) {
        const Json* res_class = nullptr;
        if (res_boundaries.is_object()) {
            auto it = res_boundaries.find(c.key);
            if (it != res_boundaries.end()) res_class = &*it;
        }
        if (res_class_matches(long_side, short_side, res_class)) return std::string(c.name);
    }
    return "Other";
}

}  // namespace vornu
