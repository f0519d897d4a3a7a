// The unmapped node's transcode cache cleaner: the body of the thread
// "vornu-node-cache-cleaner", and its pass.
//
// Every 20 s, one pass after the other, the cleaner reads the server's staged
// items and libraries and deletes from the node's cache (work folders and
// links included, links as links), and from the work folders of the library
// caches below it, what belongs to no staged job and to no job this node's
// workers are running, at the third pass that finds it so. While a worker
// runs a job, an entry without a job that changed since that job may have
// started is not struck: the job may be writing it. Library folders are never touched, other
// entries of the library caches are only reported. After 600 s without a staged item the passes
// only read the staged items. All state (strike counts, reported paths, the activity instant)
// belongs to the thread; only the log and the running-jobs reader are shared, each with its own
// lock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cache_clean_utils/check_library_caches.h"
#include "core/cache_clean_utils/delete_files_not_in_any_job.h"
#include "core/cache_clean_utils/staged_activity.h"
#include "core/logger.h"
#include "core/result.h"
#include "core/sleeper.h"
#include "node/configs/config_handler.h"
#include "node/utils/server_connection.h"

namespace vornu {

inline constexpr std::chrono::seconds CACHE_CLEANER_PAUSE{20};

// The job ids of the items this node's workers are running right now.
using RunningJobIds = std::function<std::vector<std::string>()>;

using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;

struct CacheCleanerState {
    StrikeCounts strike_counts;
    ReportedPaths reported_paths;
    std::chrono::steady_clock::time_point last_staged_activity;
    // Running job id -> the earliest instant it may have started.
    std::unordered_map<std::string, WallTime> running_since;
    std::optional<WallTime> last_running_read;
};

// What a pass needs besides its state; the clock and the pause are injectable.
struct CacheCleanerContext {
    ServerConnection connection;
    NodeConfig config;
    Logger logger;
    RunningJobIds running_job_ids;
    MonotonicClock now = monotonic_now;
    // Compared with file times: when a running job may have started.
    WallClock wall_now = [] { return std::chrono::system_clock::now(); };
    Sleeper sleep = real_sleep;
};

// One pass. Fails only with the error of a database read, before anything of
// the pass is deleted.
Status clean_unmapped_node_cache(const CacheCleanerContext& context, CacheCleanerState& state);

// The file-system half of a pass, once the server's lists are read: checks
// the library caches that begin with `root` and every entry below `root`,
// then drops the strikes of paths it did not list. With `keep_changed_after`
// (a job is running), entries without a job changed after it are kept.
void clean_node_caches(const std::string& root, const std::vector<Json>& libraries,
                       const JobIdSet& job_ids, CacheCleanerState& state, const Logger& logger,
                       std::optional<WallTime> keep_changed_after = std::nullopt);

// The thread body: passes for ever, each followed by the pause; a failed pass
// is logged at ERROR.
[[noreturn]] void run_unmapped_cache_cleaner(const CacheCleanerContext& context);

}  // namespace vornu
