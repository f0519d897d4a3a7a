/*
 * Starts, tracks and drives one runner child for either runner protocol. spawn_runner builds the
 * piped spawn options. start_runner_early wraps the child, or the error, in a PrestartedRunner,
 * which kills its child when it is dropped or overwritten unused. drive_runner_child takes that
 * handle, or makes one when it is empty, asks the protocol's connect for its stream tasks and runs
 * them on the three threads of RunnerThreads. It then polls the child until it exits, is
 * cancelled, fails its write or times out; each way out either stops or joins the threads.
 */
#include "core/plugin_runner_bridge/runner_child.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/norm_join_path.h"
#include "core/plugin_runner_bridge/bounded_tail.h"
#include "core/proc_info/proc_info_tracker.h"
#include "core/thread_handler.h"
#include "core/utf8.h"

namespace vornu {
namespace {

std::string normalized_path_text(const std::filesystem::path& path) {
    return norm_join_path({to_utf8_lossy(path.string())});
}

Result<std::shared_ptr<ChildProcess>> spawn_runner(const BridgeRunnerSpec& spec,
                                                   const std::filesystem::path& script,
                                                   bool new_process_group) {
    SpawnOptions spawn;
    std::error_code ec;
    // ec keeps is_regular_file from throwing; a missing executable, a non-regular file or a failed
    // check all fall back to "node".
    spawn.program = std::filesystem::is_regular_file(spec.executable, ec) ? spec.executable.string()
                                                                          : std::string("node");
    spawn.args = {script.string()};
    spawn.cwd = spec.working_folder.string();
    spawn.stdin_mode = Stdio::Pipe;
    spawn.stdout_mode = Stdio::Pipe;
    spawn.stderr_mode = Stdio::Pipe;
    spawn.new_process_group = new_process_group;
    // A runner that loses its node ends the tools it started, then itself.
    spawn.parent_death_signal = SIGTERM;
    for (const auto& [name, value] : spec.extra_env)
        spawn.extra_env[name] = value;
    auto child = spawn_child(spawn);
    if (!child) {
        return make_error(fmt::format("Unable to spawn {} {}: {}", spec.label,
                                      normalized_path_text(script), child.error()));
    }
    return std::move(*child);
}

// The three threads of one run and what they hand back.
struct RunnerThreads {
    // stop() joins only joinable handles, which covers a start that failed partway.
    ThreadHandle writer;
    ThreadHandle out_reader;
    ThreadHandle err_reader;
    Status write_status;
    // Atomic because the writer thread sets it while the calling thread polls it; write_status
    // itself is read only after a stop or a join.
    std::atomic<bool> write_failed{false};
    std::string err_tail;

    Status start(const std::shared_ptr<ChildProcess>& child, const RunnerStreams& streams) {
        // The writer starts last, after both readers, so the child's output is drained from the
        // moment it gets its request. `streams` is captured by reference and lives in
        // drive_runner_child until the joins.
        auto out = spawn_thread("", [&streams] { streams.read_stdout(); });
        if (!out) return Error{out.error()};
        out_reader = std::move(*out);
        auto err = spawn_thread("", [this, child] {
            child->read_stderr([this](std::string_view chunk) {
                // Only the last RUNNER_OUTPUT_TAIL_MAX bytes of stderr are kept, however much the
                // child prints.
                append_bounded_tail(err_tail, chunk, RUNNER_OUTPUT_TAIL_MAX);
            });
        });
        if (!err) return Error{err.error()};
        err_reader = std::move(*err);
        auto write = spawn_thread("", [this, &streams] {
            write_status = streams.write_request();
            // The flag is set after write_status is stored, so the poll loop that sees it reads a
            // complete status.
            if (!write_status) write_failed = true;
        });
        if (!write) return Error{write.error()};
        writer = std::move(*write);
        return {};
    }

    // Ends the runner with its whole tree, then waits for the threads.
    void stop(ChildProcess& child) {
        // The kill comes before the joins so that reads and writes blocked on the child's pipes
        // can return.
        kill_process_tree(child);
        for (ThreadHandle* thread : {&writer, &out_reader, &err_reader})
            if (thread->joinable()) (void)thread->join();
    }
};

}  // namespace

// The moved-from handle is left with no error and no child, so its destructor's end_unused has
// nothing to kill.
PrestartedRunner::PrestartedRunner(PrestartedRunner&& other) noexcept
    : error_(std::exchange(other.error_, std::nullopt)),
      child_(std::move(other.child_)),
      script_text_(std::move(other.script_text_)),
      tracking_(std::move(other.tracking_)) {}

PrestartedRunner& PrestartedRunner::operator=(PrestartedRunner&& other) noexcept {
    if (this != &other) {
        // The child this handle already holds is ended before it takes the other's, so assigning
        // over a live standby kills it.
        end_unused();
        error_ = std::exchange(other.error_, std::nullopt);
        child_ = std::move(other.child_);
        script_text_ = std::move(other.script_text_);
        tracking_ = std::move(other.tracking_);
    }
    return *this;
}

PrestartedRunner::~PrestartedRunner() {
    end_unused();
}

void PrestartedRunner::end_unused() {
    if (child_) kill_process_tree(*child_);
    child_.reset();
    tracking_.release();
    // Resetting error_ as well makes the handle empty() again.
    error_.reset();
}

bool PrestartedRunner::running() {
    // try_wait gives a status once the child has exited, so an exited child reads as not running.
    return child_ && !child_->try_wait();
}

void PrestartedRunner::track() {
    // Returns early without a child or when one is already tracked, so a second call does not list
    // the child twice.
    if (!child_ || tracking_.tracked()) return;
    tracking_ = track_child_process(true, static_cast<uint32_t>(child_->pid()), script_text_);
}

PrestartedRunner start_runner_early(const BridgeRunnerSpec& spec, bool new_process_group,
                                    bool tracked) {
    PrestartedRunner runner;
    // Failures are stored in error_ rather than returned; drive_runner_child reports them when the
    // handle is used.
    auto script = resolve_runner_script_path(spec);
    if (!script) {
        runner.error_ = script.error();
        return runner;
    }
    auto spawned = spawn_runner(spec, *script, new_process_group);
    if (!spawned) {
        runner.error_ = spawned.error();
        return runner;
    }
    runner.child_ = std::move(*spawned);
    runner.script_text_ = normalized_path_text(*script);
    // Standby runners pass tracked=false and call track() only when a call takes them.
    if (tracked) runner.track();
    return runner;
}

Result<std::filesystem::path> resolve_runner_script_path(const BridgeRunnerSpec& spec) {
    std::error_code ec;
    // Because symlink_status is used, a package.json link counts even when it is dangling, and an
    // error counts as absent. For example, /app holding package.json gives
    // /app/srcjs/vask/plugin-runner/run-plugin.js.
    const bool js_sources = std::filesystem::exists(
        std::filesystem::symlink_status(spec.working_folder / "package.json", ec));
    const std::filesystem::path path = spec.working_folder / (js_sources ? "srcjs" : "srcug") /
                                       "vask" / spec.runner_folder / spec.script;
    if (std::filesystem::is_regular_file(path, ec)) return path;
    return make_error(
        fmt::format("{} script not found: {}", spec.label, normalized_path_text(path)));
}

Result<RunnerChildEnd> drive_runner_child(const BridgeRunnerSpec& spec,
                                          const RunnerChildOptions& options,
                                          PrestartedRunner prestarted) {
    // An empty handle means nothing was started early; a handle holding an error is not retried
    // but reported.
    if (prestarted.empty()) prestarted = start_runner_early(spec, options.new_process_group);
    if (prestarted.error_) return make_error(std::move(*prestarted.error_));
    // From here the run owns the child: its ends below are the only ones.
    const std::shared_ptr<ChildProcess> child = std::move(prestarted.child_);
    ChildTrackingGuard tracking = std::move(prestarted.tracking_);

    // connect runs before any thread exists; `streams` stays here until every thread is joined.
    const RunnerStreams streams = options.connect(child);
    RunnerThreads threads;
    if (Status started = threads.start(child, streams); !started) {
        threads.stop(*child);
        if (options.threads_must_start) throw std::runtime_error("failed to spawn thread");
        return make_error(
            fmt::format("Unable to start the {} threads: {}", spec.label, started.error()));
    }

    const auto start = std::chrono::steady_clock::now();
    std::optional<ExitStatus> exited;
    for (;;) {
        exited = child->try_wait();
        if (exited) break;
        if (options.cancelled && options.cancelled()) {
            threads.stop(*child);
            return make_error(fmt::format("{} cancelled", spec.label));
        }
        // Without stop_on_write_error, a failed write shows only after exit, in write_status.
        if (options.stop_on_write_error && threads.write_failed.load()) {
            threads.stop(*child);
            return Error{threads.write_status.error()};
        }
        std::chrono::milliseconds bound = RUNNER_POLL_INTERVAL;
        if (spec.timeout) {
            // Example: with a 30 s limit and 29.95 s gone, 50 ms are left, so this wait is 50 ms
            // instead of 100. ceil turns 0.4 ms left into a 1 ms wait, not a zero one.
            const auto left = *spec.timeout - (std::chrono::steady_clock::now() - start);
            if (left <= std::chrono::steady_clock::duration::zero()) {
                threads.stop(*child);
                return make_error(bridge_timeout_error(
                    spec.label,
                    static_cast<uint64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(*spec.timeout).count())));
            }
            bound = std::min(bound, std::chrono::ceil<std::chrono::milliseconds>(left));
        }
        // Returns as soon as the child exits; a reply is read without delay.
        exited = child->wait_for(bound);
        if (exited) break;
    }

    // Readers first: once they are done (a grandchild still holding the
    // output pipes is killed after the grace), no one is left to hold up the writer.
    RunnerChildEnd end;
    end.status = *exited;
    // join() holds a value when the thread failed, so has_value marks a failed reader.
    end.stdout_reader_failed = threads.out_reader.join().has_value();
    // An empty join result means the reader finished normally; otherwise the tail stays empty.
    if (!threads.err_reader.join()) end.stderr_tail = std::move(threads.err_tail);
    if (threads.writer.join()) {
        end.write_status = make_error("bridge stdin writer panicked");
    } else {
        end.write_status = std::move(threads.write_status);
    }
    return end;
}

}  // namespace vornu
