/*
 * Tests upload_file_to_server against a fake server that records multipart uploads posted to
 * /api/v2/file/upload. The fixture sets up a mapped node whose one path translator pairs the
 * server folder /srv/media with the temporary directory. That lets a local file's server path be
 * derived when the caller gives none. The tests compare the first upload's form fields, stop an
 * upload whose reply never comes, and try a local file that does not exist.
 */
#include "node/workers/item_files/upload_file_to_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "node/workers/paths/server_path_of_local_file.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

class UploadToServer : public ::testing::Test {
  protected:
    UploadToServer() {
        env.set("vornuConfig", "{}");
        config.serverURL = server.base_url();
        config.nodeType = "mapped";
        // The translator's server side is /srv/media and its node side is the temporary directory,
        // so tmp/show/a.mkv maps back to /srv/media/show/a.mkv.
        config.pathTranslators = {IpathTranslators{"/srv/media", tmp.path().string(), {}}};
        connection = *parse_server_url(config.serverURL, "k");
        server.receive_uploads("/api/v2/file/upload");
        server.set_reply("POST", "/api/v2/file/upload", Json{{"status", 200}, {"body", "ok"}});
    }
    // Waits for one request and returns its upload fields, or a null Json if none arrived, so a
    // missing upload fails the comparison instead of indexing an empty array.
    Json fields() {
        const Json requests = server.wait_for_requests(1);
        return requests.empty() ? Json() : requests[0].at("upload").at("fields");
    }

    test::EnvGuard env;
    test::TempDir tmp;
    test::FakeServerSession server;
    NodeConfig config;
    ServerConnection connection;
};

TEST_F(UploadToServer, WithoutAServerPathTheLocalPathIsTranslatedBack) {
    const auto file = tmp.write_file("show/a.mkv", "12345");
    EXPECT_EQ(server_path_of_local_file(config, file.string()), "/srv/media/show/a.mkv");
    const Status sent =
        upload_file_to_server(connection, config, file.string(), std::nullopt, "n", "w", "r", 1);
    ASSERT_TRUE(sent.ok()) << sent.error();
    // The fields come in a fixed order: file path, the size as the text "5", then the node, worker
    // and request ids as given.
    EXPECT_EQ(fields(), Json::parse(R"([["filePath","/srv/media/show/a.mkv"],["fileSize","5"],
                                         ["nodeID","n"],["workerID","w"],["reqID","r"]])"));
}

TEST_F(UploadToServer, GivenServerPathIsSentAsIs) {
    const auto file = tmp.write_file("b.mkv", "xy");
    // A given server path is sent unchanged, even though the translator would give a different
    // one; the worker and request ids may be empty.
    ASSERT_TRUE(upload_file_to_server(connection, config, file.string(), std::string("/lib/b.mkv"),
                                      "n", "", "", 1)
                    .ok());
    EXPECT_EQ(fields().at(0), Json::parse(R"(["filePath","/lib/b.mkv"])"));
}

// A kill or cancel ends an upload that waits for the server within a moment,
// and no other attempt follows.
TEST_F(UploadToServer, AStopRequestEndsTheUploadWithinAMomentAndIsNotRetried) {
    // The "hang" action keeps the server from ever answering, so only the stop callback can end
    // this upload.
    server.set_reply("POST", "/api/v2/file/upload", Json{{"action", "hang"}});
    const auto file = tmp.write_file("c.mkv", std::string(256 * 1024, 'c'));
    std::atomic<bool> stop = false;
    std::chrono::steady_clock::time_point stopped_at;
    // The stopper sets the flag only once the upload request has reached the server, so the stop
    // hits an upload already waiting on its reply; stopped_at marks that moment.
    std::thread stopper([&] {
        (void)server.wait_for_requests(1);
        stopped_at = std::chrono::steady_clock::now();
        stop = true;
    });
    const Status sent =
        upload_file_to_server(connection, config, file.string(), std::nullopt, "n", "w", "r", 5,
                              real_sleep, [&stop] { return stop.load(); });
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "the transfer was stopped on request");
    // Asked every 100 ms; two seconds leave room for a loaded machine.
    EXPECT_LT(returned - stopped_at, std::chrono::seconds(2));
    // One recorded request means no further attempt was made after the stop, even with 5 passed
    // here where the other tests pass 1.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UploadToServer, MissingFileIsTheFileSystemsErrorAndNothingIsSent) {
    const Status sent = upload_file_to_server(connection, config, tmp.path().string() + "/none",
                                              std::nullopt, "n", "w", "r", 5);
    ASSERT_FALSE(sent.ok());
    // The error is the bare system text, and the empty request list shows the missing file is
    // found before anything is sent.
    EXPECT_EQ(sent.error(), "No such file or directory");
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vornu
