// Resolution classes: the names ("480p" ... "8KUHD", "Other") by which a
// video's frame size is stored in its record.
//
// A class holds when the longer side lies within its width bounds and the
// shorter side within its height bounds, so portrait frames class like their
// landscape twins. Classes are tried in a fixed order and overlap; the first
// that holds wins. The bounds come from settings as JSON and are used as they
// are: a wrong shape makes a class never hold. Pure functions; any thread.
#pragma once

#include <string>

#include "core/json.h"

namespace vornu {

// The built-in classes, eight keys from `res480p` to `res8KUHD`, integer bounds.
Json default_res_boundaries();

// One of "480p", "576p", "720p", "1080p", "1440p", "4KUHD", "DCI4K", "8KUHD", or "Other".
std::string classify_video_resolution(double width, double height, const Json& res_boundaries);

// True when the class (an object with four numeric bounds) holds the sides;
// a missing class, a missing or non-numeric bound gives false.
bool res_class_matches(double long_side, double short_side, const Json* res_class);

}  // namespace vornu
