/*
 * Turns each progress percentage of a tool run into a remaining-time estimate and an expected
 * output size, and writes them with the percentage into the worker's status. The first positive
 * sample only sets the tracker's baseline. A later sample with a new percentage, more than one
 * second after the baseline, adds an estimate, refreshes the size estimate when the output's size
 * changed, and moves the baseline. A poisoned tracker lock still lets the percentage through.
 */
#include "node/workers/state/update_eta.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "core/clock.h"

namespace vornu {
namespace {

bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// The file's size in GiB; nothing for a blank path, a folder or no file.
std::optional<double> output_size_gib(const std::string& path) {
    if (is_blank(path)) return std::nullopt;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
    // ldexp by -30 divides by 2^30, so 1,610,612,736 bytes gives 1.5 GiB.
    return std::ldexp(static_cast<double>(info.st_size), -30);
}

}  // namespace

EtaTrackerHandle new_eta_tracker() {
    return std::make_shared<PoisonableMutex<EtaTracker>>();
}

std::string eta_text(double seconds) {
    int64_t whole = 0;
    if (std::isnan(seconds) || seconds <= 0) {
        whole = 0;  // a falling percentage gives negative estimates
    } else if (seconds >= 9223372036854775808.0) {
        whole = std::numeric_limits<int64_t>::max();
    } else {
        whole = static_cast<int64_t>(seconds);
    }
    return fmt::format("{}:{:02}:{:02}", whole / 3600, (whole % 3600) / 60, whole % 60);
}

void update_eta(const WorkerStateHandle& state, const EtaTrackerHandle& tracker,
                const std::string& output_path, double percentage) {
    update_eta(state, tracker, output_path, percentage, now_epoch_ms);
}

void update_eta(const WorkerStateHandle& state, const EtaTrackerHandle& tracker,
                const std::string& output_path, double percentage, const EpochMsClock& clock) {
    // The negated test also rejects NaN, which fails every comparison.
    if (!(percentage > 0)) return;
    WorkerStatusUpdate update;
    update.percentage = percentage;
    {
        auto guard = tracker->lock();
        if (!guard.poisoned()) {
            EtaTracker& eta = *guard;
            // The first sample records only the baseline; its status update runs while the tracker
            // lock is held.
            if (eta.lastSampleMs == 0) {
                eta.lastSampleMs = clock();
                eta.lastPercentage = percentage;
                update_worker_status(state, update, clock);
                return;
            }
            if (percentage != eta.lastPercentage) {
                const uint64_t now = clock();
                // A wall clock stepped back counts as no time passed.
                const uint64_t elapsed_ms = now > eta.lastSampleMs ? now - eta.lastSampleMs : 0;
                const double elapsed = static_cast<double>(elapsed_ms) / 1000.0;
                // Samples under a second apart leave the baseline where it was, so the next sample
                // measures from the older point.
                if (elapsed > 1.0) {
                    // Example: going from 10% to 20% in 60 s gives a total of round(60 × 100/10) =
                    // 600 s, and the estimate is 80% of that, 480 s.
                    const double total =
                        std::round(elapsed * (100.0 / (percentage - eta.lastPercentage)));
                    eta.estimates.push_back((100.0 - percentage) / 100.0 * total);
                    const double average =
                        std::accumulate(eta.estimates.begin(), eta.estimates.end(), 0.0) /
                        static_cast<double>(eta.estimates.size());
                    double size = 0.0;
                    if (const auto current = output_size_gib(output_path)) {
                        size = *current;
                        if (size != eta.lastOutputSize) {
                            eta.lastOutputSize = size;
                            // Size scales linearly with progress: 2 GiB at 25% gives 3 × 2 + 2 = 8
                            // GiB. It is recomputed only when the measured size changes.
                            eta.estimatedSize = (100.0 - percentage) / percentage * size + size;
                        }
                    }
                    update.ETA = eta_text(average);
                    // When the output cannot be measured, the shown size is 0, while the kept
                    // estimate stays.
                    update.outputFileSizeInGbytes = size;
                    update.estSize = eta.estimatedSize;
                    // The new estimate is averaged before the oldest is dropped, so up to 31
                    // estimates feed one average.
                    if (eta.estimates.size() > ETA_ESTIMATES_KEPT) eta.estimates.pop_front();
                    eta.lastSampleMs = now;
                    eta.lastPercentage = percentage;
                }
            }
        }
    }
    // Samples that do not move the baseline still send the new percentage, without ETA or sizes.
    update_worker_status(state, update, clock);
}

}  // namespace vornu
