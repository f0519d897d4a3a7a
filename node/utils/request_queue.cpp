/*
 * Queues server posts first in, first out and drains them on one background thread.
 * enqueue_server_request stores a copy of each request with a promise and evicts the oldest
 * waiting entries when the count or byte bound would be passed. It then asks
 * start_request_queue_processor for a thread, which is started only when processing_ is false. The
 * processor takes entries under lock_ and posts each one outside the lock, answering its promise,
 * until it finds the queue empty.
 */
#include "node/utils/request_queue.h"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/thread_handler.h"
#include "node/utils/json_posts.h"

namespace vornu {

RequestQueue::Poster RequestQueue::default_poster() {
    return [](const ServerConnection& connection, std::string_view path, const Json& body) {
        return post_json_parse(connection, path, body, true);
    };
}

// The thread is detached, so nothing joins it; a spawn failure becomes the returned Status error.
RequestQueue::ThreadStarter RequestQueue::default_thread_starter() {
    return [](std::function<void()> body) -> Status {
        auto handle = spawn_thread("vornu-request-queue", std::move(body));
        if (!handle) return make_error(handle.error());
        handle->detach();
        return {};
    };
}

RequestQueue::RequestQueue(Poster poster, ThreadStarter start_thread, uint64_t byte_limit)
    : poster_(std::move(poster)), start_thread_(std::move(start_thread)), byte_limit_(byte_limit) {}

std::future<QueuedReply> RequestQueue::enqueue_server_request(const ServerConnection& connection,
                                                              std::string_view path,
                                                              const Json& body) {
    QueuedRequest entry;
    // Each entry insists until the server takes it, whoever queued it: a
    // caller's stop and pause are for its own requests.
    entry.connection = insisting_connection(clone_server_connection(connection));
    // Empty means the real pause between attempts, whatever pause the caller's connection carried.
    entry.connection.retry_pause = nullptr;
    entry.path = std::string(path);
    entry.body = body;
    // The length of the compact JSON text is what counts against byte_limit_.
    entry.bytes = json_dump_compact(body).size();
    std::future<QueuedReply> receiver = entry.reply.get_future();

    // Each dropped entry with the number of entries queued when it went.
    std::vector<std::pair<QueuedRequest, size_t>> dropped;
    {
        std::lock_guard guard(lock_);
        // Eviction stops once the queue is empty, so a lone entry larger than byte_limit_ is still
        // queued. With 1000 waiting, size 1000 > 999 drops one and the push restores 1000; with
        // 254 MiB waiting and 5 MiB arriving under 256 MiB, the oldest go until the total fits.
        while (!entries_.empty() &&
               (entries_.size() > REQUEST_QUEUE_LIMIT - 1 || bytes_ + entry.bytes > byte_limit_)) {
            const size_t queued = entries_.size();
            ++droppedTotal_;
            bytes_ -= entries_.front().bytes;
            dropped.emplace_back(std::move(entries_.front()), queued);
            entries_.pop_front();
        }
        bytes_ += entry.bytes;
        entries_.push_back(std::move(entry));
    }
    // The dropped promises are logged and answered only after the lock is released; each dropped
    // caller's future then holds QUEUE_DROPPED_ERROR.
    for (auto& [old, queued] : dropped) {
        log_warn_or_stderr(connection, fmt::format("Queue full ({}), dropping oldest request to {}",
                                                   queued, old.path));
        old.reply.set_value(make_error(QUEUE_DROPPED_ERROR));
    }
    start_request_queue_processor();
    return receiver;
}

void RequestQueue::start_request_queue_processor() {
    ServerConnection connection;
    {
        std::lock_guard guard(lock_);
        // processing_ is tested and set under the same lock, so concurrent enqueues start at most
        // one processor.
        if (processing_ || entries_.empty()) return;
        processing_ = true;
        connection = clone_server_connection(entries_.front().connection);
    }
    // The lambda captures this, so the queue must outlive the thread; the instance behind
    // REQUEST_QUEUE is never destroyed.
    auto started = start_thread_([this, connection] { run_request_queue_processor(connection); });
    if (!started) {
        // Nobody would serve the queue: let the next enqueue try again.
        {
            std::lock_guard guard(lock_);
            processing_ = false;
        }
        log_error_or_stderr(
            connection,
            fmt::format("Unable to spawn thread request_queue.processor: {}", started.error()));
    }
}

void RequestQueue::run_request_queue_processor(const ServerConnection& connection) {
    for (;;) {
        QueuedRequest entry;
        {
            std::lock_guard guard(lock_);
            if (entries_.empty()) break;
            entry = std::move(entries_.front());
            entries_.pop_front();
            // bytes_ drops as soon as an entry is taken, so the entry being posted no longer
            // counts and cannot be evicted.
            bytes_ -= entry.bytes;
        }
        try {
            entry.reply.set_value(poster_(entry.connection, entry.path, entry.body));
        } catch (const std::exception& e) {
            // A failed post must not stop the queue behind it.
            entry.reply.set_value(make_error(e.what()));
        }
    }
    // The empty queue was seen under one lock and processing_ is cleared under another. An enqueue
    // in between saw processing_ still true and started nothing, so remaining catches its entry.
    uint64_t dropped = 0;
    bool remaining = false;
    {
        std::lock_guard guard(lock_);
        processing_ = false;
        dropped = droppedTotal_;
        remaining = !entries_.empty();
    }
    // droppedTotal_ is never reset, so each run that ends after any drop reports the count since
    // the queue was made.
    if (dropped > 0) {
        log_warn_or_stderr(
            connection, fmt::format("Total dropped requests due to queue overflow: {}", dropped));
    }
    if (remaining) {
        log_warn_or_stderr(connection, "Queue processor restarting to handle remaining requests.");
        start_request_queue_processor();
    }
}

RequestQueueState RequestQueue::state() const {
    std::lock_guard guard(lock_);
    return RequestQueueState{entries_.size(), bytes_, droppedTotal_, processing_};
}

// Allocated and never deleted, so a detached processor still running at process exit never meets a
// destroyed queue.
RequestQueue& REQUEST_QUEUE() {
    static auto* queue = new RequestQueue();
    return *queue;
}

std::future<QueuedReply> enqueue_server_request(const ServerConnection& connection,
                                                std::string_view path, const Json& body) {
    return REQUEST_QUEUE().enqueue_server_request(connection, path, body);
}

}  // namespace vornu
