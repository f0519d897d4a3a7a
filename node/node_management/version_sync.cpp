/*
 * Compares the node's version and build with the server's after trimming all five inputs. A
 * version difference is reported in preference to a build difference, so at most one message is
 * added, and either difference sets mismatch. The update target is the server's version unless the
 * required version starts with "dev_" in any letter case.
 */
#include "node/node_management/version_sync.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/trim_unicode.h"

namespace vornu {
namespace {

// Only ASCII letters are lowercased, and text shorter than four bytes can never match. For
// example, "DEV_x" gives "dev_" and matches, while "Dev" gives "dev" and does not.
bool starts_with_dev_prefix(const std::string& text) {
    std::string prefix = text.substr(0, 4);
    std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return prefix == "dev_";
}

}  // namespace

VersionSyncResult compare_versions(const VersionSyncInput& input) {
    const std::string nodeVersion = trimmed_unicode(input.nodeVersion);
    const std::string nodeBuild = trimmed_unicode(input.nodeBuildDate);
    const std::string serverVersion = trimmed_unicode(input.serverVersion);
    const std::string serverBuild = trimmed_unicode(input.serverBuildDate);
    const std::string required = trimmed_unicode(input.requiredVersion);

    const bool versionsEqual = nodeVersion == serverVersion;
    // Builds are compared only when both are non-empty. A node build "a" against an empty server
    // build is no difference; "a" against "b" is.
    const bool buildsDiffer =
        !nodeBuild.empty() && !serverBuild.empty() && nodeBuild != serverBuild;

    VersionSyncResult result;
    if (!versionsEqual)
        result.messages.push_back(fmt::format("Node version {} does not match Server version {}",
                                              nodeVersion, serverVersion));
    else if (buildsDiffer)
        result.messages.push_back(
            fmt::format("Node build {} does not match Server build {}", nodeBuild, serverBuild));
    result.mismatch = !versionsEqual || buildsDiffer;
    // For a required "dev_abc" with server "1.2", the target is "dev_abc". For a required "1.3",
    // or an empty one, the target is "1.2".
    result.targetVersion =
        !required.empty() && starts_with_dev_prefix(required) ? required : serverVersion;
    return result;
}

}  // namespace vornu
