// The estimated time left and the expected output size of one tool run,
// from the stream of its progress percentages.
//
// Each run whose progress is followed gets a fresh EtaTracker (its own
// poisonable lock, shared handle); every progress reading goes through
// update_eta, which keeps at most 30 remaining-time estimates and shows
// their average as h:mm:ss. Lock order: the tracker's lock, then the
// worker state's; only the first sample takes both at once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/poisonable_mutex.h"
#include "node/workers/state/worker_runtime_state.h"

namespace vornu {

inline constexpr size_t ETA_ESTIMATES_KEPT = 30;

struct EtaTracker {
    std::deque<double> estimates;  // seconds left, oldest first
    double lastOutputSize = 0.0;   // GiB
    double estimatedSize = 0.0;    // GiB
    double lastPercentage = 0.0;
    uint64_t lastSampleMs = 0;  // 0: no sample yet
};

using EtaTrackerHandle = std::shared_ptr<PoisonableMutex<EtaTracker>>;

EtaTrackerHandle new_eta_tracker();

// Records one sample; a percentage of 0 or below changes nothing at all.
void update_eta(const WorkerStateHandle& state, const EtaTrackerHandle& tracker,
                const std::string& output_path, double percentage);
void update_eta(const WorkerStateHandle& state, const EtaTrackerHandle& tracker,
                const std::string& output_path, double percentage, const EpochMsClock& clock);

// Seconds as "h:mm:ss" (3725 gives "1:02:05"); the fraction is dropped, and a
// negative or not-a-number count shows as "0:00:00".
std::string eta_text(double seconds);

}  // namespace vornu
