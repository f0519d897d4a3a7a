/*
 * Tests the process-wide updater tracker record. set_updater_tracker checks that each value's kind
 * matches its key. get_updater_tracker returns a copy. reset_updater_tracker clears the record but
 * sets the check flag from its argument and refreshes a caller's copy. A restart claim can be held
 * once and is released with or without clearing the flag. The last case writes from four threads
 * at once to check that no record is ever half-written.
 */
#include "core/auto_updates/updater_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vornu {
namespace {

using Key = UpdaterTrackerKey;

// Each test case runs in its own process, so the shared record starts empty.
TEST(UpdaterTracker, FreshProcessStartsFromTheEmptyRecord) {
    EXPECT_EQ(get_updater_tracker(), UpdaterTracker{});
    EXPECT_FALSE(is_restart_in_progress());
    EXPECT_FALSE(is_update_check_in_progress());
}

TEST(UpdaterTracker, SetStoresOneFieldAndLeavesTheOthers) {
    // Setting the same key twice keeps only the latest value.
    ASSERT_TRUE(set_updater_tracker(Key::UpdateReadyVersion, std::string("2.81.01")));
    ASSERT_TRUE(set_updater_tracker(Key::UpdateReadyVersion, std::string("2.82.01")));
    ASSERT_TRUE(set_updater_tracker(Key::RestartInProgress, true));

    UpdaterTracker expected;
    expected.UpdateReadyVersion = "2.82.01";
    expected.RestartInProgress = true;
    EXPECT_EQ(get_updater_tracker(), expected);
    EXPECT_TRUE(is_restart_in_progress());
    EXPECT_FALSE(is_update_check_in_progress());

    ASSERT_TRUE(set_updater_tracker(Key::UpdateCheckInProgress, true));
    EXPECT_TRUE(is_update_check_in_progress());
}

TEST(UpdaterTracker, ValueOfTheWrongKindIsRefusedWithItsText) {
    struct Case {
        Key key;
        UpdaterTrackerValue value;
        std::string error;
    };
    const Case cases[] = {
        {Key::RequiredVersion, true,
         "Invalid updater tracker value Bool(true) for key RequiredVersion"},
        {Key::UpdateReadyVersion, false,
         "Invalid updater tracker value Bool(false) for key UpdateReadyVersion"},
        {Key::UpdateReady, std::string("yes"),
         "Invalid updater tracker value String(\"yes\") for key UpdateReady"},
        {Key::RestartInProgress, std::string("a\"b\\c\nd\re\tf\x01"),
         R"(Invalid updater tracker value String("a\"b\\c\nd\re\tf\u{1}") for key RestartInProgress)"},
        {Key::UpdateCheckInProgress, std::string(),
         "Invalid updater tracker value String(\"\") for key UpdateCheckInProgress"},
    };
    UpdaterTracker before;
    before.RequiredVersion = "old";
    before.UpdateReady = true;
    for (const auto& c : cases) {
        // Each case starts from a copy with two fields set, so an unchanged record after failure
        // proves that nothing was written.
        UpdaterTracker record = before;
        const Status result = set_updater_tracker_value(record, c.key, c.value);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(record, before);
    }

    // The shared record behaves the same way: the refused Bool leaves "kept" in place.
    ASSERT_TRUE(set_updater_tracker(Key::RequiredVersion, std::string("kept")));
    const Status shared = set_updater_tracker(Key::RequiredVersion, true);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(), "Invalid updater tracker value Bool(true) for key RequiredVersion");
    EXPECT_EQ(get_updater_tracker().RequiredVersion, "kept");
}

// The check flag is stored as the opposite of the argument beforehand, so the reset visibly sets
// it rather than keeping it.
TEST(UpdaterTracker, ResetClearsEverythingButTheCheckFlagAndRefreshesTheCopy) {
    for (const bool checkInProgress : {true, false}) {
        ASSERT_TRUE(set_updater_tracker(Key::RequiredVersion, std::string("2.81.01")));
        ASSERT_TRUE(set_updater_tracker(Key::UpdateReady, true));
        ASSERT_TRUE(set_updater_tracker(Key::UpdateReadyVersion, std::string("2.81.01")));
        ASSERT_TRUE(set_updater_tracker(Key::RestartInProgress, true));
        ASSERT_TRUE(set_updater_tracker(Key::UpdateCheckInProgress, !checkInProgress));

        UpdaterTracker copy;
        copy.RequiredVersion = "stale";
        // The copy's stale field must be overwritten with the shared record's state.
        ASSERT_TRUE(reset_updater_tracker(copy, checkInProgress));

        UpdaterTracker expected;
        expected.UpdateCheckInProgress = checkInProgress;
        EXPECT_EQ(copy, expected);
        EXPECT_EQ(get_updater_tracker(), expected);
    }
}

// A hand-over's claim is the one way to an updater: a second claim is
// refused, and a reset after a failed update attempt keeps the flag until
// the hand-over releases it.
TEST(UpdaterTracker, AResetKeepsTheRestartFlagOfAHandOverInProgress) {
    // Only the first claim succeeds, and it also sets RestartInProgress.
    ASSERT_TRUE(claim_restart_in_progress());
    EXPECT_FALSE(claim_restart_in_progress());
    UpdaterTracker copy;
    // While a claim is held, a reset leaves RestartInProgress set even though every other field is
    // cleared.
    ASSERT_TRUE(reset_updater_tracker(copy, true));
    EXPECT_TRUE(copy.RestartInProgress);
    EXPECT_FALSE(claim_restart_in_progress());

    // A hand-over that went through keeps the flag, unclaimed.
    release_restart_claim(false);
    // Releasing without clearing keeps the flag set, so further claims are still refused.
    EXPECT_TRUE(is_restart_in_progress());
    EXPECT_FALSE(claim_restart_in_progress());
    // With no claim held, the next reset clears the flag too.
    ASSERT_TRUE(reset_updater_tracker(copy, false));
    EXPECT_EQ(copy, UpdaterTracker{});

    // A failed one clears it.
    ASSERT_TRUE(claim_restart_in_progress());
    // Releasing with clearing drops the flag, so a new claim succeeds at once.
    release_restart_claim(true);
    EXPECT_FALSE(is_restart_in_progress());
    EXPECT_TRUE(claim_restart_in_progress());
}

// Each thread writes 64 copies of its own letter, a to d. A mixed or shortened string read back
// would reveal a torn write.
TEST(UpdaterTracker, ConcurrentWritersNeverTearTheRecord) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            const std::string text(64, static_cast<char>('a' + t));
            for (int i = 0; i < 2000; ++i) {
                ASSERT_TRUE(set_updater_tracker(Key::UpdateReadyVersion, text));
                const std::string seen = get_updater_tracker().UpdateReadyVersion;
                ASSERT_EQ(seen.size(), 64u);
                ASSERT_EQ(seen, std::string(64, seen[0]));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
}

}  // namespace
}  // namespace vornu
