/*
 * Watches processes through /proc on Linux: a pid counts as alive while its stat state is neither
 * zombie nor dead. become_subreaper makes orphaned descendants reparent to this process, so the
 * waits here can reap them with waitpid and poll until none remain.
 */
#include "tests/support/subreaper.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/process/process_tree.h"
#include "tests/support/poll_until.h"

namespace vornu::test {
namespace {

char process_state(pid_t pid) {
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may contain spaces or ")", so the state is taken two
    // characters after the last ")": in "12 (a b) S 1" it is 'S'.
    const auto close = stat.rfind(')');
    // A stat file that is unreadable or too short, as for a pid that is gone, gives 0, which
    // process_alive treats as ended.
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

}  // namespace

std::string read_proc_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

void become_subreaper() {
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

bool process_alive(pid_t pid) {
    const char state = process_state(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

bool wait_until_ended(pid_t pid, std::chrono::milliseconds timeout) {
    return poll_until([&] { return !process_alive(pid); }, timeout);
}

std::vector<pid_t> still_alive_after(const std::vector<pid_t>& pids,
                                     std::chrono::milliseconds timeout) {
    auto alive = [&] {
        std::vector<pid_t> left;
        for (pid_t pid : pids) {
            // Reaps the pid if it is an ended child, so its zombie does not count as alive.
            waitpid(pid, nullptr, WNOHANG);
            if (process_alive(pid)) left.push_back(pid);
        }
        return left;
    };
    poll_until([&] { return alive().empty(); }, timeout);
    return alive();
}

std::vector<pid_t> live_descendants() {
    std::vector<pid_t> live;
    for (pid_t pid : descendants_of(getpid(), list_processes())) {
        if (process_alive(pid)) live.push_back(pid);
    }
    return live;
}

bool wait_until_no_descendants(std::chrono::milliseconds timeout, const std::vector<pid_t>& keep) {
    return poll_until(
        [&] {
            for (const auto& p : list_processes()) {
                // Only direct children that are not in keep get reaped here; kept children still
                // count while they are alive.
                if (p.ppid != getpid() || std::count(keep.begin(), keep.end(), p.pid)) continue;
                int status;
                waitpid(p.pid, &status, WNOHANG);
            }
            return live_descendants().empty();
        },
        timeout);
}

}  // namespace vornu::test
