// Round-trip latency and events per second of emit -> server -> emit over the
// node's socket.io client, against the test peer's echo (see
// socketio_bench.sh, which runs the same with the npm socket.io-client). The
// reply handler only counts, so it is registered as one that never blocks
// (run on the I/O thread when nothing is queued), as the npm client runs its
// handlers on its one thread; "handler-thread" hands every reply to the
// client's handler thread instead, as the node does for handlers that may block.
//   socketio_bench <server url> <round trips> <burst events> [polling] [handler-thread]
// Prints: median_us p99_us events_per_second
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/socketio/socketio_client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Replies {
    std::mutex mutex;
    std::condition_variable arrived;
    long count = 0;

    void add() {
        std::lock_guard lock(mutex);
        ++count;
        arrived.notify_all();
    }
    bool wait_for(long target) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(60), [&] { return count >= target; });
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s <url> <round trips> <burst events> [polling] [handler-thread]\n",
                     argv[0]);
        return 2;
    }
    const long round_trips = std::atol(argv[2]);
    const long burst = std::atol(argv[3]);

    vornu::SocketClientOptions options;
    auto server = vornu::parse_server_address(argv[1]);
    if (!server) {
        std::fprintf(stderr, "bad server URL: %s\n", server.error().c_str());
        return 2;
    }
    options.server = *server;
    options.nsp = "/node";
    auto run = vornu::HandlerRun::io_thread_when_idle;
    for (int i = 4; i < argc; ++i) {
        if (std::string(argv[i]) == "polling") options.force_polling = true;
        if (std::string(argv[i]) == "handler-thread") run = vornu::HandlerRun::handler_thread;
    }
    vornu::SocketClient client(options);
    Replies replies;
    std::mutex connected_mutex;
    std::condition_variable connected_cv;
    bool connected = false;
    client.on_connect([&](const vornu::SocketPayload&, const vornu::SocketHandle&) {
        std::lock_guard lock(connected_mutex);
        connected = true;
        connected_cv.notify_all();
    });
    client.on(
        "echo-reply",
        [&](const vornu::SocketPayload&, const vornu::SocketHandle&) { replies.add(); }, run);
    if (auto status = client.connect(); !status) {
        std::fprintf(stderr, "connect failed: %s\n", status.error().c_str());
        return 1;
    }
    {
        std::unique_lock lock(connected_mutex);
        if (!connected_cv.wait_for(lock, std::chrono::seconds(10), [&] { return connected; })) {
            std::fprintf(stderr, "namespace not joined\n");
            return 1;
        }
    }
    // Let the websocket upgrade finish, then warm up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto handle = client.handle();
    long expected = 0;
    auto round_trip = [&](long i) {
        if (!handle.emit("echo", vornu::Json{{"i", i}}).ok()) std::exit(1);
        if (!replies.wait_for(++expected)) std::exit(1);
    };
    for (long i = 0; i < 100; ++i)
        round_trip(i);

    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(round_trips));
    for (long i = 0; i < round_trips; ++i) {
        const auto start = Clock::now();
        round_trip(i);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());

    const auto burst_start = Clock::now();
    for (long i = 0; i < burst; ++i) {
        if (!handle.emit("echo", vornu::Json{{"i", i}}).ok()) return 1;
    }
    expected += burst;
    if (!replies.wait_for(expected)) return 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - burst_start).count();

    std::printf("%.1f %.1f %.0f\n", micros[micros.size() / 2], micros[micros.size() * 99 / 100],
                static_cast<double>(burst) / seconds);
    client.disconnect();
    return 0;
}
