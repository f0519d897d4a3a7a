#include "core/path_containment.h"

#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace vornu {
namespace {

// Whether `inner` is `outer` or below it, component by component (a
// trailing separator of either side adds no component).
bool path_within(const fs::path& inner, const fs::path& outer) {
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out) {
        if (out->empty()) continue;  // a trailing separator
        if (in == inner.end() || *in != *out) return false;
        ++in;
    }
    return true;
}

std::optional<fs::path> canonical_or_none(const std::string& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    return resolved;
}

}  // namespace

bool lexically_inside_cache(const std::string& local_path, const std::string& cache_dir) {
    if (cache_dir.empty()) return false;
    return path_within(fs::path(local_path).lexically_normal(),
                       fs::path(cache_dir).lexically_normal());
}

bool resolved_inside_cache(const std::string& local_path, const std::string& cache_dir) {
    if (!lexically_inside_cache(local_path, cache_dir)) return false;
    const auto cache = canonical_or_none(cache_dir);
    const auto file = canonical_or_none(local_path);
    return cache && file && path_within(*file, *cache);
}

}  // namespace vornu
