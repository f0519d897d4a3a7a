/*
 * Exercises the relay that reports a node's state to the server. A worker log over the limit is
 * cut by characters into a head, a marker and a tail. Each worker entry then loses its process
 * field and, when it has a log, is reordered with workerLog last. build_node_relay_payload gathers
 * the node id, resource stats, the cut workers and stored process info under data, and
 * send_node_relay_update posts that and turns the reply into delivered and not-registered flags. A
 * fake server and a log capture stand in for the network and the logger.
 */
#include "node/node_management/update_node_relay.h"

#include <unistd.h>

#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "core/proc_info/proc_info_tracker.h"
#include "tests/support/closed_port.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using test::FakeServerSession;
using test::LogCapture;

// Key order of a worker status as these helpers build it; workerLog sits before CLIType here and
// estSize comes last, so the relay's reordering is visible.
const std::vector<std::string> kStatusKeys = {"_id",
                                              "workerType",
                                              "created",
                                              "idle",
                                              "isFlowWorker",
                                              "bypassWorkerLimits",
                                              "workDir",
                                              "sourcefileSizeInGbytes",
                                              "originalfileSizeInGbytes",
                                              "preset",
                                              "file",
                                              "percentage",
                                              "fps",
                                              "ETA",
                                              "status",
                                              "statusTs",
                                              "job",
                                              "workerLog",
                                              "CLIType",
                                              "outputFileSizeInGbytes",
                                              "estSize"};

// Every key gets the value key plus "-v", except _id, which takes the id, and workerLog, which
// takes the given log; that log may also be null or a number.
Json worker_status(const std::string& id, Json log) {
    Json status = Json::object();
    for (const auto& key : kStatusKeys)
        status[key] = key == "_id" ? Json(id) : Json(key + "-v");
    status["workerLog"] = std::move(log);
    return status;
}

// Keys in object order; the comparisons below rely on Json keeping insertion order, so they check
// order as well as names.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// Characters of one, two, three and four bytes in turn, so a cut in the
// wrong place shows.
std::vector<std::string> mixed_characters(size_t count) {
    static const char* const kinds[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xAC"};
    std::vector<std::string> chars;
    for (size_t i = 0; i < count; ++i)
        chars.emplace_back(kinds[(i * 7 + i / 3) % 4]);
    return chars;
}

// Concatenates the characters from index from up to, but not including, index to.
std::string join(const std::vector<std::string>& chars, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i)
        out += chars[i];
    return out;
}

TEST(RelayWorkerLogs, CutKeepsHeadMarkerAndTailByCharacters) {
    // With the 100000-character limit implied by the next checks, a head of 20000 and a tail of
    // 79922 leave 78 for the marker, so a cut text is exactly the limit long.
    EXPECT_EQ(RELAY_LOG_HEAD + RELAY_LOG_CUT_MARKER.size() + RELAY_LOG_TAIL, RELAY_LOG_LIMIT);

    const auto exact = mixed_characters(100000);
    // Exactly 100000 characters, many of them several bytes long, pass untouched, so the limit
    // counts characters rather than bytes.
    EXPECT_EQ(cut_worker_log_text(join(exact, 0, exact.size())), join(exact, 0, exact.size()));

    const auto over = mixed_characters(100001);
    const std::string cut = cut_worker_log_text(join(over, 0, over.size()));
    // One over: characters 0 to 19999, then the marker, then the last 79922, starting at index
    // 20079; the 79 characters in between are dropped.
    EXPECT_EQ(cut, join(over, 0, 20000) + std::string(RELAY_LOG_CUT_MARKER) +
                       join(over, 100001 - 79922, 100001));

    // 60000 three-byte characters are 180000 bytes but no cut.
    std::string euros;
    for (int i = 0; i < 60000; ++i)
        euros += "\xE2\x82\xAC";
    EXPECT_EQ(cut_worker_log_text(euros), euros);
}

TEST(RelayWorkerLogs, EntriesLoseProcessAndEndWithWorkerLog) {
    // Entry a is a plain status, b has a null log and a process field, c has no log at all, and d
    // is not an object.
    Json snapshot = Json::object();
    snapshot["a"] = worker_status("a", "short log");
    snapshot["b"] = worker_status("b", nullptr);
    snapshot["b"]["process"] = {{"pid", 5}};  // appended last, as a stray key would be
    snapshot["c"] = worker_status("c", 5);
    json_object_remove(snapshot["c"], "workerLog");
    snapshot["c"]["process"] = 1;
    snapshot["d"] = "not an object";

    Json relay = cut_worker_logs_for_relay(snapshot);
    // Worker ids keep their order, and the non-object entry stays in its place.
    EXPECT_EQ(keys_of(relay), (std::vector<std::string>{"a", "b", "c", "d"}));
    // Compared with kStatusKeys, estSize moves up behind job and workerLog moves to the end;
    // CLIType and outputFileSizeInGbytes keep their order.
    const std::vector<std::string> relay_order = {"_id",
                                                  "workerType",
                                                  "created",
                                                  "idle",
                                                  "isFlowWorker",
                                                  "bypassWorkerLimits",
                                                  "workDir",
                                                  "sourcefileSizeInGbytes",
                                                  "originalfileSizeInGbytes",
                                                  "preset",
                                                  "file",
                                                  "percentage",
                                                  "fps",
                                                  "ETA",
                                                  "status",
                                                  "statusTs",
                                                  "job",
                                                  "estSize",
                                                  "CLIType",
                                                  "outputFileSizeInGbytes",
                                                  "workerLog"};
    EXPECT_EQ(keys_of(relay["a"]), relay_order);
    EXPECT_EQ(relay["a"]["workerLog"], "short log");
    EXPECT_EQ(keys_of(relay["b"]), relay_order);
    // A null log stays null but is still moved to the end.
    EXPECT_TRUE(relay["b"]["workerLog"].is_null());
    // Without workerLog only `process` goes (its place taken by the last key).
    Json expected_c = snapshot["c"];
    json_object_remove(expected_c, "process");
    EXPECT_EQ(keys_of(relay["c"]), keys_of(expected_c));
    EXPECT_EQ(relay["d"], "not an object");

    // A snapshot that is not an object gives an empty object rather than being passed on.
    EXPECT_EQ(cut_worker_logs_for_relay(Json::array({1})), Json::object());
}

// The relay writes each worker with its log cut while the worker's lock is
// held; the server must get exactly what cutting the whole status gave.
TEST(RelayWorkerLogs, TheFormWrittenUnderTheWorkersLockIsTheCutOfTheWholeStatus) {
    // 500 spare characters let the cases reach past the limit.
    const std::vector<std::string> chars = mixed_characters(RELAY_LOG_LIMIT + 500);
    const std::string cases[] = {
        "",
        "short log",
        join(chars, 0, RELAY_LOG_LIMIT),      // at the limit: kept whole
        join(chars, 0, RELAY_LOG_LIMIT + 1),  // one over: cut
        join(chars, 0, chars.size()),
    };
    for (const auto& log : cases) {
        // Each case gets a fresh state, so only the log differs between runs.
        WorkerRuntimeState state = new_worker_runtime_state("w1", "transcodecpu", "", false, false);
        state.workerLog = log;
        state.percentage = 42.5;
        Json whole = Json::object();
        whole["w1"] = worker_state_to_json(state);
        const Json written = relay_worker_status(state);
        // Comparing compact dumps makes key order count, not only the keys and values.
        EXPECT_EQ(json_dump_compact(written),
                  json_dump_compact(cut_worker_logs_for_relay(whole)["w1"]))
            << log.size();
        // Cutting it again changes nothing.
        Json again = Json::object();
        again["w1"] = written;
        // The cut output is already in relay order and within the limit, so a second pass returns
        // it unchanged.
        EXPECT_EQ(cut_worker_logs_for_relay(again)["w1"], written) << log.size();
    }
}

TEST(RelayPayload, DataHoldsNodeStatsWorkersAndProcessesInOrder) {
    // Two process records are stored; the processes object below lists them as "1000" then "999",
    // the reverse of the order they were stored in.
    store_proc_info(IprocInfo{1, 999, "/x", "/x", 1, {}, Json::object()});
    store_proc_info(IprocInfo{1, 1000, "/y", "/y", 1, {}, Json::object()});
    NodeConfig config;
    config.nodeID = "node-7";
    CpuTimeSample sample;
    std::string long_log;
    // 150000 two-byte characters are half again over the limit, so the relayed log must carry the
    // cut marker.
    for (int i = 0; i < 150000; ++i)
        long_log += "\xC3\xA9";
    int snapshots = 0;
    // The start time lies 11.5 s back and uptime is reported as 12, so the seconds are not
    // truncated to 11. The counter shows that the workers are read once per payload.
    RelayRunStateView view{std::chrono::steady_clock::now() - 11500ms, sample, [&](const Logger&) {
                               ++snapshots;
                               Json workers = Json::object();
                               workers["w1"] = worker_status("w1", long_log);
                               return workers;
                           }};
    SystemUsageSource usage;
    // A no-op sleep keeps the usage reading from waiting.
    usage.sleep = [](std::chrono::milliseconds) {};
    LogCapture log;
    Json payload = build_node_relay_payload(config, view, log.logger(), usage);

    EXPECT_EQ(keys_of(payload), std::vector<std::string>{"data"});
    EXPECT_EQ(keys_of(payload["data"]),
              (std::vector<std::string>{"nodeID", "resStats", "workers", "processes"}));
    EXPECT_EQ(payload["data"]["nodeID"], "node-7");
    EXPECT_EQ(keys_of(payload["data"]["resStats"]), (std::vector<std::string>{"process", "os"}));
    EXPECT_EQ(payload["data"]["resStats"]["process"]["uptime"], 12);
    // The CPU sample handed in through the view is filled during the build.
    EXPECT_TRUE(sample.taken);
    EXPECT_EQ(snapshots, 1);
    const std::string cut = payload["data"]["workers"]["w1"]["workerLog"];
    EXPECT_NE(cut.find("[Vornu] Middle of live worker output was pruned"), std::string::npos);
    EXPECT_EQ(keys_of(payload["data"]["processes"]), (std::vector<std::string>{"1000", "999"}));

    // No workers: an empty object.
    view.snapshot_workers = [](const Logger&) { return Json::object(); };
    EXPECT_EQ(build_node_relay_payload(config, view, log.logger(), usage)["data"]["workers"],
              Json::object());
}

class RelaySendTest : public ::testing::Test {
  protected:
    ServerConnection connection_to(const std::string& url) {
        auto parsed = parse_server_url(url, "key");
        EXPECT_TRUE(parsed.ok());
        return *parsed;
    }

    const Json payload = {{"data", {{"nodeID", "n"}, {"workers", Json::object()}}}};
    LogCapture log;
};

// delivered is set for each 2xx status shown, whatever the body. notRegistered is set only for
// status 400 with the error-code header equal to NODE_NOT_REGISTERED; the header name matches in
// any case, but the value must match exactly. A 401 or 500 with that header gives neither flag.
TEST_F(RelaySendTest, RepliesGiveDeliveredOrNotRegistered) {
    struct Case {
        const char* name;
        Json reply;
        NodeRelayResult result;
    };
    auto with_code = [](int status, const char* name, const char* value) {
        return Json{{"status", status},
                    {"headers", Json::array({Json::array({name, value})})},
                    {"body", "{}"}};
    };
    const std::vector<Case> cases = {
        {"204", {{"status", 204}}, {true, false}},
        {"200", {{"status", 200}, {"body", "anything"}}, {true, false}},
        {"400 named unregistered",
         with_code(400, "X-VORNU-ERROR-CODE", "NODE_NOT_REGISTERED"),
         {false, true}},
        {"value in lower case",
         with_code(400, "x-vornu-error-code", "node_not_registered"),
         {false, false}},
        {"longer value",
         with_code(400, "x-vornu-error-code", "NODE_NOT_REGISTERED_YET"),
         {false, false}},
        {"400 without header", {{"status", 400}}, {false, false}},
        {"401 with header",
         with_code(401, "x-vornu-error-code", "NODE_NOT_REGISTERED"),
         {false, false}},
        {"500 with header",
         with_code(500, "x-vornu-error-code", "NODE_NOT_REGISTERED"),
         {false, false}},
    };
    for (const auto& c : cases) {
        FakeServerSession server;
        server.set_reply("POST", NODE_RELAY_PATH, c.reply);
        NodeRelayResult result =
            send_node_relay_update(connection_to(server.base_url()), payload, log.logger());
        EXPECT_EQ(result.delivered, c.result.delivered) << c.name;
        EXPECT_EQ(result.notRegistered, c.result.notRegistered) << c.name;
        // Whatever the reply, the request body is the compact dump of the payload.
        Json record = server.requests().at(0);
        EXPECT_EQ(record["body"], json_dump_compact(payload)) << c.name;
    }
}

// When the error-code header appears twice, with names that differ only in case, the first value
// decides, so the later NODE_NOT_REGISTERED is ignored.
TEST_F(RelaySendTest, OnlyTheFirstErrorCodeHeaderCounts) {
    FakeServerSession server;
    server.set_reply(
        "POST", NODE_RELAY_PATH,
        {{"status", 400},
         {"headers", Json::array({Json::array({"x-vornu-error-code", "OTHER"}),
                                  Json::array({"X-Vornu-Error-Code", "NODE_NOT_REGISTERED"})})}});
    EXPECT_FALSE(send_node_relay_update(connection_to(server.base_url()), payload, log.logger())
                     .notRegistered);
}

TEST_F(RelaySendTest, FailedStatusLogsTheElapsedTimeAndTheRequestError) {
    FakeServerSession server;
    server.set_reply("POST", NODE_RELAY_PATH, {{"status", 400}});
    Json unicode_payload = payload;
    unicode_payload["data"]["nodeID"] = "n\xC3\xA9";  // 2 bytes, 1 UTF-16 unit
    send_node_relay_update(connection_to(server.base_url()), unicode_payload, log.logger());
    // Size in bytes of the body that was sent.
    const size_t bytes = json_dump_compact(unicode_payload).size();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex("DEBUG Updating server response error:[0-9]+ms")))
        << lines[0];
    // contentLength is the byte count and dataLength the count of UTF-16 units, one less here
    // because the two-byte character is a single unit; the logged timeout is 30000.
    EXPECT_EQ(lines[1], "ERROR AxiosError: Request failed with status code 400, status=400, POST " +
                            server.base_url() +
                            "/api/v2/update-node-relay, timeout=30000, contentLength=" +
                            std::to_string(bytes) + ", dataLength=" + std::to_string(bytes - 1));
}

TEST_F(RelaySendTest, NoReplyGivesNeitherAndLogsThePostError) {
    // A closed port refuses the connection, so the post fails before any reply.
    test::ClosedPort closed;
    NodeRelayResult result =
        send_node_relay_update(connection_to(closed.base_url()), payload, log.logger());
    EXPECT_FALSE(result.delivered);
    EXPECT_FALSE(result.notRegistered);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("DEBUG Updating server response error:")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("ERROR ")) << lines[1];
    // The refusal reaches the error line as the ECONNREFUSED code.
    EXPECT_NE(lines[1].find("ECONNREFUSED"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace vornu
