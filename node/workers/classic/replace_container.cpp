/*
 * Builds the new path in three steps: it drops every "." from the container, finds where the last
 * segment starts, and cuts at the last "." only when that dot lies inside the segment.
 */
#include "node/workers/classic/replace_container.h"

namespace vornu {

std::string replace_container(std::string_view path, std::string_view container) {
    std::string extension;
    for (const char c : container)
        if (c != '.') extension.push_back(c);

    const size_t last_separator = path.find_last_of("/\\");
    const size_t segment_start = last_separator == std::string_view::npos ? 0 : last_separator + 1;
    const size_t dot = path.rfind('.');
    std::string out;
    // For example, "a.b/c" with "mkv" has its dot at 1, before the segment start at 4, so the
    // result is "a.b/c.mkv" and not "a.mkv".
    if (dot == std::string_view::npos || dot < segment_start) {
        out.assign(path);
    } else {
        out.assign(path.substr(0, dot));
    }
    out.push_back('.');
    out += extension;
    return out;
}

}  // namespace vornu
