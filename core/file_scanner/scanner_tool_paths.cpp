/*
 * Resolves a tool's program path in a fixed order: a configured path, then the copy shipped under
 * the application tree, then a PATH search, and finally the shipped path again even when it is
 * missing.
 */
#include "core/file_scanner/scanner_tool_paths.h"

#include "core/config/env_config.h"
#include "core/fs_utils.h"
#include "core/norm_join_path.h"
#include "core/tool_paths.h"
#include "core/utf8.h"

namespace vornu {
namespace {

std::string resolve_tool(const ScanContext& context, const std::string& config_key,
                         const std::string& folder, const std::string& file) {
    const std::string tools =
        norm_join_path({to_utf8_lossy(context.paths.appRootDir.string()), "/assets/app/"});
    const std::string shipped = tools + folder + "/" + platform_arch_folder() + "/" + file;
    std::string configured = get_env_config_text(config_key);
    // A configured path is returned without checking that it exists.
    if (!configured.empty()) return configured;
    if (fs_path_exists(shipped)) return shipped;
    if (auto found = find_on_path(file)) return *found;
    // When nothing is found, the caller still gets the shipped path rather than an empty text.
    return shipped;
}

}  // namespace

std::string get_env_config_text(const std::string& key) {
    const Json value = get_env_config_value(key);
    // A number, object or missing key gives an empty text, which resolve_tool treats the same as
    // no configured path.
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::string platform_arch_folder() {
    return kPlatformArch;
}

std::string resolve_ffprobe_path(const ScanContext& context) {
    return resolve_tool(context, "ffprobePath", "ffmpeg", "ffprobe");
}

std::string resolve_ccextractor_path(const ScanContext& context) {
    return resolve_tool(context, "ccextractorPath", "ccextractor", "ccextractor");
}

}  // namespace vornu
