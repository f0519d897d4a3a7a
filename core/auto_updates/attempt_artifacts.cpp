/*
 * Recognises the leftovers of an update attempt by their names and removes them from a launcher
 * folder. A name is matched by peeling parts off it in turn: the module, an underscore, then
 * either the unzipping marker followed by a digit stamp, or an optional ".downloading", a required
 * ".zip", and a version and digit stamp split at the last underscore. Removal first lists the
 * matches, skipping any entry that holds the running application, then deletes each one, keeping
 * only the first error.
 */
#include "core/auto_updates/attempt_artifacts.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <vector>

#include "core/auto_updates/auto_update_helpers.h"
#include "core/auto_updates/running_app_guard.h"
#include "core/fs_utils.h"

namespace vornu {
namespace fs = std::filesystem;

namespace {

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The characters an update target may contain.
bool is_version_text(std::string_view text) {
    for (const char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

bool strip_prefix(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

bool strip_suffix(std::string_view& text, std::string_view suffix) {
    if (!text.ends_with(suffix)) return false;
    text.remove_suffix(suffix.size());
    return true;
}

}  // namespace

// Example with module "app": "app_1.2_170.zip.downloading" becomes "1.2_170.zip.downloading", then
// "1.2_170.zip", then "1.2_170", which splits into the version "1.2" and the digit stamp "170", so
// the result is true.
bool is_attempt_artifact_name(std::string_view name, std::string_view module) {
    if (module.empty() || !strip_prefix(name, module) || !strip_prefix(name, "_")) return false;
    if (strip_prefix(name, "New_Unzipping_")) return all_digits(name);
    // The result is ignored, so an archive and its partial download both go on to the ".zip"
    // check.
    strip_suffix(name, ".downloading");
    if (!strip_suffix(name, ".zip")) return false;
    // The last underscore is used, so a version that itself contains underscores keeps them all in
    // the version part.
    const size_t stamp = name.rfind('_');
    if (stamp == std::string_view::npos) return false;
    return all_digits(name.substr(stamp + 1)) && is_version_text(name.substr(0, stamp));
}

Status remove_attempt_artifacts(const fs::path& launcherDir, std::string_view module,
                                const fs::path& runningApp) {
    std::error_code ec;
    fs::directory_iterator it(launcherDir, ec);
    // A missing folder holds no artefacts, so the result is success.
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return make_error(fmt::format("{}: {}", shown_path(launcherDir), ec.message()));
    // Listed first: removing while the folder is read may skip entries.
    std::vector<fs::path> found;
    // A listing error ends the loop with `ec` set; the entries found so far are still removed.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (is_attempt_artifact_name(it->path().filename().native(), module) &&
            !path_holds(it->path(), runningApp))
            found.push_back(it->path());
    }
    std::optional<std::string> failure;
    if (ec) failure = fmt::format("{}: {}", shown_path(launcherDir), ec.message());
    for (const fs::path& path : found) {
        Status removed = fs_remove_any(path.native());
        // Only the first failure is kept, and the remaining paths are still tried.
        if (!removed && !failure)
            failure = fmt::format("{}: {}", shown_path(path), removed.error());
    }
    if (failure) return make_error(*failure);
    return {};
}

}  // namespace vornu
