/*
 * Keeps one process-wide updater tracker behind a mutex. It offers typed get and set by key, a
 * reset, and a claim that lets one hand-over own RestartInProgress. The claim flag sits beside the
 * record: reset clears RestartInProgress only while no hand-over holds the claim, and a second
 * claim fails until release_restart_claim runs. Readers get copies, never references to the shared
 * record.
 */
#include "core/auto_updates/updater_tracker.h"

#include "core/json_errors.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace vornu {
namespace {

struct SharedTracker {
    std::mutex lock;
    UpdaterTracker record;
    // This flag is set only by claim_restart_in_progress and cleared only by
    // release_restart_claim.
    bool restartClaimed = false;  // a hand-over owns RestartInProgress
};

SharedTracker& shared_tracker() {
    // Never destroyed: threads may still read it while the process exits.
    static auto* tracker = new SharedTracker;
    return *tracker;
}

}  // namespace

std::string updater_tracker_key_text(UpdaterTrackerKey key) {
    switch (key) {
        case UpdaterTrackerKey::RequiredVersion:
            return "RequiredVersion";
        case UpdaterTrackerKey::UpdateReady:
            return "UpdateReady";
        case UpdaterTrackerKey::UpdateReadyVersion:
            return "UpdateReadyVersion";
        case UpdaterTrackerKey::RestartInProgress:
            return "RestartInProgress";
        case UpdaterTrackerKey::UpdateCheckInProgress:
            return "UpdateCheckInProgress";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "Unknown";
}

std::string updater_tracker_value_text(const UpdaterTrackerValue& value) {
    if (const bool* flag = std::get_if<bool>(&value))
        return fmt::format("Bool({})", *flag ? "true" : "false");
    return fmt::format("String(\"{}\")", escape_text_for_display(std::get<std::string>(value)));
}

Status set_updater_tracker_value(UpdaterTracker& record, UpdaterTrackerKey key,
                                 UpdaterTrackerValue value) {
    std::string* text = nullptr;
    bool* flag = nullptr;
    // The key picks a field pointer of the matching type; for a listed key, exactly one of text
    // and flag is set.
    switch (key) {
        case UpdaterTrackerKey::RequiredVersion:
            text = &record.RequiredVersion;
            break;
        case UpdaterTrackerKey::UpdateReadyVersion:
            text = &record.UpdateReadyVersion;
            break;
        case UpdaterTrackerKey::UpdateReady:
            flag = &record.UpdateReady;
            break;
        case UpdaterTrackerKey::RestartInProgress:
            flag = &record.RestartInProgress;
            break;
        case UpdaterTrackerKey::UpdateCheckInProgress:
            flag = &record.UpdateCheckInProgress;
            break;
    }
    if (text != nullptr && std::holds_alternative<std::string>(value)) {
        *text = std::move(std::get<std::string>(value));
        return {};
    }
    if (flag != nullptr && std::holds_alternative<bool>(value)) {
        *flag = std::get<bool>(value);
        return {};
    }
    // A type mismatch leaves the record untouched. Example: RequiredVersion with true fails as
    // "Invalid updater tracker value Bool(true) for key RequiredVersion".
    return make_error(fmt::format("Invalid updater tracker value {} for key {}",
                                  updater_tracker_value_text(value),
                                  updater_tracker_key_text(key)));
}

UpdaterTracker get_updater_tracker() {
    SharedTracker& shared = shared_tracker();
    std::lock_guard guard(shared.lock);
    // The record is copied out under the lock, so the caller holds a consistent snapshot.
    return shared.record;
}

Status set_updater_tracker(UpdaterTrackerKey key, UpdaterTrackerValue value) {
    SharedTracker& shared = shared_tracker();
    std::lock_guard guard(shared.lock);
    return set_updater_tracker_value(shared.record, key, std::move(value));
}

Status reset_updater_tracker(UpdaterTracker& trackerCopy, bool updateCheckInProgress) {
    const std::pair<UpdaterTrackerKey, UpdaterTrackerValue> steps[] = {
        {UpdaterTrackerKey::RequiredVersion, std::string()},
        {UpdaterTrackerKey::UpdateReady, false},
        {UpdaterTrackerKey::UpdateReadyVersion, std::string()},
        {UpdaterTrackerKey::RestartInProgress, false},
        {UpdaterTrackerKey::UpdateCheckInProgress, updateCheckInProgress},
    };
    // Each step takes the lock on its own, so another thread may see a partly reset record. The
    // copy is read only after the last step.
    for (const auto& [key, value] : steps) {
        if (key == UpdaterTrackerKey::RestartInProgress) {
            SharedTracker& shared = shared_tracker();
            std::lock_guard guard(shared.lock);
            // A claimed restart keeps its flag, so a reset during a hand-over cannot let a second
            // hand-over start.
            if (!shared.restartClaimed) shared.record.RestartInProgress = false;
            continue;
        }
        if (Status stored = set_updater_tracker(key, value); !stored) return stored;
    }
    trackerCopy = get_updater_tracker();
    return {};
}

bool claim_restart_in_progress() {
    SharedTracker& shared = shared_tracker();
    std::lock_guard guard(shared.lock);
    // Fails when the flag is already set, even without a claim, or when a claim is held.
    if (shared.record.RestartInProgress || shared.restartClaimed) return false;
    shared.record.RestartInProgress = true;
    shared.restartClaimed = true;
    return true;
}

void release_restart_claim(bool clearFlag) {
    SharedTracker& shared = shared_tracker();
    std::lock_guard guard(shared.lock);
    shared.restartClaimed = false;
    // With clearFlag false the flag stays set, so later claims fail until a reset clears it.
    if (clearFlag) shared.record.RestartInProgress = false;
}

bool is_restart_in_progress() {
    SharedTracker& shared = shared_tracker();
    std::lock_guard guard(shared.lock);
    return shared.record.RestartInProgress;
}

bool is_update_check_in_progress() {
    SharedTracker& shared = shared_tracker();
    std::lock_guard guard(shared.lock);
    return shared.record.UpdateCheckInProgress;
}

}  // namespace vornu
