// The update service and the version store, played by a fake server session.
//
// The updater configuration names the package index and the release base
// "<server>/versions/"; release archives lie at
// "/versions/{version}/linux_x64/Vornu_Node.zip" beside their manifest
// "Vornu_Node.zip.manifest.json", development archives at
// "/dev/versions/{version}/linux_x64/Vornu_Node_{buildDate}.zip". Archives
// are streamed from disk (`bodyFile`). Any reply can be replaced per path.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "tests/support/fake_server.h"

namespace vornu::test {

class FakeVersionStore {
  public:
    explicit FakeVersionStore(FakeServerSession& server);

    // The update service's address, as the update check takes it.
    std::string service_url() const { return server_.base_url(); }

    // {pkgIndex: "<server>/index.json", url: "<server>/versions/"} unless replaced.
    void serve_config(const Json& config);
    // {version: {"linux_x64": {"Vornu_Node": "..."}}} for each of `versions`.
    void serve_index(const std::vector<std::string>& versions);

    static std::string release_path(const std::string& version);
    static std::string dev_path(const std::string& version, const std::string& buildDate);
    std::string release_url(const std::string& version) const;

    // The archive file with its manifest {buildDate, sha256 of the file}.
    void serve_release(const std::string& version, const std::filesystem::path& archive,
                       const std::string& buildDate);
    void serve_manifest(const std::string& version, const Json& manifest);
    void serve_dev(const std::string& version, const std::string& buildDate,
                   const std::filesystem::path& archive);

    // How many requests reached `path`.
    size_t requests_to(const std::string& path) const;

  private:
    FakeServerSession& server_;
};

}  // namespace vornu::test
