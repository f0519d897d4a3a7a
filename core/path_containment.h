// Whether a path lies inside a folder (the unmapped node's cache), judged by
// path components rather than by text prefixes.
//
// The node hands out or deletes a cache file only when the path lies inside
// the cache folder once "." and ".." are resolved, and still once symbolic
// links are resolved, so "/cache/../etc" or a link leading out of the cache
// never qualify. An empty folder setting contains nothing. Plain functions
// with blocking path look-ups, safe from any thread.
#pragma once

#include <string>

namespace vornu {

// True when `local_path` names something inside `cache_dir` by path
// components, before and after resolving symbolic links. A path that does not
// exist passes only the first test (the caller reports it as not found).
bool lexically_inside_cache(const std::string& local_path, const std::string& cache_dir);
bool resolved_inside_cache(const std::string& local_path, const std::string& cache_dir);

}  // namespace vornu
