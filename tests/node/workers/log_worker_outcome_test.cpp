// The worker verdict log: the record's shape and time, the insert sent in the
// background, and a refused insert logged as a warning.
#include "node/workers/log_worker_outcome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "node/configs/config_handler.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;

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
    VerdictServer v({{"status", 200}, {"body", Json::object()}, {"delayMs", 500}});
    const auto start = std::chrono::steady_clock::now();
    spawn_log_worker_outcome(v.connection, v.config, "tNq");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "returns at once";
    const Json body = Json::parse(v.server.wait_for_requests(1)[0]["body"].get<std::string>());
    const Json& data = body["data"];
    EXPECT_EQ(data["collection"], "WorkerVerdictHistoryJSONDB");
    EXPECT_EQ(data["mode"], "insert");
    EXPECT_EQ(data["docID"], data["obj"]["_id"]);
    EXPECT_EQ(data["obj"]["t"], "tNq");
    // The detached thread is never joined: let it receive its reply before
    // the test program ends under it.
    std::this_thread::sleep_for(1s);
}

TEST(SpawnLogWorkerOutcome, RefusedInsertIsAWarning) {
    VerdictServer v({{"status", 200}, {"body", {{"error", "read only"}}}});
    spawn_log_worker_outcome(v.connection, v.config, "tErr");
    const std::string line = "WARN Failed to log worker outcome tErr: read only";
    for (int i = 0; i < 200 && v.log.count(line) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(v.log.count(line), 1u);
    std::this_thread::sleep_for(200ms);  // the detached thread finishes after its line
}

}  // namespace
}  // namespace vornu
