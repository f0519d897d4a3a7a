#include "core/plugin_runner_bridge/plugin_runner_bridge.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/norm_join_path.h"
#include "core/proc_info/proc_info_tracker.h"
#include "core/process/child_process.h"
#include "core/thread_handler.h"
#include "core/utf8.h"

namespace vornu {
namespace {

std::string normalized_path_text(const std::filesystem::path& path) {
    return norm_join_path({to_utf8_lossy(path.string())});
}

Result<std::shared_ptr<ChildProcess>> spawn_runner_process(const BridgeRunnerSpec& spec,
                                                           const std::filesystem::path& script,
                                                           const BridgeProcessOptions& options) {
    SpawnOptions spawn;
    std::error_code ec;
    spawn.program = std::filesystem::is_regular_file(spec.executable, ec) ? spec.executable.string()
                                                                          : std::string("node");
    spawn.args = {script.string()};
    spawn.cwd = spec.working_folder.string();
    spawn.stdin_mode = Stdio::Pipe;
    spawn.stdout_mode = Stdio::Pipe;
    spawn.stderr_mode = Stdio::Pipe;
    spawn.new_process_group = options.new_process_group;
    if (options.on_event) spawn.extra_env.insert_or_assign(kBridgeEventEnv, std::string(1, '1'));
    for (const auto& [name, value] : spec.extra_env)
        spawn.extra_env[name] = value;
    auto child = spawn_child(spawn);
    if (!child) {
        return make_error(fmt::format("Unable to spawn {} {}: {}", spec.label,
                                      normalized_path_text(script), child.error()));
    }
    return std::move(*child);
}

// The three helper threads of one call and what they hand back.
struct RunnerThreads {
    ThreadHandle writer;
    ThreadHandle out_reader;
    ThreadHandle err_reader;
    Status write_status;
    RunnerStdout out;
    std::string err_tail;

    void join_all() {
        if (writer.joinable()) writer.join();
        if (out_reader.joinable()) out_reader.join();
        if (err_reader.joinable()) err_reader.join();
    }
};

// Ends the runner with its whole tree, then waits for the helper threads.
void stop_runner_process(ChildProcess& child, RunnerThreads& threads) {
    kill_process_tree(child);
    threads.join_all();
}

Status start_threads(ChildProcess& child, RunnerThreads& threads, const std::string& request,
                     const BridgeProcessOptions& options) {
    auto out = spawn_thread("", [&child, &threads, &options] {
        RunnerStdoutAccumulator accumulator;
        if (options.on_event) {
            BridgeEventSplitter splitter(accumulator, options.on_event);
            child.read_stdout([&](std::string_view chunk) { splitter.append(chunk); });
            splitter.finish();
        } else {
            child.read_stdout(
                [&](std::string_view chunk) { append_runner_stdout(accumulator, chunk); });
        }
        threads.out = finish_runner_stdout(std::move(accumulator));
    });
    if (!out) return Error{out.error()};
    threads.out_reader = std::move(*out);
    auto err = spawn_thread("", [&child, &threads] {
        child.read_stderr([&](std::string_view chunk) {
            append_bounded_tail(threads.err_tail, chunk, RUNNER_OUTPUT_TAIL_MAX);
        });
    });
    if (!err) return Error{err.error()};
    threads.err_reader = std::move(*err);
    auto writer = spawn_thread("", [&child, &threads, &request] {
        threads.write_status = child.write_stdin(request);
        child.close_stdin();
    });
    if (!writer) return Error{writer.error()};
    threads.writer = std::move(*writer);
    return {};
}

Result<BridgeRunOutput> run_bridge_process(const BridgeRunnerSpec& spec,
                                           const std::filesystem::path& script, ChildProcess& child,
                                           const std::string& request,
                                           const BridgeProcessOptions& options) {
    ChildTrackingGuard tracking =
        track_child_process(true, static_cast<uint32_t>(child.pid()), normalized_path_text(script));
    RunnerThreads threads;
    if (Status started = start_threads(child, threads, request, options); !started) {
        stop_runner_process(child, threads);
        return make_error(
            fmt::format("Unable to start the {} threads: {}", spec.label, started.error()));
    }

    const auto start = std::chrono::steady_clock::now();
    ExitStatus status;
    while (true) {
        if (auto exited = child.try_wait()) {
            status = *exited;
            break;
        }
        if (options.cancelled && options.cancelled()) {
            stop_runner_process(child, threads);
            return make_error(fmt::format("{} cancelled", spec.label));
        }
        if (spec.timeout && std::chrono::steady_clock::now() - start >= *spec.timeout) {
            stop_runner_process(child, threads);
            return make_error(bridge_timeout_error(
                spec.label,
                static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(*spec.timeout).count())));
        }
        std::this_thread::sleep_for(RUNNER_POLL_INTERVAL);
    }

    // Readers first: once they are done (a grandchild still holding the
    // output pipes is killed after a grace), no one is left to hold up the writer.
    if (threads.out_reader.join()) threads.out = RunnerStdout{};
    if (threads.err_reader.join()) threads.err_tail.clear();
    const bool writer_failed = threads.writer.join().has_value();

    BridgeRunOutput output;
    output.exit_code = static_cast<uint32_t>(status.number());
    output.signal = status.code ? 0 : status.signal;
    if (output.signal == 0 && output.exit_code == 0) {
        if (writer_failed) return make_error("bridge stdin writer panicked");
        if (!threads.write_status) return Error{threads.write_status.error()};
    }
    output.stdout_tail = std::move(threads.out.tail);
    output.stderr_tail = std::move(threads.err_tail);
    output.reply_text = extract_bridge_response_json(threads.out.reply, output.stdout_tail);
    return output;
}

}  // namespace

Result<std::filesystem::path> resolve_runner_script_path(const BridgeRunnerSpec& spec) {
    std::error_code ec;
    const bool js_sources = std::filesystem::exists(
        std::filesystem::symlink_status(spec.working_folder / "package.json", ec));
    const std::filesystem::path path = spec.working_folder / (js_sources ? "srcjs" : "srcug") /
                                       "vask" / spec.runner_folder / spec.script;
    if (std::filesystem::is_regular_file(path, ec)) return path;
    return make_error(
        fmt::format("{} script not found: {}", spec.label, normalized_path_text(path)));
}

Result<Json> run_runner_request(const BridgeRunnerSpec& spec, std::string request_bytes,
                                const BridgeProcessOptions& options) {
    auto script = resolve_runner_script_path(spec);
    if (!script) return Error{script.error()};
    auto child = spawn_runner_process(spec, *script, options);
    if (!child) return Error{child.error()};
    auto output = run_bridge_process(spec, *script, **child, request_bytes, options);
    (*child)->wait();
    if (!output) return Error{output.error()};
    log_bridge_stderr_tail(spec, *output);
    return interpret_bridge_output(*output, output->reply_text, spec.label, spec.reply_error);
}

Result<Json> call_plugin_runner_bridge(const BridgeRunnerSpec& spec, const Json& request,
                                       const BridgeEventHandler& on_event,
                                       const BridgeCancelCheck& cancelled) {
    BridgeProcessOptions options;
    options.on_event = on_event;
    options.cancelled = cancelled;
    return run_runner_request(spec, json_dump_compact(request), options);
}

}  // namespace vornu
