// A socket.io 4.8 server in a Node.js child process, for the socket link tests.
//
// Starts tests/socketio-peer/peer.js on 127.0.0.1 with a free port, collects
// every JSON line it reports (requests with their headers, handshakes,
// upgrades, connections, events, disconnects) on a reader thread, and sends it
// commands (emit, disconnect, raw or malformed frames). The destructor kills
// the peer; the peer also exits when its stdin closes, so it never outlives
// the test process. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace vornu::test {

class SocketIoPeer {
  public:
    // `options` is handed to peer.js (see there).
    explicit SocketIoPeer(Json options = Json::object());
    ~SocketIoPeer();
    SocketIoPeer(const SocketIoPeer&) = delete;
    SocketIoPeer& operator=(const SocketIoPeer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with the tls option).
    std::string url() const;
    pid_t pid() const { return pid_; }
    // The CA that signed the peer's certificate for "localhost".
    static std::string ca_file();

    // Sends one command and waits until the peer has carried it out.
    void command(Json command);
    // The first report (from the start) that matches, waiting up to `timeout`.
    std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<Json> wait_for_type(const std::string& type,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<Json> reports_of_type(const std::string& type);

    void kill_now();
    void freeze();  // SIGSTOP: the server goes silent, connections stay open
    void thaw();

  private:
    void read_reports();

    pid_t pid_ = -1;
    int to_peer_ = -1;
    int from_peer_ = -1;
    int port_ = 0;
    bool tls_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> reports_;
    std::size_t done_count_ = 0;
    bool ended_ = false;
};

}  // namespace vornu::test
