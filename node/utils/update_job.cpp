/*
 * Sends job report text to the server through the request queue. update_job_report prefixes the
 * node name, splits long text into UTF-8-aligned parts and numbers them. send_job_report_part
 * wraps each part in a dated message and enqueues it without keeping the future.
 */
#include "node/utils/update_job.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/config/env_config.h"
#include "core/logger.h"
#include "node/utils/request_queue.h"

namespace vornu {
namespace {

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string node_name() {
    Json name = get_env_config_value("nodeName");
    return name.is_string() ? name.get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string_view> split_job_report_text(std::string_view text, size_t max_bytes) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.size() - start > max_bytes ? start + max_bytes : text.size();
        if (end < text.size()) {
            size_t moved = end;
            // text[moved] is the first byte of the next part, and a UTF-8 character has at most
            // three continuation bytes. With max_bytes 5 and a two-byte character at bytes 4 and
            // 5, end 5 lands on its second byte and moves back to 4.
            for (int i = 0; i < 3 && moved > start && is_continuation_byte(text[moved]); ++i)
                --moved;
            // Text that is not UTF-8 could leave no room: cut where the limit says.
            if (moved > start) end = moved;
        }
        parts.push_back(text.substr(start, end - start));
        start = end;
    }
    return parts;
}

void send_job_report_part(const ServerConnection& connection, const Json& job, std::string part) {
    Json message = Json::object();
    message["date"] = now_epoch_ms();
    message["job"] = job;
    message["text"] = std::move(part);
    // Nobody listens for the reply of a report part.
    (void)enqueue_server_request(connection, JOB_REPORT_PATH, message);
}

void update_job_report(const ServerConnection& connection, const Json& job, std::string text) {
    // The prefix counts toward the size test, while the "[Part i/n]" header added later makes each
    // posted part a little longer than its cut.
    std::string full = fmt::format("Node[{}]:", node_name());
    full += text;
    text.clear();
    if (full.size() <= JOB_REPORT_CHUNK_BYTES) {
        send_job_report_part(connection, job, std::move(full));
        return;
    }
    // The parts view into full, which lives until every part has been copied into its own
    // formatted string.
    const auto parts = split_job_report_text(full);
    if (connection.logger) {
        log_info(*connection.logger,
                 fmt::format("Splitting log ({:.2f}MB) into {} chunks",
                             static_cast<double>(full.size()) / 1048576.0, parts.size()));
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        send_job_report_part(connection, job,
                             fmt::format("[Part {}/{}]\n{}", i + 1, parts.size(), parts[i]));
    }
}

}  // namespace vornu
