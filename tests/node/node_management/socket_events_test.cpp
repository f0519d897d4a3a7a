/*
 * Covers the parts of the socket link that read event payloads and react to them.
 * first_payload_value, connect_error_object and connect_error_details turn a payload into JSON and
 * find the error details in it. The handlers then log, update the shared run state, the link flags
 * and the reconnect delay, and on registration bump the generation and start a plugin sync. The
 * Handlers fixture builds a node context on a fresh run state, with the plugin sync replaced by a
 * recorder of generations.
 */
#include "node/node_management/socket_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/env_config.h"
#include "core/json.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

using test::EnvGuard;
using test::LogCapture;
using test::TempDir;

// Builds the argument-list form of a payload; only text() sets the kind.
SocketPayload args(Json list) {
    SocketPayload payload;
    payload.args = std::move(list);
    return payload;
}

SocketPayload text(std::string value) {
    SocketPayload payload;
    payload.kind = SocketPayload::Kind::text;
    payload.text = std::move(value);
    return payload;
}

// Arguments give their first element, or nothing when the list is empty. Text is parsed as JSON
// when it can be and is otherwise kept as a string, so empty text gives an empty string.
TEST(FirstPayloadValue, TakesTheFirstArgumentOrTheParsedText) {
    struct Case {
        const char* name;
        SocketPayload payload;
        std::optional<Json> value;
    };
    const Case cases[] = {
        {"first of several", args(Json::array({1, "two"})), Json(1)},
        {"object argument", args(Json::parse(R"([{"a":1}])")), Json::parse(R"({"a":1})")},
        {"null argument", args(Json::array({nullptr})), Json(nullptr)},
        {"no arguments", args(Json::array()), std::nullopt},
        {"JSON text", text(R"({"b":[2]})"), Json::parse(R"({"b":[2]})")},
        {"number text", text("42"), Json(42)},
        {"plain text", text("transport close"), Json("transport close")},
        {"empty text", text(""), Json("")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_payload_value(c.payload), c.value) << c.name;
}

// An object yields its data member when that is an object, and otherwise itself. Text is read from
// its first brace, tolerating anything after a complete object but not broken JSON. Numbers and
// arrays give nothing.
TEST(ConnectErrorDetails, FindsTheErrorObjectAndItsDetails) {
    const Json auth = Json::parse(R"({"serverError":"authFailed"})");
    struct Case {
        const char* name;
        Json value;
        std::optional<Json> details;
    };
    const Case cases[] = {
        {"data member", Json::parse(R"({"message":"m","data":{"serverError":"authFailed"}})"),
         auth},
        {"no data: the object itself", auth, auth},
        {"data not an object", Json::parse(R"({"data":"x","k":1})"),
         Json::parse(R"({"data":"x","k":1})")},
        {"text with a prefix", Json(R"(Error: {"data":{"serverError":"authFailed"}})"), auth},
        {"text that is not JSON after the brace", Json("bad {json"), std::nullopt},
        {"text without a brace", Json("websocket error"), std::nullopt},
        {"text holding an object then more", Json(R"(x {"a":[1]} )"), Json::parse(R"({"a":[1]})")},
        {"number", Json(5), std::nullopt},
        {"array", Json::array({auth}), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connect_error_details(connect_error_object(c.value)), c.details) << c.name;
}

// A node context on a fresh run state, logging into the test's folder.
class Handlers : public ::testing::Test {
  protected:
    Handlers() {
        // The registration handler writes nodeRegisteredCount into this env config, which the
        // registration test reads back.
        env.set("vornuConfig", R"({"nodeName":"n"})");
        env.set("rootDataPath", root.str());  // the node log tail looks there
        env.unset("executedByTray");
        NodeConfig config;
        config.serverURL = "http://127.0.0.1:1";
        context = new_node_context({}, config, {}, log.logger(),
                                   share_run_state(new_node_run_state(config, {})), {}, false);
        // Records the generation each sync is started for instead of syncing.
        context.start_plugin_sync = [this](const NodeContext&, uint64_t generation,
                                           const SocketHandle&) {
            sync_generations.push_back(generation);
        };
    }

    // The run state, held locked until the result goes.
    RunStateLock state() { return lock_run_state(context.run_state); }

    EnvGuard env;
    TempDir root;
    LogCapture log;
    std::vector<uint64_t> sync_generations;
    NodeContext context;
    LinkFlags flags = make_link_flags();
    ReconnectDelay delay = make_reconnect_delay();
};

// An auth failure logs the target URL, the whole error in compact JSON, and its message. It marks
// the link ended, drops the registration, keeps the server version from the details, and leaves
// the delay at 30000 ms.
TEST_F(Handlers, AuthFailedConnectErrorLogsThreeLinesStoresVersionAndTriples) {
    flags->connected = true;
    {
        auto locked = lock_run_state(context.run_state);
        locked->registered = true;
        locked->plugins_synced = true;
    }
    const Json error = Json::parse(
        R"({"message":"Invalid API key","data":{"serverError":"authFailed","serverVersion":"2.90.00"}})");
    handle_connect_error(context, flags, delay, args(Json::array({error})));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "ERROR Node connection error to: http://127.0.0.1:1",
                               "ERROR " + json_dump_compact(error),
                               "ERROR Invalid API key",
                           }));
    EXPECT_FALSE(flags->connected);
    EXPECT_TRUE(flags->ended);
    EXPECT_EQ(delay->load(), 30000u);
    auto after = state();
    EXPECT_EQ(after->server_version, "2.90.00");
    EXPECT_FALSE(after->registered);
    EXPECT_FALSE(after->plugins_synced);
}

// Only an exact "authFailed", found at top level or inside prefixed text, lengthens the delay:
// 30000 becomes 90000, and 90000 becomes 180000. A different letter case, another error, or no
// details at all set the delay to 10000.
TEST_F(Handlers, ConnectErrorDelayFollowsTheDetails) {
    struct Case {
        const char* name;
        SocketPayload payload;
        uint64_t before;
        uint64_t after;
    };
    const Case cases[] = {
        {"auth at top level", args(Json::parse(R"([{"serverError":"authFailed"}])")), 30000, 90000},
        {"auth inside a prefixed text",
         text(R"("Error: {\"data\":{\"serverError\":\"authFailed\"}}")"), 90000, 180000},
        {"other letter case", args(Json::parse(R"([{"serverError":"AuthFailed"}])")), 90000, 10000},
        {"other error", args(Json::parse(R"([{"serverError":"busy"}])")), 90000, 10000},
        {"string without brace", args(Json::array({"timeout"})), 90000, 10000},
        {"no payload value", args(Json::array()), 90000, 10000},
    };
    for (const auto& c : cases) {
        delay->store(c.before);
        handle_connect_error(context, flags, delay, c.payload);
        EXPECT_EQ(delay->load(), c.after) << c.name;
    }
}

// The message inside data wins, and the outer one is not logged.
TEST_F(Handlers, MessageOfTheDetailsComesFirst) {
    const Json error = Json::parse(R"({"message":"outer","data":{"message":"inner"}})");
    handle_connect_error(context, flags, delay, args(Json::array({error})));
    EXPECT_EQ(log.count("ERROR inner"), 1u);
    EXPECT_EQ(log.count("ERROR outer"), 0u);
}

// A text payload is logged in its JSON form, quotes included, with no message line after it.
TEST_F(Handlers, StringErrorIsLoggedWithItsQuotes) {
    handle_connect_error(context, flags, delay, text("xhr poll error"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "ERROR Node connection error to: http://127.0.0.1:1",
                               "ERROR \"xhr poll error\"",
                           }));
}

// The gate fails both times, yet registration goes ahead and the error is only logged. The second
// registration clears the plugin sync and worker limits, keeps the old server version, saves the
// count 2 to the env config, and starts a sync for generation 2.
TEST_F(Handlers, EachRegistrationStartsANewGenerationAndCounts) {
    int gates = 0;
    const VersionGate gate = [&](const NodeContext&) -> Status {
        ++gates;
        return make_error("server went away");
    };
    const auto before = context.last_registration->get();
    handle_node_connected(context, gate, args(Json::parse(R"([{"serverVersion":"2.81.01"}])")), {});
    {
        auto locked = lock_run_state(context.run_state);
        EXPECT_EQ(locked->connection_generation, 1u);
        EXPECT_TRUE(locked->registered);
        EXPECT_EQ(locked->server_version, "2.81.01");
        // The first registration's plugin sync finished and filled in numbers.
        locked->plugins_synced = true;
        locked->worker_limits = {1, 1, 1, 1};
    }
    EXPECT_GE(context.last_registration->get(), before);
    EXPECT_EQ(get_env_config_value("nodeRegisteredCount"), Json(1));

    handle_node_connected(context, gate, args(Json::array()), {});
    {
        auto after = state();
        EXPECT_EQ(after->connection_generation, 2u);
        EXPECT_FALSE(after->plugins_synced);
        EXPECT_EQ(after->worker_limits, WorkerTypeCounts{});
        EXPECT_EQ(after->server_version, "2.81.01");  // kept when the payload has none
    }
    EXPECT_EQ(context.registration_count->load(), 2u);
    EXPECT_EQ(get_env_config_value("nodeRegisteredCount"), Json(2));
    EXPECT_EQ(gates, 2);
    EXPECT_EQ(sync_generations, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(log.count("INFO Node connected & registered, count:1"), 1u);
    EXPECT_EQ(log.count("INFO Node connected & registered, count:2"), 1u);
    EXPECT_EQ(log.count("ERROR Node version check failed on socket connect: server went away"), 2u);
}

// Both counters stay at UINT64_MAX instead of wrapping to zero, and the log shows that value.
TEST_F(Handlers, GenerationAndCounterSaturate) {
    lock_run_state(context.run_state)->connection_generation = UINT64_MAX;
    context.registration_count->store(UINT64_MAX);
    handle_node_connected(context, [](const NodeContext&) { return Status{}; }, args(Json::array()),
                          {});
    EXPECT_EQ(state()->connection_generation, UINT64_MAX);
    EXPECT_EQ(context.registration_count->load(), UINT64_MAX);
    EXPECT_EQ(log.count("INFO Node connected & registered, count:18446744073709551615"), 1u);
}

// Closing clears connected, sets ended, and drops the registration with one info line.
TEST_F(Handlers, CloseDropsTheRegistration) {
    flags->connected = true;
    lock_run_state(context.run_state)->registered = true;
    handle_socket_close(log.logger(), flags, context.run_state);
    EXPECT_FALSE(flags->connected);
    EXPECT_TRUE(flags->ended);
    EXPECT_FALSE(state()->registered);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Node disconnected & deregistered"});
}

// Log and plugin-download replies warn when the handle is not connected.
TEST_F(Handlers, RepliesOnAnUnconnectedHandleWarn) {
    reply_node_log(log.logger(), {});
    reply_init_plugin_download(log.logger(), context.run_state, {});
    emit_socket_ack({}, "/api/v2/kill-worker-response", 200);  // dropped silently
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "WARN Unable to emit node log response: socket client not connected",
                  "WARN Unable to emit node init plugin download response: socket client not "
                  "connected",
              }));
}

}  // namespace
}  // namespace vornu
