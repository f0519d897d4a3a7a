/*
 * Runs one tool process to its end. It spawns the child, then starts one reader thread per pipe;
 * each stores every piece in a shared ring and passes it to the callback. The worker's thread then
 * polls for an exit, a kill request or the time-out. RunCleanup is declared after the tracking and
 * node-ending guards, so it is destroyed before them: on any return the tree is killed and the
 * readers joined before those entries go.
 */
#include "node/workers/tool_runs/run_cli_command.h"

#include <signal.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/cli_args.h"
#include "core/proc_info/proc_info_tracker.h"
#include "core/process/child_process.h"
#include "core/process/children_ending_with_node.h"
#include "core/thread_handler.h"
#include "core/trim_unicode.h"
#include "core/utf8.h"
#include "node/workers/tool_runs/cli_output_ring.h"

namespace vornu {
namespace {

bool is_blank(std::string_view text) {
    return trim_unicode_space(text).empty();
}

// Ends the run on every way out: the tool's tree is killed and reaped, and
// the readers are waited for (a dropped handle would let a reader run on).
class RunCleanup {
  public:
    explicit RunCleanup(std::shared_ptr<ChildProcess> child) : child_(std::move(child)) {}
    RunCleanup(const RunCleanup&) = delete;
    RunCleanup& operator=(const RunCleanup&) = delete;
    // Killing before joining keeps the join from waiting on a tool that still writes. After an
    // explicit join_readers, the list is already empty here.
    ~RunCleanup() {
        child_->kill_tree();
        join_readers();
    }

    void add_reader(ThreadHandle reader) { readers_.push_back(std::move(reader)); }

    // A reader that failed (its callback threw) has already been reported by
    // the thread wrapper; what it stored stays in the ring.
    void join_readers() {
        for (auto& reader : readers_)
            (void)reader.join();
        readers_.clear();
    }

  private:
    std::shared_ptr<ChildProcess> child_;
    std::vector<ThreadHandle> readers_;
};

void read_cli_pipe(ChildProcess& child, bool standard_error, CliOutputRing& ring,
                   const OutputCallback& on_output) {
    ReadOptions options;
    options.max_read_bytes = CLI_PIPE_READ_BYTES;
    const ChunkCallback on_piece = [&](std::string_view bytes) {
        const std::string piece = to_utf8_lossy(bytes);
        {
            auto lines = ring.lock();
            if (!lines.poisoned()) push_cli_output_line(*lines, piece);
        }
        if (on_output) on_output(piece);
    };
    if (standard_error) {
        child.read_stderr(on_piece, options);
    } else {
        child.read_stdout(on_piece, options);
    }
}

CliRunOutcome outcome_of_exit(std::string collected, const ExitStatus& status) {
    CliRunOutcome outcome;
    outcome.exitCode = std::to_string(status.number());
    outcome.exitNote = "b.Thread closed, code: " + *outcome.exitCode;
    outcome.success = status.success();
    // A failed run with blank output reports the exit note instead: exit 1 and no output give
    // "b.Thread closed, code: 1".
    outcome.output =
        !outcome.success && is_blank(collected) ? *outcome.exitNote : std::move(collected);
    return outcome;
}

CliRunOutcome outcome_of_stop(const std::string& collected, const KillRequest& request,
                              const std::optional<ExitStatus>& status) {
    CliRunOutcome outcome;
    // The cancel reason leads and any output follows after a newline. exitCode is set only when
    // the status after the kill is known, and success stays false.
    outcome.output = cancel_reason_text(request);
    if (!is_blank(collected)) outcome.output += "\n" + collected;
    if (status && status->known()) outcome.exitCode = std::to_string(status->number());
    outcome.cancelled = true;
    return outcome;
}

std::string timed_out_error(const CliCommand& command, const std::string& collected) {
    std::string text =
        fmt::format("Worker command timed out after {} seconds: {}", CLI_COMMAND_TIMEOUT_SECS,
                    join_cli_args_for_log(command.cliPath, command.args));
    if (!is_blank(collected)) text += "\nLast 200 lines of CLI log:\n" + trimmed_unicode(collected);
    return text;
}

}  // namespace

Result<CliRunOutcome> run_cli_command(const CliCommand& command, const WorkerStateHandle& state,
                                      const OutputCallback& on_output,
                                      const CliRunOptions& options) {
    SpawnOptions spawn;
    spawn.program = command.cliPath;
    spawn.args = command.args;
    spawn.stdin_mode = Stdio::Null;
    spawn.new_process_group = true;
    spawn.parent_death_signal = SIGKILL;
    auto started = spawn_child(spawn);
    if (!started) {
        return make_error(
            fmt::format("b.Error executing binary: {} {}", command.cliPath, started.error()));
    }
    const std::shared_ptr<ChildProcess> child = *started;
    ChildTrackingGuard tracking =
        track_child_process(true, static_cast<uint32_t>(child->pid()), command.cliPath);
    EndingWithNodeGuard ending = end_with_node(child);
    auto ring = std::make_shared<CliOutputRing>();
    RunCleanup cleanup(child);

    for (const bool standard_error : {false, true}) {
        // The thread keeps its own copies of the child and ring pointers and of the callback. If
        // the stderr reader fails to start, the return runs the cleanup, which kills the tool and
        // joins the stdout reader.
        auto reader = spawn_thread("", [child, ring, on_output, standard_error] {
            read_cli_pipe(*child, standard_error, *ring, on_output);
        });
        if (!reader) {
            return make_error(fmt::format("Unable to start a reader thread for {}: {}",
                                          command.cliPath, reader.error()));
        }
        cleanup.add_reader(std::move(*reader));
    }

    const auto started_at = options.now();
    for (;;) {
        if (const auto status = child->try_wait()) {
            // A status taken by someone else reads as neither code nor signal:
            // that is a failed question, never a success.
            if (!status->known()) return make_error(status->text());
            // Readers are joined before the ring is read, so every piece is in it.
            cleanup.join_readers();
            return outcome_of_exit(cli_output_text(*ring), *status);
        }
        if (const auto request = get_kill_request(state)) {
            child->kill_tree();
            const auto status = child->try_wait();
            cleanup.join_readers();
            return outcome_of_stop(cli_output_text(*ring), *request, status);
        }
        // Elapsed time is counted in whole seconds on the given clock, so the time-out fires on
        // the first poll at or past 43200 s.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(options.now() - started_at);
        if (elapsed.count() >= static_cast<int64_t>(CLI_COMMAND_TIMEOUT_SECS)) {
            child->kill_tree();
            cleanup.join_readers();
            return make_error(timed_out_error(command, cli_output_text(*ring)));
        }
        child->wait_for(options.poll_interval);
    }
}

}  // namespace vornu
