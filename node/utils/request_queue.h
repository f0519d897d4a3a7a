// The request queue `REQUEST_QUEUE`: server posts that must arrive in the
// order they were made while their senders go on without waiting (the parts
// of the job reports).
//
// One process-wide first-in-first-out queue behind one lock. A single
// processor thread, started when the queue gets an entry and ending when it
// finds it empty, posts the entries one after another with the insisting JSON
// post, so each is retried until the server accepts it before the next is
// sent. The queue is bounded by REQUEST_QUEUE_LIMIT entries and by
// REQUEST_QUEUE_BYTE_LIMIT bytes of bodies: a new entry that does not fit
// pushes out the oldest waiting ones (never the one being posted), with one
// WARN line each. The lock is never held during a post, a log write or a
// reply; any thread may enqueue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr size_t REQUEST_QUEUE_LIMIT = 1000;
// Job report parts reach 5 MiB each: without a byte bound a stalled server
// could make the queue hold gigabytes.
inline constexpr uint64_t REQUEST_QUEUE_BYTE_LIMIT = 256ull * 1024 * 1024;

inline constexpr const char* QUEUE_DROPPED_ERROR = "Request dropped due to queue overflow";

// The reply of one queued post, or the error text of a dropped entry.
using QueuedReply = Result<Json>;

struct QueuedRequest {
    ServerConnection connection;
    std::string path;
    Json body;
    uint64_t bytes = 0;  // the body's size as sent
    std::promise<QueuedReply> reply;
};

struct RequestQueueState {
    size_t entries = 0;
    uint64_t bytes = 0;
    uint64_t droppedTotal = 0;
    bool processing = false;
};

class RequestQueue {
  public:
    // Posts one entry until the server accepts it; returns the reply.
    using Poster = std::function<Json(const ServerConnection&, std::string_view path, const Json&)>;
    // Starts the processor's thread; an error when it cannot.
    using ThreadStarter = std::function<Status(std::function<void()> body)>;

    explicit RequestQueue(Poster poster = default_poster(),
                          ThreadStarter start_thread = default_thread_starter(),
                          uint64_t byte_limit = REQUEST_QUEUE_BYTE_LIMIT);
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    // Queues copies of the arguments and makes sure a processor runs; never
    // waits for the network. Dropping the result is fine.
    std::future<QueuedReply> enqueue_server_request(const ServerConnection& connection,
                                                    std::string_view path, const Json& body);

    // Starts the processor when the queue has entries and none runs.
    void start_request_queue_processor();

    // What the restart handling polls: go on once empty and not processing.
    RequestQueueState state() const;

    static Poster default_poster();
    static ThreadStarter default_thread_starter();

  private:
    void run_request_queue_processor(const ServerConnection& connection);

    Poster poster_;
    ThreadStarter start_thread_;
    uint64_t byte_limit_;

    mutable std::mutex lock_;  // guards the fields below
    std::deque<QueuedRequest> entries_;
    uint64_t bytes_ = 0;
    uint64_t droppedTotal_ = 0;
    bool processing_ = false;
};

// The node's one queue, created on first use and never destroyed.
RequestQueue& REQUEST_QUEUE();

// Queues on REQUEST_QUEUE.
std::future<QueuedReply> enqueue_server_request(const ServerConnection& connection,
                                                std::string_view path, const Json& body);

}  // namespace vornu
