/*
 * Checks that commands the fake server emits on the "/node" socket namespace reach the node's real
 * socket handlers and dispatcher, and come back as response events, uploads and log lines. The
 * fixture builds an unmapped node whose cache folder is what the server calls "/media". connect()
 * copies the fixture's services into the dispatch callback, so a test must replace any service
 * before calling it. Each test then emits commands and reads the results from the server's socket
 * records, the server's HTTP requests and the captured log. Several commands run on their own
 * threads, so answers are matched by content or sorted instead of read in arrival order.
 */
#include "node/node_management/command_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/file_scanner/scan_individual_file.h"
#include "core/file_scanner/scan_settings.h"
#include "node/node_management/socket_events.h"
#include "node/node_management/socket_link_state.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fixture records uploads sent to this path and answers them with status 200. uploads()
// filters the server's requests by this same path.
constexpr const char* kUploadPath = "/api/v2/file/upload";

// A file of 100000 bytes (i % 251) and its SHA-256.
std::string patterned_bytes() {
    // Each byte is its index mod 251. For example, byte 250 is 250, byte 251 is 0 and byte 252 is
    // 1.
    std::string bytes(100000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}
// This digest is compared with the sha256 that the fake server computed for the uploaded file.
constexpr const char* kPatternedSha256 =
    "cd2df694e424bc7968cc37f47751019e5ca0cd1bdf2e479ea537c3a1c32ee1aa";

// An unmapped node whose socket client carries the real event handlers and
// the real dispatcher (with the test's services) to the test's fake server.
// The server's "/media" is the node's cache folder.
class CommandsOverSocket : public ::testing::Test {
  protected:
    CommandsOverSocket() {
        // These environment variables are set or cleared through the guard before any node object
        // is built.
        env.set("vornuConfig", "{}");
        env.unset("executedByTray");
        env.unset("verboseLogs");
        // The cache folder must exist before tests write into it or create links under it. For
        // example, the symlinks under cache/ in the escape test depend on this.
        fs::create_directories(cache());
        config.nodeID = "node-1";
        config.serverURL = server.base_url();
        config.apiKey = "key-9";
        config.nodeType = "unmapped";
        config.unmappedNodeCache = cache();
        // Server paths under "/media" map into the cache. For example, "/media/show/ep 1.mkv"
        // becomes "<tmp>/cache/show/ep 1.mkv".
        config.pathTranslators = {IpathTranslators{"/media", cache(), {}}};
        auto connection = parse_server_url(config.serverURL, config.apiKey);
        // The connection logs to the captured logger, so its lines are also counted by log.
        connection->logger = log.logger();
        context = new_node_context(*connection, config, {}, log.logger(),
                                   share_run_state(new_node_run_state(config, {})), {}, false);
        services = default_command_action_services();
        server.receive_uploads(kUploadPath);
        server.set_reply("POST", kUploadPath, Json{{"status", 200}, {"body", "ok"}});
    }
    // client is set only by connect(), so tests that never connect skip the disconnect.
    ~CommandsOverSocket() override {
        if (client) client->disconnect();
    }

    void connect() {
        SocketClientOptions options;
        options.server = *parse_server_address(server.base_url());
        options.nsp = "/node";
        client = std::make_unique<SocketClient>(options);
        // The services are copied here. Changing the fixture's services after connect() does not
        // reach the dispatcher.
        const CommandActionServices given = services;
        register_socket_handlers(
            *client, context, make_link_flags(), make_reconnect_delay(),
            [](const NodeContext&) { return Status{}; },
            [given](const NodeContext& c, std::string_view action, const SocketPayload& payload,
                    const SocketHandle& socket) {
                dispatch_socket_command(c, action, payload, socket, given);
            });
        // An ASSERT inside a helper only returns from connect(). The failure is still recorded for
        // the test.
        ASSERT_TRUE(client->connect().ok());
        // This waits up to 20 s for exactly one connection record, so every test emits only after
        // the server has seen the node join.
        ASSERT_EQ(server.node_socket_records("connection", 1, 20s).size(), 1u);
    }

    // The arguments of every event named `name` the node emitted so far.
    Json events_named(const std::string& name) {
        Json out = Json::array();
        for (const auto& record : server.node_socket_records("event"))
            if (record.at("event") == name) out.push_back(record.at("args"));
        return out;
    }
    // Waits for `count` events named `name`.
    Json wait_events(const std::string& name, size_t count = 1) {
        // The poll's result is not checked here. If too few events arrive, the shorter array fails
        // the caller's comparison instead.
        test::poll_until([&] { return events_named(name).size() >= count; });
        return events_named(name);
    }
    Json uploads() {
        Json out = Json::array();
        for (const auto& record : server.requests())
            if (record.at("path") == kUploadPath) out.push_back(record);
        return out;
    }

    std::string cache() const { return (tmp.path() / "cache").string(); }

    test::EnvGuard env;
    test::TempDir tmp;
    test::LogCapture log;
    test::FakeServerSession server;
    NodeConfig config;
    NodeContext context;
    CommandActionServices services;
    std::unique_ptr<SocketClient> client;
};

// A command without priorityFileId is answered with success false and its runId. A command with no
// runId at all is only logged.
TEST_F(CommandsOverSocket, AutomationWithoutPriorityFileIsRefusedOnTheWire) {
    connect();
    server.emit_to_node("/api/v2/run-automation", Json::parse(R"([{"runId":"run-7"}])"));
    EXPECT_EQ(wait_events("/api/v2/run-automation-response"),
              Json::parse(R"([[{"runId":"run-7","success":false}]])"));
    EXPECT_EQ(log.count("WARN Node automation command missing priorityFileId: runId=run-7"), 1u);
    // Without a runId nothing is sent.
    server.emit_to_node("/api/v2/run-automation", Json::parse(R"([{"priorityFileId":""}])"));
    // The key spelled run_id is read as the run id too: its answer carries runId run-8.
    server.emit_to_node("/api/v2/run-automation", Json::parse(R"([{"run_id":"run-8"}])"));
    EXPECT_EQ(wait_events("/api/v2/run-automation-response", 2),
              Json::parse(R"([[{"runId":"run-7","success":false}],
                              [{"runId":"run-8","success":false}]])"));
    // The command without a runId answers nothing and runs on its own thread:
    // its line may come after run-8's answer.
    const std::string no_run_id = "WARN Node automation command missing priorityFileId: runId=";
    // The line is polled for, not read at once, because that command's thread may still be
    // running.
    EXPECT_TRUE(test::poll_until([&] { return log.count(no_run_id) > 0; }));
    EXPECT_EQ(log.count(no_run_id), 1u);
}

// The real scanner receives a file with no file.file and fails. The answer carries the error, plus
// requestID only when the command gave one. The command's key requestId comes back as requestID.
TEST_F(CommandsOverSocket, ScanFailureAnswersWithRequestIdAndError) {
    // The worker scan entry stands in for the server-side scan, so the
    // message is the scanner's own.
    services.scan_file = [](const NodeContext& c,
                            const ScanIndividualFileRequest& request) -> Result<Json> {
        return scan_individual_file(
            request.file,
            scan_settings_with_verbose(request.resBoundaries, request.verboseLogs,
                                       request.librarySettings),
            request.scanTypes, ScanContext{c.paths, c.logger});
    };
    connect();
    server.emit_to_node("/api/v2/scan-individual-file",
                        Json::parse(R"([{"requestId":"scan-1","file":{"_id":"x"}}])"));
    server.emit_to_node("/api/v2/scan-individual-file", Json::parse(R"([{"file":{}}])"));
    // Each command runs on its own thread: the answers may come in either order.
    Json answers = wait_events("/api/v2/scan-individual-file-response", 2);
    // Sorting by dumped text fixes the order. "[{\"error\"" sorts before "[{\"requestID\"" because
    // 'e' < 'r'.
    std::sort(answers.begin(), answers.end(),
              [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
    EXPECT_EQ(answers, Json::parse(R"([[{"error":"file.file is required"}],
                                       [{"requestID":"scan-1","error":"file.file is required"}]])"));
}

// The command's requestID replaces the one already in the scan record, here "old" becomes "r2".
// The other fields pass through unchanged.
TEST_F(CommandsOverSocket, ScanRecordGetsTheRequestIdLast) {
    services.scan_file = [](const NodeContext&, const ScanIndividualFileRequest&) -> Result<Json> {
        return Json::parse(R"({"_id":"/media/a.mkv","requestID":"old","size":3})");
    };
    connect();
    server.emit_to_node("/api/v2/scan-individual-file", Json::parse(R"([{"requestID":"r2"}])"));
    EXPECT_EQ(wait_events("/api/v2/scan-individual-file-response"),
              Json::parse(R"([[{"_id":"/media/a.mkv","requestID":"r2","size":3}]])"));
    // Without a requestID the record goes as it is.
    server.emit_to_node("/api/v2/scan-individual-file", Json::parse(R"([{"requestID":5}])"));
    EXPECT_EQ(wait_events("/api/v2/scan-individual-file-response", 2).at(1),
              Json::parse(R"([{"_id":"/media/a.mkv","requestID":"old","size":3}])"));
}

// A path that translates into the cache is answered true, then the file is sent as one multipart
// upload. The fields come in this order, and fileSize is a decimal string.
TEST_F(CommandsOverSocket, SyncFileInsideTheCacheAnswersTrueThenUploadsIt) {
    const std::string bytes = patterned_bytes();
    tmp.write_file("cache/show/ep 1.mkv", bytes);
    connect();
    server.emit_to_node("/api/v2/sync-file", Json::parse(R"([{"filePath":"/media/show/ep 1.mkv",
        "nodeID":"node-1","workerID":"w-3","reqID":"req-5"}])"));
    EXPECT_EQ(wait_events("/api/v2/sync-file-response"),
              Json::parse(R"([[{"reqID":"req-5","response":true}]])"));
    // The awaited requests are only used as the failure message if the upload count is wrong.
    const Json requests = server.wait_for_requests(1, 20s);
    ASSERT_EQ(uploads().size(), 1u) << requests.dump();
    const Json upload = uploads()[0].at("upload");
    EXPECT_EQ(upload.at("complete"), true);
    EXPECT_EQ(upload.at("fields"),
              Json::parse(R"([["filePath","/media/show/ep 1.mkv"],["fileSize","100000"],
                              ["nodeID","node-1"],["workerID","w-3"],["reqID","req-5"]])"));
    ASSERT_EQ(upload.at("files").size(), 1u);
    EXPECT_EQ(upload.at("files")[0].at("size"), 100000);
    EXPECT_EQ(upload.at("files")[0].at("sha256"), kPatternedSha256);
    EXPECT_EQ(test::recorded_header_values(uploads()[0], "x-api-key"),
              std::vector<std::string>{"key-9"});
}

// Every path here either lies outside the cache after translation and ".." resolution, or reaches
// outside it through a link. Each one must be answered false, with no request sent and no log line
// written.
TEST_F(CommandsOverSocket, SyncFileOutsideTheCacheOrEscapingItAnswersFalseAndSendsNothing) {
    tmp.write_file("outside/secret.txt", "secret");
    tmp.write_file("cache2/file.txt", "sibling");
    tmp.write_file("CACHE/file.txt", "other case");
    // The links sit inside the cache folder, which the fixture created, but point outside it.
    fs::create_symlink(tmp.path() / "outside/secret.txt", tmp.path() / "cache/link.txt");
    fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "cache/dir-link");
    const std::string root = tmp.path().string();
    const std::vector<std::string> paths = {
        root + "/outside/secret.txt",           // outside, untranslated
        "/media/../outside/secret.txt",         // ".." out of the cache
        "/media/sub/../../outside/secret.txt",  // deeper ".."
        root + "/cache2/file.txt",              // shares the cache's text prefix
        root + "/CACHE/file.txt",               // other letter case
        "/media/link.txt",                      // a link inside to a file outside
        "/media/dir-link/secret.txt",           // through a linked folder
    };
    connect();
    for (size_t i = 0; i < paths.size(); ++i) {
        server.emit_to_node(
            "/api/v2/sync-file",
            Json::array({Json{{"filePath", paths[i]}, {"reqID", "r" + std::to_string(i)}}}));
    }
    // Each dispatch has its own thread, so the answers come in any order.
    std::map<std::string, Json> replies;
    for (const auto& args : wait_events("/api/v2/sync-file-response", paths.size()))
        replies[args.at(0).value("reqID", "")] = args.at(0).at("response");
    // An equal size means every reqID r0..r6 was answered exactly once.
    ASSERT_EQ(replies.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(replies["r" + std::to_string(i)], false) << paths[i];
    // The pause gives a wrongly started upload time to arrive before the empty check.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(server.requests().empty()) << server.requests().dump();
    // Unlike a missing file, a refused path writes no log line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(CommandsOverSocket, SyncFileMissingFromTheCacheAnswersFalseAndSaysSo) {
    connect();
    // A numeric reqID is answered as "". The log quotes the translated cache path, not the
    // "/media" one.
    server.emit_to_node("/api/v2/sync-file",
                        Json::parse(R"([{"filePath":"/media/gone.mkv","reqID":7}])"));
    EXPECT_EQ(wait_events("/api/v2/sync-file-response"),
              Json::parse(R"([[{"reqID":"","response":false}]])"));
    EXPECT_EQ(log.count("INFO File not found: \"" + cache() + "/gone.mkv\""), 1u);
}

TEST_F(CommandsOverSocket, EmptyCacheSettingRefusesEveryPath) {
    tmp.write_file("cache/here.txt", "x");
    // The setting is cleared on the context before connect() hands the context to the handlers.
    // With an empty cache setting, even a file that exists in the folder is refused.
    context.config.unmappedNodeCache = "";
    connect();
    server.emit_to_node("/api/v2/sync-file",
                        Json::parse(R"([{"filePath":"/media/here.txt","reqID":"r"}])"));
    EXPECT_EQ(wait_events("/api/v2/sync-file-response"),
              Json::parse(R"([[{"reqID":"r","response":false}]])"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(uploads().empty());
}

TEST_F(CommandsOverSocket, KillAndCancelAreAcknowledgedAfterTheirStopRequest) {
    connect();
    // The kill command's key is workerId, while the cancel command's key is workerID. Each one is
    // answered [200].
    server.emit_to_node("/api/v2/kill-worker", Json::parse(R"([{"workerId":"w-1"}])"));
    server.emit_to_node("/api/v2/cancel-worker-item",
                        Json::parse(R"([{"workerID":"w-2","cause":"user"}])"));
    EXPECT_EQ(wait_events("/api/v2/kill-worker-response"), Json::parse("[[200]]"));
    EXPECT_EQ(wait_events("/api/v2/cancel-worker-item-response"), Json::parse("[[200]]"));
    // Both lines were written before the acknowledgement left (the handler
    // runs the dispatch first); no worker exists, so nothing else happens.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO Node kill worker command received: w-1",
                               "INFO Node cancel worker item command received: w-2, cause: user"}));
}

}  // namespace
}  // namespace vornu
