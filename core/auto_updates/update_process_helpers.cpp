/*
 * Finds processes by scanning a snapshot of the process list, matching by program name or script
 * argument and leaving out this process and its ancestors, then signals them through pidfds.
 * Output probes pipe only standard output and give up after COMMAND_OUTPUT_LIMIT.
 * kill_process_by_name chains these steps: find, SIGTERM, pause, find again, SIGKILL.
 */
#include "core/auto_updates/update_process_helpers.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "core/auto_updates/auto_update_helpers.h"
#include "core/auto_updates/auto_update_log.h"
#include "core/process/child_process.h"
#include "core/process/pidfd.h"
#include "core/process/process_tree.h"

namespace vornu {
namespace {

// The second word of the command line: the script a runtime was started with.
std::optional<std::string> first_argument(pid_t pid) {
    // /proc/<pid>/cmdline separates words with NUL bytes, so each getline yields one word. A
    // process that is gone or unreadable gives an empty stream and nullopt.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string word;
    for (int index = 0; std::getline(in, word, '\0'); ++index) {
        if (index == 1) return word;
    }
    return std::nullopt;
}

bool matches(pid_t pid, const std::string& name, const std::string& scriptPath) {
    if (process_runs_program(pid, name)) return true;
    // The script test is skipped for an empty path; otherwise any process with an empty first
    // argument would match.
    return !scriptPath.empty() && first_argument(pid) == scriptPath;
}

// This process and every ancestor: never to be signalled.
std::unordered_set<pid_t> own_line(const std::vector<ProcEntry>& processes) {
    std::unordered_set<pid_t> line;
    // The walk stops at pid 0, which is reached when a pid is not in the snapshot. It also stops
    // when insert finds a pid already seen, so a cycle in a stale snapshot cannot loop forever.
    for (pid_t pid = getpid(); pid > 0 && line.insert(pid).second;) {
        pid_t parent = 0;
        for (const ProcEntry& entry : processes) {
            if (entry.pid == pid) parent = entry.ppid;
        }
        pid = parent;
    }
    return line;
}

// Signals each process that still matches once its pidfd is held.
void signal_matches(const std::vector<pid_t>& pids, int sig, const std::string& name,
                    const std::string& scriptPath) {
    for (pid_t pid : pids) {
        // The pidfd is opened before matching again, so the process that is checked is the one
        // that is signalled. A pid that has exited meanwhile fails to open and is skipped.
        const int fd = open_pidfd(pid);
        if (fd < 0) continue;
        if (matches(pid, name, scriptPath)) signal_pidfd(fd, sig);
        ::close(fd);
    }
}

}  // namespace

namespace {

// The standard output of a run that ended within the limit.
std::optional<std::string> bounded_output(const std::string& program,
                                          const std::vector<std::string>& args) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    options.stdin_mode = Stdio::Null;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Null;
    auto run = run_captured(options, COMMAND_OUTPUT_LIMIT);
    // A spawn failure and a timeout both yield nullopt, so callers cannot tell them apart.
    if (!run || run->timed_out) return std::nullopt;
    return std::move(run->out);
}

}  // namespace

bool command_output_contains(const std::string& program, const std::vector<std::string>& args,
                             const std::string& needle) {
    const auto out = bounded_output(program, args);
    return out && contains_ignore_ascii_case(*out, needle);
}

bool command_first_line_contains(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& needle) {
    const auto out = bounded_output(program, args);
    // Without a newline, find returns npos and substr keeps the whole output.
    return out && contains_ignore_ascii_case(out->substr(0, out->find('\n')), needle);
}

std::vector<pid_t> find_processes_by_name(const std::string& name, const std::string& scriptPath) {
    const std::vector<ProcEntry> processes = list_processes();
    const std::unordered_set<pid_t> spared = own_line(processes);
    std::vector<pid_t> found;
    for (const ProcEntry& entry : processes) {
        if (!spared.contains(entry.pid) && matches(entry.pid, name, scriptPath))
            found.push_back(entry.pid);
    }
    return found;
}

bool is_process_running(const std::string& name, const std::string& scriptPath) {
    return !find_processes_by_name(name, scriptPath).empty();
}

void kill_process_by_name(const std::string& name, bool /*force*/, const Logger& logger,
                          const Sleeper& sleeper, const std::string& scriptPath) {
    // Each round rescans, so a matching process started during the pause is killed too.
    signal_matches(find_processes_by_name(name, scriptPath), SIGTERM, name, scriptPath);
    sleeper(KILL_BY_NAME_PAUSE);
    const std::vector<pid_t> left = find_processes_by_name(name, scriptPath);
    if (left.empty()) return;
    log_auto_update(logger, 0, fmt::format("Trying killall -9 {}", name));
    signal_matches(left, SIGKILL, name, scriptPath);
}

}  // namespace vornu
