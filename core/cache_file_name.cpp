/*
 * Builds cache file names. make_cache_file_name either appends the marker and a fresh suffix to
 * the source's stem inside the cache folder, or swaps the suffix in a path that already carries
 * the marker. fit_file_name then trims the stem so the name fits.
 */
#include "core/cache_file_name.h"

#include <algorithm>

#include "core/cache_clean_utils/job_marker.h"
#include "core/file_name_limit.h"
#include "core/norm_join_path.h"
#include "core/random_source.h"
#include "core/utf8.h"

namespace vornu {
namespace {

// Shortens the file name of `path` to CACHE_FILE_NAME_MAX_BYTES by cutting
// the text before its marker (the source's stem) at a character boundary;
// the marker and what follows it stay whole. A name whose marker lies in a
// folder of the path keeps its last `kept` bytes (the suffix and container).
std::string fit_file_name(std::string path, size_t kept) {
    const std::string_view name = file_name_of(path);
    if (name.size() <= CACHE_FILE_NAME_MAX_BYTES) return path;
    const size_t marker = name.find(CACHE_FILE_MARKER);
    // For example, a 300-byte name whose marker starts at byte 250 keeps its 50-byte tail and gets
    // a stem of at most CACHE_FILE_NAME_MAX_BYTES - 50 bytes, cut by utf8_prefix.
    const size_t tail_start =
        marker != std::string_view::npos ? marker : name.size() - std::min(kept, name.size());
    const size_t tail_size = name.size() - tail_start;
    const size_t room =
        tail_size < CACHE_FILE_NAME_MAX_BYTES ? CACHE_FILE_NAME_MAX_BYTES - tail_size : 0;
    const size_t name_start = path.size() - name.size();
    std::string fitted = path.substr(0, name_start);
    fitted += utf8_prefix(name.substr(0, tail_start), room);
    fitted += name.substr(tail_start);
    return fitted;
}

}  // namespace

std::string container_from_path(std::string_view path) {
    std::string text(path);
    // For example, "C:\in\a.mkv" gives "mkv", and "in/a" gives "mp4".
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
        // Without a "." the whole segment is the stem, since rfind gives npos. For example,
        // "/in/movie.mkv" with cache "/c", container ".mp4" and suffix "Ab3dE7x" gives
        // "/c/movie-VornuCacheFile-Ab3dE7x.mp4".
        const std::string_view stem = segment.substr(0, segment.rfind('.'));
        const std::string name =
            std::string(stem) + std::string(CACHE_FILE_MARKER) + suffix + "." + extension;
        return fit_file_name(norm_join_path({cache_folder, name}), 0);
    }

    const std::string_view head = file_path.substr(0, marker);
    const std::string_view tail = file_path.substr(marker + CACHE_FILE_MARKER.size());
    std::string new_tail;
    const size_t last_dot = tail.rfind('.');
    // Only the part after the second-to-last dot is replaced. A tail "old.x.mkv" keeps "old." and
    // becomes "old.{suffix}.mp4", while "old.mkv" becomes "{suffix}.mp4".
    const size_t second_last_dot = last_dot == std::string_view::npos || last_dot == 0
                                       ? std::string_view::npos
                                       : tail.rfind('.', last_dot - 1);
    if (second_last_dot != std::string_view::npos) new_tail = tail.substr(0, second_last_dot + 1);
    new_tail += suffix + "." + extension;
    // Passing the length of suffix, dot and extension makes fit_file_name spare those bytes when
    // the marker lies in a folder rather than in the file name.
    return fit_file_name(
        norm_join_path({std::string(head) + std::string(CACHE_FILE_MARKER) + new_tail}),
        suffix.size() + 1 + extension.size());
}

}  // namespace vornu
