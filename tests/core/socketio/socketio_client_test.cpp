/*
 * Drives the socket.io client against a local test peer that reports what it receives and obeys
 * commands to send frames. Each test builds options with node_options and registers handlers
 * through recorded_client, so that a Recorder logs every call with its thread. It then connects
 * and waits for the connect handler; on websocket it also waits for the peer's upgraded report
 * before acting. Assertions compare the Recorder's calls with the peer's reports: headers, event
 * order, close reasons, error texts and descriptor flags. Parameterised suites run most checks on
 * both transports.
 */
#include "core/socketio/socketio_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/panic_hook.h"
#include "core/socketio/link_connect.h"
#include "tests/support/closed_port.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"
#include "tests/support/socketio_peer.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using test::SocketIoPeer;

// Every handler call of one client, in order, with the thread it ran on.
class Recorder {
  public:
    // One handler call. The thread lets tests check that all handlers of a client run on one
    // thread, and not the test's.
    struct Call {
        std::string name;
        SocketPayload payload;
        std::thread::id thread;
    };

    // The lambda captures this, so the Recorder must outlive the client holding the handler. The
    // SocketHandle argument is ignored.
    SocketHandler handler(std::string name) {
        return
            [this, name](const SocketPayload& payload, const SocketHandle&) { add(name, payload); };
    }

    // Notifying while the lock is held wakes every waiter, and each one re-checks its own name's
    // count.
    void add(const std::string& name, const SocketPayload& payload) {
        std::lock_guard lock(mutex_);
        calls_.push_back({name, payload, std::this_thread::get_id()});
        changed_.notify_all();
    }

    // Returns false on timeout. count lets a test wait for the nth call of a name. Calls made
    // before the wait began still count, because wait_for checks the predicate before sleeping.
    bool wait(const std::string& name, std::size_t count = 1,
              std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_locked(name) >= count; });
    }

    std::size_t count(const std::string& name) {
        std::lock_guard lock(mutex_);
        return count_locked(name);
    }

    // Returns a copy of the earliest call of that name, so the caller can read it after the lock
    // is gone. Gives nullopt if the name never fired.
    std::optional<Call> first(const std::string& name) {
        std::lock_guard lock(mutex_);
        for (const auto& call : calls_) {
            if (call.name == name) return call;
        }
        return std::nullopt;
    }

    // Returns a copy taken under the lock, safe to iterate while handlers keep adding.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    // The caller must already hold mutex_.
    std::size_t count_locked(const std::string& name) const {
        return static_cast<std::size_t>(std::count_if(
            calls_.begin(), calls_.end(), [&](const Call& call) { return call.name == name; }));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

// These headers are expected on every HTTP request of the link, the opening one and the upgrade
// included. has_node_headers checks them against each peer report.
const std::vector<std::pair<std::string, std::string>> kNodeHeaders = {
    {"nodeid", "node-7"},
    {"nodeversion", "2.81.01"},
    {"x-api-key", "key-123"},
    // The registration payload travels here and may be several KB.
    {"config", "{\"blob\":\"" + std::string(6000, 'c') + "\"}"},
};

// Uses EXPECT rather than ASSERT because the function returns a value. On a bad URL the test is
// marked failed and options.server keeps its default.
SocketClientOptions node_options(const std::string& url, bool force_polling) {
    SocketClientOptions options;
    auto server = parse_server_address(url);
    EXPECT_TRUE(server.ok()) << url;
    if (server) options.server = *server;
    options.nsp = "/node";
    options.force_polling = force_polling;
    options.headers = kNodeHeaders;
    options.open_timeout = 5s;
    return options;
}

// A client with the link's own handlers and `events` recorded.
std::unique_ptr<SocketClient> recorded_client(SocketClientOptions options, Recorder& recorder,
                                              const std::vector<std::string>& events = {}) {
    auto client = std::make_unique<SocketClient>(std::move(options));
    client->on_connect(recorder.handler("connect"));
    client->on_close(recorder.handler("close"));
    client->on_error(recorder.handler("error"));
    // connect_error is registered as an ordinary event name, unlike the other link handlers, which
    // have their own setters.
    client->on("connect_error", recorder.handler("connect_error"));
    for (const auto& event : events)
        client->on(event, recorder.handler(event));
    return client;
}

// Each name in kNodeHeaders must be present with exactly its value; extra headers in the report
// are allowed.
bool has_node_headers(const Json& report) {
    const Json& headers = report["headers"];
    for (const auto& [name, value] : kNodeHeaders) {
        if (!headers.contains(name) || headers[name] != value) return false;
    }
    return true;
}

// Keeps the peer's report order, which the ordering checks rely on.
std::vector<Json> events_named(SocketIoPeer& peer, const std::string& name) {
    std::vector<Json> out;
    for (auto& report : peer.reports_of_type("event")) {
        if (report["name"] == name) out.push_back(report);
    }
    return out;
}

// The transport the link ends on: websocket after an upgrade, polling when forced.
class SocketLinkTransport : public ::testing::TestWithParam<bool> {
  protected:
    bool forced_polling() const { return GetParam(); }
};

// Names each instance by its transport: true means polling forced, false means websocket.
std::string transport_name(const ::testing::TestParamInfo<bool>& param_info) {
    return param_info.param ? "polling" : "websocket";
}

INSTANTIATE_TEST_SUITE_P(Transports, SocketLinkTransport, ::testing::Values(false, true),
                         transport_name);

TEST_P(SocketLinkTransport, OpeningHeadersOnEveryRequestAndTheExpectedTransport) {
    SocketIoPeer peer;
    Recorder recorder;
    auto client = recorded_client(node_options(peer.url(), forced_polling()), recorder);
    // connect() returning ok is not enough to act on; each test also waits for the connect handler
    // before using the link.
    ASSERT_TRUE(client->connect().ok());
    ASSERT_TRUE(recorder.wait("connect"));

    const auto handshake = peer.wait_for_type("handshake");
    ASSERT_TRUE(handshake);
    EXPECT_TRUE(has_node_headers(*handshake)) << handshake->dump();
    if (forced_polling()) {
        // A probe would start as soon as the session opened, before the
        // namespace was joined: an event sent after the connect arrives later.
        ASSERT_TRUE(client->handle().emit("after-connect", 1).ok());
        ASSERT_TRUE(peer.wait_for([](const Json& report) {
            return report["type"] == "event" && report["name"] == "after-connect";
        }));
        EXPECT_TRUE(peer.reports_of_type("upgrade-request").empty());
        EXPECT_TRUE(peer.reports_of_type("upgraded").empty());
    } else {
        const auto upgrade = peer.wait_for_type("upgrade-request");
        ASSERT_TRUE(upgrade);
        EXPECT_TRUE(has_node_headers(*upgrade)) << upgrade->dump();
        const auto upgraded = peer.wait_for_type("upgraded");
        ASSERT_TRUE(upgraded);
        EXPECT_EQ((*upgraded)["transport"], "websocket");
    }
    // Every request made, polling GETs and POSTs included, must carry the opening headers, not
    // only the handshake.
    for (const auto& request : peer.reports_of_type("request")) {
        EXPECT_TRUE(has_node_headers(request)) << request["method"] << " " << request["url"];
    }
    EXPECT_EQ(recorder.count("error"), 0u);
}

TEST_P(SocketLinkTransport, EventsArriveWithArgumentsOnOneHandlerThread) {
    SocketIoPeer peer;
    Recorder recorder;
    auto client = recorded_client(node_options(peer.url(), forced_polling()), recorder,
                                  {"/api/v2/kill-worker", "bin", "after"});
    ASSERT_TRUE(client->connect().ok());
    ASSERT_TRUE(recorder.wait("connect"));
    if (!forced_polling()) {
        ASSERT_TRUE(peer.wait_for_type("upgraded"));
    }

    // An event with no handler must be dropped quietly; the checks below require that no error
    // handler was called.
    peer.command({{"cmd", "emit"}, {"event", "unhandled"}, {"args", {1}}});
    peer.command({{"cmd", "emit"},
                  {"event", "/api/v2/kill-worker"},
                  {"args", {{{"workerID", "w1"}}, "two", 3}}});
    // A binary event is skipped whole, attachments included; the next event
    // still parses.
    peer.command({{"cmd", "emit-binary"}, {"event", "bin"}});
    peer.command({{"cmd", "emit"}, {"event", "after"}, {"args", Json::array()}});
    ASSERT_TRUE(recorder.wait("after"));

    // The arguments reach the handler as the whole array the server sent, in order and with their
    // JSON types kept.
    const auto kill = recorder.first("/api/v2/kill-worker");
    ASSERT_TRUE(kill);
    EXPECT_EQ(kill->payload.kind, SocketPayload::Kind::args);
    EXPECT_EQ(kill->payload.args, Json::parse(R"([{"workerID":"w1"},"two",3])"));
    EXPECT_EQ(recorder.first("after")->payload.args, Json::array());
    EXPECT_EQ(recorder.count("bin"), 0u);
    EXPECT_EQ(recorder.count("error"), 0u);
    EXPECT_EQ(recorder.count("close"), 0u);

    // Every call, connect included, must share one thread, and that thread is not the test's.
    const auto calls = recorder.calls();
    for (const auto& call : calls) {
        EXPECT_EQ(call.thread, calls.front().thread) << call.name;
        EXPECT_NE(call.thread, std::this_thread::get_id()) << call.name;
    }
}

TEST(SocketLink, HandlerThatThrowsIsReportedAndTheNextHandlersRun) {
    test::LogCapture log;
    // The hook routes uncaught handler exceptions to the captured logger, so the test can count
    // the FATAL line.
    install_logging_panic_hook(log.logger());
    SocketIoPeer peer;
    Recorder recorder;
    auto client = recorded_client(node_options(peer.url(), false), recorder, {"after"});
    client->on("boom", [](const SocketPayload&, const SocketHandle&) {
        throw std::runtime_error("handler failed");
    });
    ASSERT_TRUE(client->connect().ok());
    ASSERT_TRUE(recorder.wait("connect"));

    peer.command({{"cmd", "emit"}, {"event", "boom"}, {"args", Json::array()}});
    peer.command({{"cmd", "emit"}, {"event", "after"}, {"args", {1}}});
    ASSERT_TRUE(recorder.wait("after"));
    // The throw is reported once, and the after handler still ran afterwards.
    EXPECT_EQ(log.count("FATAL Uncaught Exception:"), 1u);
    EXPECT_EQ(log.count("handler failed"), 1u);  // second line of the failure text
    // The link itself is untouched.
    EXPECT_TRUE(client->handle().emit("still", 1).ok());
    EXPECT_EQ(recorder.count("close"), 0u);
    EXPECT_EQ(recorder.count("error"), 0u);
}

TEST_P(SocketLinkTransport, EmitsFromAnotherThreadArriveInOrderAndRepliesReachTheServer) {
    SocketIoPeer peer;
    Recorder recorder;
    auto client = std::make_unique<SocketClient>(node_options(peer.url(), forced_polling()));
    client->on_connect(recorder.handler("connect"));
    // A reply from inside a handler is sent through the handle the handler is given.
    client->on("/api/v2/kill-worker", [](const SocketPayload&, const SocketHandle& handle) {
        EXPECT_TRUE(handle.emit("/api/v2/kill-worker-response", 200).ok());
    });
    ASSERT_TRUE(client->connect().ok());
    ASSERT_TRUE(recorder.wait("connect"));

    constexpr int kCount = 200;
    // The sender holds its own handle, so emits come from a thread that is neither the test's nor
    // the handler thread.
    std::thread sender([handle = client->handle()] {
        for (int i = 0; i < kCount; ++i)
            EXPECT_TRUE(handle.emit("seq", i).ok());
    });
    // Joining first means all 200 seq emits were made before the server's event is requested.
    sender.join();
    peer.command({{"cmd", "emit"}, {"event", "/api/v2/kill-worker"}, {"args", {"w1"}}});

    ASSERT_TRUE(peer.wait_for([](const Json& r) {
        return r["type"] == "event" && r["name"] == "/api/v2/kill-worker-response";
    }));
    EXPECT_EQ(events_named(peer, "/api/v2/kill-worker-response").front()["args"],
              Json::array({200}));
    // Waits for the last seq, then requires all 200 in emit order.
    ASSERT_TRUE(peer.wait_for([](const Json& r) {
        return r["type"] == "event" && r["name"] == "seq" && r["args"][0] == kCount - 1;
    }));
    const auto seq = events_named(peer, "seq");
    ASSERT_EQ(seq.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(seq[i]["args"], Json::array({i}));
}

// A burst of server events for two handlers, one that never blocks (it may
// run on the I/O thread) and one that sometimes does, while another thread
// emits its own burst: every handler sees its event in the server's order,
// the replies the handlers emit leave in that order too, and so do the other
// thread's emits.
TEST_P(SocketLinkTransport, BurstsKeepTheirOrderInBothDirections) {
    constexpr int kEvents = 1000;
    constexpr int kEmits = 1000;
    SocketIoPeer peer;
    Recorder recorder;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> seen;
    std::set<std::thread::id> blocking_threads;
    // Both handlers reply with the event's number and then append it to seen. Since seen must end
    // as 0 to kEvents-1, events of both names must reach their handlers in the server's numbering,
    // even when a quick one is ready while a blocking one still runs.
    const auto record = [&](const SocketPayload& payload, const SocketHandle& handle) {
        const int number = payload.args.at(0).get<int>();
        EXPECT_TRUE(handle.emit("handled", number).ok());
        std::lock_guard lock(mutex);
        seen.push_back(number);
        changed.notify_all();
    };
    auto client = std::make_unique<SocketClient>(node_options(peer.url(), forced_polling()));
    client->on_connect(recorder.handler("connect"));
    client->on("quick", record, HandlerRun::io_thread_when_idle);
    client->on("blocking", [&](const SocketPayload& payload, const SocketHandle& handle) {
        // Now and then long enough for the next events to queue up behind it.
        if (payload.args.at(0).get<int>() % 100 == 1) std::this_thread::sleep_for(20ms);
        {
            std::lock_guard lock(mutex);
            // Records which threads ran blocking calls; exactly one must appear, and it must not
            // be the test's.
            blocking_threads.insert(std::this_thread::get_id());
        }
        record(payload, handle);
    });
    ASSERT_TRUE(client->connect().ok());
    ASSERT_TRUE(recorder.wait("connect"));
    if (!forced_polling()) {
        ASSERT_TRUE(peer.wait_for_type("upgraded"));
    }

    std::thread sender([handle = client->handle()] {
        for (int i = 0; i < kEmits; ++i)
            EXPECT_TRUE(handle.emit("seq", i).ok());
    });
    // The server burst and the sender's emits run at the same time; the join comes only after the
    // burst has been requested.
    peer.command({{"cmd", "emit-burst"}, {"events", {"quick", "blocking"}}, {"count", kEvents}});
    sender.join();
    {
        std::unique_lock lock(mutex);
        // The check reads seen under the same mutex the handlers write it with. 60s leaves room
        // for a loaded machine.
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return seen.size() >= kEvents; }));
        for (int i = 0; i < kEvents; ++i)
            ASSERT_EQ(seen[i], i);
        ASSERT_EQ(blocking_threads.size(), 1u);
        EXPECT_NE(*blocking_threads.begin(), std::this_thread::get_id());
    }
    for (const char* name : {"handled", "seq"}) {
        SCOPED_TRACE(name);
        // Replies number kEvents and the sender's emits number kEmits. Each series is awaited up
        // to its last number, then required to be complete and in order.
        const int count = std::string(name) == "seq" ? kEmits : kEvents;
        ASSERT_TRUE(peer.wait_for(
            [&](const Json& r) {
                return r["type"] == "event" && r["name"] == name && r["args"][0] == count - 1;
            },
            60s));
        const auto events = events_named(peer, name);
        ASSERT_EQ(events.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(events[i]["args"], Json::array({i}));
    }
    EXPECT_EQ(recorder.count("close"), 0u);
}

TEST_P(SocketLinkTransport, LargeServerEventIsReceived) {
    SocketIoPeer peer;
    Recorder recorder;
    auto client = recorded_client(node_options(peer.url(), forced_polling()), recorder, {"big"});
    ASSERT_TRUE(client->connect().ok());
    ASSERT_TRUE(recorder.wait("connect"));
    // 6u << 20 is 6291456 bytes in one event, given 20s instead of the default 10s.
    constexpr std::size_t kBytes = 6u << 20;
    peer.command({{"cmd", "emit-large"}, {"event", "big"}, {"bytes", kBytes}});
    ASSERT_TRUE(recorder.wait("big", 1, 20s));
    EXPECT_EQ(recorder.first("big")->payload.args[0].get<std::string>().size(), kBytes);
    EXPECT_EQ(recorder.count("close"), 0u);
}

TEST_P(SocketLinkTransport, DisconnectIsIdempotentAndClosesOnce) {
    SocketIoPeer peer;
    Recorder recorder;
    auto client = recorded_client(node_options(peer.url(), forced_polling()), recorder);
    ASSERT_TRUE(client->connect().ok());
    ASSERT_TRUE(recorder.wait("connect"));
    if (!forced_polling()) {
        ASSERT_TRUE(peer.wait_for_type("upgraded"));
    }
    // A handle taken before the disconnect must refuse emits after it.
    const auto handle = client->handle();

    // The second call must change nothing: close fires once, with the client-side reason.
    client->disconnect();
    client->disconnect();
    ASSERT_TRUE(recorder.wait("close"));
    EXPECT_EQ(recorder.first("close")->payload.text, "io client disconnect");
    const auto gone = peer.wait_for_type("disconnect");
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["reason"], "client namespace disconnect");
    EXPECT_FALSE(handle.emit("late", 1).ok());
    // Destroying the client after a disconnect must not fire close again.
    client.reset();
    EXPECT_EQ(recorder.count("close"), 1u);
    EXPECT_EQ(recorder.count("error"), 0u);
}

TEST(SocketLink, ConnectErrorReachesItsHandlerWithTheServersData) {
    // Makes the peer refuse the namespace join with this message and data.
    SocketIoPeer peer(Json{
        {"authError", {{"message", "Unauthorized"}, {"data", {{"serverError", "authFailed"}}}}}});
    Recorder recorder;
    auto client = recorded_client(node_options(peer.url(), false), recorder);
    ASSERT_TRUE(client->connect().ok());
    // The refusal reaches connect_error with the server's object as the only argument. It then
    // closes the link once, and connect never fires.
    ASSERT_TRUE(recorder.wait("connect_error"));
    EXPECT_EQ(recorder.first("connect_error")->payload.args,
              Json::parse(R"([{"message":"Unauthorized","data":{"serverError":"authFailed"}}])"));
    ASSERT_TRUE(recorder.wait("close"));
    client.reset();
    EXPECT_EQ(recorder.count("connect"), 0u);
    EXPECT_EQ(recorder.count("close"), 1u);
    EXPECT_EQ(recorder.count("error"), 0u);
}

// How the link ends from the server's side, on each transport.
enum class ServerEnd { disconnects, dies, goes_silent };

class SocketLinkEnd : public ::testing::TestWithParam<std::tuple<ServerEnd, bool>> {};

std::string end_name(const ::testing::TestParamInfo<std::tuple<ServerEnd, bool>>& param_info) {
    // Indexed by the enum's value, so the order must match ServerEnd's.
    static const char* const kNames[] = {"disconnects", "dies", "goes_silent"};
    return std::string(kNames[static_cast<int>(std::get<0>(param_info.param))]) +
           (std::get<1>(param_info.param) ? "_polling" : "_websocket");
}

INSTANTIATE_TEST_SUITE_P(Ends, SocketLinkEnd,
                         ::testing::Combine(::testing::Values(ServerEnd::disconnects,
                                                              ServerEnd::dies,
                                                              ServerEnd::goes_silent),
                                            ::testing::Values(false, true)),
                         end_name);

TEST_P(SocketLinkEnd, CloseHandlerFiresOnceAndNoNewHandshakeFollows) {
    const auto [end, polling] = GetParam();
    // Short heartbeat so that a silent server is noticed in well under a second.
    constexpr auto kPingInterval = 400ms;
    constexpr auto kPingTimeout = 300ms;
    SocketIoPeer peer(
        Json{{"pingInterval", kPingInterval.count()}, {"pingTimeout", kPingTimeout.count()}});
    Recorder recorder;
    auto client = recorded_client(node_options(peer.url(), polling), recorder);
    ASSERT_TRUE(client->connect().ok());
    ASSERT_TRUE(recorder.wait("connect"));
    if (!polling) {
        ASSERT_TRUE(peer.wait_for_type("upgraded"));
    }

    // Timing starts when the end is caused, for the bound on the silent case.
    const auto started = std::chrono::steady_clock::now();
    switch (end) {
        case ServerEnd::disconnects:
            peer.command({{"cmd", "disconnect"}});
            break;
        case ServerEnd::dies:
            peer.kill_now();
            break;
        case ServerEnd::goes_silent:
            // A silent peer keeps its connection open, so only the heartbeat can end the link; the
            // close reason must be ping timeout.
            peer.freeze();
            break;
    }
    ASSERT_TRUE(recorder.wait("close"));
    const auto took = std::chrono::steady_clock::now() - started;
    const auto close = recorder.first("close")->payload.text;
    switch (end) {
        // A server disconnect is a clean end with no error handler call, while a dead or silent
        // peer also calls the error handler once.
        case ServerEnd::disconnects:
            EXPECT_EQ(close, "io server disconnect");
            EXPECT_EQ(recorder.count("error"), 0u);
            break;
        case ServerEnd::dies:
            EXPECT_EQ(close, "transport error");
            EXPECT_EQ(recorder.count("error"), 1u);
            break;
        case ServerEnd::goes_silent:
            EXPECT_EQ(close, "ping timeout");
            EXPECT_EQ(recorder.count("error"), 1u);
            // Within pingInterval + pingTimeout of the last ping, so at most
            // that long after the server fell silent (plus scheduling slack).
            // The margin is for a loaded machine; a missed ping ends nothing.
            EXPECT_LE(took, kPingInterval + kPingTimeout + 3s);
            // Lets the peer run again before its reports are read below.
            peer.thaw();
            break;
    }
    // Waits long enough that any reconnect attempt would show up as a second handshake report.
    std::this_thread::sleep_for(500ms);
    client.reset();
    EXPECT_EQ(recorder.count("close"), 1u);
    EXPECT_EQ(peer.reports_of_type("handshake").size(), 1u);
}

TEST(SocketLink, FailedOpeningIsConnectsErrorAndFiresNoHandler) {
    const test::ClosedPort refusing;
    struct Case {
        std::string name;
        Json peer_options;  // null: no peer
        std::function<std::string(const SocketIoPeer*)> url;
        bool trust_test_ca;
        std::string error_part;
        std::string scheme = {};  // set on the parsed address: what no URL text gives
    };
    // Each case fails at a different stage. The stages are the TCP connect, the HTTP status, the
    // certificate chain, the host name against a trusted chain, and a scheme no URL text produces.
    const Case cases[] = {
        {"refused port", nullptr, [&](const SocketIoPeer*) { return refusing.base_url(); }, false,
         "refused"},
        {"HTTP error status",
         {{"refuse", true}},
         [](const SocketIoPeer* p) { return p->url(); },
         false,
         "HTTP 403"},
        {"untrusted certificate",
         {{"tls", true}},
         [](const SocketIoPeer* p) { return "https://localhost:" + std::to_string(p->port()); },
         false,
         "certificate verify failed"},
        {"certificate for another host name",
         {{"tls", true}},
         [](const SocketIoPeer* p) { return p->url(); },
         true,
         "TLS handshake"},
        {"unsupported scheme", nullptr, [](const SocketIoPeer*) { return "http://127.0.0.1:1"; },
         false, "scheme", "ftp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scoped to one case, so the variable's state does not carry over to the next iteration.
        test::EnvGuard env;
        if (c.trust_test_ca) {
            env.set("SSL_CERT_FILE", SocketIoPeer::ca_file());
        } else {
            // Only the system store: the test CA is not in it.
            env.unset("SSL_CERT_FILE");
        }
        std::unique_ptr<SocketIoPeer> peer;
        if (!c.peer_options.is_null()) peer = std::make_unique<SocketIoPeer>(c.peer_options);
        Recorder recorder;
        SocketClientOptions options = node_options(c.url(peer.get()), false);
        // Set after parsing, because parse_server_address refuses any scheme but http and https.
        if (!c.scheme.empty()) options.server.scheme = c.scheme;
        auto client = recorded_client(std::move(options), recorder);
        const Status status = client->connect();
        ASSERT_FALSE(status.ok());
        EXPECT_NE(status.error().find(c.error_part), std::string::npos) << status.error();
        client.reset();
        // A failed opening fires no handler at all, not even close or error; the failure is only
        // in connect's Status.
        EXPECT_TRUE(recorder.calls().empty());
        if (peer) {
            // The peer must not report a socket.io connection for a failed opening.
            EXPECT_TRUE(peer->reports_of_type("connection").empty());
        }
    }
}

TEST(SocketLink, TlsWithATrustedCertificateUpgradesToWebsocket) {
    test::EnvGuard env;
    // The test CA is trusted only through SSL_CERT_FILE. The URL uses localhost, the name the
    // failing cases show the peer's certificate matches.
    env.set("SSL_CERT_FILE", SocketIoPeer::ca_file());
    SocketIoPeer peer(Json{{"tls", true}, {"echo", true}});
    Recorder recorder;
    auto client =
        recorded_client(node_options("https://localhost:" + std::to_string(peer.port()), false),
                        recorder, {"echo-reply"});
    ASSERT_TRUE(client->connect().ok());
    ASSERT_TRUE(recorder.wait("connect"));
    ASSERT_TRUE(peer.wait_for_type("upgraded"));
    // With echo on, the peer sends the arguments back as echo-reply.
    ASSERT_TRUE(client->handle().emit("echo", "over tls").ok());
    ASSERT_TRUE(recorder.wait("echo-reply"));
    EXPECT_EQ(recorder.first("echo-reply")->payload.args, Json::array({"over tls"}));
}

TEST(SocketLink, TlsContextIsLoadedOnlyForAnHttpsServerAndThenShared) {
    // The counter is process-wide, so the test compares against the starting count rather than
    // zero.
    const std::size_t before = tls_context_loads();
    {
        SocketIoPeer peer;
        Recorder recorder;
        auto client = recorded_client(node_options(peer.url(), false), recorder);
        ASSERT_TRUE(client->connect().ok());
        ASSERT_TRUE(recorder.wait("connect"));
    }
    // A plain http client must not load a TLS context.
    EXPECT_EQ(tls_context_loads(), before);

    test::EnvGuard env;
    env.set("SSL_CERT_FILE", SocketIoPeer::ca_file());
    SocketIoPeer peer(Json{{"tls", true}});
    for (int attempt = 0; attempt < 2; ++attempt) {
        Recorder recorder;
        auto client = recorded_client(
            node_options("https://localhost:" + std::to_string(peer.port()), false), recorder);
        ASSERT_TRUE(client->connect().ok());
        ASSERT_TRUE(recorder.wait("connect"));
    }
    // Two https clients load it once, and the second reuses it.
    EXPECT_EQ(tls_context_loads(), before + 1);
}

TEST(SocketLink, SocketUrlPathIsTheRequestPath) {
    SocketIoPeer peer(Json{{"path", "/custom-path/"}});
    Recorder recorder;
    auto client = recorded_client(node_options(peer.url() + "/custom-path", false), recorder);
    ASSERT_TRUE(client->connect().ok());
    ASSERT_TRUE(recorder.wait("connect"));
    // rfind with position 0 tests for a prefix. The handshake URL must start with the given path,
    // which the client ends with a slash, followed by the EIO=4 query.
    EXPECT_EQ((*peer.wait_for_type("handshake"))["url"].get<std::string>().rfind(
                  "/custom-path/?EIO=4", 0),
              0u);
}

TEST(SocketLink, PollingPostsRespectTheServersMaxPayload) {
    constexpr std::size_t kMaxPayload = 20000;
    SocketIoPeer peer(Json{{"maxHttpBufferSize", kMaxPayload}});
    Recorder recorder;
    auto client = recorded_client(node_options(peer.url(), true), recorder);
    ASSERT_TRUE(client->connect().ok());
    ASSERT_TRUE(recorder.wait("connect"));
    const auto handle = client->handle();

    // Too large for any single request: refused before it goes out.
    EXPECT_FALSE(handle.emit("huge", std::string(kMaxPayload, 'h')).ok());
    // Together far over the bound: they must be spread over several posts.
    constexpr int kCount = 40;
    // Forty events of about 3000 bytes each come to about 120000 bytes, six times the 20000-byte
    // bound.
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(handle.emit("chunk", std::to_string(i) + std::string(3000, 'p')).ok());
    }
    ASSERT_TRUE(peer.wait_for([](const Json& r) {
        return r["type"] == "event" && r["name"] == "chunk" &&
               r["args"][0].get<std::string>().rfind(std::to_string(kCount - 1), 0) == 0;
    }));
    const auto chunks = events_named(peer, "chunk");
    ASSERT_EQ(chunks.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        // Each chunk must arrive whole and in order: the i-th starts with its number followed by a
        // p.
        EXPECT_EQ(chunks[i]["args"][0].get<std::string>().rfind(std::to_string(i) + "p", 0), 0u);
    }
    std::size_t posts = 0;
    for (const auto& request : peer.reports_of_type("request")) {
        if (request["method"] != "POST") continue;
        ++posts;
        // The body of every POST as sent must stay within the bound.
        EXPECT_LE(std::stoul(request["headers"]["content-length"].get<std::string>()), kMaxPayload);
    }
    // More than 5 posts follows from the bound: posts of at most 20000 bytes cannot carry 120000
    // in fewer than 6.
    EXPECT_GT(posts, 5u);
    EXPECT_TRUE(peer.reports_of_type("disconnect").empty());
    EXPECT_EQ(recorder.count("close"), 0u);
}

// Lists this process's open descriptors from /proc/self/fd, skipping the dot entries and the
// descriptor opendir itself holds for the listing.
std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
    }
    const int own = ::dirfd(dir);
    ::closedir(dir);
    fds.erase(own);
    return fds;
}

TEST(SocketLink, EveryDescriptorOfTheLinkIsCloseOnExec) {
    test::EnvGuard env;
    env.set("SSL_CERT_FILE", SocketIoPeer::ca_file());
    // Polling holds two connections (waiting GET, POST); websocket one.
    for (const bool polling : {true, false}) {
        SCOPED_TRACE(polling ? "polling" : "websocket");
        SocketIoPeer peer(Json{{"tls", true}});
        // Taken after the peer is made, so only descriptors opened since then are examined.
        const auto before = open_descriptors();
        Recorder recorder;
        auto client = recorded_client(
            node_options("https://localhost:" + std::to_string(peer.port()), polling), recorder);
        ASSERT_TRUE(client->connect().ok());
        ASSERT_TRUE(recorder.wait("connect"));
        if (!polling) {
            ASSERT_TRUE(peer.wait_for_type("upgraded"));
        }

        std::size_t sockets = 0;
        for (const int fd : open_descriptors()) {
            if (before.count(fd)) continue;
            char target[256] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            (void)::readlink(link.c_str(), target, sizeof target - 1);
            if (std::string_view(target).rfind("socket:", 0) == 0) ++sockets;
            // F_GETFD gives -1 on failure, which also fails the check.
            const int flags = ::fcntl(fd, F_GETFD);
            EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << fd << " " << target;
        }
        EXPECT_EQ(sockets, polling ? 2u : 1u);
    }
}

// A server that sends what no socket.io server would: the link must end with
// an error and the close handler, and the process must go on.
class HostilePeer : public ::testing::TestWithParam<std::tuple<int, bool>> {};

struct HostileFrame {
    const char* name;
    Json command;
    const char* error_part;
};

// Each entry names a peer command that sends a malformed frame, and a piece of text the error
// message must contain. In nested_too_deep the 5000 inner brackets plus the event array make 5001
// levels, closed by 5001 closers, so only the depth is wrong. The last frame claims 16 bytes over
// 64 MiB.
const HostileFrame kHostileFrames[] = {
    {"bad_engine_type",
     {{"cmd", "raw-engine"}, {"data", "9oops"}},
     "unknown engine.io packet type"},
    {"bad_socket_type", {{"cmd", "raw"}, {"data", "9/node,[]"}}, "unknown socket.io packet type"},
    {"truncated_json", {{"cmd", "raw"}, {"data", R"(2/node,["ev",{"a":)"}}, "invalid JSON"},
    {"event_without_name", {{"cmd", "raw"}, {"data", "2/node,[1,2]"}}, "without a name"},
    {"nested_too_deep",
     {{"cmd", "raw"},
      {"data", "2/node,[\"ev\"," + std::string(5000, '[') + std::string(5001, ']')}},
     "nested too deep"},
    {"bad_attachment_count", {{"cmd", "raw"}, {"data", "5x-/node,[\"ev\"]"}}, "attachment count"},
    {"frame_over_64_MiB",
     {{"cmd", "raw-engine"}, {"data", "42/node,[\"big\",\""}, {"bytes", (64u << 20) + 16}},
     "larger than"},
};

// Names each instance after its frame entry plus the transport.
std::string frame_name(const ::testing::TestParamInfo<std::tuple<int, bool>>& param_info) {
    return std::string(kHostileFrames[std::get<0>(param_info.param)].name) +
           (std::get<1>(param_info.param) ? "_polling" : "_websocket");
}

// Range yields indices into kHostileFrames, so adding an entry adds one test per transport.
INSTANTIATE_TEST_SUITE_P(
    Frames, HostilePeer,
    ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kHostileFrames))),
                       ::testing::Values(false, true)),
    frame_name);

TEST_P(HostilePeer, MalformedFrameClosesTheLinkWithAnError) {
    const auto [index, polling] = GetParam();
    const HostileFrame& frame = kHostileFrames[index];
    SocketIoPeer peer;
    Recorder recorder;
    auto client = recorded_client(node_options(peer.url(), polling), recorder, {"ev"});
    ASSERT_TRUE(client->connect().ok());
    ASSERT_TRUE(recorder.wait("connect"));
    if (!polling) {
        ASSERT_TRUE(peer.wait_for_type("upgraded"));
    }

    peer.command(frame.command);
    // 30s instead of the default 10s gives time for the frame over 64 MiB.
    ASSERT_TRUE(recorder.wait("close", 1, 30s));
    ASSERT_EQ(recorder.count("error"), 1u);
    const std::string error = recorder.first("error")->payload.text;
    EXPECT_NE(error.find(frame.error_part), std::string::npos) << error;
    // The malformed frame must not reach the ev handler, even partly parsed.
    EXPECT_EQ(recorder.count("ev"), 0u);
    // Once the link has closed on the error, the handle refuses emits.
    EXPECT_FALSE(client->handle().emit("after", 1).ok());
    client.reset();
    // Destroying the client after the error close must not fire close a second time.
    EXPECT_EQ(recorder.count("close"), 1u);
}

}  // namespace
}  // namespace vornu
