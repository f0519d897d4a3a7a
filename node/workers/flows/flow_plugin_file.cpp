/*
 * Finds the script a flow plugin run should load, using the run state's repository, name, version
 * and category. It tries three layouts in turn and returns the first one that is a regular file.
 * The name and version are trimmed first, and either one being empty fails at once. If either is
 * not a plain path segment, every lookup is skipped and the not-found error is returned.
 */
#include "node/workers/flows/flow_plugin_file.h"

#include <fmt/format.h>

#include <system_error>

#include "core/json_access.h"
#include "core/plugin_file_resolution.h"
#include "core/trim_unicode.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// Any status error, such as a missing path, counts as not a file instead of throwing.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec)) && !ec;
}

}  // namespace

Result<fs::path> resolve_flow_run_plugin_file(const fs::path& plugins_folder, const Json& state) {
    // Any sourceRepo other than "Local", including a missing one, selects the community folder.
    const std::string repository = json_get_string(state, "sourceRepo") == "Local"
                                       ? kLocalFlowPluginsFolder
                                       : kCommunityFlowPluginsFolder;
    const fs::path base = plugins_folder / "FlowPlugins" / repository;
    const std::string name = trimmed_unicode(json_get_string(state, "pluginName"));
    const std::string version = trimmed_unicode(json_get_string(state, "version"));
    if (name.empty() || version.empty())
        return make_error("Flow plugin is missing pluginName or version");

    // A category that is not plain only skips the first lookup; the category scan and the flat
    // layout still run.
    if (is_plain_path_segment(name) && is_plain_path_segment(version)) {
        const std::string category = trimmed_unicode(json_get_string(state, "categoryFolder"));
        if (is_plain_path_segment(category)) {
            fs::path stored = join_flow_plugin_file(base, category, name, version);
            if (is_file(stored)) return stored;
        }
        if (auto found = find_flow_plugin_in_categories(base, name, version)) return *found;
        fs::path flat = base / name / version / "index.js";
        if (is_file(flat)) return flat;
    }
    return make_error(fmt::format("Flow plugin not found: {}/{}/{}", repository, name, version));
}

}  // namespace vornu
