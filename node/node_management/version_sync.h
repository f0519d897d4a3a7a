// Comparing the node's build with the server's, and choosing the update target.
//
// The versions must be equal (after trimming); when both sides know their
// build date, the dates must be equal too. The target of an update is the
// server's version, unless the server requires a development build ("dev_...").
// Pure, any thread.
#pragma once

#include <string>
#include <vector>

namespace vornu {

struct VersionSyncInput {
    std::string nodeVersion;
    std::string nodeBuildDate;
    std::string serverVersion;
    std::string serverBuildDate;
    std::string requiredVersion;
};

struct VersionSyncResult {
    std::string targetVersion;
    std::vector<std::string> messages;  // at most one
    bool mismatch = false;

    bool operator==(const VersionSyncResult&) const = default;
};

VersionSyncResult compare_versions(const VersionSyncInput& input);

}  // namespace vornu
