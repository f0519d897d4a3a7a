#include "core/cache_file_name.h"

#include <algorithm>

#include "core/norm_join_path.h"
#include "core/random_source.h"

namespace vornu {

std::string container_from_path(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    const size_t slash = text.rfind('/');
    const std::string segment = slash == std::string::npos ? text : text.substr(slash + 1);
    const size_t dot = segment.rfind('.');
    if (dot == std::string::npos) return "mp4";
    return segment.substr(dot + 1);
}

std::string random_cache_suffix() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (size_t i = 0; i < CACHE_FILE_SUFFIX_LENGTH; ++i)
        suffix.push_back(kAlphabet[random_index(kAlphabet.size())]);
    return suffix;
}

std::string make_cache_file_name(std::string_view file_path, std::string_view cache_folder,
                                 std::string_view container) {
    const std::string suffix = random_cache_suffix();
    std::string extension(container);
    std::erase(extension, '.');

    const size_t marker = file_path.find(CACHE_FILE_MARKER);
    if (marker == std::string_view::npos) {
        const size_t slash = file_path.rfind('/');
        const std::string_view segment =
            slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
        const std::string_view stem = segment.substr(0, segment.rfind('.'));
        const std::string name =
            std::string(stem) + std::string(CACHE_FILE_MARKER) + suffix + "." + extension;
        return norm_join_path({cache_folder, name});
    }

    const std::string_view head = file_path.substr(0, marker);
    const std::string_view tail = file_path.substr(marker + CACHE_FILE_MARKER.size());
    std::string new_tail;
    const size_t last_dot = tail.rfind('.');
    const size_t second_last_dot = last_dot == std::string_view::npos || last_dot == 0
                                       ? std::string_view::npos
                                       : tail.rfind('.', last_dot - 1);
    if (second_last_dot != std::string_view::npos) new_tail = tail.substr(0, second_last_dot + 1);
    new_tail += suffix + "." + extension;
    return norm_join_path({std::string(head) + std::string(CACHE_FILE_MARKER) + new_tail});
}

}  // namespace vornu
