/*
 * Turns the request records a fake server kept into the texts of its job-report posts, and lets a
 * test wait for them. wait_until polls through poll_until and rebuilds the whole line list from
 * server.requests() each time, until the caller's condition on that list holds. The two wait
 * functions differ only in that condition. The lines are returned even when the time-out passes,
 * so the caller checks what arrived.
 */
#include "tests/support/job_reports.h"
#include "tests/support/poll_until.h"

#include <algorithm>
#include <thread>

namespace vornu::test {
namespace {

template <class Done>
std::vector<std::string> wait_until(const FakeServerSession& server,
                                    std::chrono::milliseconds timeout, Done done) {
    std::vector<std::string> lines;
    poll_until(
        [&] {
            // Every poll parses all records again, so the lines reflect the latest request list
            // rather than only what is new.
            lines = job_report_lines(server.requests());
            return done(lines);
        },
        timeout);
    return lines;
}

}  // namespace

std::vector<std::string> job_report_lines(const Json& records) {
    std::vector<std::string> lines;
    for (const Json& record : records) {
        if (record.value("path", "") != "/api/v2/log-job-report") continue;
        // Parses without exceptions: a body that is not JSON becomes a discarded value, which
        // is_object rejects, so the record is skipped.
        const Json body = Json::parse(record["body"].get<std::string>(), nullptr, false);
        if (!body.is_object() || !body.contains("data")) continue;
        std::string text = body["data"].value("text", "");
        if (text.starts_with("Node[")) {
            const size_t end = text.find("]:");
            // Removes everything through the first "]:", so "Node[n1]:Worker[w1]:Done" becomes
            // "Worker[w1]:Done"; text without "]:" is kept whole.
            if (end != std::string::npos) text.erase(0, end + 2);
        }
        lines.push_back(std::move(text));
    }
    return lines;
}

std::vector<std::string> wait_for_job_report_lines(const FakeServerSession& server, size_t count,
                                                   std::chrono::milliseconds timeout) {
    return wait_until(server, timeout, [count](const std::vector<std::string>& lines) {
        return lines.size() >= count;
    });
}

std::vector<std::string> wait_for_job_report_line(const FakeServerSession& server,
                                                  const std::string& last,
                                                  std::chrono::milliseconds timeout) {
    return wait_until(server, timeout, [&last](const std::vector<std::string>& lines) {
        return std::find(lines.begin(), lines.end(), last) != lines.end();
    });
}

std::vector<std::string> without_test_worker_prefix(std::vector<std::string> lines) {
    static const std::string prefix = "Worker[w1]:";
    for (std::string& line : lines)
        if (line.starts_with(prefix)) line.erase(0, prefix.size());
    return lines;
}

}  // namespace vornu::test
