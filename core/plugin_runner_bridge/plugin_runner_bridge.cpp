/*
 * Carries one request to a runner child and turns what it printed into a reply value.
 * run_runner_request copies the spec with the event variable added only when events are wanted. It
 * then gives drive_runner_child a connect callback that builds two stream tasks: the writer sends
 * the request bytes and closes standard input, and the stdout reader fills `out` through the reply
 * search. After the driver returns, the exit status, both tails and the reply text go to
 * interpret_bridge_output. call_plugin_runner_bridge only serializes the request and fills the
 * options.
 */
#include "core/plugin_runner_bridge/plugin_runner_bridge.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/plugin_runner_bridge/runner_stdout.h"
#include "core/process/child_process.h"

namespace vornu {
namespace {

// The reply search over the whole standard output, with the event lines
// taken out first when the caller wants events.
RunnerStdout read_runner_stdout(ChildProcess& child, const BridgeEventHandler& on_event) {
    RunnerStdoutAccumulator accumulator;
    // With a handler, the chunks pass through a BridgeEventSplitter built on the same accumulator
    // before the reply search, and finish() is called after the last chunk, ahead of
    // finish_runner_stdout.
    if (on_event) {
        BridgeEventSplitter splitter(accumulator, on_event);
        child.read_stdout([&](std::string_view chunk) { splitter.append(chunk); });
        splitter.finish();
    } else {
        child.read_stdout(
            [&](std::string_view chunk) { append_runner_stdout(accumulator, chunk); });
    }
    // The accumulator is moved in, so its open candidate and held-back bytes end up in the
    // returned tail.
    return finish_runner_stdout(std::move(accumulator));
}

}  // namespace

Result<Json> run_runner_request(const BridgeRunnerSpec& spec, std::string request_bytes,
                                const BridgeProcessOptions& options, PrestartedRunner prestarted) {
    // The spec is copied only when events are wanted; otherwise the caller's spec is passed
    // unchanged.
    std::optional<BridgeRunnerSpec> with_events;
    if (options.on_event) {
        with_events = spec;
        // Inserted at the front: spawn_runner copies extra_env entries in order, so an entry of
        // the same name already in the spec overwrites this one.
        with_events->extra_env.insert(with_events->extra_env.begin(), {kBridgeEventEnv, "1"});
    }
    RunnerStdout out;
    RunnerChildOptions child_options;
    child_options.cancelled = options.cancelled;
    child_options.new_process_group = options.new_process_group;
    // Runs on the calling thread once the child has started. The lambdas capture request_bytes,
    // out and options by reference, which holds because drive_runner_child joins every thread
    // before it returns.
    child_options.connect = [&](const std::shared_ptr<ChildProcess>& child) {
        RunnerStreams streams;
        // The runner sees the end of its input right after the request.
        streams.write_request = [child, &request_bytes] {
            Status written = child->write_stdin(request_bytes);
            // Closing happens even after a failed write, so the runner always reaches end of input
            // instead of waiting for more.
            child->close_stdin();
            return written;
        };
        streams.read_stdout = [child, &out, &options] {
            out = read_runner_stdout(*child, options.on_event);
        };
        return streams;
    };
    auto end =
        drive_runner_child(with_events ? *with_events : spec, child_options, std::move(prestarted));
    if (!end) return Error{end.error()};
    // A failed reader may have left `out` partly filled, so it is cleared and neither its tail nor
    // its reply is used.
    if (end->stdout_reader_failed) out = RunnerStdout{};

    BridgeRunOutput output;
    output.exit_code = static_cast<uint32_t>(end->status.number());
    // When status.code holds a value the child exited normally, so the signal is reported as 0.
    output.signal = end->status.code ? 0 : end->status.signal;
    // A runner that ended cleanly without its whole request did not answer it.
    if (output.signal == 0 && output.exit_code == 0 && !end->write_status)
        return Error{end->write_status.error()};
    output.stdout_tail = std::move(out.tail);
    output.stderr_tail = std::move(end->stderr_tail);
    // The reply accepted during the stream search wins; without one, the tail is searched for a
    // reply written across lines.
    output.reply_text = extract_bridge_response_json(out.reply, output.stdout_tail);
    log_bridge_stderr_tail(spec, output);
    return interpret_bridge_output(output, output.reply_text, spec.label, spec.reply_error);
}

Result<Json> call_plugin_runner_bridge(const BridgeRunnerSpec& spec, const Json& request,
                                       const BridgeEventHandler& on_event,
                                       const BridgeCancelCheck& cancelled) {
    BridgeProcessOptions options;
    options.on_event = on_event;
    options.cancelled = cancelled;
    // No prestarted runner is passed, so drive_runner_child spawns its own, in a new process group
    // by default.
    return run_runner_request(spec, json_dump_compact(request), options);
}

}  // namespace vornu
