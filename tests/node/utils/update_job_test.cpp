/*
 * Tests job report sending. split_job_report_text cuts text into parts no longer than a byte limit
 * without splitting a UTF-8 character. update_job_report posts each part as a message to
 * /api/v2/log-job-report on a fake server. The fixture points a parsed connection at that server,
 * captures its log, and sets vornuConfig, whose nodeName forms the "Node[...]:" prefix of every
 * message. Posts go through the shared request queue, so checks wait both for the server's
 * requests and for the queue to drain.
 */
#include "node/utils/update_job.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "node/utils/request_queue.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll_until.h"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using test::FakeServerSession;

// Only the part lengths are compared, which shows where the cuts fall; the content is checked by
// rejoining.
std::vector<size_t> sizes(const std::vector<std::string_view>& parts) {
    std::vector<size_t> out;
    for (auto part : parts)
        out.push_back(part.size());
    return out;
}

TEST(JobReportSplit, PartsStayWithinTheLimitAndNeverCutACharacter) {
    const std::string two = "\xC3\xA9";           // é
    const std::string four = "\xF0\x9F\x8E\xAC";  // 🎬
    struct Case {
        const char* name;
        std::string text;
        size_t max;
        std::vector<size_t> expected;
    };
    // Example "four-byte char across the end" with max 4: the character occupies bytes 3 to 6, so
    // the first part stops after "ab", the character goes alone (4), then "x". Bytes that are
    // never a valid UTF-8 lead fall back to a plain cut at the limit.
    const std::vector<Case> cases = {
        {"fits", "abcd", 4, {4}},
        {"one byte over", "abcde", 4, {4, 1}},
        {"two-byte char across the end", "abc" + two + "x", 4, {3, 3}},
        {"four-byte char across the end", "ab" + four + "x", 4, {2, 4, 1}},
        {"char ends exactly at the limit", "ab" + two + "xy", 4, {4, 2}},
        {"not UTF-8 cuts at the limit", "\x80\x80\x80\x80\x80", 2, {2, 2, 1}},
    };
    for (const auto& c : cases) {
        auto parts = split_job_report_text(c.text, c.max);
        EXPECT_EQ(sizes(parts), c.expected) << c.name;
        std::string joined;
        for (auto part : parts)
            joined += part;
        // Rejoining must give the original text, so no byte is lost or repeated at a cut.
        EXPECT_EQ(joined, c.text) << c.name;
    }
}

TEST(JobReportSplit, FiveMiBParts) {
    // The default limit is 5 MiB, 5242880 bytes: 12 MiB splits into 5 + 5 + 2 MiB.
    EXPECT_EQ(sizes(split_job_report_text(std::string(12 * 1048576, 'a'))),
              (std::vector<size_t>{5242880, 5242880, 2097152}));
    // Byte 5242880 (counting from 1) starts a two-byte character.
    std::string text(5242879, 'a');
    text += "\xC3\xA9";
    auto parts = split_job_report_text(text);
    // The character would end at byte 5242881, past the limit, so the first part ends one byte
    // short and the whole character moves to the second part.
    EXPECT_EQ(sizes(parts), (std::vector<size_t>{5242879, 2}));
    EXPECT_EQ(parts[1], "\xC3\xA9");
}

class JobReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every POST to any path answers 200, so sends succeed and nothing is logged about
        // failures.
        server.set_reply("POST", "*", {{"status", 200}});
        auto parsed = parse_server_url(server.base_url(), "key");
        ASSERT_TRUE(parsed.ok());
        connection = *parsed;
        connection.logger = log.logger();
        // This nodeName gives the "Node[quiet-otter]:" prefix the tests expect.
        env.set("vornuConfig", R"({"nodeName":"quiet-otter","apiKey":"k"})");
    }

    Json posted_messages(size_t count) {
        Json records = server.wait_for_requests(count);
        // The server may have its requests while the queue is still processing, so the test also
        // polls until the queue is empty and idle and nothing from it is still in flight.
        test::poll_until([] {
            const auto state = REQUEST_QUEUE().state();
            return state.entries == 0 && !state.processing;
        });
        Json messages = Json::array();
        for (const auto& record : records) {
            EXPECT_EQ(record["path"], "/api/v2/log-job-report");
            // Each request body is JSON text whose "data" member is the message.
            messages.push_back(Json::parse(record["body"].get<std::string>())["data"]);
        }
        return messages;
    }

    FakeServerSession server;
    test::LogCapture log;
    test::EnvGuard env;
    ServerConnection connection;
    const Json job = {{"jobId", "j-1"}, {"footprintId", "f"}};
};

TEST_F(JobReportTest, MessageCarriesDateJobAndPrefixedText) {
    const uint64_t before = now_epoch_ms();
    update_job_report(connection, job, "[Step W01] Received");
    Json messages = posted_messages(1);
    ASSERT_EQ(messages.size(), 1u);
    const Json& message = messages[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : message.items())
        keys.push_back(key);
    // Key order is checked as well as the key set.
    EXPECT_EQ(keys, (std::vector<std::string>{"date", "job", "text"}));
    ASSERT_TRUE(message["date"].is_number_integer());
    // date is epoch milliseconds taken during the call, so it lies between the readings before and
    // after.
    EXPECT_GE(message["date"].get<uint64_t>(), before);
    EXPECT_LE(message["date"].get<uint64_t>(), now_epoch_ms());
    EXPECT_EQ(message["job"], job);
    EXPECT_EQ(message["text"], "Node[quiet-otter]:[Step W01] Received");
    // A report that fits in one part logs nothing.
    EXPECT_EQ(log.lines().size(), 0u);
}

TEST_F(JobReportTest, NodeNameThatIsNotATextGivesAnEmptyPrefix) {
    // A numeric nodeName, a missing one and an empty config all give the empty "Node[]:" prefix.
    for (const char* config : {R"({"nodeName":5})", R"({"other":1})", ""}) {
        env.set("vornuConfig", config);
        update_job_report(connection, job, "x");
    }
    Json messages = posted_messages(3);
    for (const auto& message : messages)
        EXPECT_EQ(message["text"], "Node[]:x");
}

TEST_F(JobReportTest, LongTextIsSentInNumberedPartsAfterTheSplitLine) {
    const std::string prefix = "Node[quiet-otter]:";
    // Exactly the limit: one part without a header.
    update_job_report(connection, job, std::string(JOB_REPORT_CHUNK_BYTES - prefix.size(), 'a'));
    // One byte more: two parts.
    update_job_report(connection, job,
                      std::string(JOB_REPORT_CHUNK_BYTES - prefix.size(), 'b') + "c");
    Json messages = posted_messages(3);
    ASSERT_EQ(messages.size(), 3u);
    const std::string whole = messages[0]["text"];
    EXPECT_EQ(whole.size(), JOB_REPORT_CHUNK_BYTES);
    EXPECT_TRUE(whole.starts_with(prefix + "aaa"));

    const std::string first = messages[1]["text"];
    // The "[Part i/n]\n" header comes on top of the part, so the first message exceeds the limit
    // by the header's length.
    EXPECT_EQ(first.size(), std::string("[Part 1/2]\n").size() + JOB_REPORT_CHUNK_BYTES);
    EXPECT_TRUE(first.starts_with("[Part 1/2]\n" + prefix + "bbb"));
    EXPECT_TRUE(first.ends_with("bbb"));
    EXPECT_EQ(messages[2]["text"], "[Part 2/2]\nc");
    EXPECT_EQ(messages[1]["job"], job);
    // The split is logged once, with the size in MB to two places: 5242881 bytes / 1048576 shows
    // as 5.00.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Splitting log (5.00MB) into 2 chunks"});
}

TEST_F(JobReportTest, WithoutALogHandleTheSplitIsSilent) {
    // With the logger removed, the split line goes neither to a log nor to stderr, yet both parts
    // are still sent.
    connection.logger.reset();
    testing::internal::CaptureStderr();
    update_job_report(connection, job, std::string(JOB_REPORT_CHUNK_BYTES + 10, 'z'));
    Json messages = posted_messages(2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(messages.size(), 2u);
}

}  // namespace
}  // namespace vornu
