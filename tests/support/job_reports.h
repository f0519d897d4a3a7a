// The job-report lines a fake server received ("/api/v2/log-job-report"),
// for tests of code that reports its steps.
//
// Report parts are posted by the request queue's own thread in the order they
// were made, so a test waits until the lines it expects have arrived.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/json.h"
#include "tests/support/fake_server.h"

namespace vornu::test {

// The texts of the report posts among `records`, oldest first, each without
// the node's "Node[{name}]:" prefix (e.g. "Worker[w1]:Download complete").
std::vector<std::string> job_report_lines(const Json& records);

// Waits until the server has received `count` report posts (or the time-out)
// and returns their lines.
std::vector<std::string> wait_for_job_report_lines(
    const FakeServerSession& server, size_t count,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The same once a report line equal to `last` has arrived.
std::vector<std::string> wait_for_job_report_line(
    const FakeServerSession& server, const std::string& last,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// `lines` with the "Worker[w1]:" prefix of the test worker taken off.
std::vector<std::string> without_test_worker_prefix(std::vector<std::string> lines);

}  // namespace vornu::test
