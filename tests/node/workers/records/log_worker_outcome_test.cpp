// The worker verdict log: the record's shape and time, the insert sent in the
// background, and a refused insert logged as a warning.
#include "node/workers/records/log_worker_outcome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>

#include "node/configs/config_handler.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

long thread_count() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
}

// The insert runs on a detached thread that is never joined: the test waits
// for it to leave before the program ends under it.
void wait_for_the_detached_thread(long threads_before) {
    EXPECT_TRUE(test::poll_until([&] { return thread_count() <= threads_before; }));
}

TEST(WorkerVerdictRecord, IdCharactersAndCreationSecondRoundedUp) {
    const uint64_t noon = 1765540800000;  // a whole second
    EXPECT_EQ(build_worker_verdict_record("tSuc", noon)["c"], noon / 1000);
    EXPECT_EQ(build_worker_verdict_record("tSuc", noon + 1)["c"], noon / 1000 + 1);
    EXPECT_EQ(build_worker_verdict_record("x", 0)["c"], 0);
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        const Json record = build_worker_verdict_record("hErr", noon);
        EXPECT_EQ(json_dump_compact(record).find(R"({"_id":")"), 0u);
        const std::string id = record["_id"];
        ASSERT_EQ(id.size(), 7u);
        for (char c : id)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
        EXPECT_EQ(record["t"], "hErr");
        ids.insert(id);
    }
    EXPECT_GT(ids.size(), 190u) << "ids are drawn at random";
}

struct VerdictServer {
    test::FakeServerSession server;
    test::LogCapture log;
    ServerConnection connection;
    NodeConfig config;

    explicit VerdictServer(const Json& reply) {
        server.set_reply("POST", "/api/v2/cruddb", reply);
        connection = *parse_server_url(server.base_url(), "key");
        connection.logger = log.logger();
    }
};

TEST(SpawnLogWorkerOutcome, InsertsTheRecordWithoutWaiting) {
    // The reply comes long after the call could have returned on any machine.
    VerdictServer v({{"status", 200}, {"body", Json::object()}, {"delayMs", 5000}});
    const long threads_before = thread_count();
    const auto start = std::chrono::steady_clock::now();
    spawn_log_worker_outcome(v.connection, v.config, "tNq");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "returns at once";
    const Json body = Json::parse(v.server.wait_for_requests(1)[0]["body"].get<std::string>());
    const Json& data = body["data"];
    EXPECT_EQ(data["collection"], "WorkerVerdictHistoryJSONDB");
    EXPECT_EQ(data["mode"], "insert");
    EXPECT_EQ(data["docID"], data["obj"]["_id"]);
    EXPECT_EQ(data["obj"]["t"], "tNq");
    wait_for_the_detached_thread(threads_before);
}

TEST(SpawnLogWorkerOutcome, RefusedInsertIsAWarning) {
    VerdictServer v({{"status", 200}, {"body", {{"error", "read only"}}}});
    const long threads_before = thread_count();
    spawn_log_worker_outcome(v.connection, v.config, "tErr");
    const std::string line = "WARN Failed to log worker outcome tErr: read only";
    EXPECT_TRUE(test::poll_until([&] { return v.log.count(line) > 0; }));
    wait_for_the_detached_thread(threads_before);
    EXPECT_EQ(v.log.count(line), 1u);
}

}  // namespace
}  // namespace vornu
