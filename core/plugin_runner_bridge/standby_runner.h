// Runners kept started for the next call on a thread that makes one call
// after another (a worker running items).
//
// While a thread holds a StandbyRunnerScope, a call there first takes the
// runner left in standby for the same launch (runtime, script, working folder,
// extra environment, process group), and afterwards leaves a new one starting
// for the next call, so the runtime's start overlaps what the thread does
// between two calls. A standby is listed in the process tracker only from its
// call on. A standby of another launch, one that has exited, and the one left
// when the scope ends are ended with their tree and reaped. Outside a scope
// nothing is kept. One standby per thread, kept thread-local: the runner's
// parent death signal follows the thread that started it, so only that
// thread may use it.
#pragma once

#include "core/plugin_runner_bridge/bridge_output.h"
#include "core/plugin_runner_bridge/runner_child.h"

namespace vornu {

class StandbyRunnerScope {
  public:
    StandbyRunnerScope();
    ~StandbyRunnerScope();
    StandbyRunnerScope(const StandbyRunnerScope&) = delete;
    StandbyRunnerScope& operator=(const StandbyRunnerScope&) = delete;

  private:
    bool outer_;  // a nested scope leaves the standby to the outer one
};

// While one is alive on a thread, a standby left there starts only at its
// end: a caller whose call runs beside others (the reads of a scan) keeps the
// runtime's start from slowing them down.
class StandbyStartDeferral {
  public:
    StandbyStartDeferral();
    ~StandbyStartDeferral();
    StandbyStartDeferral(const StandbyStartDeferral&) = delete;
    StandbyStartDeferral& operator=(const StandbyStartDeferral&) = delete;

  private:
    bool outer_;
};

// The running standby for this launch, or an empty runner (the call then
// starts its own).
PrestartedRunner take_standby_runner(const BridgeRunnerSpec& spec, bool new_process_group);

// Within a scope, starts the standby for the next call with this launch.
void leave_standby_runner(const BridgeRunnerSpec& spec, bool new_process_group);

// The pid of this thread's standby, -1 when there is none.
pid_t standby_runner_pid();

}  // namespace vornu
