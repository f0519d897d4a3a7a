/*
 * Plays the update service and version store by installing canned replies on a shared fake server
 * session. The constructor serves a default updater configuration pointing at this server's index
 * and release base, plus an empty index. A release archive is streamed from disk and paired with a
 * manifest whose sha256 comes from that same file, so a checksum check of the download matches
 * unless a test swaps the manifest through serve_manifest. requests_to reads back the session's
 * request log.
 */
#include "tests/support/fake_version_store.h"

#include <stdexcept>

#include "core/sha256.h"

namespace vornu::test {

FakeVersionStore::FakeVersionStore(FakeServerSession& server) : server_(server) {
    serve_config({{"pkgIndex", server_.base_url() + "/index.json"},
                  {"url", server_.base_url() + "/versions/"}});
    serve_index({});
}

void FakeVersionStore::serve_config(const Json& config) {
    server_.set_reply("GET", "/api/v2/updater-config", {{"body", config}});
}

void FakeVersionStore::serve_index(const std::vector<std::string>& versions) {
    // Starting from Json::object() keeps an empty version list an empty object rather than null.
    Json index = Json::object();
    for (const std::string& version : versions)
        index[version] = {{"linux_x64", {{"Vornu_Node", "Vornu_Node.zip"}}}};
    server_.set_reply("GET", "/index.json", {{"body", index}});
}

std::string FakeVersionStore::release_path(const std::string& version) {
    return "/versions/" + version + "/linux_x64/Vornu_Node.zip";
}

std::string FakeVersionStore::dev_path(const std::string& version, const std::string& buildDate) {
    return "/dev/versions/" + version + "/linux_x64/Vornu_Node_" + buildDate + ".zip";
}

std::string FakeVersionStore::release_url(const std::string& version) const {
    return server_.base_url() + release_path(version);
}

void FakeVersionStore::serve_release(const std::string& version,
                                     const std::filesystem::path& archive,
                                     const std::string& buildDate) {
    server_.set_reply("GET", release_path(version), {{"bodyFile", archive.string()}});
    // The archive reply is set before hashing, so a file that cannot be read leaves that reply in
    // place with no manifest, and the throw stops the test's setup.
    auto digest = sha256_file_hex(archive);
    if (!digest) throw std::runtime_error("cannot read " + archive.string());
    // Only buildDate and sha256 go into the manifest.
    serve_manifest(version, {{"buildDate", buildDate}, {"sha256", digest.value()}});
}

void FakeVersionStore::serve_manifest(const std::string& version, const Json& manifest) {
    server_.set_reply("GET", release_path(version) + ".manifest.json", {{"body", manifest}});
}

void FakeVersionStore::serve_dev(const std::string& version, const std::string& buildDate,
                                 const std::filesystem::path& archive) {
    server_.set_reply("GET", dev_path(version, buildDate), {{"bodyFile", archive.string()}});
}

size_t FakeVersionStore::requests_to(const std::string& path) const {
    size_t count = 0;
    for (const Json& record : server_.requests()) {
        // Matches the exact path whatever the method, so a GET and a POST to one path both count.
        if (record["path"] == path) ++count;
    }
    return count;
}

}  // namespace vornu::test
