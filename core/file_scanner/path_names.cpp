/*
 * Takes the two name parts of a path as text. lowercase_extension first finds the final component,
 * skipping trailing separators and "." components, while file_name_without_extension just cuts at
 * the last "/" and that piece's last ".".
 */
#include "core/file_scanner/path_names.h"

#include "core/utf8.h"

namespace vornu {
namespace {

// The final component as the platform's path rules see it: trailing
// separators and "." components do not count.
std::string_view final_component(std::string_view path) {
    // Each pass drops trailing slashes, then returns the last component unless it is "." after a
    // slash, which is cut off before trying again: "a/b/./" gives "b", and a lone "." gives "".
    while (true) {
        while (!path.empty() && path.back() == '/')
            path.remove_suffix(1);
        const size_t slash = path.rfind('/');
        std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (last != "." || slash == std::string_view::npos) return last == "." ? "" : last;
        path = path.substr(0, slash);
    }
}

}  // namespace

std::string lowercase_extension(std::string_view path) {
    const std::string_view name = final_component(path);
    if (name.empty() || name == ".." || !is_valid_utf8(name)) return "";
    const size_t dot = name.rfind('.');
    // A dot at position 0 marks a hidden name, not an extension; a trailing dot ("a.") yields "".
    if (dot == std::string_view::npos || dot == 0) return "";
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

std::string file_name_without_extension(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view piece = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = piece.rfind('.');
    if (dot == std::string_view::npos) return "";
    return std::string(piece.substr(0, dot));
}

}  // namespace vornu
