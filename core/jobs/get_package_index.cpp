/*
 * Reads the updater configuration's index address, turns the fetched index document into nested
 * ordered maps, and picks the version to install by scanning those maps with lists_build.
 */
#include "core/jobs/get_package_index.h"

#include <cstdint>
#include <utility>

#include "core/trim_unicode.h"
#include "core/updater/version_number.h"

namespace vornu {
namespace {

bool lists_build(const PackageIndex::value_type& entry, const std::string& platform,
                 const std::string& module) {
    // True only when this version lists the platform and that platform lists the module; the
    // module's own text is never looked at.
    const auto platformEntry = entry.second.find(platform);
    return platformEntry != entry.second.end() && platformEntry->second.contains(module);
}

}  // namespace

Result<PackageIndex> package_index_from_json(const Json& document) {
    try {
        return document.get<PackageIndex>();
    } catch (const Json::exception& failure) {
        return make_error(failure.what());
    }
}

Result<std::string> read_pkg_index(const Json& updaterConfig) {
    if (updaterConfig.is_object()) {
        const auto found = updaterConfig.find("pkgIndex");
        if (found != updaterConfig.end() && found->is_string()) {
            const auto& text = found->get_ref<const std::string&>();
            if (!trim_unicode_space(text).empty()) return text;
        }
    }
    return make_error("Updater config did not include pkgIndex");
}

std::optional<std::string> resolve_target_version(PackageIndex index, const std::string& platform,
                                                  const std::string& module,
                                                  const std::string& requested) {
    if (requested.empty()) return std::nullopt;
    // An empty request returns before the index is scanned, and any other request that is not
    // "latest" comes back even when the index does not list it.
    if (requested != LATEST_VERSION) return requested;

    std::optional<std::pair<int64_t, std::string>> best;
    for (const auto& entry : index) {
        if (!lists_build(entry, platform, module)) continue;
        const int64_t number = version_to_number(entry.first);
        // The >= test lets each later candidate with an equal number replace the kept one, and the
        // map is walked in ascending byte order of its keys.
        if (!best || number >= best->first) best = {number, entry.first};
    }
    if (!best) return std::nullopt;
    return best->second;
}

}  // namespace vornu
