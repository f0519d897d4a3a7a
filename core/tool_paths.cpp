/*
 * Picks the path of an external tool in this order: a configured path, then the shipped copy under
 * the assets folder when it is an executable regular file, then the first executable of that name
 * on PATH. When none of these applies, it returns the shipped path even though nothing is there.
 */
#include "core/tool_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/env.h"
#include "core/norm_join_path.h"

namespace vornu {
namespace {

bool is_executable_file(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to an executable file counts, while folders are refused even
    // though they carry execute bits.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string resolve(const std::string& configured, const RuntimePaths& paths,
                    const std::string& name) {
    if (!configured.empty()) return configured;
    // For "ffmpeg" this is the assets folder joined with "app/ffmpeg/linux_x64/ffmpeg".
    const std::string asset = tool_asset_path(paths, name, name);
    if (is_executable_file(asset)) return asset;
    if (auto found = find_on_path(name)) return *found;
    return asset;
}

}  // namespace

std::string tool_asset_path(const RuntimePaths& paths, const std::string& folder,
                            const std::string& file) {
    return norm_join_path({paths.assetsDir.string(), "app", folder, kPlatformArch, file});
}

std::optional<std::string> find_on_path(const std::string& name) {
    const std::string search = env_raw("PATH").value_or("");
    size_t start = 0;
    // The <= bound lets a trailing colon yield a last empty entry: "/a::/b:" gives "/a", "", "/b",
    // "". An unset PATH gives one empty entry and so nullopt.
    while (start <= search.size()) {
        size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        const std::string dir = search.substr(start, end - start);
        // An empty PATH entry is the working folder, which is never searched here.
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string resolve_handbrake_path(const std::string& configured, const RuntimePaths& paths) {
    return resolve(configured, paths, "HandBrakeCLI");
}

std::string resolve_ffmpeg_path(const std::string& configured, const RuntimePaths& paths) {
    return resolve(configured, paths, "ffmpeg");
}

std::string resolve_mkvpropedit_path(const std::string& configured, const RuntimePaths& paths) {
    return resolve(configured, paths, "mkvpropedit");
}

}  // namespace vornu
