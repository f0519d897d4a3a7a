/*
 * Tests retry_with_backoff, which calls an operation until it succeeds or the attempts run out.
 * Each failed attempt that will be retried logs two WARN lines, and running out logs one ERROR.
 * Each pause goes to a sleep callback, so no test really waits. FlakyOp counts its calls and fails
 * with the call number in its message, so the returned error names the last attempt made. Pauses
 * start at one second and double, bounded by backoff_pause, and an optional stop callback ends the
 * retries early.
 */
#include "core/retry_with_backoff.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace vornu {
namespace {

using std::chrono::milliseconds;

// An operation that fails until attempt `succeed_on` (0: never).
struct FlakyOp {
    int succeed_on;
    int calls = 0;
    Result<int> operator()() {
        ++calls;
        // With succeed_on 3, calls 1 and 2 fail with "refused 1" and "refused 2", and call 3
        // returns 3.
        if (succeed_on != 0 && calls >= succeed_on) return calls;
        return make_error("refused " + std::to_string(calls));
    }
};

TEST(RetryWithBackoff, AttemptsLinesAndPauses) {
    struct Case {
        uint32_t max_attempts;
        int succeed_on;
        int calls;
        std::vector<int64_t> pauses;
        std::vector<std::string> lines;
    };
    // max_attempts 0 runs five attempts, the total shown in each line; the last failure gets no
    // pause and no WARN, only the ERROR, as the single attempt of case {1,0} does.
    const Case cases[] = {
        {5, 1, 1, {}, {}},
        {5,
         3,
         3,
         {1000, 2000},
         {"WARN Download \"f\" failed (attempt 1/5), retrying in 1000ms...",
          "WARN Error: refused 1",
          "WARN Download \"f\" failed (attempt 2/5), retrying in 2000ms...",
          "WARN Error: refused 2"}},
        {1, 0, 1, {}, {"ERROR Download \"f\" failed after 1 attempts"}},
        {0,
         0,
         5,
         {1000, 2000, 4000, 8000},
         {"WARN Download \"f\" failed (attempt 1/5), retrying in 1000ms...",
          "WARN Error: refused 1",
          "WARN Download \"f\" failed (attempt 2/5), retrying in 2000ms...",
          "WARN Error: refused 2",
          "WARN Download \"f\" failed (attempt 3/5), retrying in 4000ms...",
          "WARN Error: refused 3",
          "WARN Download \"f\" failed (attempt 4/5), retrying in 8000ms...",
          "WARN Error: refused 4", "ERROR Download \"f\" failed after 5 attempts"}},
    };
    for (const auto& c : cases) {
        // Labels each case as max_attempts*10+succeed_on, e.g. 53 for five attempts succeeding on
        // the third.
        SCOPED_TRACE(c.max_attempts * 10 + c.succeed_on);
        test::LogCapture log;
        FlakyOp op{c.succeed_on};
        std::vector<int64_t> pauses;
        // std::ref passes op itself, so its call count can be read here once the retries end.
        auto result =
            retry_with_backoff(std::ref(op), c.max_attempts, "Download \"f\"", &log.logger(),
                               [&](milliseconds p) { pauses.push_back(p.count()); });
        EXPECT_EQ(op.calls, c.calls);
        EXPECT_EQ(result.ok(), c.succeed_on != 0);
        if (!result.ok()) {
            EXPECT_EQ(result.error(), "refused " + std::to_string(c.calls));
        }
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

TEST(RetryWithBackoff, WithoutLoggerLinesGoToStandardError) {
    FlakyOp op{2};
    testing::internal::CaptureStderr();
    auto result = retry_with_backoff(std::ref(op), 3, "Op", nullptr, [](milliseconds) {});
    // Without a logger the lines carry no level prefix; success on attempt 2 of 3 leaves a single
    // retry.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Op failed (attempt 1/3), retrying in 1000ms...\nError: refused 1\n");
    EXPECT_TRUE(result.ok());
}

// A worker's stop ends the retries at once, after a failed attempt or during
// the pause that follows it: no further attempt, no retry line, the failure
// returned as it was. With a stop the pause goes in short slices.
TEST(RetryWithBackoff, AStopAfterAFailedAttemptOrDuringThePauseEndsTheRetries) {
    const milliseconds slice = STOPPABLE_PAUSE_SLICE;
    const struct {
        const char* name;
        int stop_after_calls;   // the stop answers true once op ran this often...
        size_t stop_in_slices;  // ...or once this many slices were slept (0: never)
        int calls;
        std::vector<milliseconds> pauses;
    } cases[] = {
        {"after the second attempt", 2, 0, 2, std::vector<milliseconds>(10, slice)},
        {"in the first pause", 0, 3, 1, std::vector<milliseconds>(3, slice)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlakyOp op{0};
        test::LogCapture log;
        std::vector<milliseconds> pauses;
        auto result = retry_with_backoff(
            std::ref(op), 5, "Op", &log.logger(), [&](milliseconds p) { pauses.push_back(p); },
            [&] {
                // The first clause counts attempts run; the second counts slices already slept, so
                // case two stops after three slices of the first pause.
                return (c.stop_after_calls != 0 && op.calls >= c.stop_after_calls) ||
                       (c.stop_in_slices != 0 && pauses.size() >= c.stop_in_slices);
            });
        ASSERT_FALSE(result.ok());
        // The error returned is the last attempt's failure, unchanged.
        EXPECT_EQ(result.error(), "refused " + std::to_string(c.calls));
        EXPECT_EQ(op.calls, c.calls);
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(log.lines().size(), 2u);  // the first failure's two WARN lines only
    }
}

TEST(RetryWithBackoff, PauseDoublesAndIsBounded) {
    EXPECT_EQ(backoff_pause(1), milliseconds(1000));
    EXPECT_EQ(backoff_pause(4), milliseconds(8000));
    // backoff_pause(n) doubles from 1000ms at attempt 1; attempt 31 reaches 1000 << 30, and a far
    // larger attempt number stays at that bound instead of growing past it.
    EXPECT_EQ(backoff_pause(31), milliseconds(int64_t{1000} << 30));
    EXPECT_EQ(backoff_pause(4000000000u), milliseconds(int64_t{1000} << 30));
}

}  // namespace
}  // namespace vornu
