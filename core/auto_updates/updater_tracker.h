// The updater tracker: the process-wide record of where the auto-updater stands.
//
// One record says which version the last install run was made for, whether a
// downloaded build is ready, and whether a restart or an update run is under
// way. Routines that start a version check, an update run or the updater read
// it first and refuse when a flag says one is already running. It lives only
// in memory; a new process starts from the empty record.
// Threads: one lock guards the shared record; every operation holds it for one
// copy or one stored field only (a hand-over's claim: the flag and its
// owner), so compound changes (the reset) are separate locked steps. The lock is never held while
// waiting or doing I/O, and no holder can leave it half-way (nothing that can fail runs under it),
// so it is never unusable.
#pragma once

#include <string>
#include <variant>

#include "core/result.h"

namespace vornu {

struct UpdaterTracker {
    std::string RequiredVersion;  // target of the last completed install run
    bool UpdateReady = false;     // a new build is in place, waiting for a restart
    std::string UpdateReadyVersion;
    bool RestartInProgress = false;      // the updater is being prepared or started
    bool UpdateCheckInProgress = false;  // an update run is under way

    bool operator==(const UpdaterTracker&) const = default;
};

enum class UpdaterTrackerKey {
    RequiredVersion = 0,
    UpdateReady = 1,
    UpdateReadyVersion = 2,
    RestartInProgress = 3,
    UpdateCheckInProgress = 4,
};

// A flag (Bool) or a text (String) to store under one key.
using UpdaterTrackerValue = std::variant<bool, std::string>;

// "RequiredVersion", "UpdateReady", ...
std::string updater_tracker_key_text(UpdaterTrackerKey key);
// Bool(true), or String("text") with \\, \", \n, \r, \t and \u{..} escapes.
std::string updater_tracker_value_text(const UpdaterTrackerValue& value);

// Stores the value into `record` when its kind fits the key, else fails with
// "Invalid updater tracker value {value} for key {key}" and changes nothing.
Status set_updater_tracker_value(UpdaterTracker& record, UpdaterTrackerKey key,
                                 UpdaterTrackerValue value);

// A copy of the shared record (created empty on first use).
UpdaterTracker get_updater_tracker();
// Stores one field of the shared record under its lock.
Status set_updater_tracker(UpdaterTrackerKey key, UpdaterTrackerValue value);
// Clears both texts, UpdateReady and RestartInProgress (unless a hand-over
// has claimed it) and sets UpdateCheckInProgress, one locked step each in
// that order, then replaces `trackerCopy` with a fresh copy. The first
// failing step ends the reset and leaves `trackerCopy` as it was.
Status reset_updater_tracker(UpdaterTracker& trackerCopy, bool updateCheckInProgress);

// A hand-over's claim on RestartInProgress, so that one updater runs at a
// time: sets the flag in one locked step when it was clear (false when it
// was set). While claimed, resets leave the flag set: a failed update
// attempt must not open the way to a second updater while a hand-over
// waits for its own.
bool claim_restart_in_progress();
// Ends the claim; clears the flag as well when `clearFlag`.
void release_restart_claim(bool clearFlag);

// The two flags the version-check guard consults.
bool is_restart_in_progress();
bool is_update_check_in_progress();

}  // namespace vornu
