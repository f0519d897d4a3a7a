/*
 * Runs peer.js under node with its stdin and stdout on pipes. A reader thread splits stdout into
 * JSON lines, appends them to reports_ under mutex_ and wakes changed_. The constructor's wait for
 * "listening", command and wait_for all block on that condition variable. ended_ marks the end of
 * the peer's output, so waits stop early when the peer dies. kill_now, freeze and thaw signal the
 * child under the same mutex, and kill_now also reaps the child and clears pid_.
 */
#include "tests/support/socketio_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vornu::test {

namespace {

std::string peer_dir() {
    return std::string(VORNU_SOURCE_DIR) + "/tests/socketio-peer";
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("cannot write to the socket.io peer");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

SocketIoPeer::SocketIoPeer(Json options) {
    tls_ = options.value("tls", false);
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions give the child
    // stdin and stdout copies that lack the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = peer_dir() + "/peer.js";
    const std::string config = json_dump_compact(options);
    std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                            const_cast<char*>(config.c_str()), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed in the parent, the reader sees end of file when the peer exits,
    // and the peer sees its stdin close once to_peer_ is closed.
    to_peer_ = in[1];
    from_peer_ = out[0];
    if (spawned != 0) {
        ::close(to_peer_);
        ::close(from_peer_);
        throw std::runtime_error(std::string("cannot start node: ") + std::strerror(spawned));
    }
    // The reader has to run before the wait, because the "listening" report only arrives through
    // it.
    reader_ = std::thread([this] { read_reports(); });
    const auto listening = wait_for_type("listening", std::chrono::seconds(30));
    if (!listening) {
        // Killing the child closes the only write end of its stdout, so the reader reaches end of
        // file and can be joined.
        kill_now();
        reader_.join();
        ::close(to_peer_);
        ::close(from_peer_);
        throw std::runtime_error("socket.io peer did not start");
    }
    port_ = (*listening)["port"].get<int>();
}

// Closing to_peer_ first lets the peer exit on its own; kill_now then makes sure it has ended, and
// the reader finishes at end of file before from_peer_ is closed.
SocketIoPeer::~SocketIoPeer() {
    ::close(to_peer_);
    kill_now();
    if (reader_.joinable()) reader_.join();
    ::close(from_peer_);
}

std::string SocketIoPeer::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string SocketIoPeer::ca_file() {
    return peer_dir() + "/certs/ca.crt";
}

void SocketIoPeer::kill_now() {
    std::lock_guard lock(mutex_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void SocketIoPeer::freeze() {
    std::lock_guard lock(mutex_);
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void SocketIoPeer::thaw() {
    std::lock_guard lock(mutex_);
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void SocketIoPeer::read_reports() {
    std::string pending;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(from_peer_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // pending keeps a partial line across reads until its newline arrives; lines that are not
        // JSON are dropped.
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            Json report = Json::parse(pending.substr(0, newline), nullptr, false);
            pending.erase(0, newline + 1);
            if (report.is_discarded()) continue;
            std::lock_guard lock(mutex_);
            // Counts "done" reports so that command can tell a command has finished.
            if (report.value("type", "") == "done") ++done_count_;
            reports_.push_back(std::move(report));
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

void SocketIoPeer::command(Json command) {
    std::size_t before;
    {
        std::lock_guard lock(mutex_);
        // The count is taken before writing, so only a "done" that arrives after this point ends
        // the wait.
        before = done_count_;
    }
    write_all(to_peer_, json_dump_compact(command) + "\n");
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30),
                           [&] { return ended_ || done_count_ > before; })) {
        throw std::runtime_error("socket.io peer did not carry out " + json_dump_compact(command));
    }
}

std::optional<Json> SocketIoPeer::wait_for(const std::function<bool(const Json&)>& match,
                                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    // Each wake rescans every report from the start, so a report that came before the call still
    // matches. The result is empty when output ends or time runs out with no match.
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& report : reports_) {
            if (match(report)) {
                found = report;
                return true;
            }
        }
        return ended_;
    });
    return found;
}

std::optional<Json> SocketIoPeer::wait_for_type(const std::string& type,
                                                std::chrono::milliseconds timeout) {
    return wait_for([&](const Json& report) { return report.value("type", "") == type; }, timeout);
}

std::vector<Json> SocketIoPeer::reports_of_type(const std::string& type) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& report : reports_) {
        if (report.value("type", "") == type) out.push_back(report);
    }
    return out;
}

}  // namespace vornu::test
