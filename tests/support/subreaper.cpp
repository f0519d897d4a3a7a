#include "tests/support/subreaper.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "core/process/process_tree.h"

namespace vornu::test {
namespace {

char process_state(pid_t pid) {
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<pid_t> still_alive_after(const std::vector<pid_t>& pids,
                                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto alive = [&] {
        std::vector<pid_t> left;
        for (pid_t pid : pids) {
            waitpid(pid, nullptr, WNOHANG);
            if (process_alive(pid)) left.push_back(pid);
        }
        return left;
    };
    while (!alive().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const auto& p : list_processes()) {
            if (p.ppid != getpid() || std::count(keep.begin(), keep.end(), p.pid)) continue;
            int status;
            waitpid(p.pid, &status, WNOHANG);
        }
        if (live_descendants().empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vornu::test
