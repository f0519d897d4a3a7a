#include "node/node_management/node_socket_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/config/runtime_paths.h"
#include "core/json.h"
#include "node/node_management/command_dispatch.h"
#include "tests/support/closed_port.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_archive.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::EnvGuard;
using test::FakeServerSession;
using test::LogCapture;
using test::TempDir;

struct StopLink {};

// Runs the link's passes on a thread of its own, as the node does, with a
// clock that moves only by the sleeps the loop asks for. Each sleep is
// recorded and takes at most 10 ms of real time, so the 30 s connect wait and
// the reconnect delays are checked without being waited out. `on_delay` runs
// on the link thread at every sleep of 1 s or more (the delays).
class LinkRunner {
  public:
    LinkRunner(NodeContext context, VersionGate gate) {
        auto [sender, receiver] = make_reconnect_channel();
        sender_ = sender;
        loop_.context = std::move(context);
        loop_.requests = receiver;
        loop_.hooks.version_gate = std::move(gate);
        loop_.hooks.now = [this] { return start_ + elapsed_.load(); };
        loop_.hooks.sleep = [this](milliseconds pause) { sleep(pause); };
    }
    ~LinkRunner() { stop(); }

    SocketLinkLoop& loop() { return loop_; }
    const ReconnectSender& sender() const { return sender_; }
    std::function<void(milliseconds)> on_delay;

    void start() {
        thread_ = std::thread([this] {
            try {
                while (!stopping_)
                    run_socket_link_pass(loop_);
            } catch (const StopLink&) {
            }
        });
    }
    void stop() {
        stopping_ = true;
        // A link that watches a live connection sleeps until a request.
        sender_.send();
        if (thread_.joinable()) thread_.join();
    }
    // How far the loop's clock has moved.
    std::chrono::steady_clock::duration elapsed() const { return elapsed_.load(); }
    std::vector<milliseconds> sleeps() {
        std::lock_guard guard(mutex_);
        return sleeps_;
    }
    // The sleeps of 1 s or more: the reconnect delays and failure pauses.
    std::vector<uint64_t> delays() {
        std::vector<uint64_t> out;
        for (const auto pause : sleeps())
            if (pause >= 1s) out.push_back(static_cast<uint64_t>(pause.count()));
        return out;
    }

  private:
    void sleep(milliseconds pause) {
        if (stopping_) throw StopLink{};
        {
            std::lock_guard guard(mutex_);
            sleeps_.push_back(pause);
        }
        elapsed_ = elapsed_.load() + pause;
        if (pause >= 1s && on_delay) on_delay(pause);
        std::this_thread::sleep_for(std::min<milliseconds>(pause, 10ms));
        if (stopping_) throw StopLink{};
    }

    SocketLinkLoop loop_;
    ReconnectSender sender_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::duration> elapsed_{};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<milliseconds> sleeps_;
    std::thread thread_;
};

Status gate_passes(const NodeContext&) {
    return {};
}

bool wait_until(const std::function<bool()>& done, milliseconds timeout = 30s) {
    return test::poll_until(done, timeout);
}

std::string header(const Json& handshake, const std::string& name) {
    return handshake.at("headers").value(name, std::string("<absent>"));
}

// A node pointed at the test's fake server session, with its data folder in
// a temporary folder and the server registering it on every connection.
class SocketLink : public ::testing::Test {
  protected:
    SocketLink() {
        env.set("rootDataPath", root.str());
        env.set("vornuConfig", R"({"nodeName":"n"})");
        env.unset("executedByTray");
        config.nodeID = "node-1";
        config.nodeName = "soak";
        config.serverURL = server.base_url();
        config.apiKey = "key-123";
        auto connection = parse_server_url(config.serverURL, config.apiKey);
        context = new_node_context(*connection, config, {}, log.logger(),
                                   share_run_state(new_node_run_state(config, {})),
                                   {{"transcodecpu", 2}}, false);
        context.start_plugin_sync = [](const NodeContext&, uint64_t, const SocketHandle&) {};
        server.on_node_connect(
            Json::parse(R"([{"event":"/node/connected","args":[{"serverVersion":"2.81.01"}]}])"));
    }

    bool logged(const std::string& line, size_t times = 1) {
        return wait_until([&] { return log.count(line) >= times; });
    }
    Json handshake(size_t number) {
        const Json records = server.node_socket_records("handshake", number, 20s);
        EXPECT_GE(records.size(), number);
        return records.size() >= number ? records[number - 1] : Json::object();
    }
    Json events_named(const std::string& name) {
        Json out = Json::array();
        for (const auto& record : server.node_socket_records("event"))
            if (record.at("event") == name) out.push_back(record.at("args"));
        return out;
    }

    EnvGuard env;
    TempDir root;
    LogCapture log;
    FakeServerSession server;
    NodeConfig config;
    NodeContext context;
};

TEST_F(SocketLink, HandshakeCarriesTheHeadersAndTheServerRegistersTheNode) {
    server.set_reply("POST", "/api/v2/nodes/version-check",
                     Json{{"status", 200}, {"body", {{"version", app_version()}}}});
    LinkRunner link(context, run_version_gate);
    link.start();

    const Json first = handshake(1);
    EXPECT_EQ(header(first, "nodeid"), "node-1");
    EXPECT_EQ(header(first, "nodeversion"), app_version());
    EXPECT_EQ(header(first, "x-api-key"), "key-123");
    // The version gate stored the server's 2.81.01: the payload goes in Base64.
    const auto decoded = base64_decode(header(first, "config"));
    ASSERT_TRUE(decoded) << header(first, "config");
    const Json payload = Json::parse(*decoded);
    EXPECT_EQ(payload.at("nodeID"), "node-1");
    EXPECT_EQ(payload.at("initPluginDownload"), false);
    EXPECT_EQ(payload.at("seededWorkerLimits"), Json::parse(R"({"transcodecpu":2})"));
    EXPECT_EQ(payload.at("nodeRegisteredCount"), 0);

    ASSERT_TRUE(logged("INFO Node connected & registered, count:1"))
        << testing::PrintToString(log.lines());
    {
        auto state = lock_run_state(context.run_state);
        EXPECT_TRUE(state->registered);
        EXPECT_EQ(state->connection_generation, 1u);
        EXPECT_EQ(state->server_version, "2.81.01");
    }
    // The gate ran before the connection and again after the registration.
    EXPECT_TRUE(wait_until([&] { return log.count("INFO Checking Server version") >= 2; }));
}

TEST_F(SocketLink, CommandsAreAcknowledgedAndQuestionsAnswered) {
    // The node's log file as the log tail finds it, with a secret written
    // through the logger (masked on the way in).
    const Logger node_log = new_logger_env_only(root.str() + "/logs/Vornu_Node_Log.txt");
    log_info(node_log, R"(config {"apiKey":"sekret-value-1"})");

    LinkRunner link(context, gate_passes);
    // The real dispatcher; the restart and plugin sync it starts touch nothing
    // outside the test.
    link.loop().hooks.dispatch = [](const NodeContext& c, std::string_view action,
                                    const SocketPayload& payload, const SocketHandle& socket) {
        CommandActionServices services = default_command_action_services();
        services.sync_plugins = [](const NodeContext&, const Logger&) {};
        services.wait_for_queue_drain = [](const Logger&) {};
        services.sleep = [](std::chrono::milliseconds) {};
        services.restart = [](const NodeContext&, const Logger&) {};
        dispatch_socket_command(c, action, payload, socket, services);
    };
    link.start();
    ASSERT_TRUE(logged("INFO Node connected & registered, count:1"));

    server.emit_to_node("/api/v2/kill-worker", Json::parse(R"([{"workerID":"no-such"}])"));
    server.emit_to_node("/api/v2/cancel-worker-item", Json::parse(R"([{"workerID":"w"}])"));
    server.emit_to_node("/api/v2/restart-node", Json::array());
    // Asked before the plugin sync command, which marks the node synced.
    server.emit_to_node("/api/v2/get-init-plugin-download", Json::array());
    server.emit_to_node("/api/v2/sync-plugins", Json::array());
    server.emit_to_node("/api/v2/get-node-log", Json::array());
    server.node_socket_records("event", 5, 20s);

    for (const char* ack : {"/api/v2/kill-worker-response", "/api/v2/cancel-worker-item-response",
                            "/api/v2/restart-node-response"}) {
        EXPECT_EQ(events_named(ack), Json::parse("[[200]]")) << ack;
    }
    EXPECT_EQ(events_named("/api/v2/get-init-plugin-download-response"), Json::parse("[[false]]"));
    const Json tail = events_named("/api/v2/get-node-log-response");
    ASSERT_EQ(tail.size(), 1u);
    const std::string text = tail[0][0].get<std::string>();
    EXPECT_EQ(text, test::read_file(node_log.path));
    EXPECT_NE(text.find(R"("apiKey":"*****")"), std::string::npos) << text;
    EXPECT_EQ(text.find("sekret"), std::string::npos);
    // The plugin sync gets no reply.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events_named("/api/v2/sync-plugins-response"), Json::array());
    EXPECT_EQ(server.node_socket_records("event").size(), 5u);
}

// A command dispatcher that records each action and holds the handler until
// the test lets it go, so the test can look at the wire meanwhile.
class HeldDispatch {
  public:
    CommandDispatch dispatch() {
        return [this](const NodeContext&, std::string_view action, const SocketPayload&,
                      const SocketHandle&) {
            std::unique_lock guard(mutex_);
            actions_.emplace_back(action);
            changed_.notify_all();
            changed_.wait(guard, [&] { return released_ > 0; });
            --released_;
        };
    }
    bool entered(size_t count) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, 20s, [&] { return actions_.size() >= count; });
    }
    void release() {
        std::lock_guard guard(mutex_);
        ++released_;
        changed_.notify_all();
    }
    std::vector<std::string> actions() {
        std::lock_guard guard(mutex_);
        return actions_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> actions_;
    int released_ = 0;
};

TEST_F(SocketLink, AcknowledgementsGoOutBeforeOrAfterTheDispatchAsEachCommandSays) {
    struct Case {
        const char* event;
        const char* action;
        enum { none, before, after } ack;
    };
    const Case cases[] = {
        {"/api/v2/sync-file", "syncFile", Case::none},
        {"/api/v2/scan-individual-file", "scanIndividualFile", Case::none},
        {"/api/v2/cancel-worker-item", "cancelWorkerItem", Case::after},
        {"/api/v2/kill-worker", "killWorker", Case::after},
        {"/api/v2/restart-node", "restart", Case::before},
        {"/api/v2/sync-plugins", "syncPlugins", Case::none},
        {"/api/v2/run-automation", "runAutomation", Case::none},
    };
    HeldDispatch held;
    LinkRunner link(context, gate_passes);
    link.loop().hooks.dispatch = held.dispatch();
    link.start();
    ASSERT_TRUE(logged("INFO Node connected & registered, count:1"));

    size_t dispatched = 0;
    for (const auto& c : cases) {
        const std::string response = std::string(c.event) + "-response";
        server.emit_to_node(c.event, Json::parse(R"([{"workerID":"w"}])"));
        ASSERT_TRUE(held.entered(++dispatched)) << c.event;
        EXPECT_EQ(held.actions().back(), c.action);
        // The handler is inside the dispatch now.
        if (c.ack == Case::before) {
            EXPECT_TRUE(wait_until([&] { return events_named(response).size() == 1; })) << c.event;
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(events_named(response), Json::array()) << c.event;
        }
        held.release();
        if (c.ack == Case::after) {
            EXPECT_TRUE(wait_until([&] { return events_named(response).size() == 1; })) << c.event;
        }
        if (c.ack != Case::none) {
            EXPECT_EQ(events_named(response), Json::parse("[[200]]"));
        }
    }
    std::this_thread::sleep_for(300ms);
    // Only the three acknowledgements reached the server.
    EXPECT_EQ(server.node_socket_records("event").size(), 3u);
}

TEST_F(SocketLink, ReconnectRequestFromAnotherThreadDropsTheLinkAndConnectsAgain) {
    LinkRunner link(context, gate_passes);
    link.start();
    ASSERT_TRUE(logged("INFO Node connected & registered, count:1"));
    lock_run_state(context.run_state)->worker_limits = {1, 2, 3, 4};

    std::thread([sender = link.sender()] { sender.send(); }).join();
    ASSERT_TRUE(logged("INFO Node disconnected & deregistered"));
    EXPECT_EQ(server.node_socket_records("disconnect", 1).at(0).at("reason"),
              "client namespace disconnect");
    ASSERT_TRUE(logged("INFO Node connected & registered, count:2"));
    // The ended link slept the reconnect delay before connecting again.
    EXPECT_EQ(link.delays(), std::vector<uint64_t>{10000});
    const Json payload = Json::parse(*base64_decode(header(handshake(2), "config")));
    EXPECT_EQ(payload.at("nodeRegisteredCount"), 1);
    auto state = lock_run_state(context.run_state);
    EXPECT_EQ(state->connection_generation, 2u);
    EXPECT_EQ(state->worker_limits, WorkerTypeCounts{});
}

TEST_F(SocketLink, WatchedLinkSleepsUntilARequestEndsItWithoutItsClockMoving) {
    LinkRunner link(context, gate_passes);
    std::atomic<std::chrono::steady_clock::duration::rep> ended_at{-1};
    link.on_delay = [&](milliseconds pause) { ended_at = (link.elapsed() - pause).count(); };
    link.start();
    ASSERT_TRUE(logged("INFO Node connected & registered, count:1"));
    // A watch that polled would sleep on the loop's clock meanwhile; this one
    // sleeps on the channel, so the clock stands still.
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(wait_until([&] {
        const auto before = link.elapsed();
        std::this_thread::sleep_for(200ms);
        return link.elapsed() == before;
    }));
    const auto requested_at = link.elapsed();

    link.sender().send();
    ASSERT_TRUE(logged("INFO Node disconnected & deregistered"));
    ASSERT_TRUE(wait_until([&] { return ended_at >= 0; }));
    // Nothing between the request and the end of the watch took loop time:
    // the request itself woke it, well within the allowed bound.
    EXPECT_EQ(ended_at.load(), requested_at.count());
    for (const auto pause : link.sleeps())
        EXPECT_NE(pause, LIVE_LINK_BOUND);
}

TEST_F(SocketLink, FailedGateWaits10sAndRequestsSentMeanwhileAreDiscarded) {
    std::atomic<int> gates{0};
    LinkRunner link(context, [&](const NodeContext&) -> Status {
        if (gates++ == 0) return make_error("server unreachable");
        return {};
    });
    link.loop().delay->store(90000);
    link.on_delay = [&](milliseconds) {
        for (int i = 0; i < 3; ++i)
            link.sender().send();
    };
    link.start();
    ASSERT_TRUE(logged("INFO Node connected & registered, count:1"));
    EXPECT_EQ(
        log.count("ERROR Node version check failed before socket connect: server unreachable"), 1u);
    EXPECT_EQ(link.loop().delay->load(), 10000u);
    // The three requests were sent during the 10 s pause: the connection stays.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(log.count("INFO Node disconnected & deregistered"), 0u);
    EXPECT_EQ(link.delays(), std::vector<uint64_t>{10000});
    EXPECT_TRUE(lock_run_state(context.run_state)->registered);
}

TEST_F(SocketLink, AuthFailuresTripleTheDelayAnyOtherRefusalResetsIt) {
    server.refuse_node_socket(Json::parse(
        R"({"message":"Invalid API key","data":{"serverError":"authFailed","serverVersion":"2.36.01"}})"));
    LinkRunner link(context, gate_passes);
    std::atomic<int> delays{0};
    link.on_delay = [&](milliseconds) {
        if (++delays == 4) {
            server.refuse_node_socket(
                Json::parse(R"({"message":"busy","data":{"serverError":"x"}})"));
        }
    };
    link.start();
    ASSERT_TRUE(wait_until([&] { return link.delays().size() >= 5; }));
    link.stop();
    const auto seen = link.delays();
    EXPECT_EQ(std::vector<uint64_t>(seen.begin(), seen.begin() + 5),
              (std::vector<uint64_t>{30000, 90000, 180000, 180000, 10000}));
    EXPECT_GE(log.count("ERROR Invalid API key"), 4u);
    EXPECT_GE(log.count("ERROR busy"), 1u);
    // The refusal told the node the server's version: 2.36.01 reads plain JSON.
    const std::string second = header(handshake(2), "config");
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front(), '{');
    EXPECT_EQ(Json::parse(second).at("nodeID"), "node-1");
}

TEST_F(SocketLink, ServerThatNeverAnswersTheConnectIsLeftAfter30Seconds) {
    server.refuse_node_socket(Json{{"hold", true}});
    LinkRunner link(context, gate_passes);
    link.start();
    ASSERT_TRUE(wait_until([&] { return !link.delays().empty(); }, 30s));
    link.stop();
    const auto sleeps = link.sleeps();
    const auto delay = std::find_if(sleeps.begin(), sleeps.end(), [](auto s) { return s >= 1s; });
    ASSERT_NE(delay, sleeps.end());
    // 30 s of 100 ms polls on the loop's clock, then the current delay.
    EXPECT_EQ(std::count(sleeps.begin(), delay, 100ms), 300);
    EXPECT_EQ(delay - sleeps.begin(), 300);
    EXPECT_EQ(*delay, 10000ms);
    EXPECT_EQ(log.count("INFO Node connected & registered, count:1"), 0u);
}

TEST_F(SocketLink, KilledServerIsReconnectedOnItsOwnAndRegistersWithCount2) {
    LinkRunner link(context, gate_passes);
    link.start();
    ASSERT_TRUE(logged("INFO Node connected & registered, count:1"));

    server.stop();
    ASSERT_TRUE(logged("INFO Node disconnected & deregistered"));
    EXPECT_FALSE(lock_run_state(context.run_state)->registered);
    // The next attempts find nothing listening.
    ASSERT_TRUE(logged("ERROR Node connection error to: " + config.serverURL, 2));
    server.start();
    ASSERT_TRUE(logged("INFO Node connected & registered, count:2"));
    const Json payload = Json::parse(*base64_decode(header(handshake(2), "config")));
    EXPECT_EQ(payload.at("nodeRegisteredCount"), 1);
    for (const auto delay : link.delays())
        EXPECT_EQ(delay, 10000u);
}

TEST_F(SocketLink, RefusedPortIsLoggedAndRetriedAfter10s) {
    test::ClosedPort closed;
    context.config.serverURL = closed.base_url();
    context.connection = *parse_server_url(closed.base_url(), config.apiKey);
    LinkRunner link(context, gate_passes);
    link.loop().delay->store(90000);
    link.start();
    ASSERT_TRUE(wait_until([&] { return !link.delays().empty(); }));
    link.stop();
    EXPECT_EQ(link.delays().front(), 10000u);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ERROR Node connection error to: " + closed.base_url());
    EXPECT_EQ(lines[1].rfind("ERROR ", 0), 0u);
    EXPECT_GT(lines[1].size(), std::string("ERROR ").size());
}

TEST_F(SocketLink, ConnectedLinkDoesNotResetTheDelay) {
    LinkRunner link(context, gate_passes);
    link.loop().delay->store(90000);
    link.start();
    ASSERT_TRUE(logged("INFO Node connected & registered, count:1"));
    EXPECT_EQ(server.disconnect_node_socket(), 1);
    ASSERT_TRUE(logged("INFO Node disconnected & deregistered"));
    ASSERT_TRUE(wait_until([&] { return !link.delays().empty(); }));
    EXPECT_EQ(link.delays().front(), 90000u);
}

TEST_F(SocketLink, SlowInitialPluginSyncMarksOnlyTheConnectionThatStartedIt) {
    // The node's own sync after registration: the first connection's download
    // is slow, and the server drops that connection while it runs. Its late
    // end must not mark the new connection synced; the new one's own sync does.
    context.start_plugin_sync = nullptr;
    // The encoder check that follows the first sync ends at once: its test
    // script is in the archive and its ffmpeg is missing.
    context.config.ffmpegPath = (root.path() / "no-ffmpeg").string();
    const std::filesystem::path plugins = root.path() / "plugins";
    env.set("pluginsDir", plugins.string());
    const auto archive = [](const std::string& content) {
        return base64_encode(
            test::make_zip({{"a.js", content},
                            {"FlowPlugins/FlowHelpers/1.0.0/hardwareUtils.test.js",
                             "module.exports = async () => ({ enabledDevices: [] });\n"}}));
    };
    server.queue_replies("GET", "/api/v2/download-plugins",
                         {Json{{"status", 200}, {"delayMs", 3000}, {"bodyBase64", archive("old")}},
                          Json{{"status", 200}, {"bodyBase64", archive("new")}}});
    LinkRunner link(context, gate_passes);
    link.start();
    ASSERT_TRUE(logged("INFO Downloading plugins from server"));
    EXPECT_EQ(server.disconnect_node_socket(), 1);
    ASSERT_TRUE(logged("INFO Node connected & registered, count:2"));
    {
        auto state = lock_run_state(context.run_state);
        EXPECT_EQ(state->connection_generation, 2u);
        EXPECT_FALSE(state->plugins_synced);
    }
    ASSERT_TRUE(logged(
        "WARN Ignoring stale node plugin sync completion from an older connection lifecycle"));
    ASSERT_TRUE(logged("INFO Finished downloading plugins from server", 2));
    ASSERT_TRUE(wait_until([&] { return lock_run_state(context.run_state)->plugins_synced; }));
    EXPECT_EQ(test::read_file(plugins / "a.js"), "new");
    EXPECT_EQ(log.count("WARN Ignoring stale node plugin sync completion from an older connection "
                        "lifecycle"),
              1u);

    // The server asks, and hears the answer of the current connection.
    server.emit_to_node("/api/v2/get-init-plugin-download", Json::array());
    ASSERT_TRUE(wait_until(
        [&] { return events_named("/api/v2/get-init-plugin-download-response").size() == 1; }));
    EXPECT_EQ(events_named("/api/v2/get-init-plugin-download-response")[0], Json::array({true}));
}

}  // namespace
}  // namespace vornu
