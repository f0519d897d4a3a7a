// The tests' handle on the fake central server (tests/fake-server).
//
// Under CTest one daemon serves the whole suite (env VORNU_FAKE_SERVER_STATE
// names its state folder); a test program run by hand starts its own daemon in
// a temporary folder and stops it at exit. Each FakeServerSession is one test's
// own server on its own 127.0.0.1 port: it records every request it receives
// and answers with the replies the test sets. Control calls go over HTTP to
// the daemon with libcurl; a failed control call throws std::runtime_error.
// A session may be used from several threads of one test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace vornu::test {

class FakeServerSession {
  public:
    FakeServerSession();   // opens a session
    ~FakeServerSession();  // ends it; its port is closed afterwards
    FakeServerSession(const FakeServerSession&) = delete;
    FakeServerSession& operator=(const FakeServerSession&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    const std::string& id() const { return id_; }

    // The reply to every request matching method and path (without query;
    // "*" matches any), once the queued ones are used up. A reply is
    // {status, headers, body | bodyBase64 | bodyFile, delayMs, action, ...}; see
    // tests/fake-server/daemon.js for the actions.
    void set_reply(const std::string& method, const std::string& path, const Json& reply);
    // Replies used once each, in order, before the default one.
    void queue_replies(const std::string& method, const std::string& path,
                       const std::vector<Json>& replies);
    void clear_replies();
    // Replies only for requests whose JSON body holds `value` at the JSON
    // `pointer` (e.g. "/data/workerID"); they come before the path's others.
    void set_reply_for_member(const std::string& method, const std::string& path,
                              const std::string& pointer, const Json& value, const Json& reply);
    void queue_replies_for_member(const std::string& method, const std::string& path,
                                  const std::string& pointer, const Json& value,
                                  const std::vector<Json>& replies);

    // The document store that answers "/api/v2/cruddb" requests no reply
    // takes (getById, getAll, insert, update, removeOne, incdec): seeded with
    // {collection: {docID: doc, ...}, ...} (named collections replaced) and
    // read back in the same form.
    void seed_store(const Json& collections);
    Json store() const;

    // Stalled, the server records each request and then holds it unanswered;
    // recover() answers the held ones in arrival order and stops holding.
    void stall();
    void recover();
    // Multipart bodies sent to `path` are read as they arrive and not kept:
    // their record holds `upload` {fields: [[name, value], ...], files:
    // [{name, filename, headers, size, sha256}], complete, error} and bodyLength.
    void receive_uploads(const std::string& path);

    // Every request received so far, oldest first: {seq, method, path (with
    // query), rawHeaders [[name, value], ...] in arrival order, body (UTF-8
    // text), bodyBase64, bodyLength}.
    Json requests() const;
    // Waits until at least `count` requests are recorded (or the time-out),
    // then returns them all.
    Json wait_for_requests(size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Like a killed server: stops listening and drops every connection at once;
    // start() listens again on the same port (same replies and records).
    void stop();
    void start();

    // The socket.io namespace "/node" of the session. Records, oldest first:
    // {seq, type: "handshake" (headers, transport) | "connection" | "event"
    // (event, args: what the node emitted) | "disconnect" (reason), socketId}.
    // Waits until at least `count` records of `type` ("" for all) exist, or
    // the time-out, then returns those records.
    Json node_socket_records(const std::string& type = "", size_t count = 0,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Refuses the next connections: {message, data} answers next(err) with
    // err.data = data; {hold: true} never answers; an empty object accepts.
    void refuse_node_socket(const Json& refusal);
    // Events emitted to every new connection right after it is accepted:
    // [{event, args: [...]}, ...].
    void on_node_connect(const Json& emits);
    // Emits the event with `args` to every connected node; returns how many.
    int emit_to_node(const std::string& event, const Json& args = Json::array());
    // The server disconnects every connected node; returns how many.
    int disconnect_node_socket();

    // A control call under /sessions/<id>/ for behaviour without a helper.
    Json control(const std::string& method, const std::string& relative_path,
                 const Json& body = nullptr) const;

  private:
    std::string id_;
    uint16_t port_ = 0;
};

// The header values of `name` (compared without case) of a recorded request.
std::vector<std::string> recorded_header_values(const Json& record, const std::string& name);

}  // namespace vornu::test
