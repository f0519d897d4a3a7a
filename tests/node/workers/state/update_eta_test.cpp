/*
 * Checks update_eta. Each sample writes the percentage and statusTs into the worker state. Over
 * time it builds estimates in the tracker, whose average becomes the ETA text, and it also reads
 * the output file for the current and estimated final size. EtaRig joins one state and one tracker
 * to a clock that returns its now field, so each sample sets the time before calling update_eta.
 * Further tests cover eta_text formatting, the cap on kept estimates, output sizes taken from a
 * growing file, and a tracker whose lock was poisoned.
 */
#include "node/workers/state/update_eta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t CREATED_MS = 100;

// One worker state and one tracker on a clock the test sets.
struct EtaRig {
    uint64_t now = CREATED_MS;
    // The lambda captures this, so a copied rig would still read the original's now. Each rig is
    // built in place and never copied.
    EpochMsClock clock = [this] { return now; };
    // The state is made at CREATED_MS, so statusTs starts at 100 until a sample moves it.
    WorkerStateHandle state = share_worker_state(
        new_worker_runtime_state("calm-cat", "transcodecpu", "", false, false, clock));
    EtaTrackerHandle tracker = new_eta_tracker();

    // Sets the clock before the call so update_eta stamps this sample's time.
    void sample(uint64_t at, double percentage, const std::string& output = "") {
        now = at;
        update_eta(state, tracker, output, percentage, clock);
    }
    WorkerRuntimeState shown() { return *state->lock(); }
    EtaTracker memory() { return *tracker->lock(); }
};

struct Sample {
    uint64_t at;
    double percentage;
};

TEST(UpdateEta, SamplesGiveTheEstimateTheBaselineAndTheTime) {
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        double percentage;  // the state's after the samples
        std::string eta;
        uint64_t statusTs;
        uint64_t baselineMs;  // the tracker's last sample time
        size_t estimates;
    };
    // Estimates use the time and percentage since the baseline. For example, 40 % at 5 s and 50 %
    // at 15 s gives 10 % in 10 s, so the remaining 50 % takes 50 s. The baseline moves only when
    // more than 1 s has passed and the percentage changed. Zero and negative samples leave the
    // default -1 and the creation time. A clock stepped back moves statusTs but not the baseline.
    // In the averaging case, 10 % every 10 s leaves 80, 70, 60 and 50 s, which averages to 65 s.
    const Case cases[] = {
        {"zero and negative samples change nothing",
         {{5000, 0}, {6000, -3}},
         -1.0,
         "",
         CREATED_MS,
         0,
         0},
        {"the first sample sets the percentage only", {{5000, 40}}, 40, "", 5000, 5000, 0},
        {"a repeat keeps the baseline", {{5000, 40}, {20000, 40}}, 40, "", 20000, 5000, 0},
        {"a sample within 1 s keeps the baseline", {{5000, 40}, {6000, 45}}, 45, "", 6000, 5000, 0},
        {"the kept baseline serves the next sample",
         {{5000, 40}, {6000, 45}, {15000, 50}},
         50,
         "0:00:50",
         15000,
         15000,
         1},
        {"exactly 1 s is not enough", {{5000, 40}, {6000, 50}}, 50, "", 6000, 5000, 0},
        {"40 then 50 ten seconds later", {{5000, 40}, {15000, 50}}, 50, "0:00:50", 15000, 15000, 1},
        {"80, 70, 60 and 50 s average to 65 s",
         {{0 + 1000, 10}, {11000, 20}, {21000, 30}, {31000, 40}, {41000, 50}},
         50,
         "0:01:05",
         41000,
         41000,
         4},
        {"a clock stepped back is no time passed",
         {{50000, 40}, {20000, 50}},
         50,
         "",
         20000,
         50000,
         0},
        {"a falling percentage shows no negative time",
         {{5000, 60}, {15000, 50}},
         50,
         "0:00:00",
         15000,
         15000,
         1},
    };
    // Each case gets a fresh rig, so the tracker starts with no baseline and no estimates.
    for (const auto& c : cases) {
        EtaRig rig;
        for (const auto& s : c.samples)
            rig.sample(s.at, s.percentage);
        const auto shown = rig.shown();
        EXPECT_EQ(shown.percentage, c.percentage) << c.name;
        EXPECT_EQ(shown.ETA, c.eta) << c.name;
        EXPECT_EQ(shown.statusTs, c.statusTs) << c.name;
        EXPECT_EQ(rig.memory().lastSampleMs, c.baselineMs) << c.name;
        EXPECT_EQ(rig.memory().estimates.size(), c.estimates) << c.name;
    }
}

TEST(UpdateEta, AtMostThirtyEstimatesStayBetweenSamples) {
    EtaRig rig;
    // The first sample only sets the baseline. Each of the next 39 samples adds one estimate.
    rig.sample(1000, 1);
    for (int i = 2; i <= 40; ++i) {
        rig.sample(1000 + static_cast<uint64_t>(i) * 2000, i);
        // The bound holds after every sample, so older estimates are dropped as new ones arrive
        // rather than trimmed once at the end.
        EXPECT_LE(rig.memory().estimates.size(), 30u);
    }
    // 1 % every 2 s: 200 s per 100 %, so the newest estimate is (100 - 40) x 2 s.
    EXPECT_EQ(rig.memory().estimates.back(), 120.0);
    EXPECT_EQ(rig.memory().estimates.size(), 30u);
}

// eta_text truncates fractions (59.99 gives 59 s) and shows negative and NaN as zero. Infinity
// still gives a fixed digit text instead of failing.
TEST(UpdateEta, EtaTextShowsHoursMinutesAndSeconds) {
    const std::pair<double, const char*> cases[] = {
        {3725, "1:02:05"},
        {59, "0:00:59"},
        {36000, "10:00:00"},
        {59.99, "0:00:59"},
        {0, "0:00:00"},
        {-30, "0:00:00"},
        {std::nan(""), "0:00:00"},
        {std::numeric_limits<double>::infinity(), "2562047788015215:30:07"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(eta_text(seconds), text) << seconds;
}

TEST(UpdateEta, TheOutputSizeComesFromTheGrowingFileAndTheEstimateKeepsItsLastValue) {
    test::TempDir tmp;
    const std::string out = tmp.write_file("out.mkv", std::string(1 << 20, 'x')).string();
    // One MiB written as gigabytes: 1/1024 of the unit the state uses.
    const double mib = 1.0 / 1024;
    EtaRig rig;
    rig.sample(1000, 25, out);
    rig.sample(11000, 50, out);
    EXPECT_EQ(rig.shown().outputFileSizeInGbytes, mib);
    // The estimated size is the size divided by the done fraction: 1 MiB / 0.5 = 2 MiB. At 75 %
    // with 3 MiB it is 4 MiB.
    EXPECT_EQ(rig.shown().estSize, 2 * mib);  // half done at 1 MiB

    tmp.write_file("out.mkv", std::string(3 << 20, 'x'));
    rig.sample(21000, 75, out);
    EXPECT_DOUBLE_EQ(rig.shown().outputFileSizeInGbytes, 3 * mib);
    EXPECT_DOUBLE_EQ(rig.shown().estSize, 4 * mib);

    // Same size again: the estimate is not recomputed for the new percentage.
    rig.sample(31000, 80, out);
    EXPECT_DOUBLE_EQ(rig.shown().estSize, 4 * mib);

    fs::remove(out);
    // A removed file shows size 0, but the last estimate stays.
    rig.sample(41000, 90, out);
    EXPECT_EQ(rig.shown().outputFileSizeInGbytes, 0.0);
    EXPECT_DOUBLE_EQ(rig.shown().estSize, 4 * mib);

    // A blank path and a directory path both give no size and no estimate.
    for (const std::string& unusable : {std::string("  \t"), tmp.str()}) {
        EtaRig other;
        other.sample(1000, 25, unusable);
        other.sample(11000, 50, unusable);
        EXPECT_EQ(other.shown().outputFileSizeInGbytes, 0.0) << unusable;
        EXPECT_EQ(other.shown().estSize, 0.0) << unusable;
    }
}

TEST(UpdateEta, APoisonedTrackerStillMovesThePercentage) {
    EtaRig rig;
    // Letting the guard unwind through an exception marks the tracker poisoned.
    try {
        auto guard = rig.tracker->lock();
        throw std::runtime_error("failed while holding the tracker");
    } catch (const std::runtime_error&) {
    }
    rig.sample(5000, 30);
    rig.sample(15000, 40);
    // The state still gets the percentage and time, but a poisoned tracker gives no ETA.
    EXPECT_EQ(rig.shown().percentage, 40);
    EXPECT_EQ(rig.shown().ETA, "");
    EXPECT_EQ(rig.shown().statusTs, 15000u);
}

}  // namespace
}  // namespace vornu
