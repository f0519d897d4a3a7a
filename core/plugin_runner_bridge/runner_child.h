// The one driver of a plugin runner child, shared by both runner protocols
// (the one-shot request and the call protocol of a flow plugin session).
//
// drive_runner_child finds the runner script, starts the script runtime on it
// with piped standard streams, lists the child in the process tracker while it
// runs (the child gets SIGTERM should the calling thread or the node die
// first), and gives the streams to three threads of its own: a writer (the
// protocol's request), a stdout reader (the protocol's reading) and a stderr
// reader (a bounded tail). The calling thread waits for the child's exit on
// its process descriptor, at most RUNNER_POLL_INTERVAL at a time: an exit is
// seen at once, a cancellation (and, where asked, a failed request write)
// between two waits, the time-out on time. On cancellation, time-out or a
// failed write the runner is killed with its whole tree. All three threads are
// joined before the call returns; after an exit the readers wait out the child
// layer's grace for end of file. Calls share nothing.
//
// start_runner_early does the finding and starting ahead of the call, so the
// runtime's start overlaps whatever the caller does meanwhile; the call then
// drives that child, writing its request only then. The handle is made and
// given to the call on the same thread (the parent death signal follows the
// spawning thread); one dropped unused ends its child there. A runner kept in
// standby for a later call (standby_runner.h) is listed in the process tracker
// only from that call on.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/plugin_runner_bridge/bridge_output.h"
#include "core/proc_info/proc_info_tracker.h"
#include "core/process/child_process.h"
#include "core/result.h"

namespace vornu {

// The longest the calling thread waits on the child between two checks.
inline constexpr std::chrono::milliseconds RUNNER_POLL_INTERVAL{100};

using BridgeCancelCheck = std::function<bool()>;

// What a protocol does with a started child's streams.
struct RunnerStreams {
    std::function<Status()> write_request;  // on the writer thread
    std::function<void()> read_stdout;      // on the stdout reader thread, to end of stream
};

struct RunnerChildOptions {
    // Called on the calling thread once the child has started.
    std::function<RunnerStreams(const std::shared_ptr<ChildProcess>&)> connect;
    BridgeCancelCheck cancelled;  // asked between two waits
    bool new_process_group = true;
    // The call protocol gives up as soon as its first frame cannot be written.
    bool stop_on_write_error = false;
    // The call protocol stops the calling thread ("failed to spawn thread")
    // when a thread cannot start; the request protocol returns an error.
    bool threads_must_start = false;
};

struct RunnerChildEnd {
    ExitStatus status;
    Status write_status;  // "bridge stdin writer panicked" when the writer failed
    bool stdout_reader_failed = false;
    std::string stderr_tail;  // empty when its reader failed
};

// <working folder>/<"srcjs" when it holds "package.json", else "srcug">/vask/
// <runner folder>/<script>, or "{label} script not found: {path}".
Result<std::filesystem::path> resolve_runner_script_path(const BridgeRunnerSpec& spec);

// A runner child started ahead of its request, with its tracker entry, or the
// failure to start it (reported by the call that uses it, not before). One
// dropped unused kills its child with the whole tree, reaps it and removes
// its entry.
class PrestartedRunner {
  public:
    PrestartedRunner() = default;
    PrestartedRunner(PrestartedRunner&& other) noexcept;
    PrestartedRunner& operator=(PrestartedRunner&& other) noexcept;
    PrestartedRunner(const PrestartedRunner&) = delete;
    PrestartedRunner& operator=(const PrestartedRunner&) = delete;
    ~PrestartedRunner();

    // Nothing was started nor tried.
    bool empty() const { return !child_ && !error_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    // A started child that has not exited (one that has is reaped here).
    bool running();
    // Lists a child started untracked in the process tracker.
    void track();

  private:
    friend PrestartedRunner start_runner_early(const BridgeRunnerSpec& spec, bool new_process_group,
                                               bool tracked);
    friend Result<RunnerChildEnd> drive_runner_child(const BridgeRunnerSpec& spec,
                                                     const RunnerChildOptions& options,
                                                     PrestartedRunner prestarted);
    void end_unused();

    std::optional<std::string> error_;
    std::shared_ptr<ChildProcess> child_;
    std::string script_text_;  // the tracker entry's command
    ChildTrackingGuard tracking_;
};

// Starts the runner child a later call with the same spec and process group
// setting will be given; untracked, it is listed only once track() is called.
PrestartedRunner start_runner_early(const BridgeRunnerSpec& spec, bool new_process_group = true,
                                    bool tracked = true);

// Runs the child to its exit, or fails with the texts "{label} script not
// found", "Unable to spawn {label} {script}: {os text}", "{label} cancelled",
// "{label} timed out after {n} seconds" or the failed write's text. Starts the
// child itself unless given one started early; the time limit counts from
// this call either way.
Result<RunnerChildEnd> drive_runner_child(const BridgeRunnerSpec& spec,
                                          const RunnerChildOptions& options,
                                          PrestartedRunner prestarted = {});

}  // namespace vornu
