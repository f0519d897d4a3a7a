/*
 * Turns a plugin object from the server into the path of its script under the plugins folder, or
 * nothing. Each name the object supplies passes is_plain_path_segment before it is joined. Classic
 * paths are only built and never checked. A flow path uses a named category as given; otherwise it
 * takes the first category folder holding the file, and failing that a layout without a category
 * folder. Nothing is kept between calls.
 */
#include "core/plugin_file_resolution.h"

#include <dirent.h>

#include <memory>
#include <system_error>

#include "core/utf8.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// The member when it is a non-empty text.
std::optional<std::string> nonempty_text(const Json& object, const char* key) {
    // A non-object, a missing or non-text member and an empty text all give nothing, so callers
    // fall back to their defaults in the same way.
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string text = it->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    // fs::status follows symbolic links, so a dangling link counts as missing; a look-up failure
    // also counts as missing instead of throwing.
    fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

bool is_regular_file_following_links(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec)) && !ec;
}

}  // namespace

bool is_plain_path_segment(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    // The three-byte view includes the NUL; a plain literal would end before it, and NUL would go
    // unchecked.
    if (text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    // A drive prefix means nothing here, but a server-side name that carries
    // one is not a file name either.
    const bool drive = text.size() >= 2 && text[1] == ':' &&
                       ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
    return !drive;
}

std::optional<fs::path> resolve_classic_plugin_path(const fs::path& plugins_folder,
                                                    const Json& plugin) {
    // The id is tried first, so an unsafe "id" is refused even when "_id" would be plain; with
    // neither, the file is "plugin.js". For example, {"_id":"abc","source":"Community"} gives
    // <plugins>/Community/abc.js.
    std::string id = nonempty_text(plugin, "id")
                         .value_or(nonempty_text(plugin, "_id").value_or(std::string("plugin")));
    std::string source = nonempty_text(plugin, "source").value_or(std::string("Local"));
    if (!is_plain_path_segment(id) || !is_plain_path_segment(source)) return std::nullopt;
    return plugins_folder / source / (id + ".js");
}

fs::path join_flow_plugin_file(const fs::path& base, const std::string& category,
                               const std::string& name, const std::string& version) {
    return base / category / name / version / "index.js";
}

std::optional<std::string> find_flow_plugin_category(const fs::path& base, const std::string& name,
                                                     const std::string& version) {
    // readdir keeps the system's order; the handle closes on every way out.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(base.c_str()), closedir);
    // A missing or unreadable folder ends the search with nothing; resolve_flow_plugin_path then
    // tries the flat layout.
    if (!dir) return std::nullopt;
    while (dirent* entry = readdir(dir.get())) {
        std::string_view category = entry->d_name;
        if (category == "." || category == "..") continue;
        // Any category returned is therefore valid UTF-8; plain files among the entries fail the
        // regular-file test below.
        if (!is_valid_utf8(category)) continue;
        fs::path candidate = join_flow_plugin_file(base, std::string(category), name, version);
        if (is_regular_file_following_links(candidate)) return std::string(category);
    }
    return std::nullopt;
}

std::optional<fs::path> find_flow_plugin_in_categories(const fs::path& base,
                                                       const std::string& name,
                                                       const std::string& version) {
    auto category = find_flow_plugin_category(base, name, version);
    if (!category) return std::nullopt;
    return join_flow_plugin_file(base, *category, name, version);
}

std::optional<fs::path> resolve_flow_plugin_path(const fs::path& plugins_folder,
                                                 const Json& flow_plugin) {
    if (nonempty_text(flow_plugin, "pluginRaw")) return std::nullopt;
    // Only the exact text "Local" selects the local repository; a missing, different or non-text
    // sourceRepo selects the community one.
    const bool local = flow_plugin.is_object() && flow_plugin.contains("sourceRepo") &&
                       flow_plugin["sourceRepo"].is_string() &&
                       flow_plugin["sourceRepo"].get<std::string>() == "Local";
    auto name = nonempty_text(flow_plugin, "pluginName");
    if (!name) name = nonempty_text(flow_plugin, "name");
    auto version = nonempty_text(flow_plugin, "version");
    if (!name || !version) return std::nullopt;
    if (!is_plain_path_segment(*name) || !is_plain_path_segment(*version)) return std::nullopt;

    const fs::path base = plugins_folder / "FlowPlugins" /
                          (local ? kLocalFlowPluginsFolder : kCommunityFlowPluginsFolder);
    // A named category is joined without a file check, unlike the two searches below.
    if (auto category = nonempty_text(flow_plugin, "categoryFolder")) {
        if (!is_plain_path_segment(*category)) return std::nullopt;
        return join_flow_plugin_file(base, *category, *name, *version);
    }
    if (auto found = find_flow_plugin_in_categories(base, *name, *version)) return found;
    // This is the layout without a category folder, e.g.
    // <plugins>/FlowPlugins/CommunityFlowPlugins/<name>/<version>/index.js; only existence is
    // tested here, with links followed.
    fs::path flat = base / *name / *version / "index.js";
    if (exists_following_links(flat)) return flat;
    return std::nullopt;
}

Json plugin_path_json(const std::optional<fs::path>& path) {
    if (!path) return nullptr;
    return path_text(*path);
}

}  // namespace vornu
