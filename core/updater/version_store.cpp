/*
 * Turns a parsed version, a version store target and a module name into the address of a build
 * archive. Release addresses join the target's base, version, platform and module. Development
 * addresses first move that base onto the development path and add the build date to the file
 * name.
 */
#include "core/updater/version_store.h"

#include <fmt/format.h>

#include "core/config/env_config.h"
#include "core/trim_unicode.h"

namespace vornu {
namespace {

constexpr std::string_view kPlatform = "linux";
constexpr std::string_view kArch = "x64";
constexpr std::string_view kUpdaterModule = "Vornu_Updater";
constexpr std::string_view kKeepBuiltIn = "default";
constexpr std::string_view kReleasePath = "/versions/";
constexpr std::string_view kDevPath = "/dev/versions/";

std::string dev_versions_base(const std::string& baseUrl) {
    const std::string base = trimmed_unicode(baseUrl);
    // This fallback for an empty base must come first, because base.back() below needs at least
    // one character.
    if (base.empty()) return std::string(DEFAULT_DEV_VERSIONS_URL);
    // The development path is looked for first: "/versions/" also lies inside "/dev/versions/" and
    // would otherwise turn it into "/dev/dev/versions/".
    if (base.find(kDevPath) != std::string::npos) return base;
    if (const size_t at = base.find(kReleasePath); at != std::string::npos) {
        std::string rewritten = base;
        rewritten.replace(at, kReleasePath.size(), kDevPath);
        return rewritten;
    }
    return base + (base.back() == '/' ? "" : "/") + "dev/versions/";
}

}  // namespace

std::string get_platform_arch(const std::string& moduleName) {
    const std::string builtIn = fmt::format("{}_{}", kPlatform, kArch);
    if (moduleName != kUpdaterModule) return builtIn;
    const Json configured = get_env_config_value("platform_arch");
    if (!configured.is_string()) return builtIn;
    const auto& text = configured.get_ref<const std::string&>();
    // An empty text is treated like "default" and keeps the built-in platform.
    if (text.empty() || text == kKeepBuiltIn) return builtIn;
    return text;
}

VersionStoreTarget new_version_store_target(const std::string& moduleName) {
    return {"", get_platform_arch(moduleName)};
}

Result<std::string> build_version_download_url(const ParsedVersion& parsed,
                                               const VersionStoreTarget& target,
                                               const std::string& moduleName) {
    // The base is joined with no separator, so it must end in "/": base "B/", version "2.1",
    // platform "linux_x64" and module "M" give "B/2.1/linux_x64/M.zip".
    if (!parsed.is_dev)
        return fmt::format("{}{}/{}/{}.zip", target.base_url, parsed.version, target.platform_arch,
                           moduleName);
    const std::string buildDate = trimmed_unicode(parsed.build_date.value_or(""));
    if (buildDate.empty()) return make_error("Dev builds must include a build date");
    return fmt::format("{}{}/{}/{}_{}.zip", dev_versions_base(target.base_url), parsed.version,
                       target.platform_arch, moduleName, buildDate);
}

}  // namespace vornu
