/*
 * Keeps one started runner per thread in a thread-local Standby, with counters so that nested
 * scopes and deferrals act only at the outermost level. take_standby_runner hands out the stored
 * runner only if it still runs and was started with the same launch. leave_standby_runner records
 * the launch and starts an untracked replacement; under a deferral, it stores the spec until the
 * outermost deferral ends.
 */
#include "core/plugin_runner_bridge/standby_runner.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornu {
namespace {

// What the child was started with; the time limit, label and logger only
// matter once a call drives it.
struct Launch {
    std::string executable;
    std::string working_folder;
    std::string runner_folder;
    std::string script;
    std::vector<std::pair<std::string, std::string>> extra_env;
    bool new_process_group = true;

    // Defaulted equality compares every field, so the same variables listed in another order count
    // as another launch.
    bool operator==(const Launch&) const = default;
};

Launch launch_of(const BridgeRunnerSpec& spec, bool new_process_group) {
    return {spec.executable.string(), spec.working_folder.string(),
            spec.runner_folder,       spec.script,
            spec.extra_env,           new_process_group};
}

struct Standby {
    int scopes = 0;
    Launch launch;
    PrestartedRunner runner;
    int deferrals = 0;
    std::optional<std::pair<BridgeRunnerSpec, bool>> deferred;  // spec, process group
};

thread_local Standby standby;

}  // namespace

StandbyRunnerScope::StandbyRunnerScope() : outer_(standby.scopes == 0) {
    ++standby.scopes;
}

StandbyRunnerScope::~StandbyRunnerScope() {
    --standby.scopes;
    // Assigning an empty runner ends the one left in standby, with its tree.
    if (outer_) standby.runner = PrestartedRunner{};
}

StandbyStartDeferral::StandbyStartDeferral() : outer_(standby.deferrals == 0) {
    ++standby.deferrals;
}

StandbyStartDeferral::~StandbyStartDeferral() {
    --standby.deferrals;
    if (!outer_ || !standby.deferred) return;
    auto [spec, new_process_group] = std::move(*standby.deferred);
    standby.deferred.reset();
    leave_standby_runner(spec, new_process_group);
}

PrestartedRunner take_standby_runner(const BridgeRunnerSpec& spec, bool new_process_group) {
    PrestartedRunner runner = std::exchange(standby.runner, PrestartedRunner{});
    // The exchange empties the slot either way; returning {} destroys the taken runner and so ends
    // its child.
    if (!runner.running() || !(standby.launch == launch_of(spec, new_process_group))) {
        return {};  // the unusable one ends here
    }
    runner.track();
    return runner;
}

void leave_standby_runner(const BridgeRunnerSpec& spec, bool new_process_group) {
    if (standby.scopes == 0) return;
    if (standby.deferrals > 0) {
        // emplace replaces any earlier deferred spec, so only the last one left is started when
        // the deferral ends.
        standby.deferred.emplace(spec, new_process_group);
        return;
    }
    standby.launch = launch_of(spec, new_process_group);
    standby.runner = start_runner_early(spec, new_process_group, false);
}

pid_t standby_runner_pid() {
    return standby.runner.pid();
}

}  // namespace vornu
